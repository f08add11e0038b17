// Records in object and array form.
#include <gtest/gtest.h>

#include "json/sample.hpp"

namespace kovra::json {
namespace {

using testing::outcome;
using testing::read_sample;
using testing::read_samples;
using testing::Sample;

// Reads the whole text as one Sample; text left over after the record fails with "trailing
// characters".
Result<Sample> parse(std::string_view text) { return read_all<Sample>(text, read_sample); }

// A Sample reads from an object whose keys may come in any order, with note optional, or from an
// array of exactly three elements. A null note becomes nullopt, while an empty string is kept as
// an empty note.
TEST(Record, ReadsBothForms) {
  struct Case {
    std::string text;
    Sample value;
  } cases[] = {
      {R"({"name":"a","size":5,"note":"n"})", {"a", 5, "n"}},
      {R"({"note":null,"size":5,"name":"a"})", {"a", 5, std::nullopt}},
      {R"({"size":0,"name":""})", {"", 0, std::nullopt}},
      {R"({"name":"a","size":1,"note":""})", {"a", 1, ""}},
      // Unknown keys go with their whole value, whatever it holds.
      {R"({"extra":{"x":[1,{"y":null}],"z":"w"},"name":"a","more":[[],{}],"size":2,"n":1e999})",
       {"a", 2, std::nullopt}},
      // Keys compare after their escapes are decoded.
      {R"({"n\u0061me":"a","size":3})", {"a", 3, std::nullopt}},
      {"{\n  \"name\": \"a\",\n  \"size\": 4\n}\n", {"a", 4, std::nullopt}},
      {R"(["a",5,null])", {"a", 5, std::nullopt}},
      {R"([ "a" , 5 , "n" ])", {"a", 5, "n"}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

// A missing field or a wrong array length is reported at the closing brace or bracket. A duplicate
// is reported where its repeated key ends, before the colon: in the second case, column 19 is the
// space after the key. Key matching is case-sensitive, so "Name" is skipped as an unknown key and
// name is reported missing.
TEST(Record, ShapeFailuresStandWhereTheContainerCloses) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"name":"a","name":"b","size":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name" : "b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"size":1,"note":null,"note":"x"})", "duplicate field `note` at line 1 column 28"},
      {R"({"name":"a"})", "missing field `size` at line 1 column 12"},
      {R"({"note":null})", "missing field `name` at line 1 column 13"},
      {"{ }", "missing field `name` at line 1 column 3"},
      {R"({"Name":"a","size":1})", "missing field `name` at line 1 column 21"},
      {R"(["a",5])", "invalid length 2, expected struct Sample with 3 elements at line 1 column 7"},
      {"[ ]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 3"},
      {R"(["a",5,null,1])", "trailing characters at line 1 column 13"},
      {R"(["a",5,null,])", "trailing comma at line 1 column 13"},
      {R"(["a",5,null)", "EOF while parsing a list at line 1 column 11"},
  };
  // outcome gives "ok" for success and the error message otherwise.
  for (const auto& c : cases) EXPECT_EQ(outcome(parse(c.text)), c.message) << c.text;
}

// Past its last field an array form fails with "trailing characters", or,
// for a shape that says so, with "invalid length" and the whole length; a
// short or malformed array fails the same way under both.
TEST(Record, AnArrayTooLongFailsAsItsShapeSays) {
  // A shape built with LongArray::invalid_length reads past the third element to count them all.
  // It then reports the whole length at the closing bracket: 6 at column 39 for the nested case.
  static constexpr RecordShape counted{"struct Sample", "struct Sample with 3 elements", testing::sample_fields,
                                       LongArray::invalid_length};
  struct Case {
    std::string text, trailing, counting;
  } cases[] = {
      {R"(["a",5,null])", "ok", "ok"},
      {R"(["a",5,null,1])", "trailing characters at line 1 column 13",
       "invalid length 4, expected struct Sample with 3 elements at line 1 column 14"},
      {R"([ "a", 5, "n", [1,{"x":[]}], {}, null ])", "trailing characters at line 1 column 16",
       "invalid length 6, expected struct Sample with 3 elements at line 1 column 39"},
      {R"(["a",5])", "invalid length 2, expected struct Sample with 3 elements at line 1 column 7",
       "invalid length 2, expected struct Sample with 3 elements at line 1 column 7"},
      {R"(["a",5,null,1,])", "trailing characters at line 1 column 13", "trailing comma at line 1 column 15"},
      {R"(["a",5,null,1)", "trailing characters at line 1 column 13", "EOF while parsing a list at line 1 column 13"},
      {R"(["a",5,null,[1,])", "trailing characters at line 1 column 13", "expected value at line 1 column 16"},
      {R"([7,5,null,1])", "invalid type: integer `7`, expected a string at line 1 column 2",
       "invalid type: integer `7`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse(c.text)), c.trailing) << c.text;
    // The same text read through the counting shape, so each row compares the two shapes' answers.
    auto counting = read_all<Sample>(c.text, [](Reader& r) { return testing::read_sample_as(r, counted); });
    EXPECT_EQ(outcome(counting), c.counting) << c.text;
  }
}

// Type and value errors stand where the offending value ends. For example, "size":-1 fails at
// column 21, its last digit. 5.0 is refused as a floating point number even though its value is
// whole.
TEST(Record, ValueFailures) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct Sample at line 1 column 5"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Sample at line 1 column 3"},
      {R"({"name":5,"size":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":5.0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":1,"note":7})", "invalid type: integer `7`, expected a string at line 1 column 29"},
      {R"({"name":"a","size":{}})", "invalid type: map, expected u64 at line 1 column 19"},
      {R"([5,"a",null])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      // A malformed value under an unknown key fails the record.
      {R"({"x":[1,],"name":"a","size":1})", "expected value at line 1 column 9"},
      {R"({"name":"a","size":1} x)", "trailing characters at line 1 column 23"},
      {R"({"name":"a","size":1,})", "trailing comma at line 1 column 22"},
      {R"({"name":"a" "size":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a",7:1})", "key must be a string at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parse(c.text)), c.message) << c.text;
}

