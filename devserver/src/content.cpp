#include "content.hpp"

#include <mutex>

#include <fmt/format.h>

namespace kovra::devserver {

Result<std::unique_ptr<ContentStore>> ContentStore::open(const std::filesystem::path& root) {
  auto store = store::LocalStore::open(root);
  if (!store) return fail(store.error());
  auto chunks = store->chunks();
  if (!chunks) return fail(chunks.error());
  std::unique_ptr<ContentStore> content(new ContentStore(std::move(*store)));
  content->present_.reserve(chunks->size());
  for (const auto& chunk : *chunks) content->present_.insert(chunk.hash);
  return content;
}

bool ContentStore::has_chunk(const ChunkHash& hash) const {
  std::shared_lock lock(mutex_);
  return present_.contains(hash);
}

std::vector<ChunkHash> ContentStore::missing(std::span<const ChunkHash> hashes) const {
  std::vector<ChunkHash> absent;
  {
    std::shared_lock lock(mutex_);
    for (const auto& hash : hashes) {
      if (!present_.contains(hash)) absent.push_back(hash);
    }
  }
  // Requests hardly ever repeat a hash; drop repeats without disturbing the order.
  std::unordered_set<ChunkHash> seen(absent.size());
  std::erase_if(absent, [&seen](const ChunkHash& hash) { return !seen.insert(hash).second; });
  return absent;
}

std::vector<ChunkHash> ContentStore::missing_of(const manifest::Manifest& manifest) const {
  std::vector<ChunkHash> referenced;
  for (const auto& file : manifest.files) {
    for (const auto& chunk : file.chunks) referenced.push_back(chunk.hash);
  }
  return missing(referenced);
}

Status ContentStore::put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes) {
  auto written = store_.put_chunk(hash, bytes);
  if (!written) return fail(written.error());
  std::unique_lock lock(mutex_);
  present_.insert(hash);
  return {};
}

Status ContentStore::put_manifest(const ChunkHash& id, std::span<const std::uint8_t> bytes) {
  return store_.write_atomic(store_.manifest_path(id), bytes);
}

Result<manifest::Manifest> check_manifest(const ContentStore& content, const ChunkHash& id,
                                          std::span<const std::uint8_t> bytes) {
  auto actual = ChunkHash::of(bytes);
  if (actual != id) {
    return fail_general(fmt::format("manifest {} does not match its content (which hashes to {})", id.fmt(), actual.fmt()));
  }
  auto manifest = manifest::Manifest::from_bytes(bytes);
  if (!manifest) return fail(manifest.error());
  auto absent = content.missing_of(*manifest);
  if (!absent.empty()) {
    return fail_general(fmt::format("manifest {} references {} chunk{} the server lacks, first {}", id.fmt(),
                                    absent.size(), absent.size() == 1 ? "" : "s", absent.front().fmt()));
  }
  return manifest;
}

}  // namespace kovra::devserver
