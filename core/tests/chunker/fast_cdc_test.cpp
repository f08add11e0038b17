#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"
#include "support/temp_dir.hpp"

namespace kovra::chunker {
namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The cut rule taken literally: a buffer of max_size bytes refilled from the
// stream, one hash step per byte, the rest moved to the front after a cut.
std::vector<std::size_t> reference_lengths(const FastCdc& cdc, std::span<const std::uint8_t> stream) {
  auto bits = static_cast<std::size_t>(std::lround(std::log2(double(cdc.avg_size))));
  const std::uint64_t mask_s = kMasks[bits + 1], mask_l = kMasks[bits - 1];
  const std::uint64_t mask_s2 = mask_s << 1, mask_l2 = mask_l << 1;
  std::uint64_t gear2[256];
  for (int i = 0; i < 256; ++i) gear2[i] = kGear[i] << 1;

  std::vector<std::size_t> lengths;
  std::vector<std::uint8_t> b;
  std::size_t read = 0;
  for (;;) {
    std::size_t take = std::min(cdc.max_size - b.size(), stream.size() - read);
    b.insert(b.end(), stream.begin() + read, stream.begin() + read + take);
    read += take;
    if (b.empty()) return lengths;
    const std::size_t L = b.size();
    std::optional<std::size_t> n;
    if (L <= cdc.min_size) n = L;
    std::size_t limit = std::min<std::size_t>(L, cdc.max_size);
    std::size_t centre = L < cdc.avg_size ? L : cdc.avg_size;
    std::size_t i = cdc.min_size / 2;
    std::uint64_t h = 0;
    for (; !n && i < centre / 2; ++i) {
      std::size_t a = 2 * i;
      h = (h << 2) + gear2[b[a]];
      if ((h & mask_s2) == 0) {
        n = a;
        break;
      }
      h += kGear[b[a + 1]];
      if ((h & mask_s) == 0) {
        n = a + 1;
        break;
      }
    }
    for (; !n && i < limit / 2; ++i) {
      std::size_t a = 2 * i;
      h = (h << 2) + gear2[b[a]];
      if ((h & mask_l2) == 0) {
        n = a;
        break;
      }
      h += kGear[b[a + 1]];
      if ((h & mask_l) == 0) {
        n = a + 1;
        break;
      }
    }
    if (!n) n = limit;
    lengths.push_back(*n);
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// A reader over memory that can hand out ragged or tiny pieces, fail after
// a given byte, and notices reads it should never get.
class TestReader final : public ByteReader {
 public:
  explicit TestReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t max_piece = kNone;  // cap on one read
  bool ragged = false;            // vary each read's size below max_piece
  std::size_t fail_at = kNone;    // after this many bytes every read fails
  std::size_t delivered = 0;
  int reads_after_end = 0;
  int empty_reads = 0;

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    if (ended_) ++reads_after_end;
    if (into.empty()) ++empty_reads;
    if (delivered >= fail_at) return fail(Error::os(EIO));
    std::size_t cap = max_piece;
    if (ragged) cap = 1 + (reads_++ * 7919) % max_piece;
    std::size_t n = std::min({into.size(), data_.size() - delivered, cap, fail_at - delivered});
    std::copy_n(data_.begin() + delivered, n, into.begin());
    delivered += n;
    if (n == 0) ended_ = true;
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t reads_ = 0;
  bool ended_ = false;
};

struct Cut {
  std::uint64_t offset;
  std::size_t length;
  ChunkHash hash;
  bool data_matches;  // the sink saw exactly the source's bytes
};

struct Outcome {
  Status status;
  std::vector<Cut> cuts;
};

Outcome run_chunker(const FastCdc& cdc, ByteReader& reader, std::span<const std::uint8_t> source) {
  Outcome run;
  run.status = cdc.chunk(reader, [&](const Chunk& c) -> Status {
    bool inside = c.offset + c.data.size() <= source.size();
    bool same = inside && std::equal(c.data.begin(), c.data.end(), source.begin() + c.offset);
    run.cuts.push_back({c.offset, c.data.size(), c.hash, same});
    return {};
  });
  return run;
}

std::vector<std::size_t> lengths_of(const std::vector<Cut>& cuts) {
  std::vector<std::size_t> out;
  for (const auto& c : cuts) out.push_back(c.length);
  return out;
}

// Every chunk lies where its offset says, carries the hash of its bytes and
// follows the one before it without a gap.
void expect_consistent(const std::vector<Cut>& cuts, std::span<const std::uint8_t> source) {
  std::uint64_t offset = 0;
  for (const auto& c : cuts) {
    ASSERT_EQ(c.offset, offset);
    ASSERT_TRUE(c.data_matches) << "chunk at " << c.offset;
    ASSERT_EQ(c.hash, ChunkHash::of(source.subspan(c.offset, c.length))) << "chunk at " << c.offset;
    offset += c.length;
  }
}

// cut_at over memory, counting the bytes it asks for; a piece of `scratch`
// bytes at a time.
struct PositionalRead {
  std::span<const std::uint8_t> data;
  std::size_t asked = 0;
  ReadAt reader() {
    return [this](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
      asked += into.size();
      std::size_t n = offset >= data.size() ? 0 : std::min<std::size_t>(into.size(), data.size() - offset);
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
      return n;
    };
  }
};

// The lengths cut_at gives, chunk after chunk, from the stream's start.
std::vector<std::size_t> positional_lengths(const FastCdc& cdc, std::span<const std::uint8_t> data,
                                            std::size_t scratch_size) {
  PositionalRead source{data};
  std::vector<std::uint8_t> scratch(scratch_size);
  std::vector<std::size_t> lengths;
  for (std::uint64_t at = 0; at < data.size();) {
    auto n = cdc.cut_at(source.reader(), at, data.size(), scratch);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      break;
    }
    lengths.push_back(*n);
    at += *n;
  }
  return lengths;
}

const FastCdc kSystem;                // 512 KiB / 2 MiB / 8 MiB
const FastCdc kSmall(64, 256, 1024);  // many chunks from little data
const FastCdc kOdd(65, 300, 1500);    // first examined position below min
const FastCdc kMinAboveMax(2048, 256, 1024);
const FastCdc kLargest(1 * MiB, 4 * MiB, 16 * MiB);
const FastCdc kQuarter(1 * KiB, 256 * KiB, 4 * MiB);  // many chunks, still long searches

// Low-entropy content that still varies: a counter written as text.
Bytes text_like(std::size_t size) {
  Bytes out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    std::string line = "line " + std::to_string(i % 5000) + " of the log\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(size);
  return out;
}

TEST(FastCdcBoundaries, MatchTheReferenceWithEveryReader) {
  struct Case {
    const char* name;
    const FastCdc& cdc;
    Bytes data;
  };
  const Case cases[] = {
      {"system 2 MiB + 3", kSystem, testing::random_bytes(2 * MiB + 3, 1)},
      {"system 8 MiB", kSystem, testing::random_bytes(8 * MiB, 2)},
      {"system 8 MiB + 1", kSystem, testing::random_bytes(8 * MiB + 1, 3)},
      {"system 21 MiB + 12345", kSystem, testing::random_bytes(21 * MiB + 12345, 4)},
      {"system 40 MiB", kSystem, testing::random_bytes(40 * MiB, 5)},
      {"system text 12 MiB", kSystem, text_like(12 * MiB)},
      {"small 63", kSmall, testing::random_bytes(63, 6)},
      {"small 65", kSmall, testing::random_bytes(65, 7)},
      {"small 200 KiB", kSmall, testing::random_bytes(200 * KiB + 1, 8)},
      {"small text", kSmall, text_like(100 * KiB)},
      {"odd sizes", kOdd, testing::random_bytes(300 * KiB + 7, 9)},
      {"min above max", kMinAboveMax, testing::random_bytes(5000, 10)},
      {"largest sizes", kLargest, testing::random_bytes(40 * MiB + 5, 11)},
      {"quarter sizes", kQuarter, testing::random_bytes(24 * MiB + 9, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = reference_lengths(c.cdc, c.data);
    ASSERT_FALSE(expected.empty());

    MemoryReader whole(c.data);
    Outcome run = run_chunker(c.cdc, whole, c.data);
    ASSERT_TRUE(run.status) << run.status.error().message;
    EXPECT_EQ(lengths_of(run.cuts), expected);
    expect_consistent(run.cuts, c.data);

    // Short reads that split byte pairs and the minimum must not move a cut.
    TestReader ragged(c.data);
    ragged.ragged = true;
    ragged.max_piece = std::min<std::size_t>(c.cdc.max_size / 3 + 1, 100'003);
    Outcome pieces = run_chunker(c.cdc, ragged, c.data);
    ASSERT_TRUE(pieces.status) << pieces.status.error().message;
    EXPECT_EQ(lengths_of(pieces.cuts), expected);
    EXPECT_EQ(ragged.reads_after_end, 0);
    EXPECT_EQ(ragged.empty_reads, 0);

    auto first = c.cdc.cut(c.data);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, expected.front());

    // Read at offsets, through the smallest scratch and through one whose
    // pieces end off the wide search's blocks.
    if (c.cdc.min_size >= 64) {
      EXPECT_EQ(positional_lengths(c.cdc, c.data, FastCdc::kMinCutScratch), expected);
      EXPECT_EQ(positional_lengths(c.cdc, c.data, FastCdc::kMinCutScratch + 64 * 1000 + 5), expected);
    }
  }
}

TEST(FastCdcBoundaries, OneByteReadsCutTheSame) {
  for (const FastCdc* cdc : {&kSmall, &kOdd}) {
    Bytes data = testing::random_bytes(60 * KiB + 3, 13);
    TestReader tiny(data);
    tiny.max_piece = 1;
    Outcome run = run_chunker(*cdc, tiny, data);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(lengths_of(run.cuts), reference_lengths(*cdc, data));
    expect_consistent(run.cuts, data);
  }
}

TEST(FastCdcBoundaries, KnownShapes) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::size_t> lengths;
  };
  const Case cases[] = {
      {"empty stream", {}, {}},
      {"100 bytes", testing::random_bytes(100, 13), {100}},
      {"exactly the minimum", testing::random_bytes(524'288, 14), {524'288}},
      {"minimum + 1: no whole pair past it", testing::random_bytes(524'289, 15), {524'289}},
      // Zeros never meet a mask: every chunk is cut at the maximum.
      {"no mask ever met", Bytes(20 * MiB + 5), {8 * MiB, 8 * MiB, 4 * MiB + 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestReader reader(c.data);
    Outcome run = run_chunker(kSystem, reader, c.data);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(lengths_of(run.cuts), c.lengths);
    expect_consistent(run.cuts, c.data);
    EXPECT_EQ(reader.reads_after_end, 0);
  }
}

TEST(FastCdcBoundaries, TheMatchingByteStartsTheNextChunk) {
  // With the hash reset at the first examined pair (bytes 64 and 65 for a
  // 64-byte minimum), a hit on the first step cuts before byte 64 and a hit
  // on the second cuts before byte 65.
  const std::uint64_t mask_s = kMasks[9];  // avg 256: 8 bits, + 1
  std::optional<std::uint8_t> first_step;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> second_step;
  for (int b0 = 0; b0 < 256; ++b0) {
    std::uint64_t h = kGear[b0] << 1;
    if ((h & (mask_s << 1)) == 0) {
      first_step = static_cast<std::uint8_t>(b0);
      continue;
    }
    for (int b1 = 0; b1 < 256 && !second_step; ++b1) {
      if (((h + kGear[b1]) & mask_s) == 0) second_step = {std::uint8_t(b0), std::uint8_t(b1)};
    }
  }
  ASSERT_TRUE(second_step);

  Bytes data = testing::random_bytes(66, 16);
  data[64] = second_step->first;
  data[65] = second_step->second;
  MemoryReader second(data);
  Outcome run = run_chunker(kSmall, second, data);
  ASSERT_TRUE(run.status);
  EXPECT_EQ(lengths_of(run.cuts), (std::vector<std::size_t>{65, 1}));

  if (first_step) {
    data[64] = *first_step;
    MemoryReader first(data);
    run = run_chunker(kSmall, first, data);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(lengths_of(run.cuts), (std::vector<std::size_t>{64, 2}));
  }
}

TEST(FastCdcBoundaries, CutExactlyWhereAPlantedPatternMeetsTheMask) {
  // In zeros no position ever meets a mask; these three bytes, planted at
  // P-2..P, make P (and only P) meet both of the system's masks. Planting
  // them at the edges of the search's internal pieces (its scalar head, its
  // wide blocks and their streams, the step from MaskS to MaskL, the last
  // examined byte) shows that no edge drops or misplaces a hit.
  const std::uint8_t pattern[] = {130, 89, 48};
  const std::size_t first = 524'288, avg = 2'097'152, max = 8'388'608;
  const std::size_t wide = first + 64, block = 64 * KiB, stream = 4 * KiB;
  const std::size_t last_block_end = wide + (avg - wide) / block * block;
  const std::size_t positions[] = {
      first + 20,
      first + 40,
      first + 50,
      wide,
      wide + 1,
      wide + 3,
      wide + stream,
      wide + stream * 5 + 3,
      wide + block - 1,
      wide + block,
      wide + block + 1,
      wide + block + 47,
      last_block_end,
      last_block_end + 1,
      last_block_end + 47,
      avg - 1,
      avg,
      avg + 1,
      avg + 47,
      avg + 3 * block + 5,
      max - 1,
  };
  for (std::size_t p : positions) {
    SCOPED_TRACE(p);
    Bytes data(max + 1000);
    std::copy(std::begin(pattern), std::end(pattern), data.begin() + (p - 2));
    const auto expected = reference_lengths(kSystem, data);
    // Closer than 48 bytes to the first examined byte the hash has not yet
    // reached the steady state the pattern is made for, so it must not hit.
    EXPECT_EQ(expected.front() == p, p >= first + 48);
    auto cut = kSystem.cut(data);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, expected.front());
    // Read at offsets, with the piece edges in other places, from a start
    // that is not the stream's.
    Bytes shifted(777, 1);
    shifted.insert(shifted.end(), data.begin(), data.end());
    PositionalRead source{shifted};
    for (std::size_t scratch_size : {FastCdc::kMinCutScratch, FastCdc::kMinCutScratch + 4099}) {
      std::vector<std::uint8_t> scratch(scratch_size);
      auto at = kSystem.cut_at(source.reader(), 777, shifted.size(), scratch);
      ASSERT_TRUE(at) << at.error().message;
      EXPECT_EQ(*at, expected.front());
    }
    MemoryReader reader(data);
    Outcome run = run_chunker(kSystem, reader, data);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(lengths_of(run.cuts), expected);
    expect_consistent(run.cuts, data);
  }
}

TEST(FastCdcBoundaries, ResynchroniseAfterDifferentLeadingData) {
  const Bytes shared = testing::random_bytes(30 * MiB, 17);
  auto chunks_after = [&](const Bytes& lead) {
    Bytes stream = lead;
    stream.insert(stream.end(), shared.begin(), shared.end());
    MemoryReader reader(stream);
    Outcome run = run_chunker(kSystem, reader, stream);
    EXPECT_TRUE(run.status);
    // (end within the shared part, hash) of every chunk that ends in it
    std::vector<std::pair<std::uint64_t, ChunkHash>> ends;
    for (const auto& c : run.cuts) {
      std::uint64_t end = c.offset + c.length;
      if (c.offset >= lead.size()) ends.emplace_back(end - lead.size(), c.hash);
    }
    return ends;
  };
  auto a = chunks_after(testing::random_bytes(1000, 18));
  auto b = chunks_after(testing::random_bytes(3 * MiB + 1, 19));
  auto same_again = chunks_after(testing::random_bytes(1000, 18));
  EXPECT_EQ(a, same_again);

  // Once one boundary coincides, every later chunk is the same.
  auto meet = std::find_first_of(a.begin(), a.end(), b.begin(), b.end());
  ASSERT_NE(meet, a.end());
  auto in_b = std::find(b.begin(), b.end(), *meet);
  EXPECT_TRUE(std::equal(meet, a.end(), in_b, b.end()));
  EXPECT_LT(meet->first, 12 * MiB);
  EXPECT_GE(a.end() - meet, 5);
}

TEST(FastCdcErrors, ReadErrorEndsWithChunkerError) {
  const Bytes data = testing::random_bytes(20 * MiB, 20);
  const auto expected = reference_lengths(kSystem, data);
  for (std::size_t fail_at : {std::size_t{0}, 100 * KiB, 9 * MiB + 7, data.size() - 1}) {
    SCOPED_TRACE(fail_at);
    TestReader reader(data);
    reader.fail_at = fail_at;
    reader.max_piece = 256 * KiB;
    Outcome run = run_chunker(kSystem, reader, data);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().kind, ErrorKind::general);
    EXPECT_EQ(run.status.error().message, "chunker error: Input/output error (os error 5)");
    // What was handed before the failure is the true start of the stream.
    ASSERT_LE(run.cuts.size(), expected.size());
    auto handed = lengths_of(run.cuts);
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), expected.begin()));
    expect_consistent(run.cuts, data);
    if (!run.cuts.empty()) {
      EXPECT_LE(run.cuts.back().offset + run.cuts.back().length, fail_at);
    }
  }
}

