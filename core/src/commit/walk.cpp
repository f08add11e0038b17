#include "walk.hpp"

#include <algorithm>
#include <utility>

#include "kovra/commit.hpp"

namespace kovra::files {

Result<std::vector<WalkedFile>> walk(fs::FileSystem& fs, const fs::Path& dir) {
  std::vector<WalkedFile> files;
  std::vector<WalkedFile> folders{{dir, fs::Path()}};
  while (!folders.empty()) {
    WalkedFile folder = std::move(folders.back());
    folders.pop_back();
    auto entries = fs.list_dir(folder.path);
    if (!entries) return fail(entries.error());
    for (const fs::DirEntry& entry : *entries) {
      // Dot names are never committed, so a checkout's marker never
      // becomes part of a build.
      if (entry.name.starts_with('.')) continue;
      WalkedFile found{folder.path / entry.name, folder.relative / entry.name};
      auto info = fs.lstat(found.path);
      if (!info) return fail(info.error());
      if (info->type == fs::FileType::regular) files.push_back(std::move(found));
      else if (info->type == fs::FileType::directory) folders.push_back(std::move(found));
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace kovra::files

namespace kovra {

Result<std::vector<fs::Path>> walk_files(const fs::Path& dir, fs::FileSystem& fs) {
  auto walked = files::walk(fs, dir);
  if (!walked) return fail(walked.error());
  std::vector<fs::Path> paths;
  paths.reserve(walked->size());
  for (files::WalkedFile& file : *walked) paths.push_back(std::move(file.path));
  return paths;
}

}  // namespace kovra
