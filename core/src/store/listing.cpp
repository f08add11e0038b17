/*
 * Lists the manifests, named by their id in manifests, and walks the chunk objects, whose hash
 * text is the fan-out folder's name followed by the file's name. Entries whose name does not parse
 * as a hash are skipped; a failed listing or lstat ends the call with that error. list_chunks and
 * LocalStore's chunks and manifests build on these walks and keep only the info.
 */
#include "entries.hpp"
#include "kovra/text.hpp"

namespace kovra::store {
namespace detail {
namespace {

// Names that are not hashes (or not even UTF-8) are someone else's files.
std::optional<ChunkHash> hash_named(const std::string& text) {
  auto hash = ChunkHash::from_str(text);
  if (!hash) return std::nullopt;
  return *hash;
}

}  // namespace

Result<std::vector<ManifestEntry>> list_manifests(fs::FileSystem& fs, const Path& root) {
  Path folder = root / "manifests";
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  std::vector<ManifestEntry> out;
  for (const fs::DirEntry& entry : *entries) {
    auto id = hash_named(utf8_lossy(entry.name));
    if (!id) continue;
    Path path = folder / entry.name;
    // lstat rather than stat, so a symbolic link reports its own time and not its target's.
    auto info = fs.lstat(path);
    if (!info) return fail(info.error());
    out.push_back({{*id, info->modified}, std::move(path)});
  }
  return out;
}

Result<std::vector<std::string>> fan_out_folders(fs::FileSystem& fs, const Path& root) {
  Path objects = root / "objects";
  auto entries = fs.list_dir(objects);
  if (!entries) return fail(entries.error());
  std::vector<std::string> out;
  for (fs::DirEntry& entry : *entries) {
    auto info = fs.lstat(objects / entry.name);
    if (!info) return fail(info.error());
    // Because lstat does not follow links, a link to a folder is not counted as a fan-out folder.
    if (info->type == fs::FileType::directory) out.push_back(std::move(entry.name));
  }
  return out;
}

Status walk_fan_out(fs::FileSystem& fs, const Path& root, const std::string& name, const ChunkVisit& visit) {
  Path folder = root / "objects" / name;
  auto entries = fs.list_dir(folder);
  if (!entries) return fail(entries.error());
  const std::string prefix = utf8_lossy(name);
  for (const fs::DirEntry& entry : *entries) {
    // The reverse of chunk_path's split: folder "ab" holding file "cd…" gives hash text "abcd…".
    auto hash = hash_named(prefix + utf8_lossy(entry.name));
    if (!hash) continue;
    Path path = folder / entry.name;
    auto info = fs.lstat(path);
    if (!info) return fail(info.error());
    // The visitor's failure stops the walk; files after it in this folder are not visited.
    KOVRA_TRY(visit({*hash, info->size, info->modified}, path));
  }
  return {};
}

Status walk_chunks(fs::FileSystem& fs, const Path& root, const ChunkVisit& visit) {
  auto folders = fan_out_folders(fs, root);
  if (!folders) return fail(folders.error());
  // The first failing folder stops the walk, so later folders are never visited.
  for (const std::string& name : *folders) KOVRA_TRY(walk_fan_out(fs, root, name, visit));
  return {};
}

Result<std::vector<ChunkEntry>> list_chunks(fs::FileSystem& fs, const Path& root) {
  std::vector<ChunkEntry> out;
  // This visitor never fails, so any error comes from listing or lstat.
  KOVRA_TRY(walk_chunks(fs, root, [&](const ChunkInfo& info, const Path& path) -> Status {
    out.push_back({info, path});
    return {};
  }));
  return out;
}

}  // namespace detail

// The paths each entry was found at are dropped here; callers get only hash, size and time.
Result<std::vector<ChunkInfo>> LocalStore::chunks() const {
  auto entries = detail::list_chunks(file_system(), root);
  if (!entries) return fail(entries.error());
  std::vector<ChunkInfo> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) out.push_back(entry.info);
  return out;
}

Result<std::vector<ManifestInfo>> LocalStore::manifests() const {
  auto entries = detail::list_manifests(file_system(), root);
  if (!entries) return fail(entries.error());
  std::vector<ManifestInfo> out;
  out.reserve(entries->size());
  for (const auto& entry : *entries) out.push_back(entry.info);
  return out;
}

}  // namespace kovra::store
