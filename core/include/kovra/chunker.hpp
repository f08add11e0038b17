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

class FastCdc final : public Chunker {
 public:
  std::uint32_t min_size;
  std::uint32_t avg_size;
  std::uint32_t max_size;

  // The system's one configuration: 512 KiB, 2 MiB, 8 MiB.
  FastCdc() : FastCdc(524'288, 2'097'152, 8'388'608) {}
  FastCdc(std::uint32_t min, std::uint32_t avg, std::uint32_t max)
      : min_size(min), avg_size(avg), max_size(max) {}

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

  // `chunk` over bytes already in memory: the chunks handed to the sink are
  // spans of `data` itself, nothing is copied.
  Status chunk_bytes(std::span<const std::uint8_t> data, const ChunkSink& sink) const;
};

// The cut search of FastCdc on its own, for callers that hold the stream's
// bytes themselves and hash the chunks elsewhere. It gives the same cuts as
// `FastCdc::chunk`.
class CutFinder {
 public:
  // Fails like `FastCdc::chunk` for sizes out of range.
  static Result<CutFinder> make(const FastCdc& cdc);
  CutFinder(CutFinder&&) noexcept;
  CutFinder& operator=(CutFinder&&) noexcept;
  ~CutFinder();

  // Continues the search for the end of the chunk whose first byte is
  // chunk[0]; `chunk` holds every byte of the stream known from there on,
  // and `at_end` says no more follow. Answers the chunk's length (0 only for
  // an empty rest at the end), or nothing when more bytes are needed; the
  // caller then calls again with the same start and more bytes (the search
  // goes on where it stopped). After an answer the next call begins a new
  // chunk.
  std::optional<std::size_t> next(std::span<const std::uint8_t> chunk, bool at_end);

 private:
  struct State;
  explicit CutFinder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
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
