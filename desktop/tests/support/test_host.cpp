/*
 * RecordingApp appends events under a mutex and wakes anyone waiting for a count. PendingAnswer
 * shares one locked state between the channel handed to the command layer and the test that waits
 * on it. TestHome gives the config options a temporary home and in-memory credentials. TestHost
 * dispatches a call into the shared AppState and waits for its answer. A static initializer makes
 * one HTTP client at load time, on the main thread.
 */
#include "test_host.hpp"

#include <gtest/gtest.h>

#include "kovra/remote.hpp"
#include "kovra_desktop/app.hpp"

namespace kovra_desktop::testing {
namespace {

// The HTTP client's one-time set-up, done here on the main thread: done
// first on a worker of the command pool, it leaves a per-thread record of
// the TLS library behind that the leak checker reports at exit.
const bool client_ready = [] {
  (void)kovra::remote::Remote::create("http://127.0.0.1", std::nullopt);
  // The value exists only so that the lambda runs during static initialization.
  return true;
}();

}  // namespace

void RecordingApp::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json), Clock::now()});
  }
  // Notifying after the lock is released spares woken waiters from blocking at once on the mutex.
  changed_.notify_all();
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t RecordingApp::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool RecordingApp::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate form ignores spurious wake-ups. It returns true as soon as at least n events
  // exist, even if more came.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

PendingAnswer::PendingAnswer() : shared_(std::make_shared<Shared>()) {}

AnswerChannel PendingAnswer::channel() {
  // The lambda holds its own shared_ptr, so the channel stays valid after the PendingAnswer is
  // gone. Only the first call stores an answer and a time; later calls only raise the count, so
  // answers() exposes a channel used twice.
  return [shared = shared_](Answer answer) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->count++ == 0) {
        shared->answer = std::move(answer);
        shared->at = Clock::now();
      }
    }
    shared->changed.notify_all();
  };
}

std::optional<Answer> PendingAnswer::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  // On time-out the result is nullopt. An answer that came stays stored, so wait may be called
  // again.
  if (!shared_->changed.wait_for(lock, timeout, [&] { return shared_->answer.has_value(); })) return std::nullopt;
  return shared_->answer;
}

bool PendingAnswer::ready() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answer.has_value();
}

Clock::time_point PendingAnswer::answered_at() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->at;
}

int PendingAnswer::answers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->count;
}

TestHome::TestHome() : home_(dir_ / "home") { std::filesystem::create_directories(home_); }

kovra::config::Options TestHome::options() {
  kovra::config::Options options;
  options.home_dir = [home = home_] { return std::optional<kovra::fs::Path>(home); };
  // The options hold a pointer to this object's credentials, so this TestHome must outlive every
  // user of the options.
  options.credentials = &credentials;
  return options;
}

// Waits up to 30 seconds for the task pool to go idle; the result of the wait is not checked.
TestHost::~TestHost() { state_.tasks.wait_idle(std::chrono::seconds(30)); }

TestHost::Started TestHost::start(std::string command, std::string args_json) {
  Started started;
  Call call{std::move(command), std::move(args_json), started.answer.channel()};
  // dispatch only tells whether the name was a command. The answer comes through the channel,
  // possibly later and from a worker.
  started.handled = dispatch(std::move(call), state_, app_);
  return started;
}

Answer TestHost::call(std::string command, std::string args_json) {
  // The command is copied rather than moved because it is still needed for the failure messages.
  auto started = start(command, std::move(args_json));
  EXPECT_TRUE(started.handled) << command;
  auto answer = started.answer.wait();
  if (!answer) {
    ADD_FAILURE() << "no answer from " << command;
    // On time-out the test is marked failed, and an error answer lets the caller go on.
    return std::unexpected(std::string("no answer"));
  }
  return *answer;
}

}  // namespace kovra_desktop::testing
