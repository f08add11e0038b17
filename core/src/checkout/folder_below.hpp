// The walk from a build root down to a checkout, the same for writing one
// and for opening one that is there.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra {

// The folder `names` below the open `root` (the root itself for none), each
// opened without following a link; with `make`, the missing ones are made.
// Without `make`, a missing one answers null. A link among them fails with
// ELOOP and sets `link` to its path (`root_path` joined with the names up to
// it).
Result<std::unique_ptr<fs::Folder>> folder_below(std::unique_ptr<fs::Folder> root, const fs::Path& root_path,
                                                 std::span<const std::string> names, bool make, fs::Path& link);

}  // namespace kovra
