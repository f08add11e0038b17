/*
 * Serves reads from a buffer that is refilled only once drained, so each call returns at most what
 * remains buffered and never mixes buffered and fresh bytes.
 */
#include "buffered_io.hpp"

#include <algorithm>
#include <cstring>

namespace kovra::files {

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (begin_ == end_) {
    if (into.size() >= capacity_) return file_.read(into);
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    auto filled = file_.read({buffer_.get(), capacity_});
    if (!filled) return filled;
    begin_ = 0;
    end_ = *filled;
    // End of file leaves the buffer empty, so a later read tries the file again.
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.get() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace kovra::files
