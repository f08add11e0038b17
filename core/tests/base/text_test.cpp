#include "kovra/text.hpp"
#include "kovra/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // clang-format off
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},             // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, DecodeReadsOneWellFormedCharacterOrNothing) {
  struct Case {
    std::string in;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      // clang-format off
      {"A", U'A', 1},
      {std::string("\0z", 2), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9z", 0xE9, 2},  // only the first character is read
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real U+FFFD reads as three bytes
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Ill-formed: nothing read.
      {"", 0xFFFD, 0},
      {"\x80", 0xFFFD, 0},                // continuation bytes never lead
      {"\xBF" "A", 0xFFFD, 0},
      {"\xC0\x80", 0xFFFD, 0},            // overlong U+0000
      {"\xC1\xBF", 0xFFFD, 0},
      {"\xE0\x9F\xBF", 0xFFFD, 0},        // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 0},    // overlong U+FFFF
      {"\xED\xA0\x80", 0xFFFD, 0},        // surrogates
      {"\xED\xBF\xBF", 0xFFFD, 0},
      {"\xF4\x90\x80\x80", 0xFFFD, 0},    // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 0},
      {"\xFF", 0xFFFD, 0},
      {"\xC3", 0xFFFD, 0},                // truncated
      {"\xE2\x82", 0xFFFD, 0},
      {"\xF0\x9F\x98", 0xFFFD, 0},
      {"\xC3" "A", 0xFFFD, 0},            // a continuation byte missing
      {"\xE2\x28\xA1", 0xFFFD, 0},
      {"\xF0\x9F\x98" "A", 0xFFFD, 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    const Utf8Char got = decode_utf8(c.in);
    EXPECT_EQ(std::uint32_t{got.code_point}, std::uint32_t{c.code_point}) << debug_quote(c.in);
    EXPECT_EQ(got.length, c.length) << debug_quote(c.in);
  }
}

TEST(Text, TrimUnicodeTakesWhiteSpaceButNeverIllFormedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // clang-format off
      {"  a b \t\r\n", "a b"},
      {"\x0B\x0C" "a" "\x1C", "a\x1C"},                        // U+001C is no white space
      {"\xC2\xA0" "a" "\xC2\x85", "a"},                        // U+00A0, U+0085
      {"\xE3\x80\x80\xE2\x80\xA8" "a" "\xE2\x80\x8A\xE1\x9A\x80", "a"},  // U+3000, U+2028 | U+200A, U+1680
      {"\xE2\x80\x8B" "a" "\xEF\xBB\xBF", "\xE2\x80\x8B" "a" "\xEF\xBB\xBF"},  // U+200B and U+FEFF are kept
      {"\xC0\xA0" "a" "\xE0\x80\xA0", "\xC0\xA0" "a" "\xE0\x80\xA0"},  // overlong spaces are kept
      {"\x85" "a" "\xA0", "\x85" "a" "\xA0"},                 // bare continuation bytes are kept
      {"a \xE3\x80", "a \xE3\x80"},                            // a truncated U+3000 stops the trimming
      {"a\xE3\xC2\xA0", "a\xE3"},                              // white space after an ill-formed byte goes
      {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      {" \xE2\x80\xA9 ", ""},
      {"", ""},
      // clang-format on
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << debug_quote(c.in);
}

TEST(Text, AsciiCaseLowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-Length: AZaz09@[`{"), "content-length: azaz09@[`{");
  EXPECT_EQ(ascii_lower("\xC4\xD6\xC3\x89"), "\xC4\xD6\xC3\x89");  // Latin-1 and UTF-8 capitals stay
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC4'), '\xC4');

  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Transfer-Encoding", "transfer-encoding", true},
      {"BEARER", "bearer", true},
      {"", "", true},
      {"chunked", "chunked ", false},
      {"chunke", "chunked", false},
      {"@", "`", false},  // one bit apart, as 'A' and 'a' are
      {"[", "{", false},
      {"\xC4", "\xE4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

// The digits of both cases, and not the neighbours of their ranges.
TEST(Text, HexValueReadsDigitsOfEitherCase) {
  struct Case {
    char c;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},  {'F', 15}, {'7', 7},  {'/', -1},    {':', -1},
      {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {' ', -1}, {'x', -1}, {'\xB0', -1}, {'\xE1', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_value(c.c), c.value) << c.c;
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
