// 1 MiB buffers between the store's files and the chunker or chunk writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::files {

inline constexpr std::size_t kIoBufferSize = 1'048'576;

// Reads through a buffer; a read at least as large as the buffer goes
// straight to the file, so the chunker's large window fills without a copy.
class BufferedReader final : public chunker::ByteReader {
 public:
  explicit BufferedReader(fs::ReadableFile& file, std::size_t capacity = kIoBufferSize)
      : file_(file), capacity_(capacity) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  fs::ReadableFile& file_;
  std::size_t capacity_;
  Bytes buffer_;  // allocated on first use
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Collects small writes; a write at least as large as the buffer goes
// straight to the file once the buffer is empty.
class BufferedWriter {
 public:
  explicit BufferedWriter(fs::WritableFile& file, std::size_t capacity = kIoBufferSize)
      : file_(file), capacity_(capacity) {}
  Status write(std::span<const std::uint8_t> bytes);
  Status flush();

 private:
  fs::WritableFile& file_;
  std::size_t capacity_;
  Bytes buffer_;
};

}  // namespace kovra::files
