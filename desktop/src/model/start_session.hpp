// Where a run starts: the session read from the saved files and the
// environment.
//
// Threads: load_start_session may run on any thread; it is called once,
// before the window opens.
#pragma once

#include "kovra/config.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

// The session the run starts with, from the preferences file (game and
// targets; any failure gives none), KOVRA_SERVER and KOVRA_TOKEN when
// KOVRA_SERVER is set and valid UTF-8, else the saved sign-in, and the saved
// build root (invalid UTF-8 replaced by U+FFFD). Reports nothing.
Session load_start_session(const kovra::config::Options& files = {});

}  // namespace kovra_desktop
