// The saved sign-in and build root, kept in the per-user folder ~/.kovra:
// the server URL in "config.json", its token in the system's credential
// store, the build root in "settings.json". Nothing is kept in memory; every
// call works on the files.
//
// Threads: the functions hold no lock and work on the files directly: call
// them from one thread at a time. Options is a plain value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/credentials.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::config {

struct Login {
  std::string server;
  std::string token;  // empty: signed out
  bool operator==(const Login&) const = default;
};

// What the calls work on. The defaults serve the program; tests put their own
// in place.
struct Options {
  // The home directory, or none. Unset: HOME, else the user database.
  std::function<std::optional<fs::Path>()> home_dir;
  fs::FileSystem* fs = nullptr;            // null: the real file system
  CredentialStore* credentials = nullptr;  // null: system_credentials()
};

// ~/.kovra/config.json and ~/.kovra/settings.json; none without a home directory.
std::optional<fs::Path> path(const Options& options = {});
std::optional<fs::Path> settings_path(const Options& options = {});

// The saved sign-in; none when nothing readable is saved. The token comes
// from the credential store, else (an older file) from config.json.
std::optional<Login> load(const Options& options = {});

// Stores the token in the credential store (an empty one removes the entry)
// and rewrites config.json with the server and an empty token. Answers the
// path written.
Result<fs::Path> save(const Login& login, const Options& options = {});

// The saved build root; none when nothing readable, only "" or a text
// holding NUL is saved.
std::optional<fs::Path> load_build_root(const Options& options = {});

// `build_root` as save_build_root writes it: as it stands when it starts with
// '/', else below the current directory (neither normalised nor checked).
Result<fs::Path> absolute_build_root(std::string_view build_root);

// Saves `build_root`, made absolute against the current directory when it
// does not start with '/'. Answers the path of settings.json. A text holding
// NUL is refused: no path can name it.
Result<fs::Path> save_build_root(std::string_view build_root, const Options& options = {});

}  // namespace kovra::config
