#include "app_main.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "app_config.hpp"
#include "gtk_host.hpp"
#include "kovra/error.hpp"
#include "kovra_desktop/host.hpp"
#include "kovra_desktop/state.hpp"

namespace kovra_desktop {
namespace {

constexpr std::size_t kContextStack = std::size_t{8} << 20;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::exit(kFatalStatus);
}

struct ContextJob {
  std::optional<shell::AppConfig> config;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto config = shell::build_app_config();
    if (config) {
      job->config = std::move(*config);
    } else {
      fmt::print(stderr, "thread 'kovra-context' failed: {}\n", config.error().message);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "thread 'kovra-context' failed: {}\n", e.what());
  }
  return nullptr;
}

// Builds the configuration on a thread of its own with an 8 MiB stack and
// waits for it.
shell::AppConfig context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job;
  pthread_t thread;
  int failed = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (failed != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", kovra::os_message(failed)));
  pthread_setname_np(thread, "kovra-context");
  pthread_join(thread, nullptr);
  if (!job.config) fatal("the generated application context failed during its creation");
  return std::move(*job.config);
}

}  // namespace

void main() {
  AppState state(load_start_session());

  // The native dialogs are the host's own; the state and the command table
  // reach the commands through the call handler.
  auto host = shell::make_gtk_host({});
  shell::CallHandler commands = [&state](Call call, AppHandle& app) { return dispatch(std::move(call), state, app); };

  shell::AppConfig config = context_on_thread();

  if (auto ran = host->run(config.window, std::move(commands)); !ran) {
    fatal(fmt::format("error while running kovra desktop: {}", ran.error().message));
  }
}

}  // namespace kovra_desktop
