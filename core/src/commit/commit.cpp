#include "kovra/commit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "boundaries.hpp"
#include "buffered_io.hpp"
#include "kovra/text.hpp"
#include "parallel.hpp"
#include "walk.hpp"

namespace kovra {
namespace {

using manifest::ChunkRef;
using manifest::FileEntry;

// A file's new-chunk and new-byte counts, kept beside the manifest entries.
struct NewCounts {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};

// The chunks this commit wrote. Two files holding the same chunk may both
// see put_chunk report it as newly written (the store takes no lock); the
// summary counts it once.
class NewChunks {
 public:
  bool first_time(const chunker::ChunkHash& hash) {
    std::lock_guard lock(mutex_);
    return seen_.insert(hash).second;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<chunker::ChunkHash> seen_;
};

// What every file's work shares.
struct Shared {
  const store::LocalStore& store;
  const chunker::Chunker& chunker;
  const chunker::FastCdc* cdc;  // the chunker, when it is the one this system cuts with
  Progress& progress;
  NewChunks new_chunks;
  const fs::Path& dir;
  fs::Folder& root;  // `dir` as the walk opened it; every file is opened through it
};

std::string shown(const fs::Path& path) { return utf8_lossy(path.string()); }

// The manifest decoder refuses paths holding ':' or '\\', so a build
// committed with one could never be read back; refuse it here instead,
// before anything is stored.
Status check_names(const fs::Path& dir, const std::vector<files::WalkedFile>& files) {
  for (const files::WalkedFile& file : files) {
    if (file.relative.find_first_of(":\\") != std::string::npos)
      return fail_general(
          fmt::format("unsupported file name (':' or '\\' cannot be checked out): {}", shown(dir / file.relative)));
  }
  return {};
}

std::string describe(const Error& error) {
  if (error.kind == ErrorKind::os) return fmt::format("{} (os error {})", error.message, error.code);
  return error.message;
}

Error read_error(const Error& error) { return Error::general(fmt::format("chunker error: {}", describe(error))); }

// Stores one chunk and counts it; the reference's hash is filled in here.
Status store_chunk(Shared& shared, std::span<const std::uint8_t> data, const chunker::ChunkHash& hash,
                   std::atomic<std::uint64_t>& new_chunks, std::atomic<std::uint64_t>& new_bytes) {
  auto written = shared.store.put_chunk(hash, data);
  if (!written) return fail(written.error());
  if (*written && shared.new_chunks.first_time(hash)) {
    new_chunks.fetch_add(1, std::memory_order_relaxed);
    new_bytes.fetch_add(data.size(), std::memory_order_relaxed);
  }
  shared.progress.add_done(data.size());
  return {};
}

// The chunks of `file`, one after another on this thread, through any chunker.
Status chunk_streaming(Shared& shared, fs::ReadableFile& file, FileEntry& entry, NewCounts& counts) {
  files::BufferedReader reader(file);
  std::atomic<std::uint64_t> new_chunks{0}, new_bytes{0};
  auto sink = [&](const chunker::Chunk& chunk) -> Status {
    if (shared.progress.is_cancelled()) return fail_general("operation cancelled");
    KOVRA_TRY(store_chunk(shared, chunk.data, chunk.hash, new_chunks, new_bytes));
    entry.chunks.push_back(ChunkRef{chunk.hash, static_cast<std::uint32_t>(chunk.data.size())});
    return {};
  };
  // The system's chunker reads large pieces into its own window; a buffer
  // in between would only copy every byte once more.
  files::FileReader direct(file);
  Status status = shared.cdc ? shared.cdc->chunk(direct, sink) : shared.chunker.chunk(reader, sink);
  counts = {new_chunks.load(), new_bytes.load()};
  return status;
}

// A file no larger than the largest chunk is read whole with one read into
// a buffer that each pool thread keeps (never zero-filled), then cut where
// it lies. A file that turns out larger than its size said goes the
// streaming way from the start.
struct WholeBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
  std::span<std::uint8_t> reserve(std::size_t size) {
    if (size > capacity) {
      bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity = size;
    }
    return {bytes.get(), size};
  }
};

// Reads up to `into.size()` bytes; a short read of exactly `expected`
// bytes is the end of a regular file, anything else reads on to the end.
Result<std::size_t> read_whole(fs::ReadableFile& file, std::span<std::uint8_t> into, std::uint64_t expected) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    auto n = file.read(into.subspan(filled));
    if (!n) return fail(read_error(n.error()));
    if (*n == 0) break;
    filled += *n;
    if (filled == expected) break;
  }
  return filled;
}

