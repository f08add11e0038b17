#include "app_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "context_thread.hpp"
#include "gtk_host.hpp"
#include "gtk_single_run.hpp"
#include "kovra/error.hpp"
#include "kovra_desktop/app.hpp"
#include "kovra_desktop/host.hpp"

namespace kovra_desktop {
namespace {

constexpr int kFatalStatus = 101;

}  // namespace

void main() {
  // Before anything is read or written: a second start of the same per-user
  // folder hands over to the run there and ends here. This run's name on the
  // session bus is taken here too, so that starts from now on find it.
  shell::SingleRun single = shell::claim_single_run();
  AppStatePtr state = make_app_state();

  // The native dialogs are the host's own; the state and the command table
  // reach the commands through the call handler.
  shell::GtkHostOptions options;
  options.run_name = std::move(single.name);
  auto host = shell::make_gtk_host(std::move(options));
  shell::CallHandler commands = [&state](Call call, AppHandle& app) { return dispatch(std::move(call), *state, app); };

  shell::AppConfig config = shell::config_on_context_thread();

  auto ran = host->run(config.window, std::move(commands));
  // Commands still running hold the state and the host: both go only once
  // those have answered; otherwise the process ends without destroying them.
  const bool settled = close_down(*state);
  if (!ran) {
    fmt::print(stderr, "error while running kovra desktop: {}\n", ran.error().message);
    if (!settled) std::_Exit(kFatalStatus);
    std::exit(kFatalStatus);
  }
  if (!settled) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace kovra_desktop