// One list may mix records in both forms, and an empty list is fine. An error inside an element
// keeps the element's own message and position.
TEST(Record, ListsOfRecords) {
  auto list = [](std::string_view text) { return read_all<std::vector<Sample>>(text, read_samples); };
  auto both = list(R"([{"name":"a","size":1},["b",2,"n"]])");
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(*both, (std::vector<Sample>{{"a", 1, std::nullopt}, {"b", 2, "n"}}));
  EXPECT_EQ(list("[]"), std::vector<Sample>());
  EXPECT_EQ(outcome(list(R"([{"name":"a"}])")), "missing field `size` at line 1 column 13");
  EXPECT_EQ(outcome(list(R"({"name":"a","size":1})")), "invalid type: map, expected a sequence at line 1 column 0");
}

// A record with no optional field and an i64, like the server's smaller ones.
TEST(Record, EveryRequiredFieldIsChecked) {
  // A shape with three required fields and no optional one, built without a LongArray argument.
  static constexpr Field fields[] = {{"at"}, {"who"}, {"detail"}};
  static constexpr RecordShape shape{"struct Event", "struct Event with 3 elements", fields};
  auto read = [&](std::string_view text) {
    return read_all<bool>(text, [&](Reader& r) -> Result<bool> {
      // record calls back with the field's index in fields order. Index 0 ("at") is read as a
      // signed integer, so -5 passes, and the rest are read as strings.
      KOVRA_TRY(r.record(shape, [&](std::size_t i) -> Status {
        if (i == 0) {
          KOVRA_TRY(r.i64());
          return {};
        }
        KOVRA_TRY(r.string());
        return {};
      }));
      return true;
    });
  };
  EXPECT_EQ(outcome(read(R"({"at":-5,"who":"w","detail":"d"})")), "ok");
  EXPECT_EQ(outcome(read(R"({"at":1,"who":"w"})")), "missing field `detail` at line 1 column 18");
  EXPECT_EQ(outcome(read(R"({"detail":"d"})")), "missing field `at` at line 1 column 14");
  EXPECT_EQ(outcome(read(R"([1,"w"])")), "invalid length 2, expected struct Event with 3 elements at line 1 column 7");
}

}  // namespace
}  // namespace kovra::json
