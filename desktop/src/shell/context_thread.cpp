/*
 * Runs the configuration builder on a pthread made with an 8 MiB stack and blocks until it ends.
 * The result travels back through a ContextJob on the caller's stack, which stays valid because
 * the caller joins before reading it. A thread that cannot be made, a failed result or any
 * exception ends the process with status 101.
 */
#include "context_thread.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace kovra_desktop::shell {
namespace {

// 8 << 20 bytes is 8 MiB.
constexpr std::size_t kContextStack = std::size_t{8} << 20;
constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  std::exit(kFatalStatus);
}

struct ContextJob {
  const ConfigBuilder* build;
  std::optional<AppConfig> config;
};

// Only success fills job->config; every failure just prints and leaves it empty for the caller to
// find after the join.
void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    auto config = (*job->build)();
    if (config) {
      job->config = std::move(*config);
    } else {
      fmt::print(stderr, "thread 'kovra-context' failed: {}\n", config.error().message);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "thread 'kovra-context' failed: {}\n", e.what());
  } catch (...) {
    // Anything else leaving the thread would terminate the process.
    fmt::print(stderr, "thread 'kovra-context' failed: an exception of unknown type\n");
  }
  return nullptr;
}

}  // namespace

AppConfig config_on_context_thread(const ConfigBuilder& build) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextJob job{&build, std::nullopt};
  pthread_t thread;
  int failed = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (failed != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", kovra::os_message(failed)));
  // "kovra-context" is 13 characters, within the 15 that Linux allows for a thread name.
  pthread_setname_np(thread, "kovra-context");
  pthread_join(thread, nullptr);
  // An empty config means the builder failed or threw, and its message is already printed.
  if (!job.config) fatal("the generated application context failed during its creation");
  return std::move(*job.config);
}

}  // namespace kovra_desktop::shell
