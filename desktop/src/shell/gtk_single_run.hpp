// One run per per-user folder, as the GTK shell keeps it: the folder's lock
// (kovra_desktop/app.hpp) decides, and the session bus lets a later start
// hand over to the run that holds it, which then presents its window
// (gtk_run_name.hpp). Runs of different folders are named apart and stand
// side by side.
//
// Threads: main thread, before the window opens.
#pragma once

#include <memory>

#include "gtk_run_name.hpp"
#include "kovra_desktop/app.hpp"

namespace kovra_desktop::shell {

struct SingleRun {
  UserFolderClaim claim;          // kept for the whole run
  std::unique_ptr<RunName> name;  // for GtkHostOptions::run_name; null without a session bus
};

// Claims the per-user folder and, once it holds it, takes the run's name on
// the session bus at once, so that a start right after this one finds it.
// Otherwise ends the process, writing nothing:
// - when another run holds the folder, after asking that run to present
//   its window: with status 0 when it answered (also when it was still
//   starting), else with status 1 after "Kovra is already running" on
//   standard error;
// - when the folder can be written but not locked, with status 1 after
//   "Kovra cannot start: " and the reason on standard error.
// Such a start ends its launcher's start-up notification itself as well.
SingleRun claim_single_run();

}  // namespace kovra_desktop::shell
