#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kovra/commit.hpp"

namespace kovra::files {
namespace {

// The regular files and folders of one listed folder.
Status visit(fs::Folder& folder, const std::string& prefix, std::vector<WalkedFile>& files,
             std::vector<std::string>& folders) {
  auto entries = folder.list();
  if (!entries) return fail(entries.error());
  for (fs::DirEntry& entry : *entries) {
    // Dot names are never committed, so a checkout's marker never
    // becomes part of a build.
    if (entry.name.starts_with('.')) continue;
    std::string relative = prefix.empty() ? entry.name : prefix + '/' + entry.name;
    // The listing's own type spares a stat for folders, links and the rest;
    // a regular file needs one for its size anyway.
    if (entry.type == fs::FileType::directory) {
      folders.push_back(std::move(relative));
      continue;
    }
    if (entry.type && entry.type != fs::FileType::regular) continue;
    auto info = folder.stat(entry.name);
    if (!info) return fail(info.error());
    if (info->type == fs::FileType::regular) files.push_back({std::move(relative), info->size});
    else if (info->type == fs::FileType::directory) folders.push_back(std::move(relative));
  }
  return {};
}

}  // namespace

Result<std::vector<WalkedFile>> walk(fs::FileSystem& fs, const fs::Path& dir) {
  auto root = fs.open_folder(dir);
  if (!root) return fail(root.error());
  return walk(**root);
}

Result<std::vector<WalkedFile>> walk(fs::Folder& root) {
  std::vector<WalkedFile> files;
  std::vector<std::string> folders;
  KOVRA_TRY(visit(root, {}, files, folders));
  while (!folders.empty()) {
    std::string relative = std::move(folders.back());
    folders.pop_back();
    auto folder = root.open_folder(relative);
    if (!folder) return fail(folder.error());
    KOVRA_TRY(visit(**folder, relative, files, folders));
  }
  return files;
}

bool component_less(const std::string& a, const std::string& b) {
  // Names hold no '/', so comparing with '/' below every other byte
  // compares component by component.
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == '/') return true;
    if (y == '/') return false;
    return x < y;
  }
  return a.size() < b.size();
}

}  // namespace kovra::files

namespace kovra {

Result<std::vector<fs::Path>> walk_files(const fs::Path& dir, fs::FileSystem& fs) {
  auto walked = files::walk(fs, dir);
  if (!walked) return fail(walked.error());
  std::sort(walked->begin(), walked->end(), [](const files::WalkedFile& a, const files::WalkedFile& b) {
    return files::component_less(a.relative, b.relative);
  });
  std::vector<fs::Path> paths;
  paths.reserve(walked->size());
  for (const files::WalkedFile& file : *walked) paths.push_back(dir / file.relative);
  return paths;
}

}  // namespace kovra