// Whether the whole-file way read the file; false when it is larger than
// its listed size (the caller then starts over with the streaming way).
Result<bool> chunk_whole(Shared& shared, fs::ReadableFile& file, std::uint64_t size, FileEntry& entry,
                         NewCounts& counts) {
  thread_local WholeBuffer buffer;
  auto into = buffer.reserve(static_cast<std::size_t>(size) + 1);
  auto filled = read_whole(file, into, size);
  if (!filled) return fail(filled.error());
  if (*filled > size) return false;
  std::atomic<std::uint64_t> new_chunks{0}, new_bytes{0};
  KOVRA_TRY(shared.cdc->chunk_bytes(into.first(*filled), [&](const chunker::Chunk& chunk) -> Status {
    if (shared.progress.is_cancelled()) return fail_general("operation cancelled");
    KOVRA_TRY(store_chunk(shared, chunk.data, chunk.hash, new_chunks, new_bytes));
    entry.chunks.push_back(ChunkRef{chunk.hash, static_cast<std::uint32_t>(chunk.data.size())});
    return {};
  }));
  counts = {new_chunks.load(), new_bytes.load()};
  return true;
}

// Reads `into` whole from `offset`; short only at the end of the file.
Result<std::size_t> read_fully_at(fs::ReadableFile& file, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = file.read_at(offset + got, into.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Feeds the `length` bytes at `offset` to `take`, a piece at a time; false
// when the file ended first.
Result<bool> read_pieces(const chunker::ReadAt& read, std::uint64_t offset, std::size_t length,
                         const std::function<void(std::span<const std::uint8_t>)>& take) {
  const std::span<std::uint8_t> piece = commit::piece_buffer().first(commit::kPieceSize);
  for (std::size_t done = 0; done < length;) {
    const std::size_t want = std::min(piece.size(), length - done);
    auto got = read(offset + done, piece.first(want));
    if (!got) return fail(read_error(got.error()));
    if (*got != want) return false;
    take(piece.first(want));
    done += want;
  }
  return true;
}

// One chunk of a large file at `offset`: hashed first, and only when the
// store lacks it read again and written on the way, hashed once more so
// that what is stored is what its name says. Nothing when the file did not
// hold the same bytes both times (it is being changed).
Result<std::optional<chunker::ChunkHash>> store_range(Shared& shared, const chunker::ReadAt& read, std::uint64_t offset,
                                                      std::size_t length, std::atomic<std::uint64_t>& new_chunks,
                                                      std::atomic<std::uint64_t>& new_bytes) {
  chunker::ChunkHasher hasher;
  auto hashed = read_pieces(read, offset, length, [&](auto bytes) { hasher.update(bytes); });
  if (!hashed) return fail(hashed.error());
  if (!*hashed) return std::optional<chunker::ChunkHash>{};
  const chunker::ChunkHash hash = hasher.finish();
  if (!shared.store.has_chunk(hash)) {
    store::ChunkStream stream(shared.store, hash);
    auto streamed = read_pieces(read, offset, length, [&](auto bytes) { stream.append(bytes); });
    if (!streamed) return fail(streamed.error());
    if (!*streamed || stream.digest() != hash) return std::optional<chunker::ChunkHash>{};
    auto written = stream.finish();
    if (!written) return fail(written.error());
    if (*written && shared.new_chunks.first_time(hash)) {
      new_chunks.fetch_add(1, std::memory_order_relaxed);
      new_bytes.fetch_add(length, std::memory_order_relaxed);
    }
  }
  shared.progress.add_done(length);
  return std::optional{hash};
}

// A large file: its chunk boundaries are found by several tasks at once,
// then each chunk is hashed and stored by a task of its own, so that one
// file runs on every core and holds no more than a piece per thread.
// Whether it was read as listed; false when it turned out shorter, longer
// or changing (the caller then reads it again the streaming way).
Result<bool> chunk_large(Shared& shared, fs::ReadableFile& file, std::uint64_t size, FileEntry& entry,
                         NewCounts& counts) {
  std::atomic<bool> changed{false};
  chunker::ReadAt read = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    auto got = read_fully_at(file, offset, into);
    if (got && *got < into.size()) changed = true;
    return got;
  };
  auto bounds = commit::find_boundaries(*shared.cdc, read, size, commit::kSegmentSize,
                                        [&] { return shared.progress.is_cancelled(); });
  if (changed) return false;
  if (!bounds) return fail(bounds.error());
  std::uint8_t past_end;
  auto grown = read_fully_at(file, size, {&past_end, 1});
  if (!grown) return fail(read_error(grown.error()));
  if (*grown != 0) return false;

  const std::size_t count = bounds->size() - 1;
  entry.chunks.assign(count, ChunkRef{});
  std::atomic<std::uint64_t> new_chunks{0}, new_bytes{0};
  auto store_one = [&](std::size_t i) -> Status {
    if (shared.progress.is_cancelled()) return fail_general("operation cancelled");
    const auto length = static_cast<std::size_t>((*bounds)[i + 1] - (*bounds)[i]);
    auto hash = store_range(shared, read, (*bounds)[i], length, new_chunks, new_bytes);
    if (!hash) return fail(hash.error());
    if (!*hash) {
      changed = true;
      return fail_general("file changed while it was read");
    }
    entry.chunks[i] = ChunkRef{**hash, static_cast<std::uint32_t>(length)};
    return {};
  };
  // Stopped from outside: another file failed first, and that is the answer.
  Status stored = files::run_nested(count, store_one, "commit stopped");
  if (changed) return false;
  KOVRA_TRY(stored);
  counts = {new_chunks.load(), new_bytes.load()};
  return true;
}

Error not_regular(const Shared& shared, const files::WalkedFile& walked) {
  return Error::general(fmt::format("no longer a regular file: {}", shown(shared.dir / walked.relative)));
}

// Opens the walked file through the walked folder, so that a name swapped
// since the walk for a link (at the file or any folder on the way) cannot
// lead the read anywhere else, nor a pipe hold it up for good. The open
// hands out only a regular file.
Result<std::unique_ptr<fs::ReadableFile>> open_walked(Shared& shared, const files::WalkedFile& walked) {
  auto opened = shared.root.open_read(walked.relative);
  if (!opened) {
    const Error& error = opened.error();
    // A link met on the way, a folder on the way that is a file by now,
    // anything but a regular file, a socket.
    if (error.is_os(ELOOP) || error.is_os(ENOTDIR) || error.is_os(EINVAL) || error.is_os(ENXIO))
      return fail(not_regular(shared, walked));
    return fail(error);
  }
  return opened;
}

Status chunk_file(Shared& shared, const files::WalkedFile& walked, FileEntry& entry, NewCounts& counts) {
  auto opened = open_walked(shared, walked);
  if (!opened) return fail(opened.error());
  fs::ReadableFile& file = **opened;
  if (!shared.cdc) return chunk_streaming(shared, file, entry, counts);
  auto read = walked.size <= shared.cdc->max_size ? chunk_whole(shared, file, walked.size, entry, counts)
                                                  : chunk_large(shared, file, walked.size, entry, counts);
  if (!read) return fail(read.error());
  if (*read) return {};
  // Not the size it was listed at, or changing: read it again from the start.
  entry.chunks.clear();
  opened = open_walked(shared, walked);
  if (!opened) return fail(opened.error());
  return chunk_streaming(shared, **opened, entry, counts);
}

// The manifest's '/'-joined path, or "non-UTF-8 path: {}". It is checked
// after the file's chunks are stored.
Status name_entry(const fs::Path& dir, files::WalkedFile& walked, FileEntry& entry) {
  if (!is_valid_utf8(walked.relative))
    return fail_general(fmt::format("non-UTF-8 path: {}", shown(dir / walked.relative)));
  entry.path = std::move(walked.relative);
  return {};
}

CommitSummary summarize(const std::vector<FileEntry>& entries, const std::vector<NewCounts>& counts) {
  CommitSummary summary;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    summary.files += 1;
    summary.chunks += entries[i].chunks.size();
    summary.bytes += manifest::file_size(entries[i]);
    summary.new_chunks += counts[i].chunks;
    summary.new_bytes += counts[i].bytes;
  }
  return summary;
}

}  // namespace

