/*
 * Turns the manifest's binary form back into a Manifest: after the four magic bytes and the
 * little-endian u32 file count, it reads each file record (u16-length path, u32 chunk count, then
 * the chunk references as one block) through a Reader that hands out bytes only when enough
 * remain. Any short read fails as "truncated manifest". A path that is not UTF-8 or is unsafe is
 * refused, and bytes left after the last record fail the whole decode.
 */
#include <algorithm>
#include <cstring>

#include "format.hpp"
#include "kovra/manifest.hpp"
#include "kovra/text.hpp"

namespace kovra::manifest {
namespace {

// A damaged or hostile file count must not reserve memory that the bytes
// behind it could never fill; chunk references are taken as one block, so
// their list is sized by bytes that are really there.
constexpr std::size_t kMaxReserve = 1'048'576;

// Bounds the count by the bytes left, since every record needs at least its fixed part: a count of
// 4,000,000,000 with 60 bytes left reserves min(4e9, 1048576, 60 / 6) = 10 entries.
std::size_t file_reservation(std::uint32_t count, std::size_t remaining) {
  return std::min({static_cast<std::size_t>(count), kMaxReserve, remaining / kRecordFixedSize});
}

// Little-endian: the first byte is the lowest; the caller must supply at least four bytes.
std::uint32_t load_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

Result<std::uint16_t> take_u16(Reader& reader) {
  auto b = reader.take(2);
  if (!b) return fail(b.error());
  return static_cast<std::uint16_t>((*b)[0] | ((*b)[1] << 8));
}

Result<std::uint32_t> take_u32(Reader& reader) {
  auto b = reader.take(4);
  if (!b) return fail(b.error());
  return load_u32(b->data());
}

ChunkRef chunk_ref_at(const std::uint8_t* at) {
  ChunkRef ref;
  // A reference is the hash bytes followed by its u32 length, read right after them.
  std::memcpy(ref.hash.bytes.data(), at, ref.hash.bytes.size());
  ref.len = load_u32(at + ref.hash.bytes.size());
  return ref;
}

Result<std::string> take_path(Reader& reader) {
  auto size = take_u16(reader);
  if (!size) return fail(size.error());
  auto bytes = reader.take(*size);
  if (!bytes) return fail(bytes.error());
  std::string_view path = as_text(*bytes);
  if (!is_valid_utf8(path)) return fail_general("manifest path is not UTF-8");
  // The UTF-8 check comes first, so the unsafe-path message only ever quotes valid text.
  if (is_unsafe_path(path)) return fail_general("unsafe path in manifest: " + debug_quote(path));
  return std::string(path);
}

Result<FileEntry> take_file(Reader& reader) {
  FileEntry file;
  auto path = take_path(reader);
  if (!path) return fail(path.error());
  file.path = std::move(*path);
  auto count = take_u32(reader);
  if (!count) return fail(count.error());
  // Short of any reference, the block is short too: the same "truncated manifest".
  auto refs = reader.take(kChunkRefSize * std::size_t{*count});
  if (!refs) return fail(refs.error());
  // Safe to reserve the full count here: the take above proved that count * 20 bytes are really
  // present, and a count of 0 takes no bytes and leaves the list empty.
  file.chunks.reserve(*count);
  for (std::size_t at = 0; at < refs->size(); at += kChunkRefSize)
    file.chunks.push_back(chunk_ref_at(refs->data() + at));
  return file;
}

}  // namespace

Result<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  // On failure rest_ is left as it was; on success the taken bytes are a view into the caller's
  // buffer, not a copy.
  if (n > rest_.size()) return fail_general("truncated manifest");
  auto taken = rest_.first(n);
  rest_ = rest_.subspan(n);
  return taken;
}

Result<Manifest> Manifest::from_bytes(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  auto magic = reader.take(4);
  if (!magic) return fail(magic.error());
  if (!std::equal(magic->begin(), magic->end(), std::begin(kMagic))) {
    return fail_general("not a kovra manifest");
  }
  auto count = take_u32(reader);
  if (!count) return fail(count.error());

  Manifest manifest;
  manifest.files.reserve(file_reservation(*count, reader.remaining()));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto file = take_file(reader);
    if (!file) return fail(file.error());
    manifest.files.push_back(std::move(*file));
  }
  // Every byte must belong to some record; a longer buffer with a valid prefix is still refused.
  if (reader.remaining() != 0) return fail_general("trailing bytes in manifest");
  return manifest;
}

}  // namespace kovra::manifest
