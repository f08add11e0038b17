// The sign-in step shared by the token and the Perforce sign-in, and the
// question of whose a token is.
//
// Threads: whoami and sign_in call the server and run on a worker of a task
// command; sign_in takes the session lock only after the server has answered
// and the files are written. A SignIn is a plain value.
#pragma once

#include <string>
#include <string_view>

#include "kovra/error.hpp"
#include "model/records.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

// What a sign-in changes in the session; the game and the targets stay as
// they are when the sign-in ends.
struct SignIn {
  std::string server;      // trimmed, without trailing '/'
  std::string token;       // as given
  std::string build_root;  // trimmed, not empty
};

// The server URL as typed: trimmed of white space, then of every trailing '/'.
std::string clean_server(std::string_view typed);

// GET /whoami with `token` (sent even when empty): the name the server
// gives for it, or the server call's error.
kovra::Result<User> whoami(const AppState& state, std::string_view server, std::string_view token);

// Asks the server whose the token is, saves the build root ("could not
// save build root: {}") and the sign-in ("could not save login: {}"), then,
// under the session lock, puts server, token and build root (in the
// absolute form saved) into the session and saves the preferences, whose
// error is answered unchanged with the session already changed.
kovra::Result<User> sign_in(AppState& state, SignIn candidate);

}  // namespace kovra_desktop
