// Byte buffers and views of text as bytes.
//
// Threads: plain values and functions that keep no state.
#pragma once

#include <cstdint>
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

}  // namespace kovra
