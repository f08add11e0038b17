// The application configuration: the fixed description of the application
// that the shell needs before it opens the window. Built once at start-up,
// unchanged while the program runs.
//
// Threads: any thread (plain records, functions without shared state).
#pragma once

#include <string>

#include "host.hpp"
#include "kovra/error.hpp"

namespace kovra_desktop::shell {

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppConfig {
  std::string product_name;
  Version version;
  std::string package_name;
  std::string identifier;
  WindowSpec window;
};

// Parses "MAJOR.MINOR.PATCH" (decimal, no leading zeros, nothing else).
kovra::Result<Version> parse_version(std::string_view text);

// The one window: title, sizes, the page and the window icon.
WindowSpec app_window();

// The whole configuration; fails only if the version does not parse.
kovra::Result<AppConfig> build_app_config();

}  // namespace kovra_desktop::shell
