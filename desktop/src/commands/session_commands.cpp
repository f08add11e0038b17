// session_info, set_game and set_build_root: quick commands on the session.
#include "commands/commands.hpp"
#include "kovra/config.hpp"
#include "kovra/text.hpp"
#include "model/prefs.hpp"

namespace kovra_desktop {

Answer session_info(AppState& state, AppHandle&) {
  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  const Session& s = **session;
  return answer_record(SessionInfo{
      .has_token = !s.server.empty() && !s.token.empty(),
      .server = s.server,
      .build_root = s.build_root,
      .game = s.game,
  });
}

Answer set_game(AppState& state, AppHandle&, const std::string& game) {
  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  (*session)->game = game;
  if (auto saved = save_prefs(**session, state.files); !saved) return answer_error(saved.error());
  return answer_null();
}

// The session keeps the root in the absolute form that the settings file
// receives, so the folders used now and those of the next start agree.
Answer set_build_root(AppState& state, AppHandle&, const std::string& build_root) {
  std::string_view trimmed = kovra::trim_unicode(build_root);
  if (trimmed.empty()) return answer_error("choose a build root first");
  auto absolute = kovra::config::absolute_build_root(trimmed);
  if (!absolute) return answer_error(absolute.error());
  const std::string root = absolute->native();
  if (auto saved = kovra::config::save_build_root(root, state.files); !saved) return answer_error(saved.error());

  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  (*session)->build_root = root;
  if (auto saved = save_prefs(**session, state.files); !saved) return answer_error(saved.error());
  return answer_text(root);
}

}  // namespace kovra_desktop
