/*
 * Checks find_boundaries, which takes a chunker, a positioned read function, the stream's size, a
 * segment length and a cancellation check, against one pass of chunk_bytes over the same bytes.
 * Each case's result must equal that pass's list of chunk ends, led by 0. A second test makes a
 * read fail, declares a size past the stream's end, or cancels, and each of these must end the
 * search with an exact error message.
 */
#include "commit/boundaries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra::commit {
namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

const chunker::FastCdc kSmall{testing::kSmallMin, testing::kSmallAvg, testing::kSmallMax};
const chunker::FastCdc kSystem;

// Wraps a buffer as a ReadAt; the lambda keeps a reference, so the buffer must outlive it. A read
// at or past the end gives 0 bytes, and a read near the end gives only the rest: 10 bytes, offset
// 8 and a span of 5 give 2.
chunker::ReadAt over(const Bytes& data) {
  return [&data](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    std::size_t n = offset >= data.size() ? 0 : std::min<std::size_t>(into.size(), data.size() - offset);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
    return n;
  };
}

// The boundaries of one pass over the whole stream.
std::vector<std::uint64_t> one_pass(const chunker::FastCdc& cdc, const Bytes& data) {
  // Starts at 0 so that the list holds the stream's start and every chunk end; empty data gives
  // just {0}, which find_boundaries must match.
  std::vector<std::uint64_t> bounds{0};
  EXPECT_TRUE(cdc.chunk_bytes(data, [&](const chunker::Chunk& chunk) -> Status {
    bounds.push_back(chunk.offset + chunk.data.size());
    return {};
  }));
  return bounds;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Bytes whose every chunk is of the largest size: no position meets a mask.
Bytes zeros(std::size_t size) { return Bytes(size, 0); }

// Largest-size chunks in one stretch, then random bytes, then zeros again:
// runs that began in the zeros at other phases meet only in the random part.
Bytes zeros_then_random(std::size_t zeros_size, std::size_t random_size) {
  Bytes data(zeros_size, 0);
  // The fixed seed 7 makes every run build the same stream.
  Bytes random = testing::random_bytes(random_size, 7);
  data.insert(data.end(), random.begin(), random.end());
  data.insert(data.end(), zeros_size, 0);
  return data;
}

TEST(FindBoundaries, MatchOnePassOverTheStream) {
  struct Case {
    const char* name;
    const chunker::FastCdc& cdc;
    Bytes data;
    std::uint64_t segment;
  };
  // Odd segment lengths, a one-byte segment and sizes with odd remainders put segment edges away
  // from chunk edges; the last case uses the default FastCdc sizes.
  const Case cases[] = {
      {"empty", kSmall, {}, 100 * KiB},
      {"smaller than a segment", kSmall, testing::random_bytes(50 * KiB, 1), 100 * KiB},
      {"a whole number of segments", kSmall, testing::random_bytes(800 * KiB, 2), 100 * KiB},
      {"segments shorter than the largest chunk", kSmall, testing::random_bytes(2 * MiB + 3, 3), 20 * KiB + 1},
      {"segments of one byte", kSmall, testing::random_bytes(300 * KiB, 4), 1},
      {"many segments", kSmall, testing::random_bytes(4 * MiB + 11, 5), 64 * KiB + 7},
      {"largest chunks at another phase", kSmall, zeros(3 * MiB + 5), 100 * KiB + 3},
      {"largest chunks at the same phase", kSmall, zeros(3 * MiB), 128 * KiB},
      {"runs meeting only past several segments", kSmall, zeros_then_random(1 * MiB + 17, 1 * MiB), 48 * KiB},
      {"text", kSmall, text(testing::random_text(1 * MiB, 8)), 70 * KiB},
      {"the system's sizes", kSystem, testing::random_bytes(48 * MiB + 5, 9), 4 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bounds = find_boundaries(c.cdc, over(c.data), c.data.size(), c.segment, [] { return false; });
    ASSERT_TRUE(bounds) << bounds.error().message;
    EXPECT_EQ(*bounds, one_pass(c.cdc, c.data));
  }
}

TEST(FindBoundaries, FailuresEndTheSearch) {
  const Bytes data = testing::random_bytes(2 * MiB, 10);
  // Counts calls of the third case's cancellation check, which answers true from its sixth call
  // on, once the search is under way.
  std::atomic<int> reads{0};
  auto failing_late = [&](std::uint64_t offset, std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (offset > 1 * MiB) return fail(Error::os(EIO));
    return over(data)(offset, into);
  };
  struct Case {
    const char* name;
    chunker::ReadAt read;
    std::uint64_t size;
    std::function<bool()> cancelled;
    std::string message;
  };
  // The short stream declares 2 MiB + 100 KiB, that is 2097152 + 102400 = 2199552 bytes, the
  // number its message quotes.
  const Case cases[] = {
      {"a read fails", failing_late, data.size(), [] { return false; },
       "chunker error: Input/output error (os error 5)"},
      {"the stream is shorter than its size", over(data), data.size() + 100 * KiB, [] { return false; },
       "chunker error: the stream is shorter than its 2199552 bytes"},
      {"cancelled", over(data), data.size(), [&] { return ++reads > 5; }, "operation cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bounds = find_boundaries(kSmall, c.read, c.size, 100 * KiB, c.cancelled);
    ASSERT_FALSE(bounds);
    EXPECT_EQ(bounds.error().message, c.message);
  }
}

}  // namespace
}  // namespace kovra::commit
