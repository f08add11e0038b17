#include <blake3.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "gear_scan.hpp"
#include "kovra/chunker.hpp"

namespace kovra::chunker {
namespace {

// What one `chunk` call derives from the sizes, with its own copies of the
// gear tables so that concurrent calls share nothing.
struct CutSetup {
  std::size_t min_size = 0;
  std::size_t avg_size = 0;
  std::size_t max_size = 0;
  std::uint64_t mask_s = 0;
  std::uint64_t mask_l = 0;
  std::uint64_t mask_s2 = 0;
  std::uint64_t mask_l2 = 0;
  std::size_t first_position = 0;  // the even position at or below min_size
  bool wide_s = false;             // whether the wide search serves each mask
  bool wide_l = false;
  std::uint64_t gear[256];
  std::uint64_t gear2[256];
};

// The bytes of a chunk known to the search, or a run of them: bytes[0] is
// the chunk's byte `origin`, and the run ends at the chunk's byte `end`.
// The search reads from kGearHistory bytes before the next pair on.
struct ChunkView {
  const std::uint8_t* bytes = nullptr;
  std::size_t origin = 0;
  std::size_t end = 0;
};

// Where the search for the current chunk's cut stands: the next byte pair
// to examine (pair i covers bytes 2i and 2i+1 of the chunk) and the gear
// hash so far.
struct CutSearch {
  std::size_t pair = 0;
  std::uint64_t hash = 0;
};

// A mask with this many bits is met about once per 64 KiB, one wide block.
constexpr int kWideMinBits = 16;

Status check_sizes(const FastCdc& cdc) {
  bool valid = cdc.min_size >= 64 && cdc.min_size <= 1'048'576 &&   //
               cdc.avg_size >= 256 && cdc.avg_size <= 4'194'304 &&  //
               cdc.max_size >= 1'024 && cdc.max_size <= 16'777'216;
  if (valid) return {};
  return fail_general(
      fmt::format("chunker sizes out of range: min {}, avg {}, max {}", cdc.min_size, cdc.avg_size, cdc.max_size));
}

void prepare(const FastCdc& cdc, CutSetup& setup) {
  setup.min_size = cdc.min_size;
  setup.avg_size = cdc.avg_size;
  setup.max_size = cdc.max_size;
  auto bits = static_cast<std::size_t>(std::lround(std::log2(static_cast<double>(cdc.avg_size))));
  setup.mask_s = kMasks[bits + 1];
  setup.mask_l = kMasks[bits - 1];
  setup.mask_s2 = setup.mask_s << 1;
  setup.mask_l2 = setup.mask_l << 1;
  setup.first_position = cdc.min_size / 2 * 2;
  // The wide search works a whole block at a time, which only pays when
  // hits are rarer than one per block.
  bool wide = detail::wide_scan_available();
  setup.wide_s = wide && std::popcount(setup.mask_s) >= kWideMinBits;
  setup.wide_l = wide && std::popcount(setup.mask_l) >= kWideMinBits;
  for (std::size_t i = 0; i < 256; ++i) {
    setup.gear[i] = kGear[i];
    setup.gear2[i] = kGear[i] << 1;
  }
}

// Examines byte pairs [pair, end) of `chunk` against one mask pair and
// answers the cut length, or 0 when none of them meets its mask; `pair` and
// `h` then stand at `end`. The plain loop is the fast scalar form: shift
// and table add fold into one address computation, so the carried
// dependency is two cycles per pair.
std::size_t scan_pairs_scalar(const CutSetup& s, const ChunkView& chunk, std::size_t& pair, std::size_t end,
                              std::uint64_t& h, std::uint64_t mask2, std::uint64_t mask) {
  const std::uint64_t* gear = s.gear;
  const std::uint64_t* gear2 = s.gear2;
  std::uint64_t x = h;
  for (std::size_t i = pair; i < end; ++i) {
    const std::uint8_t* b = chunk.bytes + (2 * i - chunk.origin);
    x = (x << 2) + gear2[b[0]];
    if ((x & mask2) == 0) return 2 * i;
    x += gear[b[1]];
    if ((x & mask) == 0) return 2 * i + 1;
  }
  pair = std::max(pair, end);
  h = x;
  return 0;
}

// scan_pairs_scalar over [search.pair, end), handing the bulk to the wide
// search where the processor has it. The pair loop's two tests are the
// per-byte tests of gear_scan.hpp (the first compares 2 * h[2i] with
// mask << 1), so both find the same position.
std::size_t scan_pairs(const CutSetup& s, const ChunkView& chunk, CutSearch& search, std::size_t end,
                       std::uint64_t mask2, std::uint64_t mask, bool wide) {
  if (wide) {
    // The wide search needs kGearHistory hashed bytes behind it.
    std::size_t wide_from = (s.first_position + detail::kGearHistory) / 2;
    std::size_t n = scan_pairs_scalar(s, chunk, search.pair, std::min(end, wide_from), search.hash, mask2, mask);
    if (n != 0) return n;
    if (search.pair < end) {
      // The wide search counts in the run's own positions.
      const std::size_t o = chunk.origin;
      auto wide = detail::wide_gear_scan(chunk.bytes, 2 * search.pair - o, 2 * end - o, mask, s.gear);
      if (wide.hit) return wide.stop + o;
      if (wide.stop + o != 2 * search.pair) {
        search.pair = (wide.stop + o) / 2;
        search.hash = detail::gear_hash_at(chunk.bytes, wide.stop - 1, s.gear);
      }
    }
  }
  return scan_pairs_scalar(s, chunk, search.pair, end, search.hash, mask2, mask);
}

// Continues the cut search over the `available` bytes of `chunk`. `at_end`
// says they are the whole rest of the stream. Answers the cut length, or
// nothing when more bytes are needed to decide.
std::optional<std::size_t> find_cut(const CutSetup& s, const ChunkView& chunk, bool at_end, CutSearch& search) {
  const std::size_t available = chunk.end;
  bool complete = at_end || available >= s.max_size;
  std::size_t limit = std::min(available, s.max_size);
  if (complete && limit <= s.min_size) return limit;
  std::size_t end = limit / 2;  // only whole pairs are examined
  std::size_t centre = s.avg_size / 2;
  if (search.pair < centre && search.pair < end) {
    std::size_t n = scan_pairs(s, chunk, search, std::min(centre, end), s.mask_s2, s.mask_s, s.wide_s);
    if (n != 0) return n;
  }
  if (search.pair < end) {
    std::size_t n = scan_pairs(s, chunk, search, end, s.mask_l2, s.mask_l, s.wide_l);
    if (n != 0) return n;
  }
  if (complete) return limit;
  return std::nullopt;
}

std::string describe(const Error& error) {
  if (error.kind == ErrorKind::os) return fmt::format("{} (os error {})", error.message, error.code);
  return error.message;
}

// The bytes read but not yet emitted. A chunk is cut, hashed and handed to
// the sink where it lies. The allocation is max_size + 8 * read_size bytes
// (10 MiB for the system's sizes); the unconsumed tail moves to the front
// only once the room behind the current chunk's start drops below
// max_size, and since reads are capped at read_size that tail is small.
class Window {
 public:
  explicit Window(std::size_t max_size)
      : max_size_(max_size),
        read_size_(std::min<std::size_t>(max_size, 256 << 10)),
        capacity_(max_size + 8 * read_size_),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {}

