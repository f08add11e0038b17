// session_info, set_game and set_build_root: quick commands on the session.
#include "commands/commands.hpp"
#include "kovra/config.hpp"
#include "kovra/text.hpp"
#include "model/prefs.hpp"

namespace kovra_desktop {

Answer session_info(const Args&, AppState& state, AppHandle&) {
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

Answer set_game(const Args& args, AppState& state, AppHandle&) {
  auto session = state.session.lock();
  if (!session) return answer_error(session_poisoned);
  (*session)->game = args.text(0);
  if (auto saved = save_prefs(**session, state.files); !saved) return answer_error(saved.error());
  return answer_null();
}

// The session keeps the root in the absolute form that the settings file
// receives, so the folders used now and those of the next start agree.
Answer set_build_root(const Args& args, AppState& state, AppHandle&) {
  std::string_view trimmed = kovra::trim_unicode(args.text(0));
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
