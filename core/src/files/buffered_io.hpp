// Readers between a file and a chunker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/fs.hpp"

namespace kovra::files {

inline constexpr std::size_t kIoBufferSize = 1'048'576;

// A file as a chunker's stream, each read going straight to the file.
class FileReader final : public chunker::ByteReader {
 public:
  explicit FileReader(fs::ReadableFile& file) : file_(file) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override { return file_.read(into); }

 private:
  fs::ReadableFile& file_;
};

// Reads through a buffer, for chunkers that read in small pieces; a read at
// least as large as the buffer goes straight to the file. The buffer is
// allocated on first use and never zero-filled.
class BufferedReader final : public chunker::ByteReader {
 public:
  explicit BufferedReader(fs::ReadableFile& file, std::size_t capacity = kIoBufferSize)
      : file_(file), capacity_(capacity) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  fs::ReadableFile& file_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kovra::files
