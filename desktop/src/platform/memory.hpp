// Handing freed memory back to the system.
//
// Threads: may be called from any thread.
#pragma once

namespace kovra_desktop {

// Returns the free pages of every malloc arena to the system. A worker that
// walked a large store frees what it held, but its arena keeps those pages
// for the thread's next allocation, and with one arena per worker thread a
// run's idle memory would grow with every thread that did such work.
void release_freed_memory();

}  // namespace kovra_desktop