  const std::uint8_t* chunk() const { return bytes_.get() + start_; }
  std::size_t available() const { return filled_ - start_; }

  // Reads once into the free room (never empty: consume keeps max_size
  // bytes of room behind the start, and a chunk needs no more); answers
  // false at the end of the stream.
  Result<bool> fill(ByteReader& reader) {
    std::size_t room = std::min(read_size_, capacity_ - filled_);
    auto count = reader.read({bytes_.get() + filled_, room});
    if (!count) return fail_general(fmt::format("chunker error: {}", describe(count.error())));
    if (*count > room) {
      return fail_general(fmt::format("chunker error: read answered {} bytes for {}", *count, room));
    }
    filled_ += *count;
    return *count > 0;
  }

  void consume(std::size_t n) {
    start_ += n;
    if (capacity_ - start_ >= max_size_) return;
    std::memmove(bytes_.get(), bytes_.get() + start_, filled_ - start_);
    filled_ -= start_;
    start_ = 0;
  }

 private:
  std::size_t max_size_;
  std::size_t read_size_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
};

// The chunk's hash, fed while the chunk is still being searched so that
// each piece is hashed right after it was read and scanned, while it is
// still in cache. Pieces end on multiples of kStep from the chunk's start,
// which keeps BLAKE3 hashing whole aligned subtrees with its widest SIMD.
class ChunkDigest {
 public:
  ChunkDigest() { blake3_hasher_init(&hasher_); }

