#include "kovra/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace kovra {
namespace {

struct SizeCase {
  std::uint64_t bytes;
  const char* text;
};

// Names the case by its byte count in test listings.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.bytes; }

class FmtBytes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FmtBytes, WritesUnitAndRounding) { EXPECT_EQ(fmt_bytes(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Thresholds, FmtBytes,
                         ::testing::Values(SizeCase{0, "0 B"}, SizeCase{1'023, "1023 B"}, SizeCase{1'024, "1.0 KiB"},
                                           // exact halves go to the even digit
                                           SizeCase{1'280, "1.2 KiB"}, SizeCase{1'792, "1.8 KiB"},
                                           SizeCase{2'560, "2.5 KiB"}, SizeCase{3'328, "3.2 KiB"},
                                           // the unit is chosen first: just below a threshold shows 1024.0
                                           SizeCase{1'048'575, "1024.0 KiB"}, SizeCase{1'048'576, "1.0 MiB"},
                                           SizeCase{1'310'720, "1.2 MiB"}, SizeCase{1'073'741'823, "1024.0 MiB"},
                                           SizeCase{1'073'741'824, "1.00 GiB"}, SizeCase{1'207'959'552, "1.12 GiB"},
                                           SizeCase{1'476'395'008, "1.38 GiB"}, SizeCase{5'000'000'000, "4.66 GiB"},
                                           SizeCase{UINT64_MAX, "17179869184.00 GiB"}));

}  // namespace
}  // namespace kovra
