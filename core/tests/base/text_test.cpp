#include "kovra/error.hpp"
#include "kovra/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kovra {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},             // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quote("zz"), "\"zz\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quote("t\tn\n\x1b"), "\"t\\tn\\n\\u{1b}\"");
}

TEST(Error, OsErrorsKeepTheirKindAndSystemText) {
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::os);
  EXPECT_TRUE(e.is_os(ENOENT));
  EXPECT_EQ(e.message, "No such file or directory");
  EXPECT_EQ(Error::general("x").kind, ErrorKind::general);
}

}  // namespace
}  // namespace kovra
