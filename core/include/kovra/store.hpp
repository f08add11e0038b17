// The local content-addressed store: every chunk and manifest kept once,
// named by its ChunkHash, in a plain folder tree.
//
//   objects/h[0..2]/h[2..32]   a chunk's bytes
//   manifests/h                a manifest's encoded bytes (h is the build id)
//   tmp/pid-counter            a write in progress
//
// No index and no lock: files appear under their final names only by
// rename, and every writer of a name writes the same bytes.
//
// Threads: one LocalStore may be shared by every thread for its const
// methods; readers and writers of one name need no lock between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"
#include "kovra/manifest.hpp"

namespace kovra::store {

using chunker::ChunkHash;
using fs::Path;

struct ChunkInfo {
  ChunkHash hash;
  std::uint64_t size = 0;
  fs::Timestamp modified;
};

struct ManifestInfo {
  ChunkHash id;
  fs::Timestamp modified;
};

struct StoreUsage {
  std::uint64_t chunks = 0;
  std::uint64_t chunk_bytes = 0;
  std::uint64_t manifests = 0;
  std::uint64_t manifest_bytes = 0;
  // What tmp holds: writes in progress and what ended runs left there.
  std::uint64_t temporaries = 0;
  std::uint64_t temporary_bytes = 0;
  std::string serialize() const;  // compact JSON, keys in field order
  bool operator==(const StoreUsage&) const = default;
};

struct PruneReport {
  std::uint64_t manifests_removed = 0;
  std::uint64_t chunks_removed = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t bytes_kept = 0;
  // Temporary files that ended runs left in tmp, removed (or that would be).
  std::uint64_t temporaries_removed = 0;
  std::uint64_t temporary_bytes_freed = 0;
  std::string serialize() const;  // compact JSON, keys in field order
  bool operator==(const PruneReport&) const = default;
};

// KOVRA_STORE when set (as it stands, even empty), else ~/.kovra, else none.
std::optional<Path> default_root();

class LocalStore {
 public:
  Path root;

  // Creates root/objects, root/manifests and root/tmp (with parents).
  static Result<LocalStore> open(const Path& root, fs::FileSystem& fs = fs::real());

  Path chunk_path(const ChunkHash& hash) const;
  Path manifest_path(const ChunkHash& id) const;

  // Writes through a temporary file in tmp and a rename onto `destination`.
  Status write_atomic(const Path& destination, std::span<const std::uint8_t> bytes) const;

  // Whether the chunk was newly written. `data` must hash to `hash`.
  Result<bool> put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> data) const;
  bool has_chunk(const ChunkHash& hash) const;
  // Verified: "chunk {}: {}", "corrupt chunk object {}". An object whose
  // bytes do not match is removed, so that it counts as absent from then on.
  Result<Bytes> read_chunk(const ChunkHash& hash) const;
  // The same, read into `buffer` (reused between calls; the answer lies in
  // it). `expected` is the length the caller expects, a hint only.
  Result<std::span<const std::uint8_t>> read_chunk(const ChunkHash& hash, ReusableBuffer& buffer,
                                                   std::size_t expected) const;
  // The same, read into `buffer` one piece after another, each handed to
  // `take` with its offset in the chunk as soon as it is read. The chunk is
  // verified only after its last piece: a caller that keeps the pieces must
  // drop them all when this fails. Answers the chunk's length; a failure of
  // `take` ends the read with that failure. `buffer` must not be empty. A
  // `first` between 1 and the buffer's size bounds the first piece, so that
  // the pieces after it start at offsets the caller chooses.
  using PieceSink = std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> piece)>;
  Result<std::uint64_t> read_chunk_pieces(const ChunkHash& hash, std::span<std::uint8_t> buffer, const PieceSink& take,
                                          std::size_t first = 0) const;

  Result<ChunkHash> put_manifest(const manifest::Manifest& manifest) const;
  // Writes `bytes` as manifest `id`, over any stored copy (one that does not
  // read, say). They must hash to `id`: "manifest {} does not match its
  // content (which hashes to {})", and the stored copy is left as it was.
  Status replace_manifest(const ChunkHash& id, std::span<const std::uint8_t> bytes) const;
  // Verified: "manifest {}: {}", "corrupt manifest {}" (the file is then
  // removed, as with chunks), then the decoder's errors.
  Result<manifest::Manifest> read_manifest(const ChunkHash& id) const;
  Status remove_manifest(const ChunkHash& id) const;

  // In the order the folders list them; names that are not hashes skipped.
  Result<std::vector<ChunkInfo>> chunks() const;
  Result<std::vector<ManifestInfo>> manifests() const;

  Result<StoreUsage> usage() const;
  // A kept manifest that is damaged protects none of its chunks; any other
  // failure to read one ends the prune with that failure, deleting nothing.
  // A real prune also removes the temporary files no live writer holds.
  Result<PruneReport> prune(std::uint64_t keep, bool dry_run) const;

  fs::FileSystem& file_system() const { return *fs_; }

 private:
  LocalStore(Path root, fs::FileSystem& fs) : root(std::move(root)), fs_(&fs) {}
  fs::FileSystem* fs_;
};

// One chunk arriving in pieces, for `hash`: hashed as it comes and, unless
// the store holds the chunk already, written on the way to a file without a
// name where the system makes one (a run killed part way then leaves
// nothing behind), else to a temporary file in tmp, so that after the last
// piece only a link or a rename is left. A temporary file not moved into
// place is removed.
//
// Threads: a ChunkStream belongs to one thread; the store it writes into
// may be shared as usual.
class ChunkStream {
 public:
  ChunkStream(const LocalStore& store, const ChunkHash& hash);
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // A failure to write is kept for `finish`; hashing goes on regardless.
  void append(std::span<const std::uint8_t> bytes);
  // The hash of every byte appended so far.
  ChunkHash digest() const { return hasher_.finish(); }
  std::uint64_t size() const { return size_; }
  // Moves the chunk into place; nothing may be appended after. Whether it
  // was newly written. Fails with the first failure to write, or "chunk {}
  // does not match its content (which hashes to {})" (nothing is stored).
  Result<bool> finish();

 private:
  Result<bool> link_into_place(const Path& destination);

  const LocalStore& store_;
  ChunkHash hash_;
  chunker::ChunkHasher hasher_;
  std::uint64_t size_ = 0;
  bool present_ = false;  // already stored: only hashed
  Path temporary_;
  std::unique_ptr<fs::WritableFile> file_;
  fs::UnnamedFile* unnamed_ = nullptr;  // file_, when it has no name
  std::optional<Error> error_;          // the first failure to write
  bool opened_ = false;                 // the named temporary file exists
  bool kept_ = false;                   // it was moved into place
};

}  // namespace kovra::store
