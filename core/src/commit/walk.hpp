// The folder walk behind walk_files and the commit: each regular file's
// path below the walked folder and its size, read relative to open folders
// so that no full path is looked up again for every entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::files {

struct WalkedFile {
  std::string relative;  // the names found below the walked folder, joined by '/'
  std::uint64_t size = 0;
};

// In no particular order.
Result<std::vector<WalkedFile>> walk(fs::FileSystem& fs, const fs::Path& dir);
// The same below a folder already open, whose files are then opened
// through it by the same relative paths.
Result<std::vector<WalkedFile>> walk(fs::Folder& root);

// Orders relative paths component by component.
bool component_less(const std::string& a, const std::string& b);

}  // namespace kovra::files
