/*
 * Pins the gear and mask tables to fixed values: the first and last four gear entries, two masks
 * and their one-bit left shifts, and the number of set bits in every mask.
 */
#include <gtest/gtest.h>

#include <bit>

#include "kovra/chunker.hpp"

namespace kovra::chunker {
namespace {

TEST(GearTable, HoldsThePublishedEntries) {
  struct Entry {
    std::size_t index;
    std::uint64_t value;
  };
  const Entry entries[] = {
      {0, 0x3b5d3c7d207e37dc},   {1, 0x784d68ba91123086},   {2, 0xcd52880f882e7298},   {3, 0xeacf8e4e19fdcca7},
      {252, 0x8e3e4221d3614413}, {253, 0xef14d0d86bf1a22c}, {254, 0xe1d830d3f16c5ddb}, {255, 0xaabd2b2a451504e1},
  };
  for (const auto& e : entries) EXPECT_EQ(kGear[e.index], e.value) << e.index;
}

TEST(MaskTable, HoldsThePublishedEntries) {
  EXPECT_EQ(kMasks[20], 0x0000d91747537000u);
  EXPECT_EQ(kMasks[22], 0x0000d93767537000u);
  EXPECT_EQ(kMasks[22] << 1, 0x0001b26ecea6e000u);  // MaskS2
  EXPECT_EQ(kMasks[20] << 1, 0x0001b22e8ea6e000u);  // MaskL2
  for (std::size_t n = 0; n < kMasks.size(); ++n) {
    // Mask n carries exactly n set bits, so kMasks[20] has 20, while entries 0 to 4 must hold no
    // bits at all.
    EXPECT_EQ(std::popcount(kMasks[n]), n < 5 ? 0 : static_cast<int>(n)) << n;
  }
}

}  // namespace
}  // namespace kovra::chunker
