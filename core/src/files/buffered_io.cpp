#include "buffered_io.hpp"

#include <algorithm>
#include <cstring>

namespace kovra::files {

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> into) {
  if (into.empty()) return 0;
  if (begin_ == end_) {
    if (into.size() >= capacity_) return file_.read(into);
    if (buffer_.empty()) buffer_.resize(capacity_);
    auto filled = file_.read(buffer_);
    if (!filled) return filled;
    begin_ = 0;
    end_ = *filled;
    if (end_ == 0) return 0;
  }
  std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

Status BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) KOVRA_TRY(flush());
  if (bytes.size() >= capacity_) return file_.append(bytes);
  if (buffer_.capacity() == 0) buffer_.reserve(capacity_);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Status BufferedWriter::flush() {
  if (buffer_.empty()) return {};
  KOVRA_TRY(file_.append(buffer_));
  buffer_.clear();
  return {};
}

}  // namespace kovra::files
