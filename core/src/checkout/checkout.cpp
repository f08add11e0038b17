#include "kovra/checkout.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "folder_below.hpp"
#include "kovra/checkout_folder.hpp"
#include "kovra/text.hpp"
#include "parallel.hpp"
#include "staging.hpp"

namespace kovra {
namespace {

using manifest::ChunkRef;
using manifest::FileEntry;
using files::FirstFailure;

std::string shown(const fs::Path& path) { return utf8_lossy(path.string()); }

bool same_destination(const CheckoutMarker& a, const CheckoutMarker& b) {
  return a.server == b.server && a.game == b.game && a.platform == b.platform && a.name == b.name;
}

Error through_link(const fs::Path& path) {
  return Error::general(fmt::format("refusing to write a checkout through the symbolic link {}", shown(path)));
}

// A target carrying a marker may be replaced only by the same destination;
// one without must be absent or an empty folder. Only a regular file is a
// marker: a link by that name proves nothing about the folder. `parent` is
// null when the target's parent is not there yet.
Result<Checked> check_target(fs::Folder* parent, const std::string& name, const fs::Path& target,
                             const CheckoutMarker& marker) {
  if (!parent) return Checked{};
  auto standing = parent->stat(name);
  if (!standing) {
    if (standing.error().is_os(ENOENT)) return Checked{};
    return fail(standing.error());
  }
  if (standing->type == fs::FileType::symlink) return fail(through_link(target));
  auto folder = parent->open_folder(name);
  if (!folder) return fail(folder.error());
  auto found = (*folder)->stat(kMarkerFileName);
  if (found && found->type == fs::FileType::regular) {
    auto existing = read_marker(**folder);
    if (!existing) return fail(existing.error());
    if (!same_destination(*existing, marker))
      return fail_general(fmt::format("target {} is managed by another checkout", shown(target)));
    return std::move(*folder);
  }
  auto entries = (*folder)->list();
  if (!entries) return fail(entries.error());
  if (!entries->empty())
    return fail_general(
        fmt::format("output dir {} is not empty; choose an empty folder for the first fetch", shown(target)));
  return std::move(*folder);
}

// Calls `visit` with each folder above `path`, outermost first ("a", "a/b"
// for "a/b/c").
template <typename Visit>
void for_each_folder(std::string_view path, Visit visit) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    visit(path.substr(0, slash));
}

// Two entries for one path would race two writers on one file, and a path
// that is a file and also holds other entries cannot be written at all.
Status check_paths(const manifest::Manifest& manifest) {
  std::unordered_set<std::string_view> files;
  std::unordered_set<std::string_view> folders;
  files.reserve(manifest.files.size());
  for (const FileEntry& entry : manifest.files) {
    std::string_view path = entry.path;
    if (!files.insert(path).second) return fail_general(fmt::format("manifest lists {} twice", path));
    for_each_folder(path, [&](std::string_view folder) { folders.insert(folder); });
  }
  for (const FileEntry& entry : manifest.files)
    if (folders.contains(entry.path))
      return fail_general(fmt::format("manifest lists {} both as a file and as a folder", entry.path));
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
  while (!trimmed.empty() && trimmed.has_relative_path() && (trimmed.filename().empty() || trimmed.filename() == ".")) {
    trimmed = trimmed.parent_path();
  }
  if (!trimmed.has_relative_path()) return std::nullopt;
  std::string name = trimmed.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::Path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  return TargetName{std::move(parent), std::move(name)};
}

// The folder of every file, parents before their children.
std::vector<std::string_view> folders_of(const manifest::Manifest& manifest) {
  std::vector<std::string_view> folders;
  for (const FileEntry& entry : manifest.files)
    for_each_folder(entry.path, [&](std::string_view folder) { folders.push_back(folder); });
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// A folder that is already there is fine when it is a real folder: every
// later open refuses links, so it cannot lead anywhere else.
Status make_folders(fs::Folder& root, const manifest::Manifest& manifest) {
  for (std::string_view folder : folders_of(manifest)) {
    auto made = root.make_folder(folder);
    if (made) continue;
    if (!made.error().is_os(EEXIST)) return made;
    auto info = root.stat(folder);
    if (!info || info->type != fs::FileType::directory) return made;
  }
  return {};
}

// A reference whose length is not the stored chunk's would make the file
// any size; it is refused before anything of the file is written. An
// object that cannot be looked at, or is no plain file, is left to the
// read, which names it.
Status check_length(const FileEntry& entry, const ChunkRef& ref, std::uint64_t stored) {
  if (stored == ref.len) return {};
  return fail_general(fmt::format("chunk {} of {}: the manifest gives {} bytes, the stored chunk has {}",
                                  ref.hash.fmt(), entry.path, ref.len, stored));
}

Status check_lengths(const store::LocalStore& store, const FileEntry& entry) {
  for (const ChunkRef& ref : entry.chunks) {
    auto info = store.file_system().stat(store.chunk_path(ref.hash));
    if (info && info->type == fs::FileType::regular) KOVRA_TRY(check_length(entry, ref, info->size));
  }
  return {};
}

constexpr std::size_t kPieceSize = std::size_t{256} << 10;

// What the tasks of one checkout share besides the store and the progress.
struct Writers {
  // Chunks are read into a buffer that each thread keeps for the checkout,
  // so that no read touches fresh memory. It is small enough to stay in the
  // core's own cache while a piece is read, hashed and written.
  tbb::enumerable_thread_specific<ReusableBuffer> buffers;
  // The files being written at this moment.
  std::atomic<std::size_t> files{0};

  std::span<std::uint8_t> piece_buffer() { return buffers.local().reserve(kPieceSize); }
};

// One chunk read, verified and written at its place in the file, a piece at
// a time. What lies past the reference's length is never written; the
// pieces of a chunk that fails verification are in the file, which the
// failure then leaves unfinished. The first piece ends where the file's
// next piece-sized block begins, so that the writes after it cover whole
// pages of the file instead of sharing each with the write before.
// With `prepare`, the pages of the chunk's range are made ready first.
Status write_chunk(const store::LocalStore& store, const FileEntry& entry, const ChunkRef& ref, std::uint64_t offset,
                   fs::OutputFile& file, Progress& progress, Writers& writers, bool prepare) {
  if (progress.is_cancelled()) return fail_general("fetch cancelled");
  if (prepare) file.prepare(offset, ref.len);
  auto stored = store.read_chunk_pieces(
      ref.hash, writers.piece_buffer(),
      [&](std::uint64_t at, std::span<const std::uint8_t> piece) -> Status {
        if (at >= ref.len) return {};
        return file.write_at(offset + at, piece.first(std::min<std::uint64_t>(piece.size(), ref.len - at)));
      },
      kPieceSize - offset % kPieceSize);
  if (!stored) return fail(stored.error());
  KOVRA_TRY(check_length(entry, ref, *stored));
  progress.add_done(ref.len);
  return {};
}

// The chunks of a file are read, verified and written at their offsets by
// a few tasks of their own, so that one large file does not run on one
// core. The file system takes one lock of the file for every write; the
// threads left over write other files. The file is sized first; a chunk
// that fails stops the chunks of the file not yet begun.
//
// A file begun while other files are written has the pages of each chunk
// made ready before the chunk's writes, outside the lock: made by the
// writes, under the lock, while other threads take memory too (and in the
// memory they leave behind), they hold up every writer of the file. A file
// written alone is faster without that extra pass.
//
// How many tasks write one file follows from where its time goes. Without
// the extra pass, the lock is held while each page is made, and more
// writers than a few only queue on it and hand it round. With it, the
// writes under the lock only copy, and making pages in memory the system
// has not touched lately is the slow part, which scales with the tasks
// doing it.
constexpr std::size_t kWritersPerFile = 4;
constexpr std::size_t kWritersPerPreparedFile = 8;

Status write_chunks_in_parallel(const store::LocalStore& store, const FileEntry& entry, fs::OutputFile& file,
                                Progress& progress, Writers& writers) {
  std::vector<std::uint64_t> offsets(entry.chunks.size());
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < entry.chunks.size(); ++i) {
    offsets[i] = size;
    size += entry.chunks[i].len;
  }
  KOVRA_TRY(file.set_size(size));
  const bool prepare = writers.files.load(std::memory_order_relaxed) > 1;
  FirstFailure first;
  std::atomic<std::size_t> next{0};
  // Takes the file's chunks one after another until none is left, the file
  // failed, or the checkout is stopped from outside.
  auto drain = [&] {
    while (!first.failed() && !tbb::is_current_task_group_canceling()) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= entry.chunks.size()) return;
      if (auto written = write_chunk(store, entry, entry.chunks[i], offsets[i], file, progress, writers, prepare);
          !written)
        first.record(std::move(written).error());
    }
  };
  bool finished = tbb::this_task_arena::isolate([&] {
    tbb::task_group group;
    std::size_t writers_of_file = prepare ? kWritersPerPreparedFile : kWritersPerFile;
    std::size_t helpers = std::min(writers_of_file, entry.chunks.size()) - 1;
    for (std::size_t i = 0; i < helpers; ++i) group.run(drain);
    drain();
    bool stopped = tbb::is_current_task_group_canceling();
    return group.wait() == tbb::task_group_status::complete && !stopped;
  });
  if (first.failed()) return std::move(first).status();
  // Stopped from outside: another file failed first and that failure is the answer.
  if (!finished) return fail_general("checkout stopped");
  return {};
}

