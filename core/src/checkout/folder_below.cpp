/*
 * Walks from an open root folder down a list of names, one level at a time, making each folder
 * first when asked. It answers the deepest folder opened. plain_names screens the names for such a
 * walk.
 */
#include "folder_below.hpp"

#include "kovra/checkout.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace kovra {

bool plain_names(const std::vector<std::string>& names) {
  // An empty list is refused here, although folder_below takes none to mean the root itself.
  if (names.empty()) return false;
  for (const std::string& name : names)
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return false;
  return true;
}

Result<std::unique_ptr<fs::Folder>> folder_below(std::unique_ptr<fs::Folder> root, const fs::Path& root_path,
                                                 std::span<const std::string> names, bool make, fs::Path& link) {
  std::unique_ptr<fs::Folder> current = std::move(root);
  fs::Path path = root_path;
  for (const std::string& name : names) {
    path /= fs::Path(name);
    if (make) {
      auto made = current->make_folder(name);
      // EEXIST is passed over, so a folder already there is opened just like a new one.
      if (!made && !made.error().is_os(EEXIST)) return fail(std::move(made).error());
    }
    auto next = current->open_folder(name);
    if (!next) {
      if (!make && next.error().is_os(ENOENT)) return std::unique_ptr<fs::Folder>();
      // A stat of the name explains the failed open, so a link gets ELOOP and its path.
      if (auto entry = current->stat(name); entry && entry->type == fs::FileType::symlink) {
        link = path;
        return fail(fs::os_error(ELOOP, path));
      }
      return fail(std::move(next).error());
    }
    current = std::move(*next);
  }
  return current;
}

}  // namespace kovra
