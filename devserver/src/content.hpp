// Chunks and manifests of the server, kept in a LocalStore folder. Which
// chunks are present, and their sizes, are also held in memory, so that the
// presence query and the checks of an uploaded manifest cost no file-system
// calls.
#pragma once

#include <blake3.h>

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

// One chunk arriving in pieces, for `hash`: the bytes are hashed as they come
// and, unless the store holds the chunk already, written to a temporary file
// on the way, so that nothing is left to do after the last piece but to move
// the file into place. A temporary file not moved is removed.
class ChunkUpload {
 public:
  ChunkUpload(ContentStore& content, const ChunkHash& hash);
  ~ChunkUpload();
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
  ChunkHash hash_;
  blake3_hasher hasher_;
  std::size_t staged_ = 0;
  std::uint64_t size_ = 0;  // bytes added
  bool present_ = false;  // already stored: only hashed
  std::filesystem::path temporary_;
  std::unique_ptr<fs::WritableFile> file_;
  std::optional<Error> error_;  // the first failure of writing
  bool opened_ = false;         // the temporary file exists
  bool kept_ = false;           // it has been moved into place (or was not needed)
};

// The checks of an uploaded manifest, each failure a refusal with a text:
// the bytes hash to `id`, decode, every chunk they name is present and is
// of the length they give it.
Result<manifest::Manifest> check_manifest(const ContentStore& content, const ChunkHash& id,
                                          std::span<const std::uint8_t> bytes);

}  // namespace kovra::devserver