Status write_entry(const store::LocalStore& store, fs::Folder& root, const FileEntry& entry, Progress& progress,
                   Writers& writers) {
  if (entry.chunks.size() == 1 && entry.chunks.front().len < kPieceSize) {
    // A small file's one chunk is read and checked before the file is made.
    const ChunkRef& ref = entry.chunks.front();
    if (progress.is_cancelled()) return fail_general("fetch cancelled");
    writers.piece_buffer();  // at its full size at once, so that it never grows chunk by chunk
    auto bytes = store.read_chunk(ref.hash, writers.buffers.local(), ref.len);
    if (!bytes) return fail(bytes.error());
    KOVRA_TRY(check_length(entry, ref, bytes->size()));
    auto file = root.create_file(entry.path, 0666);
    if (!file) return fail(file.error());
    KOVRA_TRY((*file)->write_at(0, *bytes));
    progress.add_done(ref.len);
    return (*file)->close();
  }
  KOVRA_TRY(check_lengths(store, entry));
  auto file = root.create_file(entry.path, 0666);
  if (!file) return fail(file.error());
  if (!entry.chunks.empty()) KOVRA_TRY(write_chunks_in_parallel(store, entry, **file, progress, writers));
  return (*file)->close();
}

// On a file system that folds case (exFAT, FAT, NTFS mounted so) two paths
// of the build that differ only in case are one name, which the second
// file finds taken: the error names both and says why.
Error case_clash(Error error, const manifest::Manifest& manifest, std::size_t i) {
  if (!error.is_os(EEXIST)) return error;
  const std::string& path = manifest.files[i].path;
  const std::string folded = ascii_lower(path);
  for (const FileEntry& other : manifest.files) {
    if (other.path == path || other.path.size() != path.size() || ascii_lower(other.path) != folded) continue;
    return Error::os(EEXIST, fmt::format("the build holds {} and {}, whose names differ only in case, and the file "
                                         "system here does not tell them apart: {}",
                                         other.path, path, error.message));
  }
  return error;
}

