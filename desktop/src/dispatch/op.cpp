#include "dispatch/op.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "kovra_desktop/app.hpp"
#include "model/records.hpp"

namespace kovra_desktop {

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

namespace detail {

// Sends the progress event at once and then every interval until stopped;
// `stop` wakes it at once, so the last event goes out before the answer.
struct RunningOp::Reporter {
  std::mutex mutex;
  std::condition_variable wake;
  bool running = true;  // under mutex
  std::thread thread;

  void run(AppHandle& app, PhaseCell& phase, std::string first_phase, kovra::Progress& progress) {
    std::unique_lock lock(mutex);
    while (running) {
      lock.unlock();
      OpProgress event;
      if (auto cell = phase.lock()) {
        event.phase = **cell;
      } else {
        event.phase = first_phase;
      }
      event.done = progress.done.load(std::memory_order_relaxed);
      event.total = progress.total.load(std::memory_order_relaxed);
      try {
        app.emit(progress_event, to_json(event));
      } catch (...) {
        // A failed send is ignored; the next one may go through.
      }
      lock.lock();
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

RunningOp::RunningOp(AppState& state, std::string_view first_phase)
    : state_(state), progress_(std::make_shared<kovra::Progress>()), phase_(std::string(first_phase)) {}

kovra::Result<std::unique_ptr<RunningOp>> RunningOp::start(AppState& state, AppHandle& app,
                                                           std::string_view first_phase) {
  std::unique_ptr<RunningOp> op(new RunningOp(state, first_phase));
  {
    auto slot = state.op.lock();
    if (!slot) return std::unexpected(kovra::Error::general(std::string(op_poisoned)));
    std::shared_ptr<kovra::Progress>& running = **slot;
    if (running) return std::unexpected(kovra::Error::general(std::string(op_running)));
    running = op->progress_;
    op->finished_ = false;  // from here on the slot is this operation's to free
  }
  op->reporter_ = std::make_unique<Reporter>();
  try {
    Reporter& reporter = *op->reporter_;
    reporter.thread = std::thread([&reporter, &app, &phase = op->phase_, first = std::string(first_phase),
                                   progress = op->progress_] { reporter.run(app, phase, first, *progress); });
  } catch (const std::system_error& e) {
    op->reporter_.reset();
    op->finish();
    return std::unexpected(kovra::Error::general(fmt::format("could not start the progress reporter: {}", e.what())));
  }
  return op;
}

void RunningOp::finish() {
  if (finished_) return;
  finished_ = true;
  if (reporter_) reporter_->stop();
  if (auto slot = state_.op.lock()) (*slot)->reset();
}

RunningOp::~RunningOp() { finish(); }

}  // namespace detail

bool close_down(AppState& state, std::chrono::milliseconds bound) {
  state.closing.request_stop();
  if (auto slot = state.op.lock()) {
    if (const auto& running = **slot) running->cancel();
  }
  return state.tasks.wait_idle(bound);
}

}  // namespace kovra_desktop
