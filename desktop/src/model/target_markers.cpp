/*
 * Brings recorded targets in line with the markers their checkout folders hold. For each target,
 * follow_markers asks marker_build, which resolves the recorded path below the build root, opens
 * the folder and reads its marker. It answers a build id only when every step succeeds.
 */
#include "model/target_markers.hpp"

#include <optional>
#include <string>

#include "kovra/checkout_folder.hpp"
#include "kovra/chunker.hpp"
#include "model/checkout_folders.hpp"

namespace kovra_desktop {
namespace {

// The build the target's folder holds by its marker, when that marker is
// the target's own.
std::optional<std::string> marker_build(const LocalTarget& target, std::string_view build_root,
                                        kovra::fs::FileSystem& fs) {
  auto place = recorded_place(build_root, target.path);
  if (!place) return std::nullopt;
  auto folder = kovra::open_checkout_below(fs, place->root, place->names);
  if (!folder) return std::nullopt;
  auto marker = kovra::read_marker(*folder->folder);
  if (!marker) return std::nullopt;
  // A marker for another game, platform or stream name belongs to a different target and is
  // ignored.
  if (marker->game != target.game || marker->platform != target.platform || marker->name != target.name)
    return std::nullopt;
  // The id must parse as a chunk hash, and its formatted text is what gets compared and stored.
  auto id = kovra::chunker::ChunkHash::from_str(marker->build_id);
  if (!id) return std::nullopt;
  return id->fmt();
}

}  // namespace

bool follow_markers(std::vector<LocalTarget>& targets, std::string_view build_root, kovra::fs::FileSystem& fs) {
  bool changed = false;
  for (LocalTarget& target : targets) {
    auto build = marker_build(target, build_root, fs);
    // An unchanged id is skipped, so the answer reports only real changes the caller needs to
    // save.
    if (!build || *build == target.build_id) continue;
    target.build_id = std::move(*build);
    changed = true;
  }
  return changed;
}

}  // namespace kovra_desktop
