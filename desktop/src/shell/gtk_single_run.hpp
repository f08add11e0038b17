// One run per per-user folder, as the GTK shell keeps it: the folder's lock
// (kovra_desktop/app.hpp) decides, and the session bus lets a later start
// hand over to the run that holds it, which then presents its window. Runs
// of different folders are named apart and stand side by side.
//
// Threads: main thread, before the window opens.
#pragma once

#include <string>

#include "kovra_desktop/app.hpp"

namespace kovra_desktop::shell {

struct SingleRun {
  UserFolderClaim claim;  // kept for the whole run
  std::string name;       // the run's name on the session bus (GtkHostOptions::run_name)
};

// Claims the per-user folder. When another run holds it, asks that run to
// present its window and ends the process: with status 0 when it answered,
// else with status 1 after "Kovra is already running" on standard error.
// Writes nothing in that case.
SingleRun claim_single_run();

// Asks the run named `name` on the session bus to present its window; true
// when it answered, within a few seconds.
bool present_running(const std::string& name);

}  // namespace kovra_desktop::shell
