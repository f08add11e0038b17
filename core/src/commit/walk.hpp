// The folder walk behind walk_files, keeping each file's path relative to
// the walked folder for the commit's manifest entries.
#pragma once

#include <vector>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::files {

struct WalkedFile {
  fs::Path path;      // the walked folder joined with the names found
  fs::Path relative;  // the names found, below the walked folder
};

// Sorted by path, component by component.
Result<std::vector<WalkedFile>> walk(fs::FileSystem& fs, const fs::Path& dir);

}  // namespace kovra::files
