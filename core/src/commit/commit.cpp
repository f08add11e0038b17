#include "kovra/commit.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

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
};

std::string shown(const fs::Path& path) { return utf8_lossy(path.string()); }

// The manifest decoder refuses paths holding ':' or '\\', so a build
// committed with one could never be read back; refuse it here instead,
// before anything is stored.
Status check_names(const fs::Path& dir, const std::vector<files::WalkedFile>& files) {
  for (const files::WalkedFile& file : files) {
    if (file.relative.find_first_of(":\\") != std::string::npos)
      return fail_general(fmt::format("unsupported file name (':' or '\\' cannot be checked out): {}",
                                      shown(dir / file.relative)));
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
Result<bool> chunk_whole(Shared& shared, fs::ReadableFile& file, std::uint64_t size,
                         FileEntry& entry, NewCounts& counts) {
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

// The first failure among the chunk tasks of one file.
class FirstFailure {
 public:
  void record(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  Error take() && { return std::move(*error_); }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
};

// A large file: the cut search runs here, in stream order, over two
// segments of the file read in turn, while each chunk found is hashed and
// stored by a task of its own. A segment is read into again only after the
// tasks of its chunks have ended, so a file holds at most two segments.
class FanOut {
 public:
  static constexpr std::size_t kSegment = 16 << 20;
  static constexpr std::size_t kReadStep = 4 << 20;

  FanOut(Shared& shared, fs::ReadableFile& file, chunker::CutFinder finder)
      : shared_(shared), file_(file), finder_(std::move(finder)) {}

  Status run(FileEntry& entry, NewCounts& counts) {
    Status searched = tbb::this_task_arena::isolate([&] { return search(); });
    // Every task ends before the segments go away, whatever happened.
    bool complete = true;
    for (auto& group : groups_) complete = group.wait() == tbb::task_group_status::complete && complete;
    if (first_.failed()) return fail(std::move(first_).take());
    KOVRA_TRY(searched);
    // Stopped from outside: another file failed first, and that is the answer.
    if (!complete) return fail_general("commit stopped");
    entry.chunks.assign(refs_.begin(), refs_.end());
    counts = {new_chunks_.load(), new_bytes_.load()};
    return {};
  }

 private:
  Status search() {
    for (auto& segment : segments_) segment = std::make_unique_for_overwrite<std::uint8_t[]>(kSegment);
    bool at_end = false;
    for (;;) {
      if (first_.failed() || tbb::is_current_task_group_canceling()) return {};
      std::uint8_t* base = segments_[current_].get();
      auto n = finder_.next({base + start_, filled_ - start_}, at_end);
      if (!n) {
        if (filled_ == kSegment) move_to_other_segment();
        KOVRA_TRY(read_more(at_end));
        continue;
      }
      if (*n == 0) return {};
      if (shared_.progress.is_cancelled()) return fail_general("operation cancelled");
      spawn({base + start_, *n});
      start_ += *n;
    }
  }

  // The bytes of the chunk being searched (fewer than the largest chunk)
  // move to the front of the other segment, once that one is free.
  void move_to_other_segment() {
    std::size_t other = 1 - current_;
    groups_[other].wait();
    std::size_t tail = filled_ - start_;
    std::memcpy(segments_[other].get(), segments_[current_].get() + start_, tail);
    current_ = other;
    start_ = 0;
    filled_ = tail;
  }

  Status read_more(bool& at_end) {
    std::size_t room = std::min(kReadStep, kSegment - filled_);
    auto n = file_.read({segments_[current_].get() + filled_, room});
    if (!n) return fail(read_error(n.error()));
    filled_ += *n;
    at_end = *n == 0;
    return {};
  }

  void spawn(std::span<const std::uint8_t> data) {
    ChunkRef& ref = refs_.emplace_back(ChunkRef{{}, static_cast<std::uint32_t>(data.size())});
    groups_[current_].run([this, data, &ref] {
      if (first_.failed()) return;
      if (shared_.progress.is_cancelled()) return first_.record(Error::general("operation cancelled"));
      ref.hash = chunker::ChunkHash::of(data);
      if (auto stored = store_chunk(shared_, data, ref.hash, new_chunks_, new_bytes_); !stored)
        first_.record(std::move(stored).error());
    });
  }

  Shared& shared_;
  fs::ReadableFile& file_;
  chunker::CutFinder finder_;
  std::unique_ptr<std::uint8_t[]> segments_[2];
  tbb::task_group groups_[2];
  std::size_t current_ = 0;
  std::size_t start_ = 0;   // where the chunk being searched begins
  std::size_t filled_ = 0;  // bytes of the current segment read so far
  std::deque<ChunkRef> refs_;  // grows while tasks fill in earlier hashes
  FirstFailure first_;
  std::atomic<std::uint64_t> new_chunks_{0}, new_bytes_{0};
};

// At most this many large files fan out at once, which bounds the memory
// of their segments; the others are cut and stored on their own thread.
constexpr int kFanOutFiles = 2;
std::atomic<int> fan_outs_running{0};

class FanOutSlot {
 public:
  FanOutSlot() : held_(fan_outs_running.fetch_add(1) < kFanOutFiles) {
    if (!held_) fan_outs_running.fetch_sub(1);
  }
  ~FanOutSlot() {
    if (held_) fan_outs_running.fetch_sub(1);
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

Status chunk_file(Shared& shared, const files::WalkedFile& walked, FileEntry& entry, NewCounts& counts) {
  fs::Path path = shared.dir / walked.relative;
  auto opened = shared.store.file_system().open_read(path);
  if (!opened) return fail(opened.error());
  fs::ReadableFile& file = **opened;
  if (shared.cdc && walked.size <= shared.cdc->max_size) {
    auto whole = chunk_whole(shared, file, walked.size, entry, counts);
    if (!whole) return fail(whole.error());
    if (*whole) return {};
    // Grown since it was listed: read it again from the start.
    entry.chunks.clear();
    opened = shared.store.file_system().open_read(path);
    if (!opened) return fail(opened.error());
    return chunk_streaming(shared, **opened, entry, counts);
  }
  if (shared.cdc) {
    FanOutSlot slot;
    if (slot.held()) {
      auto finder = chunker::CutFinder::make(*shared.cdc);
      if (!finder) return fail(finder.error());
      return FanOut(shared, file, std::move(*finder)).run(entry, counts);
    }
  }
  return chunk_streaming(shared, file, entry, counts);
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
    for (const ChunkRef& ref : entries[i].chunks) summary.bytes += ref.len;
    summary.new_chunks += counts[i].chunks;
    summary.new_bytes += counts[i].bytes;
  }
  return summary;
}

}  // namespace

Result<CommitSummary> commit_dir(const store::LocalStore& store, const fs::Path& dir,
                                 const chunker::Chunker& chunker, Progress& progress) {
  auto files = files::walk(store.file_system(), dir);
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
  Shared shared{store, chunker, dynamic_cast<const chunker::FastCdc*>(&chunker), progress, {}, dir};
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
