// The manifest's binary layout, shared by the encoder and the decoder:
// "kom1", a little-endian u32 file count, then per file a u16 path length,
// the path, a u32 chunk count and 20 bytes per chunk (hash, u32 length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kovra/error.hpp"

namespace kovra::manifest {

inline constexpr std::uint8_t kMagic[4] = {'k', 'o', 'm', '1'};
inline constexpr std::size_t kHeaderSize = 8;       // magic and file count
inline constexpr std::size_t kRecordFixedSize = 6;  // path length and chunk count
inline constexpr std::size_t kChunkRefSize = 20;    // hash and length

// A cursor over bytes being decoded.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  // The next n bytes, or "truncated manifest" without advancing.
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace kovra::manifest
