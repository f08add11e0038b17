#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "kovra/bytes.hpp"
#include "kovra/chunker.hpp"

namespace kovra::chunker {
namespace {

TEST(ChunkHashOf, IsTheBlake3DigestPrefix) {
  struct Case {
    std::string input;
    std::string hex;  // first 16 bytes of the standard BLAKE3 digest
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc949"},
      {"abc", "6437b3ac38465133ffb63b75273a8db5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkHash::of(as_bytes(c.input)).fmt(), c.hex) << c.input;
  }
}

TEST(ChunkHashOf, MatchesTheReferenceDigestAcrossSizes) {
  // Sizes around BLAKE3's 1 KiB chunks and its widest SIMD batches, over
  // the customary test input (byte i is i % 251); a fault in the library's
  // dispatch or in feeding it shows as a changed digest.
  struct Case {
    std::size_t size;
    std::string hex;
  };
  const Case cases[] = {
      {1023, "10108970eeda3eb932baac1428c7a216"},   {1024, "42214739f095a406f3fc83deb889744a"},
      {1025, "d00278ae47eb27b34faecf67b4fe263f"},   {16385, "1dabe216be2578830263b049de1639f3"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860"}, {3 << 20, "c9e03344ea01f416e5fd2c4aa87b32f2"},
  };
  Bytes input(3 << 20);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkHash::of({input.data(), c.size}).fmt(), c.hex) << c.size;
  }
}

TEST(ChunkHashText, FormatsLowercaseAndRoundTrips) {
  ChunkHash hash{{0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xf0, 0xff, 0x0f, 0x20, 0x30, 0xc3, 0xd9}};
  EXPECT_EQ(hash.fmt(), "00010a107f80abcdeff0ff0f2030c3d9");
  auto parsed = ChunkHash::from_str(hash.fmt());
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(*parsed, hash);
  EXPECT_EQ(ChunkHash{}.fmt(), std::string(32, '0'));
}

TEST(ChunkHashText, ParsesEitherCase) {
  const std::string lower = "00ff10abcdef0123456789abcdefa0b1";
  for (const std::string& text :
       {lower, std::string("00FF10ABCDEF0123456789ABCDEFA0B1"), std::string("00fF10aBcDeF0123456789AbCdEfA0b1")}) {
    auto parsed = ChunkHash::from_str(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->fmt(), lower) << text;
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ChunkHashText, RejectsBadTextWithExactMessages) {
  const std::string hex30(30, 'a');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // clang-format off
      {"", "expected 32 hex chars, got 0"},
      {std::string(31, 'a'), "expected 32 hex chars, got 31"},
      {std::string(33, 'a'), "expected 32 hex chars, got 33"},
      // The length counts bytes: sixteen two-byte characters pass it.
      {repeat("\xC3\xA9", 16), "not hex: \"\xC3\xA9\""},
      {repeat("\xC3\xA9", 15), "expected 32 hex chars, got 30"},
      {"zz" + hex30, "not hex: \"zz\""},
      {"+a" + hex30, "not hex: \"+a\""},
      {"a+" + hex30, "not hex: \"a+\""},
      {hex30 + "0g", "not hex: \"0g\""},
      {hex30 + "G0", "not hex: \"G0\""},
      {hex30.substr(0, 10) + "\"\\" + hex30.substr(0, 20), "not hex: \"\\\"\\\\\""},
      {hex30.substr(0, 10) + "\n\x01" + hex30.substr(0, 20), "not hex: \"\\n\\u{1}\""},
      {hex30.substr(0, 10) + " a" + hex30.substr(0, 20), "not hex: \" a\""},
      // A whole two-byte character inside one pair is shown.
      {hex30.substr(0, 10) + "\xC3\xA9" + hex30.substr(0, 20), "not hex: \"\xC3\xA9\""},
      // A two-byte character split by the pair boundary is not.
      {"a\xC3\xA9" + std::string(29, 'a'), "not hex"},
      {"\xFF" "a" + hex30, "not hex"},
      // The first failing pair decides, whichever rule it breaks.
      {"zz" "a\xC3\xA9" + std::string(27, 'a'), "not hex: \"zz\""},
      {"a\xC3\xA9" "zz" + std::string(27, 'a'), "not hex"},
      // clang-format on
  };
  for (const auto& c : cases) {
    auto parsed = ChunkHash::from_str(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.message) << c.text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::general);
  }
}

TEST(ChunkHashValue, OrdersAndHashesByBytes) {
  ChunkHash a, b;
  b.bytes[15] = 1;
  EXPECT_LT(a, b);
  EXPECT_NE(a, b);
  std::unordered_set<ChunkHash> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace kovra::chunker
