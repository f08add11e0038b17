/*
 * Shared helpers for the command layer: a count of running task commands that shutdown can wait
 * on, server clients tied to the application's closing token, opening the local store, and the
 * first session built from preferences, environment and saved configuration. TaskCount's enter and
 * leave change one counter under a mutex that wait_idle also holds.
 */
#include "kovra_desktop/state.hpp"

#include <cstdlib>

#include "commands.hpp"
#include "kovra/text.hpp"
#include "kovra_desktop/prefs.hpp"

namespace kovra_desktop {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is unset and one that is not valid UTF-8 are both treated as absent.
  if (!value || !kovra::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

void TaskCount::enter() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void TaskCount::leave() {
  std::lock_guard lock(mutex_);
  // Only the leave that brings the count to zero wakes the waiters.
  if (--running_ == 0) idle_.notify_all();
}

bool TaskCount::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Returns false when the bound passes with tasks still running; the predicate also guards
  // against spurious wakeups.
  return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

kovra::remote::Remote server_client(const AppState& state, std::string_view server, std::optional<std::string> token) {
  // Every client gets the stop token of state.closing, so calls in flight can see the application
  // closing.
  return kovra::remote::Remote::create(server, std::move(token), state.closing.get_token());
}

kovra::Result<kovra::store::LocalStore> open_store(const std::optional<kovra::fs::Path>& root) {
  if (!root) return std::unexpected(kovra::Error::general("no home directory available for the local cache"));
  return kovra::store::LocalStore::open(*root);
}

kovra::Result<kovra::store::LocalStore> open_store() { return open_store(kovra::store::default_root()); }

Session load_start_session(const kovra::config::Options& files) {
  Session session;
  DesktopPrefs prefs = load_prefs(files);
  session.game = std::move(prefs.game);
  session.targets = std::move(prefs.targets);

  // KOVRA_SERVER overrides the saved login entirely; without KOVRA_TOKEN the token is empty, which
  // counts as signed out.
  if (auto server = unicode_env("KOVRA_SERVER")) {
    session.server = std::move(*server);
    session.token = unicode_env("KOVRA_TOKEN").value_or("");
    session.from_environment = true;
  } else if (auto login = kovra::config::load(files)) {
    session.server = std::move(login->server);
    session.token = std::move(login->token);
  }

  // A root whose native path is not valid UTF-8 is converted lossily, so the session always holds
  // text.
  if (auto root = kovra::config::load_build_root(files)) session.build_root = kovra::utf8_lossy(root->native());
  return session;
}

}  // namespace kovra_desktop
