// The operation slot and its progress events. At most one long operation
// (fetch, stage, publish) runs at a time; while it runs, a reporter thread
// sends "op-progress" {phase, done, total} at once and then every 150 ms.
// The reporter is stopped and waited for before the slot is freed, so no
// event follows the operation's answer.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "kovra/error.hpp"
#include "kovra/progress.hpp"
#include "kovra_desktop/host.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

inline constexpr std::string_view progress_event = "op-progress";
inline constexpr std::chrono::milliseconds progress_interval{150};
inline constexpr std::string_view op_running = "another operation is already running";

// The name of the running operation's current phase; the body may change it
// ("download" then "install" for a fetch).
using PhaseCell = Guarded<std::string>;

// The message of an exception that escaped a worker, or "an exception of
// unknown type".
std::string describe_failure(std::exception_ptr failure);

namespace detail {

// One long operation from the slot taken to the slot freed.
class RunningOp {
 public:
  // Takes the slot with a fresh Progress and starts the reporter:
  // "operation lock poisoned", "another operation is already running", or a
  // reporter that could not be started (the slot is then free again).
  static kovra::Result<std::unique_ptr<RunningOp>> start(AppState& state, AppHandle& app,
                                                         std::string_view first_phase);
  ~RunningOp();
  RunningOp(const RunningOp&) = delete;
  RunningOp& operator=(const RunningOp&) = delete;

  kovra::Progress& progress() { return *progress_; }
  PhaseCell& phase() { return phase_; }

  // Stops the reporter, waits for its thread, then frees the slot (left
  // filled when its lock is poisoned). Runs once; the destructor calls it.
  void finish();

 private:
  struct Reporter;
  RunningOp(AppState& state, std::string_view first_phase);

  AppState& state_;
  std::shared_ptr<kovra::Progress> progress_;
  PhaseCell phase_;
  std::unique_ptr<Reporter> reporter_;
  bool finished_ = true;  // false while this operation holds the slot
};

}  // namespace detail

// Runs `body(Progress&, PhaseCell&)` as the one long operation, on the
// calling thread, which must be a worker of a task command. Answers what
// the body answered (a kovra::Result), the refusals of RunningOp::start, or,
// when an exception escaped the body, an error describing it. The slot is
// freed whatever the body did.
template <typename Body>
auto run_op(AppState& state, AppHandle& app, std::string_view first_phase, Body&& body)
    -> std::invoke_result_t<Body&, kovra::Progress&, PhaseCell&> {
  using Answered = std::invoke_result_t<Body&, kovra::Progress&, PhaseCell&>;
  auto op = detail::RunningOp::start(state, app, first_phase);
  if (!op) return std::unexpected(std::move(op).error());
  Answered result = [&]() -> Answered {
    try {
      return body((*op)->progress(), (*op)->phase());
    } catch (...) {
      return std::unexpected(
          kovra::Error::general("the operation ended abnormally: " + describe_failure(std::current_exception())));
    }
  }();
  (*op)->finish();
  return result;
}

}  // namespace kovra_desktop
