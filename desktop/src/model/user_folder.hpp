// One run per per-user folder (~/.kovra): the run holds the folder locked
// from before it writes anything until it ends, so that two runs never
// rewrite the folder's files each from a memory of its own.
//
// The folder itself is locked, through a descriptor that no name inside it
// can redirect, so whatever stands at the name "desktop.lock" (a folder, a
// link, a file the user may not write) cannot let a second run in. The
// lock file is taken as well where it can be opened: where the folder sits
// on a file server, which cannot lock a folder opened for reading only, it
// is what keeps the run the only one, and copies of earlier versions know
// only the file.
//
// Threads: claim_user_folder may run on any thread; it is called once,
// before the window opens. A UserFolderClaim is a value of the main thread.
#pragma once

#include "kovra/config.hpp"
#include "kovra_desktop/app.hpp"

namespace kovra_desktop {

// claim_user_folder of app.hpp, on the files `files` names.
kovra::Result<UserFolderClaim> claim_user_folder(const kovra::config::Options& files);

}  // namespace kovra_desktop
