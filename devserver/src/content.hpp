// Chunks and manifests of the server, kept in a LocalStore folder. Which
// chunks are present, and their sizes, are also held in memory, so that the
// presence query and the checks of an uploaded manifest cost no file-system
// calls.
//
// Threads: one ContentStore is shared by every worker. A shared mutex
// guards the in-memory index of present chunks: the queries hold it shared,
// recording a stored chunk holds it exclusively; the files themselves are
// written through the LocalStore outside the lock, as store.hpp allows. A
// ChunkUpload belongs to the worker that receives the chunk, one at a time
// per thread (its slice buffer is the thread's own).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/manifest.hpp"
#include "kovra/store.hpp"

namespace kovra::devserver {

using chunker::ChunkHash;

class ContentStore {
 public:
  // Opens (creating) the store at `root`, removes the temporary files an
  // earlier run left behind and learns which chunks it holds.
  static Result<std::unique_ptr<ContentStore>> open(const std::filesystem::path& root);

  bool has_chunk(const ChunkHash& hash) const;
  // The stored chunk's size; none when it is not present.
  std::optional<std::uint64_t> chunk_size(const ChunkHash& hash) const;
  // The hashes of `hashes` that are not present, each once, in the order of
  // their first occurrence.
  std::vector<ChunkHash> missing(std::span<const ChunkHash> hashes) const;
  // The distinct chunks the manifest references that are not present.
  std::vector<ChunkHash> missing_of(const manifest::Manifest& manifest) const;

  // `bytes` must hash to `hash`; the caller has checked them.
  Status put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes);
  // Stores exactly `bytes` under `id`; the caller has checked them.
  Status put_manifest(const ChunkHash& id, std::span<const std::uint8_t> bytes);

  std::filesystem::path chunk_path(const ChunkHash& hash) const { return store_.chunk_path(hash); }
  std::filesystem::path manifest_path(const ChunkHash& id) const { return store_.manifest_path(id); }

 private:
  friend class ChunkUpload;
  explicit ContentStore(store::LocalStore store) : store_(std::move(store)) {}

  store::LocalStore store_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<ChunkHash, std::uint64_t> present_;  // hash to size
};

// One chunk arriving in pieces, for `hash`, written through the store's
// ChunkStream in slices that stay in cache between hashing and writing.
class ChunkUpload {
 public:
  ChunkUpload(ContentStore& content, const ChunkHash& hash);
  ChunkUpload(const ChunkUpload&) = delete;
  ChunkUpload& operator=(const ChunkUpload&) = delete;

  void add(const char* data, std::size_t size);
  // The hash of every byte added; nothing may be added after.
  ChunkHash digest();
  // Stores the chunk (after `digest`, which must have matched the hash).
  Status store();

 private:
  void flush();

  ContentStore& content_;
  store::ChunkStream stream_;
  std::size_t staged_ = 0;  // bytes of the slice buffer not yet handed on
};

// The checks of an uploaded manifest, each failure a refusal with a text:
// the bytes hash to `id`, decode, every chunk they name is present and is
// of the length they give it.
Result<manifest::Manifest> check_manifest(const ContentStore& content, const ChunkHash& id,
                                          std::span<const std::uint8_t> bytes);

}  // namespace kovra::devserver
