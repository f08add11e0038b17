// Plain values: what reads, and how a value of the wrong kind is named.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/sample.hpp"

namespace kovra::json {
namespace {

using testing::outcome;

// Reads the whole text as one string through Reader::string. Both DecodesEveryEscape and read_as
// use it, so a string case behaves the same in both tables.
Result<std::string> read_string(std::string_view text) {
  return read_all<std::string>(text, [](Reader& r) { return r.string(); });
}

TEST(ReaderString, DecodesEveryEscape) {
  struct Case {
    std::string text, value;
  } cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\" \\ \/ \b \f \n \r \t")", "\" \\ / \b \f \n \r \t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\"del\x7f\"", "del\x7f"},
      {" \t\r\n\"x\" ", "x"},
  };
  for (const auto& c : cases) {
    auto v = read_string(c.text);
    // The text after << is built only when the assertion fails, so v.error() is read only for a
    // failed result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    // std::string equality compares length too, so the case built from "a\0b" with length 3 checks
    // that the zero byte stays in the string instead of ending it.
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// Each width is read at its extremes: u64's largest value and zero, i64's smallest and largest,
// and u32's largest. Values just outside these ranges are checked in ReaderMismatch.
TEST(ReaderInteger, RangesOfEachWidth) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
  constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(read_all<std::uint64_t>("18446744073709551615", [](Reader& r) { return r.u64(); }), u64_max);
  EXPECT_EQ(read_all<std::uint64_t>("0", [](Reader& r) { return r.u64(); }), 0u);
  EXPECT_EQ(read_all<std::int64_t>("-9223372036854775808", [](Reader& r) { return r.i64(); }), i64_min);
  EXPECT_EQ(read_all<std::int64_t>("9223372036854775807", [](Reader& r) { return r.i64(); }), i64_max);
  EXPECT_EQ(read_all<std::int64_t>("-17", [](Reader& r) { return r.i64(); }), -17);
  EXPECT_EQ(read_all<std::uint32_t>("4294967295", [](Reader& r) { return r.u32(); }), 4294967295u);
}

// Names which Reader method read_as calls, so one table of cases can cover every kind.
enum class Kind { u64, i64, u32, string, boolean, list, map };

// Runs the read for kind over the whole text and answers outcome's text: "ok" on success, else the
// error's message. Each case then compares a single string.
std::string read_as(Kind kind, std::string_view text) {
  // A generic lambda, so each branch's Result of a different T reduces to the same std::string.
  auto done = [](auto result) { return outcome(result); };
  switch (kind) {
    case Kind::u64: return done(read_all<std::uint64_t>(text, [](Reader& r) { return r.u64(); }));
    case Kind::i64: return done(read_all<std::int64_t>(text, [](Reader& r) { return r.i64(); }));
    case Kind::u32: return done(read_all<std::uint32_t>(text, [](Reader& r) { return r.u32(); }));
    case Kind::string: return done(read_string(text));
    case Kind::boolean: return done(read_all<bool>(text, [](Reader& r) { return r.boolean(); }));
    // For list and map each element or member is skipped and the read answers true. Only whether
    // the container itself is accepted shows in the outcome.
    case Kind::list:
      return done(read_all<bool>(text, [](Reader& r) -> Result<bool> {
        KOVRA_TRY(r.list([&] { return r.skip(); }));
        return true;
      }));
    case Kind::map:
      return done(read_all<bool>(text, [](Reader& r) -> Result<bool> {
        KOVRA_TRY(r.object([&](const std::string&) { return r.skip(); }));
        return true;
      }));
  }
  // Reached only when kind holds a value outside the enumerators. It also gives every path out of
  // the function a return.
  return "unreachable";
}

