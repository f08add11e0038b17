// The application configuration: the fixed description of the application
// that the shell needs before it opens the window. Built once at start-up,
// unchanged while the program runs.
//
// Threads: any thread (plain records, functions without shared state).
#pragma once

#include <string>
#include <string_view>

#include "host.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra_desktop::shell {

// The application identifier, a reverse-DNS name.
inline constexpr std::string_view kAppIdentifier = "dev.kovra.desktop";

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

// The name on the session bus of the run that holds the per-user folder
// `folder` (UserFolderClaim): the application identifier with a digest of
// the folder's path added, so that runs of different folders stand side by
// side, and two spellings of one folder (a link, a trailing separator) name
// one run. "" for no folder.
std::string run_identifier(const kovra::fs::Path& folder);

// The whole configuration; fails only if the version does not parse.
kovra::Result<AppConfig> build_app_config();

}  // namespace kovra_desktop::shell
