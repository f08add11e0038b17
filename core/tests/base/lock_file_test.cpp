// The exclusive lock on a file, taken without waiting.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "kovra/fs.hpp"
#include "support/temp_dir.hpp"

namespace kovra::fs {
namespace {

using testing::TempDir;

TEST(LockFile, OneOpenHoldsTheLockUntilItIsDropped) {
  TempDir dir;
  auto first = real().lock_file(dir / "lock");
  ASSERT_TRUE(first);
  auto second = real().lock_file(dir / "lock");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_os(EWOULDBLOCK));
  first->reset();
  EXPECT_TRUE(real().lock_file(dir / "lock"));
}

// A link at the lock's name, left there or planted, is refused and never
// sends the lock to create or open a file elsewhere.
TEST(LockFile, ALinkAtTheNameIsNotFollowed) {
  for (bool target_exists : {false, true}) {
    TempDir dir;
    std::filesystem::create_directory(dir / "elsewhere");
    if (target_exists) testing::write_file(dir / "elsewhere" / "target", "");
    std::filesystem::create_symlink(dir / "elsewhere" / "target", dir / "lock");
    auto lock = real().lock_file(dir / "lock");
    ASSERT_FALSE(lock) << target_exists;
    EXPECT_TRUE(lock.error().is_os(ELOOP)) << lock.error().message;
    EXPECT_EQ(testing::entry_names(dir / "elsewhere").size(), target_exists ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kovra::fs
