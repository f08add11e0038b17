// Chunk hashes and content-defined chunking.
//
// Everything stored or moved is named by a ChunkHash: the first 16 bytes of
// the unkeyed BLAKE3 digest. FastCdc cuts a byte stream into chunks whose
// boundaries depend only on the content (FastCDC 2020, normalization level 1,
// the published gear and mask tables unseeded), so unchanged regions of a
// file give the same chunks in every build.
//
// Threads: ChunkHash is a plain value. A Chunker (FastCdc) keeps no state
// between calls and may be shared; a ByteReader is used by one thread at a
// time.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/error.hpp"

namespace kovra::chunker {

struct ChunkHash {
  std::array<std::uint8_t, 16> bytes{};

  // The hash of `data`.
  static ChunkHash of(std::span<const std::uint8_t> data);
  // Exactly 32 hexadecimal digits of either case. Errors (general kind):
  // "expected 32 hex chars, got {}", "not hex", "not hex: {}".
  static Result<ChunkHash> from_str(std::string_view text);
  // 32 lowercase hexadecimal digits.
  std::string fmt() const;

  auto operator<=>(const ChunkHash&) const = default;
};

// The hash of bytes that arrive in pieces: `finish` answers what `of`
// answers for all of them at once.
class ChunkHasher {
 public:
  ChunkHasher();
  ~ChunkHasher();
  ChunkHasher(ChunkHasher&&) noexcept;
  ChunkHasher& operator=(ChunkHasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The hash of every byte so far; more may follow.
  ChunkHash finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A readable byte stream. `read` fills as much of `into` as it can and
// answers the count; 0 is the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

// A reader over bytes in memory.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override;

 private:
  std::span<const std::uint8_t> data_;
};

// One chunk handed to a sink. `data` is valid only during the sink's call.
struct Chunk {
  std::span<const std::uint8_t> data;
  ChunkHash hash;
  std::uint64_t offset = 0;  // position of the first byte in the stream
};

using ChunkSink = std::function<Status(const Chunk&)>;

class Chunker {
 public:
  virtual ~Chunker() = default;
  // Reads `reader` to its end and calls `sink` once per chunk, in stream
  // order, on the calling thread. A read error ends it with
  // "chunker error: {}"; a sink error ends it at once, unchanged.
  virtual Status chunk(ByteReader& reader, const ChunkSink& sink) const = 0;
};

// Reads bytes of a stream from `offset` on: fills `into` and answers the
// count, which is short only where the stream ends.
using ReadAt = std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> into)>;

class FastCdc final : public Chunker {
 public:
  std::uint32_t min_size;
  std::uint32_t avg_size;
  std::uint32_t max_size;

  // The system's one configuration: 512 KiB, 2 MiB, 8 MiB.
  FastCdc() : FastCdc(524'288, 2'097'152, 8'388'608) {}
  FastCdc(std::uint32_t min, std::uint32_t avg, std::uint32_t max) : min_size(min), avg_size(avg), max_size(max) {}

  // Sizes out of range (min 64 to 1 MiB, avg 256 to 4 MiB, max 1 KiB to
  // 16 MiB) fail with "chunker sizes out of range: ...".
  //
  // Each call holds one window of max_size + 2 MiB bytes (10 MiB for the
  // system's sizes) and hands the sink spans into it, so a commit's eight
  // workers hold about 80 MiB of windows between them.
  Status chunk(ByteReader& reader, const ChunkSink& sink) const override;

  // The length of the first chunk of `data`, taken as the whole rest of a
  // stream (bytes past max_size are never looked at).
  Result<std::size_t> cut(std::span<const std::uint8_t> data) const;

  // The length of the chunk that begins at `start` of a stream of `size`
  // bytes, read through `read` at the offsets the search needs: what `cut`
  // answers for the stream's bytes from `start` on. None of the chunk's
  // first min_size - 64 bytes is read, and the rest a piece at a time into
  // `scratch` (at least kMinCutScratch bytes), so that a caller can search
  // a stream from many places at once without holding it (calls may run
  // on several threads when `read` may). A read error
  // ends it with "chunker error: {}", a stream shorter than `size` with
  // "chunker error: the stream is shorter than its {} bytes".
  Result<std::size_t> cut_at(const ReadAt& read, std::uint64_t start, std::uint64_t size,
                             std::span<std::uint8_t> scratch) const;
  static constexpr std::size_t kMinCutScratch = 128 << 10;

  // `chunk` over bytes already in memory: the chunks handed to the sink are
  // spans of `data` itself, nothing is copied.
  Status chunk_bytes(std::span<const std::uint8_t> data, const ChunkSink& sink) const;
};

// The published FastCDC 2020 tables.
extern const std::array<std::uint64_t, 256> kGear;
extern const std::array<std::uint64_t, 26> kMasks;

}  // namespace kovra::chunker

template <>
struct std::hash<kovra::chunker::ChunkHash> {
  std::size_t operator()(const kovra::chunker::ChunkHash& h) const noexcept {
    // The bytes are a cryptographic digest: any eight of them are uniform.
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return v;
  }
};
