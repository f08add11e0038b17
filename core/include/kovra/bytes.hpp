// Byte buffers and views of text as bytes.
//
// Threads: plain values and functions that keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kovra {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A buffer for reads that fill it anyway: it grows without zero-filling and
// keeps its memory from one use to the next, so a read into it touches no
// fresh pages once it is large enough.
class ReusableBuffer {
 public:
  std::size_t capacity() const { return capacity_; }
  std::uint8_t* data() { return bytes_.get(); }

  // At least `size` bytes; the first `keep` bytes stay as they were.
  std::span<std::uint8_t> reserve(std::size_t size, std::size_t keep = 0) {
    if (size > capacity_) {
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      if (keep > 0) std::memcpy(grown.get(), bytes_.get(), keep);
      bytes_ = std::move(grown);
      capacity_ = size;
    }
    return {bytes_.get(), capacity_};
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

}  // namespace kovra
