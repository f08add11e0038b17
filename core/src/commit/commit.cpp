#include "kovra/commit.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "buffered_io.hpp"
#include "kovra/text.hpp"
#include "parallel.hpp"
#include "walk.hpp"

namespace kovra {
namespace {

using manifest::ChunkRef;
using manifest::FileEntry;
using files::FirstFailure;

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

// A large file: the cut search runs here, in stream order, while reader
// threads of the file's own read ahead and each chunk found is hashed and
// stored by a task of its own, so that reading, searching and hashing
// overlap instead of taking turns on one core. The file goes through one
// buffer of consecutive slots, a piece of the file in each: the piece being
// searched, the pieces being read after it, and the one before it, where
// the chunk being searched may begin and whose chunk tasks may still run.
// In front of the first slot lies room for a chunk still being searched
// when the search wraps from the last slot to the first: its bytes are
// copied there, so every chunk lies in one run of memory.
//
// The search never waits on the pool for work other than its own chunk
// tasks: it blocks only on a reader, and before it does, it makes sure that
// the reader has what it needs (the slot it reads into is free), so the
// file makes progress even on a pool of one thread.
class FanOut {
 public:
  static constexpr std::size_t kReaders = 2;
  static constexpr std::size_t kSlots = kReaders + 2;

  // A chunk spans at most two pieces.
  FanOut(Shared& shared, fs::ReadableFile& file, chunker::CutFinder finder, std::size_t max_chunk)
      : shared_(shared),
        file_(file),
        finder_(std::move(finder)),
        room_(max_chunk),
        piece_size_(std::max<std::size_t>(8 << 20, max_chunk)) {}

  // Nothing when the reader threads could not be started (the caller then
  // reads the file its own way; nothing has moved its read position).
  std::optional<Status> run(FileEntry& entry, NewCounts& counts) {
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(room_ + kSlots * piece_size_);
    std::vector<std::thread> readers;
    try {
      for (std::size_t r = 0; r < kReaders; ++r) readers.emplace_back([this, r] { read_pieces(r); });
    } catch (const std::system_error&) {
      stop_readers();
      for (std::thread& reader : readers) reader.join();
      return std::nullopt;
    }
    bool complete = true;
    Status searched = tbb::this_task_arena::isolate([&] {
      Status status = search();
      stop_readers();
      for (std::thread& reader : readers) reader.join();
      // Every task ends before the buffer goes away, whatever happened.
      for (Slot& slot : slots_) complete = slot.chunks.wait() == tbb::task_group_status::complete && complete;
      return status;
    });
    if (first_.failed()) return fail(std::move(first_).take());
    KOVRA_TRY(searched);
    // Stopped from outside: another file failed first, and that is the answer.
    if (!complete) return fail_general("commit stopped");
    entry.chunks.assign(refs_.begin(), refs_.end());
    counts = {new_chunks_.load(), new_bytes_.load()};
    return Status{};
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // A chunk's task belongs to the slot where the chunk ends; a chunk may
  // begin in the slot before.
  struct Slot {
    tbb::task_group chunks;      // the tasks of the chunks that end in it
    std::size_t pending = 0;     // tasks not ended yet of the chunks in it, wholly or in part
    std::size_t piece = kNone;   // the piece read into it
    std::size_t got = 0;         // that piece's length
    std::optional<Error> failure;
  };

  std::size_t slot_start(std::size_t s) const { return room_ + s * piece_size_; }

  // The slot of the byte at `at`; the room counts as the first.
  std::size_t slot_of(std::size_t at) const { return at < room_ ? 0 : (at - room_) / piece_size_; }

  Status search() {
    KOVRA_TRY(take_piece(0));
    for (;;) {
      if (first_.failed() || tbb::is_current_task_group_canceling()) return {};
      auto n = finder_.next({buffer_.get() + start_, filled_ - start_}, at_end_);
      if (!n) {
        KOVRA_TRY(take_piece(piece_ + 1));
        continue;
      }
      if (*n == 0) return {};
      if (shared_.progress.is_cancelled()) return fail_general("operation cancelled");
      spawn(start_, *n);
      start_ += *n;
    }
  }

  // Makes piece `k` the one searched; the bytes of the chunk being searched
  // lie right in front of it.
  Status take_piece(std::size_t k) {
    const std::size_t s = k % kSlots;
    Slot& slot = slots_[s];
    // The reader puts piece k where piece k - kSlots was once the tasks of
    // every chunk in it have ended; they must have before this thread blocks
    // on the reader. Those chunks end in that slot or the next, two pieces
    // behind at least, and their tasks ended long ago but for a straggler.
    slot.chunks.wait();
    slots_[(s + 1) % kSlots].chunks.wait();
    std::size_t got;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return slot.piece == k; });
      if (slot.failure) return fail(*slot.failure);
      got = slot.got;
    }
    if (k == 0) {
      start_ = slot_start(0);
    } else if (s == 0) {
      std::size_t tail = filled_ - start_;
      std::memcpy(buffer_.get() + room_ - tail, buffer_.get() + start_, tail);
      start_ = room_ - tail;
    }
    {
      std::lock_guard lock(mutex_);
      searching_ = k;  // the slot of piece k - 2 is free for reading from now on
    }
    changed_.notify_all();
    piece_ = k;
    filled_ = slot_start(s) + got;
    at_end_ = got < piece_size_;
    return {};
  }

