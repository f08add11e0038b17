// Text that is not well-formed JSON: every message, and where it stands.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/sample.hpp"

namespace kovra::json {
namespace {

using testing::outcome;

// Picks the Reader entry point that consumes the text, so the same broken input can be checked
// through skipping, each scalar read, a list, a map and a record.
enum class Via { skip, string, boolean, u64, list, map, sample };

// Wraps skip in a Result<bool> because read_all needs a value to return.
Result<bool> skip_value(Reader& r) {
  KOVRA_TRY(r.skip());
  return true;
}

// Drops the number and keeps only success or failure, which is what the list and object callbacks
// return.
Status read_u64(Reader& r) {
  KOVRA_TRY(r.u64());
  return {};
}

// list calls the callback once per element, so every element must be a u64.
Result<bool> u64_list(Reader& r) {
  KOVRA_TRY(r.list([&] { return read_u64(r); }));
  return true;
}

// The key is ignored; each value must be a u64.
Result<bool> u64_map(Reader& r) {
  KOVRA_TRY(r.object([&](const std::string&) { return read_u64(r); }));
  return true;
}

// Reads `text` whole as the kind of value `via` names.
std::string read_via(Via via, std::string_view text, Positions positions = Positions::appended) {
  switch (via) {
    case Via::skip: return outcome(read_all<bool>(text, skip_value, positions));
    case Via::string: return outcome(read_all<std::string>(text, std::mem_fn(&Reader::string), positions));
    case Via::boolean: return outcome(read_all<bool>(text, std::mem_fn(&Reader::boolean), positions));
    case Via::u64: return outcome(read_all<std::uint64_t>(text, std::mem_fn(&Reader::u64), positions));
    case Via::list: return outcome(read_all<bool>(text, u64_list, positions));
    case Via::map: return outcome(read_all<bool>(text, u64_map, positions));
    case Via::sample: return outcome(read_all<testing::Sample>(text, testing::read_sample, positions));
  }
  // Reached only for a value outside the enumerators, because every case above returns.
  return "unreachable";
}

struct Case {
  Via via;
  std::string text;
  std::string message;
};

// The input is printed with each mismatch, since many cases share a Via.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_via(c.via, c.text), c.message) << "input: " << c.text;
}

TEST(ReaderSyntax, EndOfInput) {
  expect_cases({
      {Via::string, "", "EOF while parsing a value at line 1 column 0"},
      {Via::skip, "", "EOF while parsing a value at line 1 column 0"},
      {Via::sample, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {Via::string, "\"abc", "EOF while parsing a string at line 1 column 4"},
      {Via::string, "\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {Via::list, "[", "EOF while parsing a list at line 1 column 1"},
      {Via::list, "[1", "EOF while parsing a list at line 1 column 2"},
      {Via::list, "[1,", "EOF while parsing a value at line 1 column 3"},
      {Via::skip, "[1, ", "EOF while parsing a value at line 1 column 4"},
      {Via::map, "{", "EOF while parsing an object at line 1 column 1"},
      {Via::map, "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {Via::map, "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {Via::map, "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {Via::map, "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {Via::skip, "{\"a\":[1", "EOF while parsing a list at line 1 column 7"},
      {Via::skip, "[{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {Via::u64, "-", "EOF while parsing a value at line 1 column 1"},
      {Via::u64, "1.", "EOF while parsing a value at line 1 column 2"},
      {Via::u64, "1e", "EOF while parsing a value at line 1 column 2"},
      {Via::u64, "1e+", "EOF while parsing a value at line 1 column 3"},
      {Via::boolean, "tr", "EOF while parsing a value at line 1 column 2"},
      {Via::skip, "nul", "EOF while parsing a value at line 1 column 3"},
  });
}

// Separator errors stand at the offending character: in {"a" 1}, column 6 is the 1. A trailing
// comma is reported at the closing character that follows it.
TEST(ReaderSyntax, Separators) {
  expect_cases({
      {Via::map, "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {Via::skip, "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {Via::list, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {Via::skip, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {Via::map, "{\"a\":1 1", "expected `,` or `}` at line 1 column 8"},
      {Via::skip, "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {Via::map, "{1:2}", "key must be a string at line 1 column 2"},
      {Via::map, "{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {Via::skip, "{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {Via::map, "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {Via::list, "[1,]", "trailing comma at line 1 column 4"},
      {Via::list, "[1, \n ]", "trailing comma at line 2 column 2"},
      // Skipping checks the form only as far as the next value, as when reading.
      {Via::skip, "[1,]", "expected value at line 1 column 4"},
      {Via::skip, "{\"a\":1,}", "key must be a string at line 1 column 8"},
      {Via::list, "[,1]", "expected value at line 1 column 2"},
  });
}

// A partial word fails with "expected ident" at its first wrong letter, or with EOF when the input
// stops inside it. A character that cannot start any value fails at column 1.
TEST(ReaderSyntax, WordsAndStrayCharacters) {
  expect_cases({
      {Via::boolean, "truz", "expected ident at line 1 column 4"},
      {Via::boolean, "fals", "EOF while parsing a value at line 1 column 4"},
      {Via::string, "nulx", "expected ident at line 1 column 4"},
      {Via::skip, "tx", "expected ident at line 1 column 2"},
      {Via::string, "x", "expected value at line 1 column 1"},
      {Via::skip, "+1", "expected value at line 1 column 1"},
      {Via::u64, ".5", "expected value at line 1 column 1"},
      {Via::sample, "'a'", "expected value at line 1 column 1"},
  });
}

// A leading zero fails at the digit after it, while "0x10" reads 0 and stops at the x.
// Out-of-range numbers fail at their last digit, so 1 followed by 309 zeros fails at column 310. A
// list given to the u64 read fails on its type before any element is converted.
TEST(ReaderSyntax, Numbers) {
  expect_cases({
      {Via::u64, "01", "invalid number at line 1 column 2"},
      {Via::u64, "-x", "invalid number at line 1 column 2"},
      {Via::u64, "1.x", "invalid number at line 1 column 3"},
      {Via::u64, "1ex", "invalid number at line 1 column 3"},
      {Via::u64, "1e+x", "invalid number at line 1 column 4"},
      {Via::skip, "-", "invalid number at line 1 column 1"},
      {Via::skip, "1.", "invalid number at line 1 column 2"},
      {Via::skip, "1.e5", "invalid number at line 1 column 3"},
      {Via::skip, "00", "invalid number at line 1 column 2"},
      {Via::u64, "0x10", "trailing characters at line 1 column 2"},
      {Via::u64, "1e400", "number out of range at line 1 column 5"},
      {Via::u64, "-1e400", "number out of range at line 1 column 6"},
      {Via::u64, "1" + std::string(309, '0'), "number out of range at line 1 column 310"},
      // An exponent too long for its counter fails where it overflows.
      {Via::u64, "100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {Via::u64, "[1e400]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {Via::list, "[1e400]", "number out of range at line 1 column 6"},
      // Skipping a number never converts it.
      {Via::skip, "[1e400]", "ok"},
  });
}

TEST(ReaderSyntax, Strings) {
  expect_cases({
      {Via::string, "\"\\x\"", "invalid escape at line 1 column 3"},
      {Via::skip, "\"\\x\"", "invalid escape at line 1 column 3"},
      {Via::string, "\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {Via::string, "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {Via::string, "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {Via::string, "\"\\uD83C\\uFFFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {Via::string, "\"\\uD83Cx\"", "unexpected end of hex escape at line 1 column 8"},
      {Via::string, "\"\\uD83C\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {Via::string, "\"\\uD83C", "EOF while parsing a string at line 1 column 7"},
      // Skipped strings are not decoded, so unpaired surrogates pass.
      {Via::skip, "\"\\uDC00\"", "ok"},
      {Via::string, "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {Via::string, "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {Via::skip, "\"a\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {Via::string, "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {Via::string, "\"ok\\n\xc3\"", "invalid unicode code point at line 1 column 7"},
      {Via::string, "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {Via::skip, "[\"\xc3(\"]", "invalid unicode code point at line 1 column 5"},
      {Via::map, "{\"\xff\":1}", "invalid unicode code point at line 1 column 4"},
  });
}

// Whitespace after the value, including \r, \n and \t, is allowed. Anything else fails at its own
// column.
TEST(ReaderSyntax, TrailingCharacters) {
  expect_cases({
      {Via::u64, "1 x", "trailing characters at line 1 column 3"},
      {Via::list, "[]a", "trailing characters at line 1 column 3"},
      {Via::skip, "{} {}", "trailing characters at line 1 column 4"},
      {Via::string, "\"a\"\"b\"", "trailing characters at line 1 column 4"},
      {Via::u64, " 7 \r\n\t ", "ok"},
  });
}

TEST(ReaderSyntax, PositionsCountLinesAndCharacters) {
  expect_cases({
      {Via::map, "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      // A multi-byte character is one column.
      {Via::string, "\"\xc3\xa9\xe2\x82\xac\" x", "trailing characters at line 1 column 6"},
      {Via::string, "\r\n\"x\" y", "trailing characters at line 2 column 5"},
  });
}

// Without positions every message is the bare one, whichever way it arose,
// and nothing that merely looks like a position is taken out of it.
TEST(ReaderSyntax, PositionsCanBeOmitted) {
  // The last case checks that success still reads "ok" when positions are left out.
  const Case cases[] = {
      {Via::list, "[1 2]", "expected `,` or `]`"},
      {Via::map, "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`"},
      {Via::string, "\"abc", "EOF while parsing a string"},
      {Via::u64, "1 x", "trailing characters"},
      {Via::u64, "-1", "invalid value: integer `-1`, expected u64"},
      {Via::string, "5", "invalid type: integer `5`, expected a string"},
      {Via::u64, "\"x at line 1 column 2\"", "invalid type: string \"x at line 1 column 2\", expected u64"},
      {Via::sample, R"({"name":"a"})", "missing field `size`"},
      {Via::sample, R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {Via::sample, R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {Via::skip, std::string(200, '['), "recursion limit exceeded"},
      {Via::sample, R"({"name":"a","size":1})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_via(c.via, c.text, Positions::omitted), c.message) << "input: " << c.text;

  // A Reader built directly with positions left out fails at the end of "\n[". Its error() then
  // returns the bare message, while line() still reports 2.
  Reader r("\n[", Positions::omitted);
  EXPECT_FALSE(r.list([] { return Status{}; }));
  EXPECT_EQ(r.error("bad hash").message, "bad hash");
  // The position is still known to a caller that asks for it.
  EXPECT_EQ(r.line(), 2u);
}

// Lists of lists, as deep as the text goes.
Status nested(Reader& r) {
  // Each element is read as another list, so each '[' adds one level of nesting.
  return r.list([&] { return nested(r); });
}

// A sample inside `levels` lists.
Status wrapped_sample(Reader& r, int levels) {
  // At level 0 the record itself is read, and it counts as one more level.
  if (levels == 0) {
    KOVRA_TRY(testing::read_sample(r));
    return {};
  }
  return r.list([&] { return wrapped_sample(r, levels - 1); });
}

// 128 nested lists are accepted. The 129th '[' fails at column 129, before the end of the input,
// even when the text goes on far longer.
TEST(ReaderSyntax, NestingIsLimited) {
  auto depth = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto read_nested = [](const std::string& text) {
    return outcome(read_all<bool>(text, [](Reader& r) -> Result<bool> {
      KOVRA_TRY(nested(r));
      return true;
    }));
  };
  EXPECT_EQ(read_nested(depth(128)), "ok");
  EXPECT_EQ(read_nested(depth(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(read_nested(std::string(1000, '[')), "recursion limit exceeded at line 1 column 129");

  // A record counts as a level too.
  auto read_wrapped = [](int levels) {
    std::string text = std::string(levels, '[') + R"({"name":"a","size":1})" + std::string(levels, ']');
    return outcome(read_all<bool>(text, [levels](Reader& r) -> Result<bool> {
      KOVRA_TRY(wrapped_sample(r, levels));
      return true;
    }));
  };
  // 127 lists plus the record make 128 levels; one more list moves the record's brace to column
  // 129, where it fails.
  EXPECT_EQ(read_wrapped(127), "ok");
  EXPECT_EQ(read_wrapped(128), "recursion limit exceeded at line 1 column 129");

  // Skipping counts levels too, on top of those open around the skipped value.
  EXPECT_EQ(read_via(Via::skip, depth(128)), "ok");
  EXPECT_EQ(read_via(Via::skip, depth(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(read_via(Via::skip, std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  // 64 brackets, then 65 objects of five characters each. The 65th brace is level 129, at column
  // 64 + 64 * 5 + 1 = 385, which is mixed.size() 389 minus the 4 characters after it.
  std::string mixed(64, '[');
  for (int i = 0; i < 65; ++i) mixed += R"({"a":)";
  EXPECT_EQ(read_via(Via::skip, mixed),
            "recursion limit exceeded at line 1 column " + std::to_string(mixed.size() - 4));
  // Skipping the value under an unknown key counts on top of the record's own level. So 127 lists
  // pass, and the 128th '[' fails: its column is the key's length plus 128.
  const std::string unknown_key = R"({"name":"a","size":1,"x":)";
  EXPECT_EQ(read_via(Via::sample, unknown_key + depth(127) + "}"), "ok");
  EXPECT_EQ(read_via(Via::sample, unknown_key + depth(128) + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(unknown_key.size() + 128));
}

TEST(ReaderSyntax, ErrorsAreGeneralKind) {
  Reader r("[");
  auto s = r.list([] { return Status{}; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::general);
  EXPECT_EQ(r.line(), 1u);
  EXPECT_EQ(r.column(), 1u);
  EXPECT_EQ(r.error("bad hash").message, "bad hash at line 1 column 1");
}

}  // namespace
}  // namespace kovra::json
