#include "folder_tree.hpp"

#include <cerrno>

namespace kovra::files {
namespace {

Status remove_contents(fs::Folder& folder, std::string_view last) {
  auto entries = folder.list();
  if (!entries) return fail(entries.error());
  bool has_last = false;
  for (const fs::DirEntry& entry : *entries) {
    if (!last.empty() && entry.name == last) {
      has_last = true;
      continue;
    }
    KOVRA_TRY(remove_tree(folder, entry.name));
  }
  if (has_last) KOVRA_TRY(remove_tree(folder, std::string(last)));
  return {};
}

Status remove_with_last(fs::Folder& parent, const std::string& name, std::string_view last) {
  auto info = parent.stat(name);
  if (!info) {
    if (info.error().is_os(ENOENT)) return {};
    return fail(info.error());
  }
  if (info->type != fs::FileType::directory) return parent.remove(name, false);
  // Opening refuses a link, should the folder have been swapped for one.
  auto folder = parent.open_folder(name);
  if (!folder) return fail(folder.error());
  KOVRA_TRY(remove_contents(**folder, last));
  folder->reset();
  return parent.remove(name, true);
}

}  // namespace

Status remove_tree(fs::Folder& parent, const std::string& name) { return remove_with_last(parent, name, {}); }

Status remove_contents(fs::Folder& folder) { return remove_contents(folder, {}); }

Status remove_checkout_tree(fs::Folder& parent, const std::string& name, std::string_view last) {
  return remove_with_last(parent, name, last);
}

}  // namespace kovra::files
