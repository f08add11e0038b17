/*
 * Checks the checkout marker's text form in three directions: serialize gives indented JSON with
 * fields in declaration order, write_marker stores that text plus a line feed in
 * .kovra-checkout.json, and deserialize reads it back. The reader takes an object with keys in any
 * order, skipping unknown keys, or a five-element array in field order. Every other shape is
 * refused with a message giving line and column. kMarker is the expected value throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kovra/checkout.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

// A 32-character hex build_id stands in the same place in the object and array forms below.
const CheckoutMarker kMarker{"https://builds.example", "Game", "Windows", "nightly",
                             "0123456789abcdef0123456789abcdef"};

TEST(CheckoutMarker, SerializesIndentedInFieldOrder) {
  EXPECT_EQ(kMarker.serialize(),
            "{\n"
            "  \"server\": \"https://builds.example\",\n"
            "  \"game\": \"Game\",\n"
            "  \"platform\": \"Windows\",\n"
            "  \"name\": \"nightly\",\n"
            "  \"build_id\": \"0123456789abcdef0123456789abcdef\"\n"
            "}");
}

TEST(CheckoutMarker, WrittenFileEndsWithLineFeedAndReadsBack) {
  testing::TempDir temp;
  CheckoutMarker marker = kMarker;
  // Quote, backslash and newline must come out escaped, while the non-ASCII letter is written
  // unescaped, as the search below shows.
  marker.game = "Spiel \"Zwei\" \\ ä\n";
  // Neither folder exists yet, so write_marker has to create them before writing.
  auto dir = temp / "missing" / "folder";
  ASSERT_TRUE(write_marker(dir, marker));
  std::string text = testing::read_file(dir / ".kovra-checkout.json");
  EXPECT_EQ(text, marker.serialize() + "\n");
  EXPECT_NE(text.find("\"Spiel \\\"Zwei\\\" \\\\ ä\\n\""), std::string::npos);
  auto back = CheckoutMarker::deserialize(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, marker);
}

TEST(CheckoutMarker, ReadsObjectAndArrayForms) {
  const char* texts[] = {
      // any key order, unknown keys skipped whatever their values
      " \n{\"build_id\": \"0123456789abcdef0123456789abcdef\", \"extra\": {\"x\": [1, null]},"
      " \"name\": \"nightly\", \"platform\": \"Windows\", \"game\": \"Game\","
      " \"server\": \"https://builds.example\"}\n ",
      "[\"https://builds.example\", \"Game\", \"Windows\", \"nightly\", \"0123456789abcdef0123456789abcdef\"]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto marker = CheckoutMarker::deserialize(text);
    ASSERT_TRUE(marker) << marker.error().message;
    EXPECT_EQ(*marker, kMarker);
  }
}

// Columns point at the last character read: for the duplicate case, the second "server" key closes
// its quote at column 22. Empty input reports column 0.
TEST(CheckoutMarker, RefusesOtherShapesWithPositionedMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"server":"s","server":"t"})", "duplicate field `server` at line 1 column 22"},
      {R"({"server":"s","platform":"p","name":"n","build_id":"b"})", "missing field `game` at line 1 column 55"},
      {R"({})", "missing field `server` at line 1 column 2"},
      {R"(["a","b","c"])", "invalid length 3, expected struct CheckoutMarker with 5 elements at line 1 column 13"},
      {R"(["a","b","c","d","e","f"])", "trailing characters at line 1 column 22"},
      {"5", "invalid type: integer `5`, expected struct CheckoutMarker at line 1 column 1"},
      {R"("text")", "invalid type: string \"text\", expected struct CheckoutMarker at line 1 column 6"},
      {R"({"server":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\"server\":\"s\",\"game\":\"g\",\"platform\":\"p\",\"name\":\"n\",\"build_id\":\"b\"}\n x",
       "trailing characters at line 2 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto marker = CheckoutMarker::deserialize(c.text);
    ASSERT_FALSE(marker);
    // Parse failures are general errors, never OS errors.
    EXPECT_EQ(marker.error().kind, ErrorKind::general);
    EXPECT_EQ(marker.error().message, c.message);
  }
}

}  // namespace
}  // namespace kovra