// The manifest's paths have been checked (check_paths) by the caller.
Status write_files(const store::LocalStore& store, fs::Folder& root, const manifest::Manifest& manifest,
                   Progress& progress) {
  std::vector<std::uint64_t> sizes(manifest.files.size(), 0);
  for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = manifest::file_size(manifest.files[i]);
  progress.begin_phase(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}));
  KOVRA_TRY(make_folders(root, manifest));
  Writers writers;
  KOVRA_TRY(files::run_each(files::largest_first(sizes), [&](std::size_t i) {
    writers.files.fetch_add(1, std::memory_order_relaxed);
    Status written = write_entry(store, root, manifest.files[i], progress, writers);
    writers.files.fetch_sub(1, std::memory_order_relaxed);
    if (!written) return Status(fail(case_clash(std::move(written).error(), manifest, i)));
    return written;
  }));
  // The chunks of one file are written side by side, so a cancel raised
  // while the last of them ran may have found no chunk left to stop; it
  // still stops the checkout before it is marked and swapped in.
  bool any_chunk = std::any_of(manifest.files.begin(), manifest.files.end(),
                               [](const FileEntry& entry) { return !entry.chunks.empty(); });
  if (any_chunk && progress.is_cancelled()) return fail_general("fetch cancelled");
  return {};
}

