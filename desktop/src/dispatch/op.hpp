// The operation slot and its progress events. At most one holder has the
// slot at a time: a long operation (fetch, stage, publish), or a command
// that must not run beside one (deleting a checkout, clearing the cache).
// A long operation also starts a reporter thread, which sends
// "op-progress" {phase, done, total} at once and then every
// progress_interval. The reporter is stopped and waited for before the slot
// is freed, so no event follows the operation's answer.
//
// Threads: an OpSlot is used by the thread that took it, and run_op runs on
// a worker of a task command. The slot's Progress is also reached through
// AppState::op by cancel_op and close_down on any thread (its counters and
// its cancel are atomic); the phase cell is shared with the reporter thread
// behind its own lock.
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

// The operation slot, held from take() to free().
class OpSlot {
 public:
  // Fills the slot with a fresh Progress; refused with "operation lock
  // poisoned", or with `busy` when another holder has it.
  static kovra::Result<OpSlot> take(AppState& state, std::string_view busy = op_running);

  OpSlot(OpSlot&& other) noexcept;
  OpSlot& operator=(OpSlot&&) = delete;
  ~OpSlot();

  kovra::Progress& progress() { return *progress_; }

  // Starts the progress events of a long operation, first named
  // `first_phase`: "could not start the progress reporter: {}" when no
  // thread could be started. At most once per slot.
  kovra::Status report_progress(AppHandle& app, std::string_view first_phase);
  // The phase the events name; only once report_progress has succeeded.
  PhaseCell& phase();

  // Stops the reporter, waits for its thread, then frees the slot (left
  // filled when its lock is poisoned). Runs once; the destructor calls it.
  void free();

 private:
  struct Reporter;
  OpSlot(AppState& state, std::shared_ptr<kovra::Progress> progress);

  AppState* state_;
  std::shared_ptr<kovra::Progress> progress_;  // empty once freed or moved from
  std::unique_ptr<Reporter> reporter_;
};

// Runs `body(Progress&, PhaseCell&)` as the one long operation, on the
// calling thread, which must be a worker of a task command. Answers what
// the body answered (a kovra::Result), the refusals of OpSlot::take and
// report_progress, or, when an exception escaped the body, an error
// describing it. The slot is freed whatever the body did.
template <typename Body>
auto run_op(AppState& state, AppHandle& app, std::string_view first_phase, Body&& body)
    -> std::invoke_result_t<Body&, kovra::Progress&, PhaseCell&> {
  using Answered = std::invoke_result_t<Body&, kovra::Progress&, PhaseCell&>;
  auto slot = OpSlot::take(state);
  if (!slot) return std::unexpected(std::move(slot).error());
  if (auto reporting = slot->report_progress(app, first_phase); !reporting)
    return std::unexpected(std::move(reporting).error());
  Answered result = [&]() -> Answered {
    try {
      return body(slot->progress(), slot->phase());
    } catch (...) {
      return std::unexpected(
          kovra::Error::general("the operation ended abnormally: " + describe_failure(std::current_exception())));
    }
  }();
  slot->free();
  return result;
}

}  // namespace kovra_desktop
