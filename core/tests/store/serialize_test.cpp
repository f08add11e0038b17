#include <gtest/gtest.h>

#include <limits>

#include "kovra/store.hpp"

namespace kovra::store {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(StoreJson, WritesCompactObjectsWithKeysInFieldOrder) {
  EXPECT_EQ((StoreUsage{1, 2, 3, 4}).serialize(), R"({"chunks":1,"chunk_bytes":2,"manifests":3,"manifest_bytes":4})");
  EXPECT_EQ((PruneReport{5, 6, 7, kMax}).serialize(),
            R"({"manifests_removed":5,"chunks_removed":6,"bytes_freed":7,"bytes_kept":18446744073709551615})");
}

}  // namespace
}  // namespace kovra::store
