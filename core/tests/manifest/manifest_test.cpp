/*
 * Checks the manifest's binary form against bytes built by hand. That form is a "kom1" magic and a
 * little-endian file count, then for each file a 16-bit path length, the path, a 32-bit chunk
 * count and one 20-byte chunk reference per chunk (a 16-byte hash plus a 32-bit value). Encoding
 * tests compare exact bytes and sizes and check that output survives a round trip. Decoding tests
 * feed malformed input and check the exact error message. Separate tests pin down the Reader's
 * take and the path-safety rule the decoder applies to each path.
 */
#include "kovra/manifest.hpp"
#include "manifest/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kovra::manifest {
namespace {

// Little-endian puts the low byte first, so u16le(0x0102) yields the bytes 0x02, 0x01.
std::string u16le(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string u32le(std::uint32_t v) {
  return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

// A file record written by hand, so the tests do not trust the encoder.
std::string record(std::string_view path, std::uint32_t chunk_count, std::string_view refs = "") {
  // Each record costs six bytes beyond its path (two for the length, four for the count); refs is
  // appended raw, twenty bytes per reference.
  return u16le(static_cast<std::uint16_t>(path.size())) + std::string(path) + u32le(chunk_count) + std::string(refs);
}

std::string header(std::uint32_t file_count) { return "kom1" + u32le(file_count); }

ChunkHash filled(std::uint8_t byte) {
  ChunkHash hash;
  hash.bytes.fill(byte);
  return hash;
}

Bytes bytes(std::string_view text) {
  auto span = as_bytes(text);
  return Bytes(span.begin(), span.end());
}

Result<Manifest> decode(std::string_view text) { return Manifest::from_bytes(as_bytes(text)); }

TEST(ManifestEncoding, WritesTheExactLayout) {
  Manifest m{{
      {"a/b", {{filled(0x11), 0x01020304}}},
      {"c", {}},
  }};
  // The single reference is sixteen 0x11 hash bytes followed by 0x01020304 in little-endian order.
  std::string expected = header(2) + record("a/b", 1, std::string(16, '\x11') + u32le(0x01020304)) + record("c", 0);
  EXPECT_EQ(m.to_bytes(), bytes(expected));
}

TEST(ManifestEncoding, SizeIsEightPlusEachRecord) {
  EXPECT_EQ(Manifest{}.to_bytes(), bytes(header(0)));
  Manifest empty_file{{{"dir/empty", {}}}};
  // Eight header bytes, six record bytes and the nine bytes of "dir/empty".
  EXPECT_EQ(empty_file.to_bytes().size(), 8u + 6 + 9);
  Manifest two_chunks{{{"x", {{filled(1), 5}, {filled(2), 0}}}}};
  // One path byte plus two references of twenty bytes each.
  EXPECT_EQ(two_chunks.to_bytes().size(), 8u + 6 + 1 + 40);
}

TEST(ManifestEncoding, RoundTripsAndIsDeterministic) {
  const Manifest cases[] = {
      {},
      {{{"empty", {}}}},
      {{{".hidden/.config", {{filled(0xAB), 1}}}, {".../x", {{filled(0), 0}}}}},
      {{{"d\xC3\xA9j\xC3\xA0/\xE6\x96\x87\xE4\xBB\xB6.bin", {{filled(7), 0xFFFFFFFF}, {filled(8), 8'388'608}}}}},
      {{{"z", {}}, {"a", {}}, {"a", {}}}},  // unsorted with a duplicate: the decoder does not mind
      {{{std::string(65'535, 'p'), {{filled(3), 3}}}}},
  };
  for (const Manifest& m : cases) {
    Bytes encoded = m.to_bytes();
    auto decoded = Manifest::from_bytes(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, m);
    // Encoding a copy again must give identical bytes, so the output depends only on the value.
    EXPECT_EQ(Manifest(m).to_bytes(), encoded);
  }
}

TEST(ManifestEncodingDeathTest, RefusesAPathTheLengthFieldCannotHold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 65,536 is one past what the 16-bit length field can hold; the 65,535-byte path in the
  // round-trip cases still encodes.
  Manifest m{{{std::string(65'536, 'p'), {}}}};
  EXPECT_DEATH((void)m.to_bytes(), "");
}

TEST(ManifestDecoding, RefusesMalformedInput) {
  // A full reference: sixteen hash bytes and a four-byte value, twenty bytes in all.
  std::string ref = std::string(16, 'h') + u32le(9);
  struct Case {
    const char* what;
    std::string input;
    std::string message;
  } cases[] = {
      {"three bytes", "kom", "truncated manifest"},
      {"magic only", "kom1", "truncated manifest"},
      {"other magic", "kom2" + u32le(0), "not a kovra manifest"},
      {"more files than records", header(2) + record("a", 0), "truncated manifest"},
      {"four billion files, no records", header(4'000'000'000u), "truncated manifest"},
      {"four billion chunks, no references", header(1) + record("a", 4'000'000'000u), "truncated manifest"},
      {"short path", header(1) + u16le(5) + "ab", "truncated manifest"},
      {"half a chunk reference", header(1) + record("a", 1, ref.substr(0, 18)), "truncated manifest"},
      {"one byte too many", header(1) + record("a", 1, ref) + "x", "trailing bytes in manifest"},
      {"non-UTF-8 path", header(1) + record("a\xFF", 0), "manifest path is not UTF-8"},
      {"non-UTF-8 before unsafe", header(1) + record("/\xC3", 0), "manifest path is not UTF-8"},
      {"unsafe path", header(1) + record("../x", 0), "unsafe path in manifest: \"../x\""},
      {"unsafe path escaped", header(1) + record("a\\\"b", 0), "unsafe path in manifest: \"a\\\\\\\"b\""},
      {"second file unsafe", header(2) + record("ok", 0) + record("", 0), "unsafe path in manifest: \"\""},
  };
  // The cases pin down several orderings. "kom" is reported as truncated before any magic check. A
  // count promising absent records fails as truncated even when it is four billion. A path that is
  // both invalid UTF-8 and unsafe gets the UTF-8 error. The unsafe-path message quotes the path
  // with backslashes and quotes escaped.
  for (const Case& c : cases) {
    auto result = decode(c.input);
    ASSERT_FALSE(result) << c.what;
    // Every decoding failure shown here is of the general kind.
    EXPECT_EQ(result.error().kind, ErrorKind::general) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
  }
}

TEST(ManifestDecoding, EveryStrictPrefixIsTruncated) {
  Manifest m{{{"a/b", {{filled(1), 10}, {filled(2), 20}}}, {"c", {}}}};
  Bytes full = m.to_bytes();
  // Each length from zero to one short of the full encoding must fail as truncated, with no other
  // message. That includes cuts inside the magic and the count.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto result = Manifest::from_bytes(std::span(full).first(n));
    ASSERT_FALSE(result) << n;
    EXPECT_EQ(result.error().message, "truncated manifest") << n;
  }
}

TEST(ManifestReader, TakeAdvancesOnlyOnSuccess) {
  Bytes data = bytes("abcd");
  Reader reader(data);
  auto first = reader.take(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(as_text(*first), "a");
  // Asking for four bytes with three left fails and leaves the position unchanged, as the
  // remaining count of 3 shows.
  auto too_many = reader.take(4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "truncated manifest");
  EXPECT_EQ(reader.remaining(), 3u);
  auto rest = reader.take(3);
  ASSERT_TRUE(rest);
  EXPECT_EQ(as_text(*rest), "bcd");
  // A zero-length take succeeds even at the end; one more byte then fails.
  EXPECT_TRUE(reader.take(0));
  EXPECT_FALSE(reader.take(1));
}

TEST(PathSafety, RefusesWhatCouldLeaveTheCheckout) {
  struct Case {
    std::string path;
    bool unsafe;
  } cases[] = {
      {"", true},
      {"/etc/passwd", true},
      {".", true},
      {"..", true},
      {"a/./b", true},
      {"a/../b", true},
      {"a/..", true},
      {"a//b", true},
      {"a/", true},
      {"c:x", true},
      {"a\\b", true},
      {std::string("..\0x", 4), true},  // the system would see ".."
      {std::string("a\0", 2), true},
      {"a", false},
      {"a/b/c.txt", false},
      {".git/config", false},
      {"a/.../b", false},
      {"..a/b..", false},
      {"d\xC3\xA9j\xC3\xA0 vu/\xE6\x96\x87", false},
  };
  // Per the cases, a path is refused when it is empty or absolute, has an empty, "." or ".."
  // component, ends in a slash, or holds a colon, backslash or NUL byte. Names that merely contain
  // dots, like "..." or "..a", and non-ASCII UTF-8 are accepted.
  for (const Case& c : cases) EXPECT_EQ(is_unsafe_path(c.path), c.unsafe) << c.path;
}

}  // namespace
}  // namespace kovra::manifest
