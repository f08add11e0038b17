// A host of the command layer for tests: an application handle that records
// every event with the time it came, answer channels a test can wait for,
// and a per-user folder of the test's own (with an in-memory credential
// entry) so that no test touches the real home folder or keyring.
//
// Threads: RecordingApp and PendingAnswer may be called from any thread (each
// holds a mutex). TestHome and TestHost belong to the test's thread, which
// dispatches as a host's event loop would. MemoryCredentials has no lock: a
// command's worker uses it while the test waits for that command's answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/config.hpp"
#include "kovra/credentials.hpp"
#include "kovra_desktop/host.hpp"
#include "model/state.hpp"
#include "support/temp_dir.hpp"

namespace kovra_desktop::testing {

using Clock = std::chrono::steady_clock;

struct RecordedEvent {
  std::string name;
  std::string payload;
  Clock::time_point at;
};

// Records events; safe to call from any thread.
class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override;

  std::vector<RecordedEvent> events() const;
  std::size_t count() const;
  // Waits until at least `n` events came; false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Waits up to a minute for an event, from the `from`th on, whose payload
// satisfies `wanted`.
template <typename Pred>
bool wait_for_event(RecordingApp& app, std::size_t from, Pred wanted) {
  auto until = Clock::now() + std::chrono::seconds(60);
  for (std::size_t seen = from; Clock::now() < until;) {
    if (!app.wait_for(seen + 1, std::chrono::seconds(1))) continue;
    auto events = app.events();
    for (; seen < events.size(); ++seen)
      if (wanted(events[seen].payload)) return true;
  }
  return false;
}

// The far end of one call's answer channel.
class PendingAnswer {
 public:
  PendingAnswer();
  // The channel to put into the Call; use it once.
  AnswerChannel channel();
  // The answer, once it came; none on time-out.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool ready() const;
  // When the answer came (valid once ready()).
  Clock::time_point answered_at() const;
  // How many times the channel was invoked.
  int answers() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answer;
    Clock::time_point at;
    int count = 0;
  };
  std::shared_ptr<Shared> shared_;
};

// A credential entry kept in memory.
class MemoryCredentials final : public kovra::config::CredentialStore {
 public:
  std::optional<std::string> entry;
  kovra::Result<std::optional<std::string>> get() override { return entry; }
  kovra::Status set(std::string_view secret) override {
    entry = std::string(secret);
    return {};
  }
  kovra::Status remove() override {
    entry.reset();
    return {};
  }
};

// A home folder of the test's own for the per-user files.
class TestHome {
 public:
  TestHome();
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path kovra_dir() const { return home_ / ".kovra"; }
  std::filesystem::path prefs_file() const { return kovra_dir() / "desktop.json"; }
  std::filesystem::path settings_file() const { return kovra_dir() / "settings.json"; }
  std::filesystem::path signin_file() const { return kovra_dir() / "config.json"; }
  // Options that put the per-user files below home() and the token here.
  kovra::config::Options options();

  MemoryCredentials credentials;

 private:
  kovra::testing::TempDir dir_;
  std::filesystem::path home_;
};

// Dispatches calls to one state and records what comes back.
class TestHost {
 public:
  explicit TestHost(AppState& state) : state_(state) {}
  // A task command answers before it lets go of the state. Like the
  // application when its window closes, the host waits for the last one to
  // let go, so that the state declared before it may be destroyed next.
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Dispatches and answers the pending answer; `handled` tells whether the
  // name was a command.
  struct Started {
    bool handled = false;
    PendingAnswer answer;
  };
  Started start(std::string command, std::string args_json = "{}");
  // Dispatches and waits for the answer (fails the test on time-out).
  Answer call(std::string command, std::string args_json = "{}");

  RecordingApp& app() { return app_; }
  AppState& state() { return state_; }

 private:
  AppState& state_;
  RecordingApp app_;
};

}  // namespace kovra_desktop::testing
