// Each descriptor is closed once, by whichever owner holds it last.
#include "kovra/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace kovra {
namespace {

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItHoldsOnceAndNothingElse) {
  int first = open_null();
  int second = open_null();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    UniqueFd a(first);
    UniqueFd b(second);
    a = std::move(b);  // `first` goes, `second` changes hands
    EXPECT_FALSE(is_open_fd(first));
    EXPECT_TRUE(is_open_fd(second));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.is_open());
    UniqueFd c(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(c.get(), second);
  }
  EXPECT_FALSE(is_open_fd(second));

  int kept = open_null();
  {
    UniqueFd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(is_open_fd(kept));
  UniqueFd e(kept);
  e.reset(kept);  // the same descriptor again: held, not closed
  EXPECT_TRUE(is_open_fd(kept));
  e.reset();
  EXPECT_FALSE(is_open_fd(kept));
  EXPECT_FALSE(e.is_open());
}

}  // namespace
}  // namespace kovra
