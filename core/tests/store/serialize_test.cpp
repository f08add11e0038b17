/*
 * Pins the exact JSON that StoreUsage and PruneReport serialize to: no spaces, and keys in the
 * order of their fields.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kovra/store.hpp"

namespace kovra::store {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(StoreJson, WritesCompactObjectsWithKeysInFieldOrder) {
  EXPECT_EQ((StoreUsage{1, 2, 3, 4, 5, 6}).serialize(),
            R"({"chunks":1,"chunk_bytes":2,"manifests":3,"manifest_bytes":4,"temporaries":5,"temporary_bytes":6})");
  // kMax in bytes_kept checks that the largest 64-bit value is written as whole decimal digits.
  EXPECT_EQ((PruneReport{5, 6, 7, kMax, 8, 9}).serialize(),
            R"({"manifests_removed":5,"chunks_removed":6,"bytes_freed":7,"bytes_kept":18446744073709551615,)"
            R"("temporaries_removed":8,"temporary_bytes_freed":9})");
}

}  // namespace
}  // namespace kovra::store
