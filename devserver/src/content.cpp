/*
 * Wraps the local chunk store with an in-memory index of chunk hashes and sizes that answers
 * presence and size questions without touching disk. open() removes leftover temporary files, then
 * loads the index from the store's chunk list. Writers (put_chunk, and ChunkUpload::store) write
 * the bytes first and only then take the exclusive lock to add the chunk, so readers under the
 * shared lock never see a chunk whose bytes are not yet stored. ChunkUpload stages streamed
 * request bytes in a per-thread slice before handing them to the store's hashing stream, and
 * check_manifest uses the index to reject manifests that reference absent chunks or give chunks
 * wrong lengths.
 */
#include "content.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "kovra/text.hpp"

namespace kovra::devserver {

namespace {

// Writes of an earlier run that never reached their final names: nothing
// will ever move them into place. The server is the folder's one writer.
Status remove_leftovers(const store::LocalStore& store) {
  // Only regular files under tmp are removed; lstat does not follow symbolic links, and entries
  // whose lstat fails are skipped.
  fs::FileSystem& fs = store.file_system();
  const std::filesystem::path tmp = store.root / "tmp";
  auto entries = fs.list_dir(tmp);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    auto info = fs.lstat(tmp / entry.name);
    if (info && info->type == fs::FileType::regular) KOVRA_TRY(fs.remove_file(tmp / entry.name));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<ContentStore>> ContentStore::open(const std::filesystem::path& root) {
  auto store = store::LocalStore::open(root);
  if (!store) return fail(store.error());
  // Leftovers go before the chunk list is read, so the index is built from the store's chunks
  // alone.
  KOVRA_TRY(remove_leftovers(*store));
  auto chunks = store->chunks();
  if (!chunks) return fail(chunks.error());
  std::unique_ptr<ContentStore> content(new ContentStore(std::move(*store)));
  content->present_.reserve(chunks->size());
  for (const auto& chunk : *chunks) content->present_.emplace(chunk.hash, chunk.size);
  return content;
}

bool ContentStore::has_chunk(const ChunkHash& hash) const {
  std::shared_lock lock(mutex_);
  return present_.contains(hash);
}

std::optional<std::uint64_t> ContentStore::chunk_size(const ChunkHash& hash) const {
  std::shared_lock lock(mutex_);
  auto found = present_.find(hash);
  if (found == present_.end()) return std::nullopt;
  return found->second;
}

// Repeats are dropped after the lock is released, keeping each hash's first position: for [A, B,
// A] with only B present, the answer is [A].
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

// A failed write leaves the index unchanged, so the chunk still counts as missing.
Status ContentStore::put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> bytes) {
  auto written = store_.put_chunk(hash, bytes);
  if (!written) return fail(written.error());
  std::unique_lock lock(mutex_);
  // emplace keeps an existing entry, so storing a chunk twice keeps its first recorded size.
  present_.emplace(hash, bytes.size());
  return {};
}

// Manifests are not indexed; the store replaces any earlier manifest with the same id.
Status ContentStore::put_manifest(const ChunkHash& id, std::span<const std::uint8_t> bytes) {
  return store_.replace_manifest(id, bytes);
}

namespace {

// Bytes are hashed and written in slices of this size, which stay in cache
// between the two.
constexpr std::size_t kSlice = std::size_t{256} << 10;

// One upload at a time runs on a thread.
std::uint8_t* slice_buffer() {
  // Allocated on the thread's first upload and kept for the thread's life; two ChunkUploads live
  // on one thread would share it.
  thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kSlice]);
  return buffer.get();
}

}  // namespace

ChunkUpload::ChunkUpload(ContentStore& content, const ChunkHash& hash)
    : content_(content), stream_(content.store_, hash) {}

// For example, 300 KiB arriving with nothing staged fills one 256 KiB slice, which is flushed, and
// leaves 44 KiB staged.
void ChunkUpload::add(const char* data, std::size_t size) {
  std::uint8_t* buffer = slice_buffer();
  while (size > 0) {
    std::size_t take = std::min(size, kSlice - staged_);
    std::memcpy(buffer + staged_, data, take);
    staged_ += take;
    data += take;
    size -= take;
    if (staged_ == kSlice) flush();
  }
}

void ChunkUpload::flush() {
  if (staged_ == 0) return;
  stream_.append(std::span<const std::uint8_t>(slice_buffer(), staged_));
  staged_ = 0;
}

// Flushing first makes the hash cover the bytes still staged.
ChunkHash ChunkUpload::digest() {
  flush();
  return stream_.digest();
}

// The index records the hash and size the stream computed from the bytes it received.
Status ChunkUpload::store() {
  auto stored = stream_.finish();
  if (!stored) return fail(std::move(stored).error());
  std::unique_lock lock(content_.mutex_);
  content_.present_.emplace(stream_.digest(), stream_.size());
  return {};
}

Result<manifest::Manifest> check_manifest(const ContentStore& content, const ChunkHash& id,
                                          std::span<const std::uint8_t> bytes) {
  // Checked in order: the bytes must hash to the id, parse as a manifest, reference only chunks
  // the server holds, and give each chunk its stored length.
  auto actual = ChunkHash::of(bytes);
  if (actual != id) {
    return fail_general(
        fmt::format("manifest {} does not match its content (which hashes to {})", id.fmt(), actual.fmt()));
  }
  auto manifest = manifest::Manifest::from_bytes(bytes);
  if (!manifest) return fail(manifest.error());
  auto absent = content.missing_of(*manifest);
  if (!absent.empty()) {
    return fail_general(fmt::format("manifest {} references {} chunk{} the server lacks, first {}", id.fmt(),
                                    absent.size(), absent.size() == 1 ? "" : "s", absent.front().fmt()));
  }
  // A length that is not the chunk's would make the build's size, and every
  // checkout's progress, whatever the manifest says.
  for (const auto& file : manifest->files) {
    for (const auto& chunk : file.chunks) {
      auto size = content.chunk_size(chunk.hash);
      // Every referenced chunk is present at this point, since absent ones were rejected above;
      // the size test guards the look-up all the same.
      if (size && *size != chunk.len) {
        return fail_general(fmt::format("manifest {} gives chunk {} of {} a length of {} bytes; the chunk has {}",
                                        id.fmt(), chunk.hash.fmt(), debug_quote(file.path), chunk.len, *size));
      }
    }
  }
  return manifest;
}

}  // namespace kovra::devserver
