/*
 * Reads copy bytes in order out of a held span until it is used up.
 */
#include <algorithm>
#include <cstring>

#include "kovra/chunker.hpp"

namespace kovra::chunker {

Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> into) {
  std::size_t count = std::min(into.size(), data_.size());
  if (count > 0) std::memcpy(into.data(), data_.data(), count);
  // Once the span is empty, later reads return 0.
  data_ = data_.subspan(count);
  return count;
}

}  // namespace kovra::chunker
