// The desktop's shared state: the session of the run and the operation slot,
// each behind its own lock, and the records every command works on.
//
// Rules for commands:
// - The two locks are never held together.
// - A task command copies the session (copy_session), which releases the
//   lock at once, then works on the copy; quick commands work on it in place
//   under the lock.
// - A lock whose holder failed (an exception escaped while it was held) is
//   never a crash: `lock()` answers none, and the command answers
//   "session lock poisoned" or "operation lock poisoned".
//
// Threads: one AppState is shared by the dispatcher and every worker;
// `session` and `op` are used only through their locks, `closing` and
// `tasks` from any thread, and `files` is only read once the state is made.
// Guarded and TaskCount may be used from any thread (a Guarded's Lock is
// let go by the thread that took it); LocalTarget and Session are plain
// values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/config.hpp"
#include "kovra/error.hpp"
#include "kovra/progress.hpp"
#include "kovra/remote.hpp"
#include "kovra/store.hpp"
#include "platform/open_tool.hpp"

namespace kovra_desktop {

inline constexpr std::string_view session_poisoned = "session lock poisoned";
inline constexpr std::string_view op_poisoned = "operation lock poisoned";

// A value behind a mutex that remembers a holder that failed: a lock that is
// released while an exception propagates marks the value as damaged, and
// every later `lock()` answers none.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->failed_ = true;
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit Guarded(T value = T()) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value under the lock; none, with the lock released again, when a
  // holder failed while holding it.
  std::optional<Lock> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_) return std::nullopt;
    return Lock(*this, std::move(lock));
  }

 private:
  std::mutex mutex_;
  bool failed_ = false;  // written and read under mutex_
  T value_;
};

// A target: one recorded checkout and its folder.
struct LocalTarget {
  std::string game;
  std::string platform;
  std::string name;  // a stream name, or "build:" and the build id
  std::string path;  // the checkout folder, as text
  std::string build_id;
  bool operator==(const LocalTarget&) const = default;
};

// The signed-in state. Copies are deep and share nothing.
struct Session {
  std::string server;      // "" = none
  std::string token;       // "" = signed out
  std::string build_root;  // "" = not chosen
  std::string game;        // "" = none selected
  std::vector<LocalTarget> targets;
  // Server and token came from KOVRA_SERVER and KOVRA_TOKEN, not from the
  // saved sign-in, which signing out then leaves alone. A sign-in clears it.
  bool from_environment = false;
  bool operator==(const Session&) const = default;
};

// How many task commands are still working on a state: the state, and the
// handle they were given, must outlive them all.
class TaskCount {
 public:
  void enter();
  void leave();
  // Waits until none is left, at most `bound`; true when none is left.
  bool wait_idle(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // under mutex_
};

// Created once at start and shared by every command for the whole run.
struct AppState {
  explicit AppState(Session start, kovra::config::Options file_options = {})
      : session(std::move(start)), files(std::move(file_options)) {}

  Guarded<Session> session;
  // The operation slot: the running long operation's progress, or empty.
  Guarded<std::shared_ptr<kovra::Progress>> op;
  // Where the per-user files and the saved token live, and the file system
  // every command works through; the default serves the program, tests put
  // their own in place. Commands pass it to every call of kovra::config and
  // to prefs_path / save_prefs, and do all other file work through
  // file_system(files).
  kovra::config::Options files;
  // What shows a checkout folder in the file browser: the desktop's own
  // unless the host or a test puts another in place before the first call.
  FolderOpener* folders = &desktop_folder_opener();
  // Requested when the window has closed (close_down): every server client
  // made for a command stops with it.
  std::stop_source closing;
  // The task commands that the dispatcher has started and that have not yet
  // answered.
  TaskCount tasks;
};

// The file system `files` names: its own, else the real one.
kovra::fs::FileSystem& file_system(const kovra::config::Options& files);

// Opens the local store at its default root (KOVRA_STORE, else ~/.kovra) on
// the state's file system, afresh on every call: "no home directory
// available for the local cache" without a root, else the store's own error.
kovra::Result<kovra::store::LocalStore> open_store(const AppState& state);
// The same at a given root, none standing for a missing one.
kovra::Result<kovra::store::LocalStore> open_store(const std::optional<kovra::fs::Path>& root,
                                                   kovra::fs::FileSystem& fs);

// The session as it is now, copied under its lock, which is released at
// once: "session lock poisoned" when a holder failed.
kovra::Result<Session> copy_session(AppState& state);

// A client of `server` for one command; its calls end when the window has
// closed (AppState::closing), so that no server holds a command past it.
kovra::remote::Remote server_client(const AppState& state, std::string_view server, std::optional<std::string> token);
// The client of the session's server. The token goes along even when empty:
// a server that wants one refuses.
kovra::remote::Remote session_client(const AppState& state, const Session& session);

}  // namespace kovra_desktop
