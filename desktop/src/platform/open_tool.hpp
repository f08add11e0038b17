// The system's tool for showing a folder in the file browser.
//
// Threads: start_open_tool may run on any thread.
#pragma once

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra_desktop {

// Starts the system's tool for showing a folder ("xdg-open", found on PATH)
// with `folder` as its only argument, written so that it cannot read as an
// option. The tool inherits the standard streams and an environment
// without KOVRA_TOKEN; it is not waited for, but a thread reaps it when it
// ends. A failure to start it is the system's error.
kovra::Status start_open_tool(const kovra::fs::Path& folder);

}  // namespace kovra_desktop
