// login, resume, logout and p4_login, with the sign-in step they share.
#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/signin.hpp"
#include "kovra/config.hpp"
#include "kovra/remote.hpp"
#include "kovra/text.hpp"
#include "model/prefs.hpp"
#include "platform/p4.hpp"

namespace kovra_desktop {
namespace {

using kovra::Error;
using kovra::Result;

// Every sign-in path ends in sign_in, which confirms the token with the server before writing
// anything, then saves the build root and the login and finally updates the session under its
// lock. login passes a typed token. p4_login first trades the local Perforce credentials for a
// token through a client without one. resume only asks the server again about the stored token.
// logout clears the token and writes the signed-out state. Results reach the page through
// answer_user: the error unchanged, or the user as a record.
Error general(std::string message) { return Error::general(std::move(message)); }

Answer answer_user(const Result<User>& user) {
  if (!user) return answer_error(user.error());
  return answer_record(*user);
}

}  // namespace

std::string clean_server(std::string_view typed) {
  std::string_view server = kovra::trim_unicode(typed);
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server);
}

Result<User> whoami(const AppState& state, std::string_view server, std::string_view token) {
  auto remote = server_client(state, server, std::string(token));
  auto who = remote.whoami();
  if (!who) return std::unexpected(std::move(who).error());
  // Only the name the server gives is kept.
  return User{std::move(who->name)};
}

Result<User> sign_in(AppState& state, SignIn candidate) {
  auto user = whoami(state, candidate.server, candidate.token);
  // A rejected token returns here, before any file is written, so the saved login and the session
  // stay as they were.
  if (!user) return user;

  // The session keeps the root exactly as settings.json receives it, so the
  // folders used now and after the next start agree.
  auto root = kovra::config::absolute_build_root(candidate.build_root);
  // Failing to make the root absolute is reported under the same "could not save build root"
  // prefix as failing to save it.
  if (!root) return std::unexpected(general(fmt::format("could not save build root: {}", root.error().message)));
  std::string build_root = root->native();
  if (auto saved = kovra::config::save_build_root(build_root, state.files); !saved)
    return std::unexpected(general(fmt::format("could not save build root: {}", saved.error().message)));
  // The build root is written before the login, and both are written before the session is
  // touched.
  if (auto saved = kovra::config::save({candidate.server, candidate.token}, state.files); !saved)
    return std::unexpected(general(fmt::format("could not save login: {}", saved.error().message)));

  // Only what the sign-in changes is replaced: a fetch that ended meanwhile
  // keeps the target it recorded, and a game chosen meanwhile stays.
  auto session = state.session.lock();
  // A poisoned lock is reported only after both files have been saved.
  if (!session) return std::unexpected(general(std::string(session_poisoned)));
  (*session)->server = std::move(candidate.server);
  (*session)->token = std::move(candidate.token);
  (*session)->build_root = std::move(build_root);
  (*session)->from_environment = false;
  // Clearing from_environment above lets a later logout write the saved login. A failed
  // preferences save is answered with the session already changed.
  if (auto saved = save_prefs(**session, state.files); !saved) return std::unexpected(std::move(saved).error());
  return user;
}

Answer login(AppState& state, AppHandle&, const LoginRequest& request) {
  SignIn candidate{clean_server(request.server), request.token, std::string(kovra::trim_unicode(request.build_root))};
  // The temporary lock is released at once; it only checks for poisoning, so a poisoned session is
  // reported before any missing field.
  if (!state.session.lock()) return answer_error(session_poisoned);
  // All three are required after trimming; the token itself is never trimmed.
  if (candidate.server.empty() || candidate.token.empty() || candidate.build_root.empty())
    return answer_error("server URL, access token, and build root are required");
  return answer_user(sign_in(state, std::move(candidate)));
}

Answer resume(AppState& state, AppHandle&) {
  auto session = copy_session(state);
  if (!session) return answer_error(session.error());
  // resume changes neither the session nor any file, it only checks that the stored token still
  // names a user.
  if (session->server.empty() || session->token.empty()) return answer_error("signed out");
  return answer_user(whoami(state, session->server, session->token));
}

Answer logout(AppState& state, AppHandle&) {
  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  (*session)->token.clear();
  // A session that came from the environment was never saved: the saved
  // sign-in may belong to another server and stays as it is.
  if (!(*session)->from_environment) {
    // Keeps the server and writes an empty token, so the next start knows the server but is signed
    // out.
    if (auto saved = kovra::config::save({(*session)->server, ""}, state.files); !saved)
      return answer_error(saved.error());
  }
  // The preferences are saved whether or not the session came from the environment.
  if (auto saved = save_prefs(**session, state.files); !saved) return answer_error(saved.error());
  return answer_null();
}

Answer p4_login(AppState& state, AppHandle&, const P4LoginRequest& request) {
  std::string server = clean_server(request.server);
  std::string build_root(kovra::trim_unicode(request.build_root));
  if (server.empty() || build_root.empty()) return answer_error("server URL and build root are required");

  auto credentials = p4_credentials();
  if (!credentials) return answer_error(credentials.error());
  // No token at all (nullopt) here, unlike whoami, which sends even an empty one.
  auto remote = server_client(state, server, std::nullopt);
  auto reply = remote.p4_login(credentials->user, credentials->ticket);
  if (!reply) return answer_error(fmt::format("p4 login against {}: {}", server, reply.error().message));

  // Checked after the server round trip, so a token obtained while the session is poisoned is not
  // used.
  if (!state.session.lock()) return answer_error(session_poisoned);
  // The token from the Perforce reply goes through sign_in, which asks whoami with it again.
  return answer_user(sign_in(state, SignIn{std::move(server), std::move(reply->token), std::move(build_root)}));
}

}  // namespace kovra_desktop
