#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "../../src/chunker/gear_scan.hpp"
#include "kovra/chunker.hpp"
#include "support/temp_dir.hpp"

namespace kovra::chunker::detail {
namespace {

// The first j in [from, to) whose full per-byte gear hash, taken from the
// start of `data`, meets `mask`, or `to`.
std::size_t naive_first_hit(const std::uint8_t* data, std::size_t from, std::size_t to, std::uint64_t mask) {
  std::uint64_t h = 0;
  for (std::size_t j = 0; j < to; ++j) {
    h = (h << 1) + kGear[data[j]];
    if (j >= from && (h & mask) == 0) return j;
  }
  return to;
}

TEST(WideGearScan, FindsWhatTheNaiveSearchFinds) {
  if (!wide_scan_available()) GTEST_SKIP() << "this processor has no wide search";
  struct Mask {
    const char* name;
    std::uint64_t value;
  };
  const Mask masks[] = {
      {"system MaskS", kMasks[22]},
      {"system MaskL", kMasks[20]},
      {"13 bits", kMasks[13]},
      {"7 bits: hits in every stream", kMasks[7]},
      {"high bits only: every position a candidate", 0x0000d93700000000},
  };
  const Bytes random = testing::random_bytes(6 * kWideBlock, 50);
  for (const auto& mask : masks) {
    for (std::size_t from : {std::size_t{64}, std::size_t{65}, std::size_t{12'345}}) {
      for (std::size_t blocks : {0u, 1u, 2u, 5u}) {
        for (std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{4095}}) {
          std::size_t to = from + blocks * kWideBlock + extra;
          SCOPED_TRACE(::testing::Message() << mask.name << " from " << from << " to " << to);
          // An allocation of exactly the bytes it may touch, so that the
          // sanitizer sees any read outside them.
          std::size_t first = from - kGearHistory;
          auto exact = std::make_unique<std::uint8_t[]>(to - first);
          std::copy(random.begin() + first, random.begin() + to, exact.get());
          const std::uint8_t* data = exact.get() - first;

          std::size_t searched_to = from + blocks * kWideBlock;
          std::size_t expected = naive_first_hit(random.data(), from, searched_to, mask.value);
          WideScan scan = wide_gear_scan(data, from, to, mask.value, kGear.data());
          EXPECT_EQ(scan.stop, expected);
          EXPECT_EQ(scan.hit, expected < searched_to);
        }
      }
    }
  }
}

TEST(WideGearScan, FindsAHitOnTheFirstByteOfEveryStream) {
  if (!wide_scan_available()) GTEST_SKIP() << "this processor has no wide search";
  // Zeros never meet this mask, whose low half sits at the top of the 32-bit
  // lanes, where a stream that starts with too little history goes wrong.
  const std::uint64_t mask = 0x0000ff00f0000000;
  std::uint64_t steady = 0;
  for (int i = 0; i < 64; ++i) steady = (steady << 1) + kGear[0];
  ASSERT_NE(steady & mask, 0u);
  // Two bytes whose second one meets the mask after zeros, followed by zeros
  // that do not.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> pattern;
  for (int a = 0; a < 256 && !pattern; ++a) {
    for (int b = 0; b < 256 && !pattern; ++b) {
      std::uint64_t h1 = (steady << 1) + kGear[a], h2 = (h1 << 1) + kGear[b];
      bool clean = (h1 & mask) != 0 && (h2 & mask) == 0;
      for (int r = 1; r < 64 && clean; ++r) clean = ((steady + ((h2 - steady) << r)) & mask) != 0;
      if (clean) pattern = {std::uint8_t(a), std::uint8_t(b)};
    }
  }
  ASSERT_TRUE(pattern);

  const std::size_t from = 1000, to = from + 2 * kWideBlock;
  for (std::size_t p = from; p < to; p += kWideBlock / 16) {
    Bytes data(to);
    data[p - 1] = pattern->first;
    data[p] = pattern->second;
    ASSERT_EQ(naive_first_hit(data.data(), from, to, mask), p);
    WideScan scan = wide_gear_scan(data.data(), from, to, mask, kGear.data());
    EXPECT_TRUE(scan.hit) << p;
    EXPECT_EQ(scan.stop, p);
  }
}

TEST(GearHashAt, MatchesTheRunningHashInEveryMaskBit) {
  const Bytes data = testing::random_bytes(4096, 51);
  std::uint64_t h = 0;
  for (std::size_t j = 0; j < data.size(); ++j) {
    h = (h << 1) + kGear[data[j]];
    if (j < 47) continue;
    ASSERT_EQ(gear_hash_at(data.data(), j, kGear.data()) << 16, h << 16) << j;
  }
}

}  // namespace
}  // namespace kovra::chunker::detail