  // Reader `r` reads every kReaders-th piece, each into its slot once the
  // search has left that slot behind and the slot's chunk tasks have ended.
  void read_pieces(std::size_t r) {
    for (std::size_t k = r;; k += kReaders) {
      const std::size_t s = k % kSlots;
      Slot& slot = slots_[s];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return stopping_ || k < kSlots || (searching_ + kSlots >= k + 2 && slot.pending == 0);
        });
        if (stopping_) return;
      }
      std::span<std::uint8_t> into(buffer_.get() + slot_start(s), piece_size_);
      const std::uint64_t offset = static_cast<std::uint64_t>(k) * piece_size_;
      std::size_t got = 0;
      std::optional<Error> failure;
      while (got < piece_size_) {
        auto n = file_.read_at(offset + got, into.subspan(got));
        if (!n) {
          failure = read_error(n.error());
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      const bool stop = failure || got < piece_size_;
      {
        std::lock_guard lock(mutex_);
        slot.got = got;
        slot.failure = std::move(failure);
        slot.piece = k;
      }
      changed_.notify_all();
      if (stop) return;
    }
  }

  void stop_readers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }

  void spawn(std::size_t at, std::size_t length) {
    std::span<const std::uint8_t> data(buffer_.get() + at, length);
    ChunkRef& ref = refs_.emplace_back(ChunkRef{{}, static_cast<std::uint32_t>(length)});
    const std::size_t first = slot_of(at), last = slot_of(at + length - 1);
    {
      std::lock_guard lock(mutex_);
      for (std::size_t s = first; s <= last; ++s) ++slots_[s].pending;
    }
    slots_[last].chunks.run([this, data, &ref, first, last] {
      if (!first_.failed()) {
        if (shared_.progress.is_cancelled()) {
          first_.record(Error::general("operation cancelled"));
        } else {
          ref.hash = chunker::ChunkHash::of(data);
          if (auto stored = store_chunk(shared_, data, ref.hash, new_chunks_, new_bytes_); !stored)
            first_.record(std::move(stored).error());
        }
      }
      bool freed = false;
      {
        std::lock_guard lock(mutex_);
        for (std::size_t s = first; s <= last; ++s) freed = --slots_[s].pending == 0 || freed;
      }
      if (freed) changed_.notify_all();
    });
  }

  Shared& shared_;
  fs::ReadableFile& file_;
  chunker::CutFinder finder_;
  const std::size_t room_;  // in front of the first slot: the largest chunk
  const std::size_t piece_size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  Slot slots_[kSlots];
  std::size_t piece_ = 0;      // the piece being searched
  std::size_t start_ = 0;      // where in the buffer the chunk being searched begins
  std::size_t filled_ = 0;     // the end of the bytes read that follow it
  bool at_end_ = false;        // the piece being searched ends the file
  std::deque<ChunkRef> refs_;  // grows while tasks fill in earlier hashes
  FirstFailure first_;
  std::atomic<std::uint64_t> new_chunks_{0}, new_bytes_{0};

  // Between the search, the readers and the chunk tasks.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t searching_ = 0;  // the piece the search is on
  bool stopping_ = false;
};

// One large file at a time fans out, which bounds the memory of its
// buffer (40 MiB for the system's sizes); other large files meanwhile are
// cut and stored on their own threads.
constexpr int kFanOutFiles = 1;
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
      auto fanned = FanOut(shared, file, std::move(*finder), shared.cdc->max_size).run(entry, counts);
      if (fanned) return *std::move(fanned);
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
