// The command layer's one pool of worker threads, alive for the whole run.
// Task commands block on their workers (server calls, file work, `p4`), so
// the pool grows a thread whenever a job arrives and none is idle, up to a
// cap; idle threads wait for the next job.
//
// Threads: run_on_worker may be called from any thread. The pool is made at
// its first use; at exit it runs the jobs still waiting, then joins its
// threads.
#pragma once

#include <functional>

namespace kovra_desktop {

// Runs `job` on a worker, never on the calling thread, taking it over. A
// job must not let an exception escape (the dispatcher wraps every task).
// False, leaving `job` with the caller, when no worker thread could be
// started at all.
bool run_on_worker(std::move_only_function<void()>& job);

}  // namespace kovra_desktop
