#include "model/start_session.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "kovra/text.hpp"
#include "kovra_desktop/app.hpp"
#include "model/prefs.hpp"
#include "model/target_markers.hpp"

namespace kovra_desktop {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !kovra::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

Session load_start_session(const kovra::config::Options& files) {
  Session session;
  DesktopPrefs prefs = load_prefs(files);
  session.game = std::move(prefs.game);
  session.targets = std::move(prefs.targets);

  if (auto server = unicode_env("KOVRA_SERVER")) {
    session.server = std::move(*server);
    session.token = unicode_env("KOVRA_TOKEN").value_or("");
    session.from_environment = true;
  } else if (auto login = kovra::config::load(files)) {
    session.server = std::move(login->server);
    session.token = std::move(login->token);
  }

  if (auto root = kovra::config::load_build_root(files)) session.build_root = kovra::utf8_lossy(root->native());
  // A fetch whose record could not be saved left the old build id in the
  // file; the folder's marker names the build it holds.
  follow_markers(session.targets, session.build_root, file_system(files));
  return session;
}

void AppStateDeleter::operator()(AppState* state) const { delete state; }

AppStatePtr make_app_state() { return AppStatePtr(new AppState(load_start_session())); }

}  // namespace kovra_desktop