  // Feeds the chunk's bytes up to `known`, which are certain to belong to it.
  void feed_known(const std::uint8_t* chunk, std::size_t known) {
    std::size_t upto = known - known % kStep;
    if (upto > fed_) feed(chunk, upto);
  }

  ChunkHash finish(const std::uint8_t* chunk, std::size_t length) {
    feed(chunk, length);
    ChunkHash hash;
    blake3_hasher_finalize(&hasher_, hash.bytes.data(), hash.bytes.size());
    return hash;
  }

 private:
  static constexpr std::size_t kStep = 64 << 10;

  void feed(const std::uint8_t* chunk, std::size_t upto) {
    blake3_hasher_update(&hasher_, chunk + fed_, upto - fed_);
    fed_ = upto;
  }

  blake3_hasher hasher_;
  std::size_t fed_ = 0;
};

}  // namespace

Result<std::size_t> FastCdc::cut(std::span<const std::uint8_t> data) const {
  KOVRA_TRY(check_sizes(*this));
  CutSetup setup;
  prepare(*this, setup);
  CutSearch search{setup.min_size / 2, 0};
  return *find_cut(setup, {data.data(), 0, data.size()}, true, search);
}

Status FastCdc::chunk_bytes(std::span<const std::uint8_t> data, const ChunkSink& sink) const {
  KOVRA_TRY(check_sizes(*this));
  CutSetup setup;
  prepare(*this, setup);
  std::uint64_t offset = 0;
  while (!data.empty()) {
    CutSearch search{setup.min_size / 2, 0};
    std::size_t n = *find_cut(setup, {data.data(), 0, data.size()}, true, search);
    std::span<const std::uint8_t> chunk = data.first(n);
    KOVRA_TRY(sink(Chunk{chunk, ChunkHash::of(chunk), offset}));
    offset += n;
    data = data.subspan(n);
  }
  return {};
}

Result<std::size_t> FastCdc::cut_at(const ReadAt& read, std::uint64_t start, std::uint64_t size,
                                    std::span<std::uint8_t> scratch) const {
  KOVRA_TRY(check_sizes(*this));
  if (scratch.size() < kMinCutScratch) return fail_general("chunker error: scratch buffer too small");
  if (start > size) return fail_general(fmt::format("chunker error: start {} past the end {}", start, size));
  CutSetup setup;
  prepare(*this, setup);
  const std::uint64_t rest = size - start;
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(rest, setup.max_size));
  if (limit <= setup.min_size) return limit;
  CutSearch search{setup.min_size / 2, 0};
  for (;;) {
    // min_size >= 64, so the history in front of the next pair lies in the chunk.
    const std::size_t origin = 2 * search.pair - detail::kGearHistory;
    const std::size_t want = std::min(scratch.size(), limit - origin);
    auto got = read(start + origin, scratch.first(want));
    if (!got) return fail_general(fmt::format("chunker error: {}", describe(got.error())));
    if (*got != want) return fail_general(fmt::format("chunker error: the stream is shorter than its {} bytes", size));
    const bool at_end = origin + want == rest;
    if (auto n = find_cut(setup, {scratch.data(), origin, origin + want}, at_end, search)) return *n;
  }
}

Status FastCdc::chunk(ByteReader& reader, const ChunkSink& sink) const {
  KOVRA_TRY(check_sizes(*this));
  CutSetup setup;
  prepare(*this, setup);
  Window window(max_size);
  bool at_end = false;
  std::uint64_t offset = 0;
  for (;;) {
    CutSearch search{setup.min_size / 2, 0};
    ChunkDigest digest;
    std::optional<std::size_t> n;
    while (!(n = find_cut(setup, {window.chunk(), 0, window.available()}, at_end, search))) {
      // Every byte before the next pair to examine precedes any cut.
      digest.feed_known(window.chunk(), std::min(window.available(), 2 * search.pair));
      auto more = window.fill(reader);
      if (!more) return fail(std::move(more).error());
      at_end = !*more;
    }
    if (*n == 0) return {};
    std::span<const std::uint8_t> data(window.chunk(), *n);
    KOVRA_TRY(sink(Chunk{data, digest.finish(data.data(), data.size()), offset}));
    offset += *n;
    window.consume(*n);
  }
}

}  // namespace kovra::chunker