TEST(FastCdcErrors, PositionalCutFailsOnReadErrorsAndShortStreams) {
  const Bytes data = testing::random_bytes(4 * MiB, 22);
  std::vector<std::uint8_t> scratch(FastCdc::kMinCutScratch);
  PositionalRead source{data};
  PositionalRead short_source{std::span(data).first(600 * KiB)};
  auto failing = [](std::uint64_t, std::span<std::uint8_t>) -> Result<std::size_t> { return fail(Error::os(EIO)); };
  struct Case {
    const char* name;
    ReadAt read;
    std::uint64_t size;
    std::size_t scratch;
    const char* message;
  };
  const Case cases[] = {
      {"read error", failing, data.size(), scratch.size(), "chunker error: Input/output error (os error 5)"},
      {"stream shorter than its size", short_source.reader(), 5 * MiB, scratch.size(),
       "chunker error: the stream is shorter than its 5242880 bytes"},
      {"scratch too small", source.reader(), data.size(), FastCdc::kMinCutScratch - 1,
       "chunker error: scratch buffer too small"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = kSystem.cut_at(c.read, 0, c.size, std::span(scratch).first(c.scratch));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, c.message);
  }
  // The first min_size - 64 bytes of a chunk are never asked for.
  PositionalRead counted{data};
  ASSERT_TRUE(kSystem.cut_at(counted.reader(), 0, data.size(), scratch));
  auto lengths = positional_lengths(kSystem, data, scratch.size());
  EXPECT_LE(counted.asked, lengths.front() - kSystem.min_size + 64 + scratch.size());
}

