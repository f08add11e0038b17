// The desktop application's start: the shared state, the shell with the
// command table, the configuration built on the context thread, the event
// loop. Ends the process with status 101 and one message on standard error
// when the context thread or the shell fails. A start of a per-user folder
// that another run holds ends without a window (gtk_single_run.hpp).
#pragma once

namespace kovra_desktop {

// Takes no arguments and reads no command line; returns when the window has
// closed.
void main();

}  // namespace kovra_desktop
