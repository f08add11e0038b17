// The writer's byte layouts, and that what it writes reads back the same.
#include <gtest/gtest.h>

#include <limits>

#include "json/sample.hpp"

namespace kovra::json {
namespace {

using testing::read_sample;
using testing::Sample;
using testing::write_sample;

TEST(Quote, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string value, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"/path/to", R"("/path/to")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.value), c.quoted) << c.value;
}

// What leaves as JSON is UTF-8 whatever it was given: a file's raw name,
// a text in another character set. Each ill-formed sequence is one U+FFFD.
TEST(Quote, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string value, quoted;
  } cases[] = {
      {"Op\xe9ration non permise", "\"Op" + fffd + "ration non permise\""},
      {"cut short \xc3", "\"cut short " + fffd + "\""},
      {"surrogate \xed\xa0\x80.", "\"surrogate " + fffd + fffd + fffd + ".\""},
      {"\xff\"", "\"" + fffd + "\\\"\""},
  };
  // Each case is checked through quote and also as both a key and a string value of a Writer, so
  // both paths clean bytes the same way. In the surrogate case each of the three bytes becomes its
  // own replacement. In the last case the quote after the bad byte is still escaped.
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.value), c.quoted);
    Writer w;
    w.begin_object().key(c.value).string(c.value).end_object();
    EXPECT_EQ(w.text(), "{" + c.quoted + ":" + c.quoted + "}");
  }
}

// One document with every kind of value, empty containers and nesting.
void write_document(Writer& w) {
  // Covers both integer extremes, null, nested and empty containers, and raw text, which both
  // layout tests must match byte for byte.
  w.begin_object();
  w.key("s").string("x");
  w.key("u").u64(std::numeric_limits<std::uint64_t>::max());
  w.key("i").i64(std::numeric_limits<std::int64_t>::min());
  w.key("b").boolean(false);
  w.key("n").null();
  w.key("list")
      .begin_array()
      .u64(1)
      .begin_object()
      .key("k")
      .boolean(true)
      .end_object()
      .begin_array()
      .end_array()
      .end_array();
  w.key("empty").begin_object().end_object();
  // raw inserts its text unchanged, and the pretty layout shows it is not re-indented.
  w.key("raw").raw("[1,2]");
  w.end_object();
}

TEST(Writer, CompactHasNoSpacesOrLineBreaks) {
  Writer w;
  write_document(w);
  EXPECT_EQ(w.text(), R"({"s":"x","u":18446744073709551615,"i":-9223372036854775808,"b":false,"n":null,)"
                      R"("list":[1,{"k":true},[]],"empty":{},"raw":[1,2]})");
}

// Pretty output indents two spaces per level and puts ": " after keys. Members end with ",\n",
// each container closes at its parent's indent, and empty containers stay "{}" or "[]".
TEST(Writer, PrettyPutsEachMemberOnItsOwnLine) {
  Writer w(Style::pretty);
  write_document(w);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"s\": \"x\",\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"i\": -9223372036854775808,\n"
            "  \"b\": false,\n"
            "  \"n\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"raw\": [1,2]\n"
            "}");
}

// At the top level no newline follows the closing brace, an empty array stays on one line, and a
// lone scalar is written bare. take answers the same text that text() would for the settings
// writer.
TEST(Writer, PrettyLayoutsOfSmallFiles) {
  Writer login(Style::pretty);
  login.begin_object().key("server").string("x").key("token").string("").end_object();
  EXPECT_EQ(login.text(), "{\n  \"server\": \"x\",\n  \"token\": \"\"\n}");

  Writer settings(Style::pretty);
  settings.begin_object().key("build_root").string("/b").end_object();
  EXPECT_EQ(settings.take(), "{\n  \"build_root\": \"/b\"\n}");

  Writer empty(Style::pretty);
  empty.begin_array().end_array();
  EXPECT_EQ(empty.text(), "[]");

  Writer scalar(Style::pretty);
  scalar.optional_i64(-4);
  EXPECT_EQ(scalar.text(), "-4");
}

// Each optional writes null when empty and the plain value otherwise. An empty string counts as
// present, not null.
TEST(Writer, OptionalsWriteNullWhenAbsent) {
  Writer w;
  w.begin_array()
      .optional_string(std::nullopt)
      .optional_string("")
      .optional_boolean(std::nullopt)
      .optional_boolean(true)
      .optional_i64(std::nullopt)
      .optional_i64(7)
      .end_array();
  EXPECT_EQ(w.text(), R"([null,"",null,true,null,7])");
}

// Every sample is written in both styles and read back with read_sample. The samples cover an
// absent and an empty note, every escape, control bytes, the largest u64 and multibyte UTF-8. One
// name has a zero byte inside, hence its explicit length of 8.
TEST(Writer, WhatIsWrittenReadsBack) {
  const Sample samples[] = {
      {"", 0, std::nullopt},
      {"plain", 1, ""},
      {"quote\" back\\ slash/ \b\f\n\r\t \x01\x1f", std::numeric_limits<std::uint64_t>::max(), "x"},
      {std::string("nul\0byte", 8), 42, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (Style style : {Style::compact, Style::pretty}) {
    for (const auto& s : samples) {
      Writer w(style);
      write_sample(w, s);
      // read_sample is passed directly as read_all's read function.
      auto back = read_all<Sample>(w.text(), read_sample);
      ASSERT_TRUE(back) << w.text() << ": " << back.error().message;
      EXPECT_EQ(*back, s) << w.text();
    }
  }
}

}  // namespace
}  // namespace kovra::json
