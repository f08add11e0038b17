// Checkouts: a stored build written out as a folder, guarded by the marker
// file ".kovra-checkout.json" and swapped into place from the sibling
// staging folder "{name}.kovra-staging", so that the target is always the
// old checkout or the complete new one, whether the replacement fails, is
// cancelled or is cut short by the process ending: the old checkout leaves
// the target's name in one step (the two folders swapped where the file
// system can, else the old one renamed aside first) before anything of it
// is removed. A run holds its staging folder locked from before the folder
// has that name until the run ends, and so every folder it moves aside, so
// that one found unlocked is known to be left by a run that has ended, and
// only such a one is removed: by the next checkout of the same target,
// which clears the staging folder and every "{name}.kovra-staging.{16 hex
// digits}" folder left beside it.
//
// Threads: CheckoutMarker is a plain value. The functions may run on any
// thread and fan out on the process-wide pool themselves. Of two
// replacements of one target at once, in one process or two, the second
// to claim the staging folder fails and changes nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra/manifest.hpp"
#include "kovra/progress.hpp"
#include "kovra/store.hpp"

namespace kovra {

inline constexpr std::string_view kMarkerFileName = ".kovra-checkout.json";
inline constexpr std::string_view kStagingSuffix = ".kovra-staging";

struct CheckoutMarker {
  std::string server;
  std::string game;
  std::string platform;
  std::string name;      // a stream name, or "build:" and the build id for a pinned copy
  std::string build_id;  // 32 lowercase hex digits

  // Two-space indented JSON object, keys in field order, no final line feed.
  std::string serialize() const;
  // An object with the five keys in any order (others ignored) or an array
  // of five strings in field order. Errors are the JSON reader's messages,
  // each ending with its line and column.
  static Result<CheckoutMarker> deserialize(std::string_view text);

  bool operator==(const CheckoutMarker&) const = default;
};

// Writes build `build` from `store` into `target` through the staging
// folder and answers its manifest. The target is refused when its marker
// names another server, game, platform or name ("target {} is managed by
// another checkout"), or when it has no marker and is not an empty folder
// ("output dir {} is not empty; choose an empty folder for the first
// fetch"). Other errors: "checkout marker build does not match build id",
// "invalid checkout path", the marker reader's, those of
// write_manifest_files, "refusing to write a checkout through the symbolic
// link {}" (the target is a link), "target {} changed during the checkout"
// (what stands at the target is no longer the folder that was checked, and
// is left alone), "another checkout into {} is running" (the staging folder
// is held by a run still going), "staging folder for {} was replaced during
// the checkout", "staging folder for {} lost {} during the checkout" (a file
// of the build or the marker is gone from it or has another size by the
// time it would be swapped in) and the file system's.
//
// Everything below the target's parent is made and removed by names
// relative to open folders, never through a symbolic link, so a name
// swapped for a link meanwhile cannot lead a write or a removal outside.
// It is replace_checkout_below of the target's parent and last name.
Result<manifest::Manifest> replace_checkout(const store::LocalStore& store, const chunker::ChunkHash& build,
                                            const fs::Path& target, const CheckoutMarker& marker, Progress& progress);

// Whether `names` can name a folder below a root: one name or more, each a
// plain one (not empty, "." or "..", and holding no '/' or NUL).
bool plain_names(const std::vector<std::string>& names);

// As replace_checkout, for the target reached from `root` by `names`, the
// folder names from the root down to it (plain_names, else "invalid
// checkout path"). The root is made and opened as its path says, links
// included: it is the user's choice. Every folder below it is made and
// opened without following a link, so the checkout lands below the root or
// nowhere; a link among them is refused with "refusing to write a checkout
// through the symbolic link {}".
//
// `swapped`, when given, runs once the new build stands at the target and
// before the old checkout is removed, which can take long: a caller that
// keeps a record of the checkout brings it up to date there, so that a run
// ending meanwhile leaves the record naming what the folder holds.
Result<manifest::Manifest> replace_checkout_below(const store::LocalStore& store, const chunker::ChunkHash& build,
                                                  const fs::Path& root, const std::vector<std::string>& names,
                                                  const CheckoutMarker& marker, Progress& progress,
                                                  const std::function<void()>& swapped = {});

// Writes every file of `manifest` below `dir`, one file per task on the
// process-wide pool (a file of several chunks also spreads its chunks over
// tasks, each written at its offset), as a phase of `progress` (total = sum
// of all chunk lengths). Refused before anything is written: "manifest
// lists {} twice" and "manifest lists {} both as a file and as a folder";
// before anything of the file is written: "chunk {} of {}: the manifest
// gives {} bytes, the stored chunk has {}". Other errors: the store's
// ("chunk {}: {}", "corrupt chunk object {}"), "fetch cancelled" and the
// file system's.
Status write_manifest_files(const store::LocalStore& store, const fs::Path& dir, const manifest::Manifest& manifest,
                            Progress& progress);

// Writes `marker` as dir/".kovra-checkout.json" (with a final line feed),
// creating `dir` and its parents first.
Status write_marker(const fs::Path& dir, const CheckoutMarker& marker, fs::FileSystem& fs = fs::real());

}  // namespace kovra
