#include "folder_below.hpp"

#include <cerrno>
#include <string>
#include <utility>

namespace kovra {

std::optional<std::vector<std::string_view>> plain_names(std::string_view relative) {
  std::vector<std::string_view> names;
  for (;;) {
    std::size_t slash = relative.find('/');
    std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
    if (slash == std::string_view::npos) return names;
    relative.remove_prefix(slash + 1);
  }
}

Result<std::unique_ptr<fs::Folder>> folder_below(std::unique_ptr<fs::Folder> root, const fs::Path& root_path,
                                                 std::span<const std::string_view> names, bool make, fs::Path& link) {
  std::unique_ptr<fs::Folder> current = std::move(root);
  fs::Path path = root_path;
  for (std::string_view name : names) {
    path /= fs::Path(std::string(name));
    if (make) {
      auto made = current->make_folder(name);
      if (!made && !made.error().is_os(EEXIST)) return fail(std::move(made).error());
    }
    auto next = current->open_folder(name);
    if (!next) {
      if (!make && next.error().is_os(ENOENT)) return std::unique_ptr<fs::Folder>();
      if (auto entry = current->stat(name); entry && entry->type == fs::FileType::symlink) {
        link = path;
        return fail(Error::os(ELOOP));
      }
      return fail(std::move(next).error());
    }
    current = std::move(*next);
  }
  return current;
}

}  // namespace kovra
