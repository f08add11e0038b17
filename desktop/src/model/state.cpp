/*
 * Holds the task counter and the helpers that give commands a copy of the session, a server client
 * bound to the window's closing and a freshly opened local store. Each enter must be matched by
 * one leave for wait_idle to see zero.
 */
#include "model/state.hpp"

namespace kovra_desktop {

void TaskCount::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskCount::leave() {
  std::lock_guard lock(mutex_);
  // Only the last leave wakes waiters. Because wait_idle rechecks the count, an enter that races
  // that wake keeps the waiter waiting.
  if (--running_ == 0) idle_.notify_all();
}

bool TaskCount::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

kovra::Result<Session> copy_session(AppState& state) {
  auto session = state.session.lock();
  if (!session) return std::unexpected(kovra::Error::general(std::string(session_poisoned)));
  // The Session is copied before the temporary lock is released at return.
  return **session;
}

kovra::remote::Remote server_client(const AppState& state, std::string_view server, std::optional<std::string> token) {
  return kovra::remote::Remote::create(server, std::move(token), state.closing.get_token());
}

kovra::remote::Remote session_client(const AppState& state, const Session& session) {
  return server_client(state, session.server, session.token);
}

kovra::fs::FileSystem& file_system(const kovra::config::Options& files) {
  return files.fs ? *files.fs : kovra::fs::real();
}

kovra::Result<kovra::store::LocalStore> open_store(const std::optional<kovra::fs::Path>& root,
                                                   kovra::fs::FileSystem& fs) {
  if (!root) return std::unexpected(kovra::Error::general("no home directory available for the local cache"));
  return kovra::store::LocalStore::open(*root, fs);
}

kovra::Result<kovra::store::LocalStore> open_store(const AppState& state) {
  return open_store(kovra::store::default_root(), file_system(state.files));
}

}  // namespace kovra_desktop
