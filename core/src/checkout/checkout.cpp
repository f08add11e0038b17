#include "kovra/checkout.hpp"

#include <fmt/format.h>

#include <numeric>
#include <optional>
#include <string>

#include "buffered_io.hpp"
#include "kovra/text.hpp"
#include "parallel.hpp"

namespace kovra {
namespace {

std::string shown(const fs::Path& path) { return utf8_lossy(path.string()); }

bool same_destination(const CheckoutMarker& a, const CheckoutMarker& b) {
  return a.server == b.server && a.game == b.game && a.platform == b.platform && a.name == b.name;
}

// A target carrying a marker may be replaced only by the same destination;
// one without must be absent or an empty folder.
Status check_target(fs::FileSystem& fs, const fs::Path& target, const CheckoutMarker& marker) {
  fs::Path marker_path = target / kMarkerFileName;
  if (fs.stat(marker_path)) {
    auto text = fs.read_file(marker_path);
    if (!text) return fail(text.error());
    auto existing = CheckoutMarker::deserialize(as_text(*text));
    if (!existing) return fail_general(existing.error().message);
    if (!same_destination(*existing, marker))
      return fail_general(fmt::format("target {} is managed by another checkout", shown(target)));
    return {};
  }
  if (!fs.stat(target)) return {};
  auto entries = fs.list_dir(target);
  if (!entries) return fail(entries.error());
  if (!entries->empty())
    return fail_general(fmt::format(
        "output dir {} is not empty; choose an empty folder for the first fetch", shown(target)));
  return {};
}

// The target as parent and last name: "a/b/" and "a/b/." are a/b; a path
// ending in ".." or one that is only a root has no name.
struct TargetName {
  fs::Path parent;
  std::string name;
};

std::optional<TargetName> split_target(const fs::Path& target) {
  fs::Path trimmed = target;
  while (!trimmed.empty() && trimmed.has_relative_path() &&
         (trimmed.filename().empty() || trimmed.filename() == ".")) {
    trimmed = trimmed.parent_path();
  }
  if (!trimmed.has_relative_path()) return std::nullopt;
  std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return TargetName{trimmed.parent_path(), std::move(name)};
}

// Removes the old checkout with its marker last, so that a removal failing
// part way leaves a folder that the next replacement still recognises as
// its own instead of refusing it as a non-empty unmanaged folder.
Status remove_old_checkout(fs::FileSystem& fs, const fs::Path& target) {
  auto info = fs.lstat(target);
  if (!info) return fail(info.error());
  if (info->type != fs::FileType::directory) return fs.remove_all(target);
  auto entries = fs.list_dir(target);
  if (!entries) return fail(entries.error());
  bool has_marker = false;
  for (const fs::DirEntry& entry : *entries) {
    if (entry.name == kMarkerFileName) {
      has_marker = true;
      continue;
    }
    KOVRA_TRY(fs.remove_all(target / entry.name));
  }
  if (has_marker) KOVRA_TRY(fs.remove_file(target / kMarkerFileName));
  return fs.remove_all(target);
}

Status write_entry(const store::LocalStore& store, const fs::Path& dir, const manifest::FileEntry& entry,
                   Progress& progress) {
  fs::FileSystem& fs = store.file_system();
  fs::Path path = dir / entry.path;
  KOVRA_TRY(fs.create_dirs(path.parent_path()));
  auto file = fs.open_write(path, 0666);
  if (!file) return fail(file.error());
  files::BufferedWriter writer(**file);
  for (const manifest::ChunkRef& ref : entry.chunks) {
    if (progress.is_cancelled()) return fail_general("fetch cancelled");
    auto bytes = store.read_chunk(ref.hash);
    if (!bytes) return fail(bytes.error());
    KOVRA_TRY(writer.write(*bytes));
    progress.add_done(ref.len);
  }
  KOVRA_TRY(writer.flush());
  return (*file)->close();
}

}  // namespace

Status write_manifest_files(const store::LocalStore& store, const fs::Path& dir,
                            const manifest::Manifest& manifest, Progress& progress) {
  std::vector<std::uint64_t> sizes(manifest.files.size(), 0);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    for (const manifest::ChunkRef& ref : manifest.files[i].chunks) sizes[i] += ref.len;
  progress.begin_phase(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}));
  return files::run_each(files::largest_first(sizes), [&](std::size_t i) { return write_entry(store, dir, manifest.files[i], progress); });
}

Result<manifest::Manifest> replace_checkout(const store::LocalStore& store, const chunker::ChunkHash& build,
                                            const fs::Path& target, const CheckoutMarker& marker,
                                            Progress& progress) {
  if (marker.build_id != build.fmt()) return fail_general("checkout marker build does not match build id");
  fs::FileSystem& fs = store.file_system();
  KOVRA_TRY(check_target(fs, target, marker));
  auto manifest = store.read_manifest(build);
  if (!manifest) return fail(manifest.error());

  auto name = split_target(target);
  if (!name) return fail_general("invalid checkout path");
  fs::Path final_path = name->parent / name->name;
  std::string staging_name = name->name;
  staging_name.append(kStagingSuffix);
  fs::Path staging = name->parent / staging_name;
  // Left by an earlier interrupted run.
  if (fs.lstat(staging)) KOVRA_TRY(fs.remove_all(staging));

  Status written = write_manifest_files(store, staging, *manifest, progress);
  if (written) written = write_marker(staging, marker, fs);
  if (!written) {
    (void)fs.remove_all(staging);
    return fail(std::move(written).error());
  }

  if (fs.stat(final_path)) KOVRA_TRY(remove_old_checkout(fs, final_path));
  KOVRA_TRY(fs.rename(staging, final_path));
  return manifest;
}

}  // namespace kovra