Status write_marker_into(fs::Folder& folder, const CheckoutMarker& marker) {
  std::string text = marker.serialize();
  text += '\n';
  auto file = folder.create_file(kMarkerFileName, 0666);
  if (!file) return fail(file.error());
  KOVRA_TRY((*file)->write_at(0, as_bytes(text)));
  return (*file)->close();
}

// The build written into a staging folder of `parent` and swapped in as
// `name`, which was found as `checked`. The staging folder stays locked
// until the end, removed or swapped in or left over: only then may another
// run take it for a leftover.
Status install(const store::LocalStore& store, const manifest::Manifest& manifest, fs::Folder& parent,
               const std::string& name, const fs::Path& target, Checked checked, const CheckoutMarker& marker,
               Progress& progress, const std::function<void()>& swapped) {
  auto staging = claim_staging(parent, name, target);
  if (!staging) return fail(staging.error());
  fs::Folder& folder = *staging->folder;
  Status written = write_files(store, folder, manifest, progress);
  if (written) written = write_marker_into(folder, marker);
  if (!written) {
    discard(parent, staging->name, folder);
    return fail(std::move(written).error());
  }
  return swap_in(parent, *staging, manifest, name, target, std::move(checked), swapped);
}

// The folder at `path` as the path says, links included; null when it is
// not there.
Result<std::unique_ptr<fs::Folder>> existing_folder(fs::FileSystem& fs, const fs::Path& path) {
  auto folder = fs.open_folder(path);
  if (folder) return folder;
  if (folder.error().is_os(ENOENT) || folder.error().is_os(ENOTDIR)) return std::unique_ptr<fs::Folder>();
  return fail(std::move(folder).error());
}

}  // namespace

Status write_manifest_files(const store::LocalStore& store, const fs::Path& dir, const manifest::Manifest& manifest,
                            Progress& progress) {
  fs::FileSystem& fs = store.file_system();
  KOVRA_TRY(check_paths(manifest));
  KOVRA_TRY(fs.create_dirs(dir));
  auto root = fs.open_folder(dir);
  if (!root) return fail(root.error());
  return write_files(store, **root, manifest, progress);
}

Result<manifest::Manifest> replace_checkout(const store::LocalStore& store, const chunker::ChunkHash& build,
                                            const fs::Path& target, const CheckoutMarker& marker, Progress& progress) {
  if (marker.build_id != build.fmt()) return fail_general("checkout marker build does not match build id");
  auto name = split_target(target);
  if (!name) return fail_general("invalid checkout path");
  return replace_checkout_below(store, build, name->parent, {name->name}, marker, progress);
}

Result<manifest::Manifest> replace_checkout_below(const store::LocalStore& store, const chunker::ChunkHash& build,
                                                  const fs::Path& root, const std::vector<std::string>& names,
                                                  const CheckoutMarker& marker, Progress& progress,
                                                  const std::function<void()>& swapped) {
  if (marker.build_id != build.fmt()) return fail_general("checkout marker build does not match build id");
  if (!plain_names(names)) return fail_general("invalid checkout path");
  fs::Path target = root;
  for (const std::string& part : names) target /= fs::Path(part);
  const std::string& name = names.back();
  const std::span<const std::string> above(names.data(), names.size() - 1);
  fs::FileSystem& fs = store.file_system();

  fs::Path link;
  auto present = existing_folder(fs, root);
  if (!present) return fail(present.error());
  if (*present) {
    present = folder_below(std::move(*present), root, above, false, link);
    if (!present && !link.empty()) return fail(through_link(link));
    if (!present) return fail(present.error());
  }
  auto checked = check_target(present->get(), name, target, marker);
  if (!checked) return fail(checked.error());
  present->reset();
  auto manifest = store.read_manifest(build);
  if (!manifest) return fail(manifest.error());
  KOVRA_TRY(check_paths(*manifest));

  KOVRA_TRY(fs.create_dirs(root));
  auto top = fs.open_folder(root);
  if (!top) return fail(top.error());
  auto parent = folder_below(std::move(*top), root, above, true, link);
  if (!parent && !link.empty()) return fail(through_link(link));
  if (!parent) return fail(parent.error());
  KOVRA_TRY(install(store, *manifest, **parent, name, target, std::move(*checked), marker, progress, swapped));
  return manifest;
}

}  // namespace kovra
