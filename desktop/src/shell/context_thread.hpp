// The context thread: the application configuration is built on a thread
// of its own with an 8 MiB stack, which start-up waits for.
//
// Threads: `config_on_context_thread` blocks its caller (start-up, on the
// main thread) while `build` runs on the context thread.
#pragma once

#include <functional>

#include "app_config.hpp"
#include "kovra/error.hpp"

namespace kovra_desktop::shell {

using ConfigBuilder = std::function<kovra::Result<AppConfig>()>;

// Runs `build` on the context thread and answers its configuration. Ends the
// process with status 101 and a message on standard error when the thread
// cannot be made, or when `build` fails or throws anything at all.
AppConfig config_on_context_thread(const ConfigBuilder& build = build_app_config);

}  // namespace kovra_desktop::shell
