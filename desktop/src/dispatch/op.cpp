/*
 * Keeps the one operation slot. take() puts a fresh Progress into AppState::op under its lock.
 * report_progress starts a Reporter thread that sends events from that Progress and the phase
 * cell. free(), also run by the destructor, joins the reporter before emptying the slot.
 * close_down cancels whatever holds the slot and waits a bounded time for counted tasks.
 */
#include "dispatch/op.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "kovra_desktop/app.hpp"
#include "model/records.hpp"

namespace kovra_desktop {

// Rethrows the pointer to learn the exception's type; a std::exception gives its what() text.
std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// Sends the progress event at once and then every interval until stopped;
// `stop` wakes it at once, so the last event goes out before the answer.
struct OpSlot::Reporter {
  Reporter(std::string_view first, std::shared_ptr<kovra::Progress> counters)
      : first_phase(first), phase(std::string(first)), progress(std::move(counters)) {}

  const std::string first_phase;  // named while the phase cell is poisoned
  PhaseCell phase;
  const std::shared_ptr<kovra::Progress> progress;
  std::mutex mutex;
  std::condition_variable wake;
  bool running = true;  // under mutex
  std::thread thread;

  void run(AppHandle& app) {
    std::unique_lock lock(mutex);
    while (running) {
      // The lock is dropped while the event is built and sent, so stop() never waits behind a slow
      // emit.
      lock.unlock();
      OpProgress event;
      if (auto cell = phase.lock()) {
        event.phase = **cell;
      } else {
        event.phase = first_phase;
      }
      event.done = progress->done.load(std::memory_order_relaxed);
      event.total = progress->total.load(std::memory_order_relaxed);
      try {
        app.emit(progress_event, to_json(event));
      } catch (...) {
        // A failed send is ignored; the next one may go through.
      }
      lock.lock();
      // The predicate also sees a stop made while the lock was dropped, so the loop ends without
      // waiting a whole interval.
      wake.wait_for(lock, progress_interval, [this] { return !running; });
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      running = false;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
};

OpSlot::OpSlot(AppState& state, std::shared_ptr<kovra::Progress> progress)
    : state_(&state), progress_(std::move(progress)) {}

OpSlot::OpSlot(OpSlot&& other) noexcept = default;

OpSlot::~OpSlot() { free(); }

kovra::Result<OpSlot> OpSlot::take(AppState& state, std::string_view busy) {
  auto progress = std::make_shared<kovra::Progress>();
  auto slot = state.op.lock();
  if (!slot) return std::unexpected(kovra::Error::general(std::string(op_poisoned)));
  if (**slot) return std::unexpected(kovra::Error::general(std::string(busy)));
  **slot = progress;
  return OpSlot(state, std::move(progress));
}

kovra::Status OpSlot::report_progress(AppHandle& app, std::string_view first_phase) {
  auto reporter = std::make_unique<Reporter>(first_phase, progress_);
  try {
    // The thread holds a reference to the Reporter; keeping it on the heap leaves that address
    // valid when the OpSlot is moved.
    reporter->thread = std::thread([&reporter = *reporter, &app] { reporter.run(app); });
  } catch (const std::system_error& e) {
    return std::unexpected(kovra::Error::general(fmt::format("could not start the progress reporter: {}", e.what())));
  }
  reporter_ = std::move(reporter);
  return {};
}

PhaseCell& OpSlot::phase() { return reporter_->phase; }

void OpSlot::free() {
  // A freed or moved-from slot has no Progress, so a second free() or its destructor does nothing.
  if (!progress_) return;
  if (reporter_) reporter_->stop();
  // Clears the slot only if it still holds this Progress; the reporter was stopped first, so no
  // event follows.
  if (auto slot = state_->op.lock(); slot && **slot == progress_) (*slot)->reset();
  progress_.reset();
}

bool close_down(AppState& state, std::chrono::milliseconds bound) {
  state.closing.request_stop();
  if (auto slot = state.op.lock()) {
    if (const auto& running = **slot) running->cancel();
  }
  return state.tasks.wait_idle(bound);
}

}  // namespace kovra_desktop
