#include "model/state.hpp"

namespace kovra_desktop {

void TaskCount::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskCount::leave() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

bool TaskCount::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

kovra::Result<Session> copy_session(AppState& state) {
  auto session = state.session.lock();
  if (!session) return std::unexpected(kovra::Error::general(std::string(session_poisoned)));
  return **session;
}

kovra::remote::Remote server_client(const AppState& state, std::string_view server, std::optional<std::string> token) {
  return kovra::remote::Remote::create(server, std::move(token), state.closing.get_token());
}

kovra::remote::Remote session_client(const AppState& state, const Session& session) {
  return server_client(state, session.server, session.token);
}

kovra::Result<kovra::store::LocalStore> open_store(const std::optional<kovra::fs::Path>& root) {
  if (!root) return std::unexpected(kovra::Error::general("no home directory available for the local cache"));
  return kovra::store::LocalStore::open(*root);
}

kovra::Result<kovra::store::LocalStore> open_store() { return open_store(kovra::store::default_root()); }

}  // namespace kovra_desktop
