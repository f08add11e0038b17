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
  std::string serialize() const;  // compact JSON, keys in field order
  bool operator==(const StoreUsage&) const = default;
};

struct PruneReport {
  std::uint64_t manifests_removed = 0;
  std::uint64_t chunks_removed = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t bytes_kept = 0;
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

  Result<ChunkHash> put_manifest(const manifest::Manifest& manifest) const;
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
  Result<PruneReport> prune(std::uint64_t keep, bool dry_run) const;

  fs::FileSystem& file_system() const { return *fs_; }

 private:
  LocalStore(Path root, fs::FileSystem& fs) : root(std::move(root)), fs_(&fs) {}
  fs::FileSystem* fs_;
};

}  // namespace kovra::store