Result<CommitSummary> commit_dir(const store::LocalStore& store, const fs::Path& dir, const chunker::Chunker& chunker,
                                 Progress& progress) {
  auto root = store.file_system().open_folder(dir);
  if (!root) return fail(root.error());
  auto files = files::walk(**root);
  if (!files) return fail(files.error());
  KOVRA_TRY(check_names(dir, *files));
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files->size());
  std::uint64_t total = 0;
  for (const files::WalkedFile& file : *files) {
    sizes.push_back(file.size);
    total += file.size;
  }
  progress.begin_phase(total);

  // The manifest's entries are filled in place, so that a file costs its
  // entry, its walk record until then and its size; nothing is copied.
  manifest::Manifest manifest;
  manifest.files.resize(files->size());
  std::vector<NewCounts> counts(files->size());
  Shared shared{store, chunker, dynamic_cast<const chunker::FastCdc*>(&chunker), progress, {}, dir, **root};
  KOVRA_TRY(files::run_each(files::largest_first(sizes), [&](std::size_t i) -> Status {
    KOVRA_TRY(chunk_file(shared, (*files)[i], manifest.files[i], counts[i]));
    return name_entry(dir, (*files)[i], manifest.files[i]);
  }));
  files->clear();
  files->shrink_to_fit();

  CommitSummary summary = summarize(manifest.files, counts);
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  auto id = store.put_manifest(manifest);
  if (!id) return fail(id.error());
  summary.id = *id;
  return summary;
}

}  // namespace kovra
