// One run per per-user folder (~/.kovra): the run holds the folder's lock
// file "desktop.lock" from before it writes anything until it ends, so that
// two runs never rewrite the folder's files each from a memory of its own.
//
// Threads: claim_user_folder may run on any thread; it is called once,
// before the window opens. A UserFolderClaim is a value of the main thread.
#pragma once

#include "kovra/config.hpp"
#include "kovra_desktop/app.hpp"

namespace kovra_desktop {

// claim_user_folder of app.hpp, on the files `files` names.
UserFolderClaim claim_user_folder(const kovra::config::Options& files);

}  // namespace kovra_desktop
