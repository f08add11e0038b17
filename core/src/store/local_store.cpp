/*
 * Keeps content-addressed objects under the root: chunks in objects, split into fan-out folders
 * after the first two characters of the hash text, manifests in manifests named by the hash of
 * their bytes, and tmp for writes in progress. Writes are skipped when the final name already
 * exists and otherwise go through the atomic write helpers. Every read hashes what it got and
 * deletes an object whose bytes do not match before failing, so a present name keeps meaning good
 * content. Error texts name the hash or path involved.
 */
#include <fmt/format.h>

#include "entries.hpp"
#include "kovra/store.hpp"

namespace kovra::store {
namespace {

// Only the message survives; the error's kind becomes general.
Error unreadable(const ChunkHash& hash, const Error& error) {
  return Error::general(fmt::format("chunk {}: {}", hash.fmt(), error.message));
}

// Removed so that the next pull fetches it again: presence alone decides
// whether a chunk is fetched or written.
Error drop_corrupt(fs::FileSystem& fs, const Path& path) {
  (void)fs.remove_file(path);
  return Error::general(fmt::format("corrupt chunk object {}", path.string()));
}

}  // namespace

Result<LocalStore> LocalStore::open(const Path& root, fs::FileSystem& fs) {
  // Any folder that cannot be made stops open with that failure.
  for (const char* folder : {"objects", "manifests", "tmp"}) KOVRA_TRY(fs.create_dirs(root / folder));
  return LocalStore(root, fs);
}

// Hash text "ab12…" gives objects/ab/12….
Path LocalStore::chunk_path(const ChunkHash& hash) const {
  std::string h = hash.fmt();
  return root / "objects" / h.substr(0, 2) / h.substr(2);
}

Path LocalStore::manifest_path(const ChunkHash& id) const { return root / "manifests" / id.fmt(); }

// Any stat failure, not only a missing file, reads as absent.
bool LocalStore::has_chunk(const ChunkHash& hash) const { return fs_->stat(chunk_path(hash)).has_value(); }

Result<bool> LocalStore::put_chunk(const ChunkHash& hash, std::span<const std::uint8_t> data) const {
  Path path = chunk_path(hash);
  // A present name returns false without comparing contents.
  if (fs_->stat(path)) return false;
  // The fan-out folder is made when the first object of it needs it.
  KOVRA_TRY(detail::write_file_atomically(*this, *fs_, path, data, true));
  return true;
}

Result<Bytes> LocalStore::read_chunk(const ChunkHash& hash) const {
  Path path = chunk_path(hash);
  auto bytes = fs_->read_file(path);
  if (!bytes) return fail(unreadable(hash, bytes.error()));
  if (ChunkHash::of(*bytes) != hash) return fail(drop_corrupt(*fs_, path));
  return bytes;
}

Result<std::span<const std::uint8_t>> LocalStore::read_chunk(const ChunkHash& hash, ReusableBuffer& buffer,
                                                             std::size_t expected) const {
  Path path = chunk_path(hash);
  auto file = fs_->open_read(path);
  if (!file) return fail(unreadable(hash, file.error()));
  // One byte more than expected, so that the end of the file shows in the
  // first read of the right size.
  buffer.reserve(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    // A full buffer is grown to twice its capacity, passing along how many bytes are filled; with
    // expected 100 and a 100-byte file, the read of 100 leaves one byte free, and the next read
    // returns 0 without growing.
    if (filled == buffer.capacity()) buffer.reserve(2 * buffer.capacity(), filled);
    auto n = (*file)->read({buffer.data() + filled, buffer.capacity() - filled});
    if (!n) return fail(unreadable(hash, n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  // The span points into buffer, so it lasts only as long as the buffer's storage does.
  std::span<const std::uint8_t> bytes(buffer.data(), filled);
  if (ChunkHash::of(bytes) != hash) return fail(drop_corrupt(*fs_, path));
  return bytes;
}

Result<std::uint64_t> LocalStore::read_chunk_pieces(const ChunkHash& hash, std::span<std::uint8_t> buffer,
                                                    const PieceSink& take, std::size_t first) const {
  Path path = chunk_path(hash);
  auto file = fs_->open_read(path);
  if (!file) return fail(unreadable(hash, file.error()));
  chunker::ChunkHasher hasher;
  std::uint64_t size = 0;
  for (;;) {
    // Only the first read may be capped at first bytes: with a 65536-byte buffer and first 4096,
    // the first piece is at most 4096 bytes and later reads fill the whole buffer.
    bool bounded = size == 0 && first > 0 && first < buffer.size();
    auto n = (*file)->read(bounded ? buffer.first(first) : buffer);
    if (!n) return fail(unreadable(hash, n.error()));
    if (*n == 0) break;
    std::span<const std::uint8_t> piece = buffer.first(*n);
    hasher.update(piece);
    // take receives each piece with its offset before the whole file is hashed, so a corrupt
    // object shows only in the returned failure at the end.
    KOVRA_TRY(take(size, piece));
    size += *n;
  }
  if (hasher.finish() != hash) return fail(drop_corrupt(*fs_, path));
  return size;
}

Result<ChunkHash> LocalStore::put_manifest(const manifest::Manifest& manifest) const {
  Bytes bytes = manifest.to_bytes();
  ChunkHash id = ChunkHash::of(bytes);
  Path path = manifest_path(id);
  // The id depends only on the bytes, so an existing file under it is taken as already written.
  if (fs_->stat(path)) return id;
  KOVRA_TRY(write_atomic(path, bytes));
  return id;
}

// Unlike put_manifest, this writes even when the name exists, once the bytes are shown to hash to
// id.
Status LocalStore::replace_manifest(const ChunkHash& id, std::span<const std::uint8_t> bytes) const {
  const ChunkHash actual = ChunkHash::of(bytes);
  if (actual != id)
    return fail_general(
        fmt::format("manifest {} does not match its content (which hashes to {})", id.fmt(), actual.fmt()));
  return write_atomic(manifest_path(id), bytes);
}

Result<Bytes> detail::read_manifest_bytes(fs::FileSystem& fs, const Path& path, const ChunkHash& id) {
  auto bytes = fs.read_file(path);
  if (!bytes) {
    Error error = std::move(bytes).error();
    // The kind of the system's error is kept; only the message gains the manifest's id.
    error.message = fmt::format("manifest {}: {}", id.fmt(), error.message);
    return fail(std::move(error));
  }
  return bytes;
}

Result<manifest::Manifest> LocalStore::read_manifest(const ChunkHash& id) const {
  Path path = manifest_path(id);
  auto bytes = detail::read_manifest_bytes(*fs_, path, id);
  // Here the kind is dropped and a general error with the same message is returned.
  if (!bytes) return fail_general(std::move(bytes).error().message);
  if (ChunkHash::of(*bytes) != id) {
    // As with chunks: gone, it is fetched again by the next pull.
    (void)fs_->remove_file(path);
    return fail_general(fmt::format("corrupt manifest {}", path.string()));
  }
  // A decode failure is returned as is, and the file is left in place.
  return manifest::Manifest::from_bytes(*bytes);
}

Status LocalStore::remove_manifest(const ChunkHash& id) const { return fs_->remove_file(manifest_path(id)); }

}  // namespace kovra::store