// A message names "invalid value" when the kind matches but the number is out of range, and
// "invalid type" when the kind differs. It then gives what was found, what was expected, and the
// column where reading stopped. Scalars report the column just past their last character, so
// "1e-400" gives 6. A sequence or map reports the offset of its opening bracket: "  [1]" gives 2
// and "{}" gives 0.
TEST(ReaderMismatch, NamesWhatWasFoundAndWhatWasExpected) {
  struct Case {
    Kind kind;
    std::string text, message;
  } cases[] = {
      {Kind::u64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {Kind::u64, "5.0", "invalid type: floating point `5.0`, expected u64 at line 1 column 3"},
      {Kind::u64, "1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {Kind::u64, "1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {Kind::u64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {Kind::u64, "1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
      // An integer past the 64-bit ranges is out of range, not a float.
      {Kind::u64, "18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {Kind::u64, "1234567890123456789012345",
       "invalid value: integer `1234567890123456789012345`, expected u64 at line 1 column 25"},
      {Kind::i64, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {Kind::i64, "-9223372036854775809",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {Kind::i64, "-18446744073709551616",
       "invalid value: integer `-18446744073709551616`, expected i64 at line 1 column 21"},
      {Kind::i64, "1.8446744073709551616e19",
       "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 24"},
      {Kind::i64, "2.0", "invalid type: floating point `2.0`, expected i64 at line 1 column 3"},
      {Kind::u32, "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {Kind::u32, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {Kind::u64, "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {Kind::u64, R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 8"},
      {Kind::u64, "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {Kind::u64, "false", "invalid type: boolean `false`, expected u64 at line 1 column 5"},
      {Kind::u64, "null", "invalid type: null, expected u64 at line 1 column 4"},
      // An array or object is named without being read.
      {Kind::u64, "  [1]", "invalid type: sequence, expected u64 at line 1 column 2"},
      {Kind::u64, "{}", "invalid type: map, expected u64 at line 1 column 0"},
      {Kind::string, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {Kind::string, "-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {Kind::string, "-99999999999999999999",
       "invalid type: integer `-99999999999999999999`, expected a string at line 1 column 21"},
      {Kind::string, "null", "invalid type: null, expected a string at line 1 column 4"},
      {Kind::string, "1e400", "number out of range at line 1 column 5"},
      {Kind::boolean, "1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {Kind::boolean, "\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {Kind::list, "{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {Kind::list, "\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {Kind::map, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {Kind::map, "7", "invalid type: integer `7`, expected a map at line 1 column 1"},
  };
  // Notable rows: "-1" for u64 is an integer out of range, but "-0" counts as floating point
  // `-0.0`. "1e3" and "5.0" are floats though whole. Integers beyond 64 bits stay integers with
  // their digits as written, while the same value in exponent form becomes a float. "1e400" fails
  // as out of range before any type check, whereas "1e-400" shows as `0.0`.
  for (const auto& c : cases) EXPECT_EQ(read_as(c.kind, c.text), c.message) << c.text;
}

TEST(ReaderMismatch, FloatsAreShownInTheirShortestForm) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"0.1", "0.1"},
      {"100.25", "100.25"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.5e16", "1.5e16"},
      {"1e20", "1e20"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"-2.50", "-2.5"},
      {"123456.789", "123456.789"},
      {"1.2345E30", "1.2345e30"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    // Every text is one line with nothing after the number, so the expected column is the text's
    // length.
    std::string expected = "invalid type: floating point `" + c.shown + "`, expected u64 at line 1 column " +
                           std::to_string(c.text.size());
    EXPECT_EQ(read_as(Kind::u64, c.text), expected) << c.text;
  }
}

// The value of a read expected to succeed.
template <typename T>
T value_of(const Result<T>& result) {
  // On failure the test is marked failed and T{} is returned, so the caller's comparison still
  // runs. The message is built only when result is false.
  EXPECT_TRUE(result) << result.error().message;
  return result ? *result : T{};
}

// An optional read answers nullopt for null and otherwise reads the underlying kind, including an
// empty string padded by spaces.
TEST(ReaderOptional, NullIsAbsentAndAnythingElseIsRead) {
  auto optional = [](std::string_view text) {
    return read_all<std::optional<std::string>>(text, [](Reader& r) { return r.optional_string(); });
  };
  EXPECT_EQ(value_of(optional("null")), std::nullopt);
  EXPECT_EQ(value_of(optional(" \"\" ")), std::optional<std::string>(""));
  // A cut-short "null" is an end-of-input syntax error, not an absent value.
  EXPECT_EQ(outcome(optional("nul")), "EOF while parsing a value at line 1 column 3");
  // A value that is not null must be the underlying kind, and the message names that kind rather
  // than an optional.
  EXPECT_EQ(outcome(optional("5")), "invalid type: integer `5`, expected a string at line 1 column 1");

  auto flag = [](std::string_view text) {
    return read_all<std::optional<bool>>(text, [](Reader& r) { return r.optional_boolean(); });
  };
  EXPECT_EQ(value_of(flag("true")), std::optional<bool>(true));
  EXPECT_EQ(value_of(flag("null")), std::nullopt);

  auto number = [](std::string_view text) {
    return read_all<std::optional<std::int64_t>>(text, [](Reader& r) { return r.optional_i64(); });
  };
  EXPECT_EQ(value_of(number("-3")), std::optional<std::int64_t>(-3));
  EXPECT_EQ(value_of(number("null")), std::nullopt);
  EXPECT_EQ(outcome(number("0.5")), "invalid type: floating point `0.5`, expected i64 at line 1 column 3");
}

// null() answers whether the next value is null and consumes it only if it is. A false answer
// leaves the reader at the value, so the next read can take it.
TEST(ReaderNull, ConsumesOnlyNull) {
  Reader r("  5");
  auto is_null = r.null();
  ASSERT_TRUE(is_null);
  EXPECT_FALSE(*is_null);
  // Reading 5 from the same reader shows the failed null check left the input in place.
  EXPECT_EQ(r.u64(), 5u);

  Reader n(" null ");
  EXPECT_EQ(n.null(), true);
  // end is true after the trailing space, so whitespace after the last value is allowed.
  EXPECT_TRUE(n.end());

  Reader bad("nil");
  // Text starting with 'n' that is not null is an error, not false. Column 2 counts the letters
  // read up to and including the first one that does not match.
  EXPECT_EQ(outcome(bad.null()), "expected ident at line 1 column 2");
}

// list calls the callback once per element, in document order, and accepts whitespace around
// commas and brackets. The callback reads the element itself.
TEST(ReaderList, ReadsElementsInOrder) {
  std::vector<std::string> names;
  auto read = read_all<bool>(R"([ "b" , "a","c"])", [&](Reader& r) -> Result<bool> {
    KOVRA_TRY(r.list([&]() -> Status {
      auto s = r.string();
      // Returning the failure through fail stops list, and KOVRA_TRY passes it out of the read.
      if (!s) return fail(s.error());
      names.push_back(*s);
      return {};
    }));
    return true;
  });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));

  int calls = 0;
  // An empty list, even with spaces inside, never invokes the callback.
  EXPECT_TRUE(read_all<bool>(" [ ] ", [&](Reader& r) -> Result<bool> {
    KOVRA_TRY(r.list([&] {
      ++calls;
      return Status{};
    }));
    return true;
  }));
  EXPECT_EQ(calls, 0);
}

TEST(ReaderObject, HandsEachDecodedKeyToTheMember) {
  std::vector<std::pair<std::string, std::uint64_t>> members;
  auto read = read_all<bool>(R"({"b":1, "a\u0062":2 ,"b":3})", [&](Reader& r) -> Result<bool> {
    KOVRA_TRY(r.object([&](const std::string& key) -> Status {
      auto v = r.u64();
      if (!v) return fail(v.error());
      members.emplace_back(key, *v);
      return {};
    }));
    return true;
  });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 1}, {"ab", 2}, {"b", 3}}));
}

// skip consumes one whole value of any kind, including nested containers, escapes and signed
// exponents, leaving end true.
TEST(ReaderSkip, SkipsAnyWellFormedValue) {
  for (std::string_view text : {
           "null",
           "true",
           "false",
           "0",
           "-0.5e+7",
           "\"s\\u00e9\\\"\"",
           "[]",
           "{}",
           R"({"a":[1,{"b":null,"c":[true,false]},"x"],"d":{}})",
           R"([[[]],[{}],-1,2.5E-3])",
       }) {
    Reader r(text);
    EXPECT_TRUE(r.skip()) << text;
    EXPECT_TRUE(r.end()) << text;
    // Every text is a single line, so the column after skipping equals the text's length.
    EXPECT_EQ(r.column(), text.size()) << text;
  }
}

// raw answers the value's text exactly as written, without the whitespace around it, and leaves
// the reader past the value. Escapes stay escaped and inner spacing is kept.
TEST(ReaderRaw, AnswersTheValueTextWithoutLeadingSpace) {
  struct Case {
    std::string text, raw;
  } cases[] = {
      {"  null ", "null"},
      {" \"a\\\"b\"", "\"a\\\"b\""},
      {"\n[1, {\"b\": [true]}]  ", "[1, {\"b\": [true]}]"},
      {"-0.5e+7", "-0.5e+7"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto raw = r.raw();
    ASSERT_TRUE(raw) << c.text;
    EXPECT_EQ(*raw, c.raw);
    EXPECT_TRUE(r.end()) << c.text;
  }
  Reader broken("[1,");
  // An unterminated container makes raw fail rather than answer the partial text.
  EXPECT_FALSE(broken.raw());
}

}  // namespace
}  // namespace kovra::json
