#include "folder_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kovra::files {
namespace {

// Removing what is already gone has done its work.
Status remove_entry(fs::Folder& parent, const std::string& name, bool is_folder) {
  Status removed = parent.remove(name, is_folder);
  if (!removed && removed.error().is_os(ENOENT)) return {};
  return removed;
}

// The entries of `folder` in the order they are taken from the back:
// `last`, when it is there, at the front.
Result<std::vector<fs::DirEntry>> removal_order(fs::Folder& folder, std::string_view last) {
  auto entries = folder.list();
  if (!entries) return fail(entries.error());
  if (!last.empty()) {
    auto found = std::ranges::find(*entries, last, &fs::DirEntry::name);
    if (found != entries->end()) std::rotate(entries->begin(), found, found + 1);
  }
  return entries;
}

// A folder being emptied and the entries of it still to remove.
struct Level {
  std::unique_ptr<fs::Folder> held;  // null for the caller's folder
  std::string name;                  // its name in the level above
  std::vector<fs::DirEntry> left;
};

// The folder `name` of `parent` opened for emptying; null when there is
// nothing left to empty there: it is gone, or it was swapped for a link or
// a file since it was listed and has been removed as that.
Result<std::unique_ptr<fs::Folder>> open_to_empty(fs::Folder& parent, const std::string& name) {
  auto folder = parent.open_folder(name);
  if (folder) return folder;
  if (folder.error().is_os(ENOENT)) return std::unique_ptr<fs::Folder>();
  if (folder.error().is_os(ELOOP) || folder.error().is_os(ENOTDIR)) {
    KOVRA_TRY(remove_entry(parent, name, false));
    return std::unique_ptr<fs::Folder>();
  }
  return fail(std::move(folder).error());
}

// Removes one entry of `parent`; a folder is answered to be emptied first.
Result<std::unique_ptr<fs::Folder>> take(fs::Folder& parent, const fs::DirEntry& entry) {
  std::optional<fs::FileType> type = entry.type;
  if (!type) {
    auto info = parent.stat(entry.name);
    if (!info) {
      if (info.error().is_os(ENOENT)) return std::unique_ptr<fs::Folder>();
      return fail(info.error());
    }
    type = info->type;
  }
  if (*type != fs::FileType::directory) {
    Status removed = remove_entry(parent, entry.name, false);
    // A folder put in its place since the listing is emptied as one.
    if (removed || !removed.error().is_os(EISDIR)) {
      if (!removed) return fail(std::move(removed).error());
      return std::unique_ptr<fs::Folder>();
    }
  }
  return open_to_empty(parent, entry.name);
}

// Depth first with one open folder per level, no recursion: the tree's
// depth is bounded by the descriptors the process may hold, not by its
// stack or by the length of a path.
Status empty_folder(fs::Folder& top, std::string_view last) {
  auto order = removal_order(top, last);
  if (!order) return fail(order.error());
  std::vector<Level> levels;
  levels.push_back({nullptr, {}, std::move(*order)});
  while (!levels.empty()) {
    Level& level = levels.back();
    fs::Folder& folder = level.held ? *level.held : top;
    if (level.left.empty()) {
      if (levels.size() == 1) return {};
      std::string name = std::move(level.name);
      levels.pop_back();
      Level& above = levels.back();
      KOVRA_TRY(remove_entry(above.held ? *above.held : top, name, true));
      continue;
    }
    fs::DirEntry entry = std::move(level.left.back());
    level.left.pop_back();
    auto inner = take(folder, entry);
    if (!inner) return fail(std::move(inner).error());
    if (!*inner) continue;
    auto inner_order = removal_order(**inner, {});
    if (!inner_order) return fail(std::move(inner_order).error());
    levels.push_back({std::move(*inner), std::move(entry.name), std::move(*inner_order)});
  }
  return {};
}

Status remove_with_last(fs::Folder& parent, const std::string& name, std::string_view last) {
  auto info = parent.stat(name);
  if (!info) {
    if (info.error().is_os(ENOENT)) return {};
    return fail(info.error());
  }
  if (info->type != fs::FileType::directory) return remove_entry(parent, name, false);
  // Opening refuses a link, should the folder have been swapped for one.
  auto folder = open_to_empty(parent, name);
  if (!folder) return fail(std::move(folder).error());
  if (!*folder) return {};
  KOVRA_TRY(empty_folder(**folder, last));
  folder->reset();
  return remove_entry(parent, name, true);
}

}  // namespace

Status remove_tree(fs::Folder& parent, const std::string& name) { return remove_with_last(parent, name, {}); }

Status remove_contents(fs::Folder& folder, std::string_view last) { return empty_folder(folder, last); }

Status remove_checkout_tree(fs::Folder& parent, const std::string& name, std::string_view last) {
  return remove_with_last(parent, name, last);
}

}  // namespace kovra::files
