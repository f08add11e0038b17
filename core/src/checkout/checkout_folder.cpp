#include "kovra/checkout_folder.hpp"

#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "folder_below.hpp"
#include "staging.hpp"

namespace kovra {
namespace {

// Adds the lengths of the regular files directly in `folder` to `total`
// and answers its folders. The listing gives no length, so a regular file,
// or an entry it gives no type for, is looked at.
Result<std::vector<std::string>> measure_entries(fs::Folder& folder, std::uint64_t& total) {
  auto entries = folder.list();
  if (!entries) return fail(entries.error());
  std::vector<std::string> folders;
  for (fs::DirEntry& entry : *entries) {
    std::optional<fs::FileType> type = entry.type;
    if (!type || *type == fs::FileType::regular) {
      auto info = folder.stat(entry.name);
      if (!info) return fail(info.error());
      type = info->type;
      if (*type == fs::FileType::regular) total += info->size;
    }
    if (*type == fs::FileType::directory) folders.push_back(std::move(entry.name));
  }
  return folders;
}

// A folder being measured and its folders not yet walked.
struct Level {
  std::unique_ptr<fs::Folder> held;  // null for the caller's folder
  std::vector<std::string> left;
};

}  // namespace

Result<CheckoutFolder> open_checkout_below(fs::FileSystem& fs, const fs::Path& root,
                                           const std::vector<std::string>& names, fs::Path* link) {
  if (!plain_names(names)) return fail_general("invalid checkout path");
  auto top = fs.open_folder(root);
  if (!top) return fail(top.error());
  fs::Path met;
  auto parent = folder_below(std::move(*top), root, std::span(names.data(), names.size() - 1), false, met);
  if (!parent) {
    if (link && !met.empty()) *link = std::move(met);
    return fail(std::move(parent).error());
  }
  if (!*parent) {
    fs::Path missing = root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) missing /= fs::Path(names[i]);
    return fail(fs::os_error(ENOENT, missing));
  }
  const std::string& name = names.back();
  auto folder = (*parent)->open_folder(name);
  if (!folder) return fail(std::move(folder).error());
  return CheckoutFolder{std::move(*parent), std::move(*folder), name};
}

// Depth first with one open folder per level, so that a folder of many
// subfolders does not hold them all open at once.
Result<std::uint64_t> folder_bytes(fs::Folder& folder) {
  std::uint64_t total = 0;
  auto first = measure_entries(folder, total);
  if (!first) return fail(std::move(first).error());
  std::vector<Level> levels;
  levels.push_back({nullptr, std::move(*first)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.left.empty()) {
      levels.pop_back();
      continue;
    }
    std::string name = std::move(level.left.back());
    level.left.pop_back();
    auto next = (level.held ? *level.held : folder).open_folder(name);
    if (!next) return fail(std::move(next).error());
    auto inner = measure_entries(**next, total);
    if (!inner) return fail(std::move(inner).error());
    levels.push_back({std::move(*next), std::move(*inner)});
  }
  return total;
}

Status remove_checkout(CheckoutFolder checkout) {
  return remove_aside(*checkout.parent, checkout.name, std::move(checkout.folder), kMarkerFileName);
}

}  // namespace kovra
