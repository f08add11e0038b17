// A recorded checkout's build as its folder's marker says. A fetch writes
// the marker with the folder and the record afterwards; when only the
// record's save failed (a full per-user folder), the preferences file keeps
// the old build id, and the folder is what holds the truth.
//
// Threads: may run on any thread; the targets are the caller's.
#pragma once

#include <string_view>
#include <vector>

#include "kovra/fs.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

// Gives each target the build id of its folder's marker where the marker
// names the same game, platform and name but another build. A folder that
// is missing, cannot be opened or holds no readable marker leaves its
// record as it is. Answers whether any record changed.
bool follow_markers(std::vector<LocalTarget>& targets, std::string_view build_root, kovra::fs::FileSystem& fs);

}  // namespace kovra_desktop