TEST(FastCdcErrors, SinkErrorPassesThroughAndStopsReading) {
  const Bytes data = testing::random_bytes(24 * MiB, 21);
  TestReader reader(data);
  reader.max_piece = 256 * KiB;
  int calls = 0;
  std::size_t delivered_at_failure = 0;
  Status status = kSystem.chunk(reader, [&](const Chunk&) -> Status {
    if (++calls < 2) return {};
    delivered_at_failure = reader.delivered;
    return fail(Error::os(ENOSPC, "disk full"));
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, ErrorKind::os);
  EXPECT_EQ(status.error().code, ENOSPC);
  EXPECT_EQ(status.error().message, "disk full");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reader.delivered, delivered_at_failure);
}

TEST(FastCdcErrors, SizesOutOfRangeAreRefused) {
  struct Case {
    std::uint32_t min, avg, max;
  };
  const Case cases[] = {
      {63, 256, 1024}, {1'048'577, 2 * MiB, 8 * MiB}, {64, 255, 1024}, {64, 4'194'305, 8 * MiB},
      {64, 256, 1023}, {64, 256, 16'777'217},         {0, 0, 0},
  };
  const Bytes data = testing::random_bytes(4096, 22);
  for (const auto& c : cases) {
    FastCdc cdc(c.min, c.avg, c.max);
    std::string message = "chunker sizes out of range: min " + std::to_string(c.min) + ", avg " +
                          std::to_string(c.avg) + ", max " + std::to_string(c.max);
    TestReader reader(data);
    Outcome run = run_chunker(cdc, reader, data);
    ASSERT_FALSE(run.status) << message;
    EXPECT_EQ(run.status.error().message, message);
    EXPECT_TRUE(run.cuts.empty());
    EXPECT_EQ(reader.delivered, 0u);
    auto cut = cdc.cut(data);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, message);
  }
  // The bounds themselves are valid.
  for (const FastCdc& cdc : {FastCdc(64, 256, 1024), FastCdc(1'048'576, 4'194'304, 16'777'216)}) {
    MemoryReader reader(data);
    EXPECT_TRUE(run_chunker(cdc, reader, data).status);
  }
}

TEST(FastCdcConcurrency, OneValueServesConcurrentCalls) {
  std::vector<Bytes> inputs;
  for (std::uint64_t seed = 0; seed < 4; ++seed) inputs.push_back(testing::random_bytes(12 * MiB, 30 + seed));
  std::vector<Outcome> runs(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    threads.emplace_back([&, i] {
      MemoryReader reader(inputs[i]);
      runs[i] = run_chunker(kSystem, reader, inputs[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(runs[i].status);
    EXPECT_EQ(lengths_of(runs[i].cuts), reference_lengths(kSystem, inputs[i]));
    expect_consistent(runs[i].cuts, inputs[i]);
  }
}

TEST(MemoryReaderTest, HandsOutTheBytesInOrderThenZero) {
  const Bytes data = testing::random_bytes(10, 40);
  MemoryReader reader(data);
  std::uint8_t buffer[4];
  Bytes got;
  for (std::size_t expected : {4u, 4u, 2u, 0u, 0u}) {
    auto n = reader.read(buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, expected);
    got.insert(got.end(), buffer, buffer + *n);
  }
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace kovra::chunker
