/*
 * Writes a Manifest in the layout the decoder reads. The exact size is worked out first (header,
 * plus each file's fixed part, path and chunk references), the buffer is sized once, and a Cursor
 * then writes the fields in order with no bounds checks of its own. A manifest whose counts or
 * path lengths do not fit their fields stops the process before any byte is written.
 */
#include <cstdlib>
#include <cstring>
#include <limits>

#include "format.hpp"
#include "kovra/manifest.hpp"

namespace kovra::manifest {
namespace {

// The form cannot express these; writing a truncated length would make the
// bytes that follow unreadable, so a caller breaking it stops here.
void require_encodable(const Manifest& manifest) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  // The file count must fit the header's u32, each path length its u16, and each chunk count its
  // u32.
  bool ok = manifest.files.size() <= u32_max;
  for (const FileEntry& file : manifest.files)
    ok = ok && file.path.size() <= std::numeric_limits<std::uint16_t>::max() && file.chunks.size() <= u32_max;
  if (!ok) std::abort();
}

// Writes little-endian fields into a buffer already sized for all of them.
class Cursor {
 public:
  explicit Cursor(std::uint8_t* at) : at_(at) {}
  void bytes(const void* data, std::size_t n) {
    // A zero-length write neither copies nor moves the cursor.
    if (n == 0) return;
    std::memcpy(at_, data, n);
    at_ += n;
  }
  void u16(std::uint16_t v) {
    // Low byte first, matching the decoder's little-endian reads.
    const std::uint8_t le[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    bytes(le, sizeof le);
  }
  void u32(std::uint32_t v) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    bytes(le, sizeof le);
  }

 private:
  // Never checked against an end: to_bytes must size the buffer to exactly what put_file and the
  // header write.
  std::uint8_t* at_;
};

void put_file(Cursor& out, const FileEntry& file) {
  out.u16(static_cast<std::uint16_t>(file.path.size()));
  out.bytes(file.path.data(), file.path.size());
  out.u32(static_cast<std::uint32_t>(file.chunks.size()));
  for (const ChunkRef& chunk : file.chunks) {
    out.bytes(chunk.hash.bytes.data(), chunk.hash.bytes.size());
    out.u32(chunk.len);
  }
}

}  // namespace

Bytes Manifest::to_bytes() const {
  require_encodable(*this);
  std::size_t chunk_count = 0;
  std::size_t size = kHeaderSize;
  for (const FileEntry& file : files) {
    chunk_count += file.chunks.size();
    // Example: one file "a/b" with two chunks adds 6 + 3 + 2 * 20 = 49, so with the 8-byte header
    // the output is 57 bytes.
    size += kRecordFixedSize + file.path.size() + kChunkRefSize * file.chunks.size();
  }

  Bytes out;
  out.reserve(64 + 64 * files.size() + 20 * chunk_count);
  // Resize sets the exact length the Cursor fills; the reserve above only preallocates.
  out.resize(size);
  Cursor cursor(out.data());
  cursor.bytes(kMagic, sizeof kMagic);
  cursor.u32(static_cast<std::uint32_t>(files.size()));
  for (const FileEntry& file : files) put_file(cursor, file);
  return out;
}

}  // namespace kovra::manifest
