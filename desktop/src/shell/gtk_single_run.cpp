#include "gtk_single_run.hpp"

#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app_config.hpp"

namespace kovra_desktop::shell {
namespace {

// Where the running copy is not reached, nobody else would end the
// launcher's busy cursor before its own time-out; where it is, ending it
// twice does no harm.
void end_startup_notification(const Activation& activation) {
  if (activation.startup_id.empty() || !gdk_init_check(nullptr, nullptr)) return;
  gdk_notify_startup_complete_with_id(activation.startup_id.c_str());
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

[[noreturn]] void end_here(const Activation& activation, int status, const std::string& message) {
  if (!message.empty()) fmt::print(stderr, "{}\n", message);
  end_startup_notification(activation);
  std::exit(status);
}

}  // namespace

SingleRun claim_single_run() {
  // Read before GTK, which takes the identifier out of the environment.
  const Activation activation = activation_from_environment();
  auto claim = claim_user_folder();
  if (!claim) end_here(activation, 1, "Kovra cannot start: " + claim.error().message);
  const std::string name = run_identifier(claim->folder);
  if (claim->held_elsewhere) {
    if (ask_to_present(name, activation)) end_here(activation, 0, "");
    end_here(activation, 1, "Kovra is already running");
  }
  return SingleRun{std::move(*claim), RunName::take(name)};
}

}  // namespace kovra_desktop::shell
