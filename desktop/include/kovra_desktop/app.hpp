// The application as its host sees it: a state made once at start, every
// call of the page handed to `dispatch` with it, and `close_down` once the
// window has closed. What the state holds is the command layer's own.
//
// Threads: `make_app_state` and `close_down` run on the host's main thread,
// before and after the event loop; `dispatch` is called on the host's
// event-loop thread. The state and the handle given to `dispatch` must
// outlive every answer: task commands keep using them until they have
// answered. When the event loop has ended, `close_down` says when that is.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra_desktop/host.hpp"

namespace kovra_desktop {

struct AppState;
struct AppStateDeleter {
  void operator()(AppState* state) const;
};
using AppStatePtr = std::unique_ptr<AppState, AppStateDeleter>;

// The run's hold on the per-user folder (~/.kovra), taken before anything
// else: one run per folder, so that two never rewrite its files each from a
// memory of its own.
struct UserFolderClaim {
  // The per-user folder; empty without a home folder.
  kovra::fs::Path folder;
  // Held for the whole run: the folder itself, open and locked, and its lock
  // file, each where the system can lock it. Both are null when another run
  // holds the folder, and when a folder that cannot be written cannot be
  // locked either (nothing can be saved there: the run goes on without).
  std::unique_ptr<kovra::fs::Folder> folder_lock;
  std::unique_ptr<kovra::fs::FileLock> file_lock;
  bool held_elsewhere = false;  // another run holds the folder
};

// Makes the per-user folder when it is missing and locks it, without
// waiting. Writes nothing when another run holds it. Fails when the folder
// can be written but not locked: a run there would not be the only one.
kovra::Result<UserFolderClaim> claim_user_folder();

// The state the run starts with: the session from the saved files and the
// environment, no operation running.
AppStatePtr make_app_state();

// Handles `call` when its name is one of the page's commands and returns
// true; exactly one answer then reaches `call.answer`, now or later.
// Returns false, dropping the call, for any other name: the host then
// answers "Command {} not found".
bool dispatch(Call call, AppState& state, AppHandle& app);

// How long the end of a run waits for the commands still running.
inline constexpr std::chrono::milliseconds closing_bound{5000};

// Ends the run's work once the window has closed: cancels the running long
// operation and stops every server call of the commands still running (and
// of any started later), then waits up to `bound` for those commands to
// answer. True when none is left: the state and the handle may then be
// destroyed. False when one still runs: both must stay until the process
// ends, which the caller then ends without destroying them.
bool close_down(AppState& state, std::chrono::milliseconds bound = closing_bound);

}  // namespace kovra_desktop
