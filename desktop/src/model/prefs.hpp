// The desktop preferences file ~/.kovra/desktop.json: the selected game and
// every target. Read once at start, rewritten whole from the session by
// every command that changes either.
//
// Written indented by two spaces, one key per line, no line feed after the
// closing brace:
//   {
//     "game": "",
//     "targets": []
//   }
//
// Threads: the functions may run on any thread; save_prefs only with the
// session lock held, which keeps two rewrites of the file apart.
// DesktopPrefs is a plain value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kovra/config.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra/json.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

struct DesktopPrefs {
  std::string game;  // "" when absent
  std::vector<LocalTarget> targets;
  bool operator==(const DesktopPrefs&) const = default;
};

// desktop.json beside the sign-in file; "no home directory available for
// desktop settings" when that has no place.
kovra::Result<kovra::fs::Path> prefs_path(const kovra::config::Options& files = {});

// The strict reader: a whole text holding one object (or an array of the
// game and the targets); unknown keys ignored, a repeated key or a target
// that lacks one of its five keys fails.
kovra::Result<DesktopPrefs> read_prefs(std::string_view text);
// The file's exact bytes.
std::string write_prefs(const DesktopPrefs& prefs);

// What start-up reads: any failure (no home, no file, an invalid text) gives
// the empty default, silently.
DesktopPrefs load_prefs(const kovra::config::Options& files = {});

// Rewrites the file from the session's game and targets, creating ~/.kovra
// when missing. The new bytes go to a temporary file beside it, which then
// replaces the old file by a rename, so a failed write never loses the
// targets. The caller holds the session lock.
kovra::Status save_prefs(const Session& session, const kovra::config::Options& files = {});

// A LocalTarget under its five snake-case keys, in both directions.
void write_target(kovra::json::Writer& writer, const LocalTarget& target);
kovra::Result<LocalTarget> read_target(kovra::json::Reader& reader);

}  // namespace kovra_desktop
