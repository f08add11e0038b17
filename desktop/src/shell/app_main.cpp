#include "app_main.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "context_thread.hpp"
#include "gtk_host.hpp"
#include "kovra/error.hpp"
#include "kovra_desktop/host.hpp"
#include "kovra_desktop/state.hpp"

namespace kovra_desktop {
namespace {

constexpr int kFatalStatus = 101;

}  // namespace

void main() {
  AppState state(load_start_session());

  // The native dialogs are the host's own; the state and the command table
  // reach the commands through the call handler.
  auto host = shell::make_gtk_host({});
  shell::CallHandler commands = [&state](Call call, AppHandle& app) { return dispatch(std::move(call), state, app); };

  shell::AppConfig config = shell::config_on_context_thread();

  if (auto ran = host->run(config.window, std::move(commands)); !ran) {
    fmt::print(stderr, "error while running kovra desktop: {}\n", ran.error().message);
    std::exit(kFatalStatus);
  }
}

}  // namespace kovra_desktop
