/*
 * Tests how the API records are read from and written to JSON: the read functions for lists and
 * single records, their error texts with line and column, absent and null optionals, the array
 * form of a record, the key order of written records, and round trips of values through writer and
 * reader. build_object makes one complete BuildInfo text and build_with edits or drops a single
 * key of it, so each case differs from a valid record in one place. Request records are checked
 * the same way through read_request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kovra/api.hpp"

namespace kovra::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A complete BuildInfo object; `extra` goes in before the closing brace.
std::string build_object(const std::string& extra = "") {
  // Thirteen keys; note, the record's fourteenth field, is left out, and an empty extra keeps the
  // object complete.
  return R"({"id":"00112233445566778899aabbccddeeff","game":"g","platform":"win","version":"1.0",)"
         R"("rev":"r1","config":"dev","size":10,"files":2,"chunks":3,"uploaded_by":"ann",)"
         R"("created_at":1700000000,"broken":false,"pinned":true)" +
         extra + "}";
}

// The BuildInfo object with `key`'s value text replaced (or the key dropped when
// `value` is empty).
std::string build_with(const std::string& key, const std::string& value) {
  // Works only on values with no comma or closing brace inside, since the value ends at the first
  // of either.
  std::string text = build_object();
  std::string quoted = "\"" + key + "\":";
  auto at = text.find(quoted);
  // Example: for key size, quoted is "\"size\":" and end is the comma after 10, so the value text
  // is "10".
  auto end = text.find_first_of(",}", at + quoted.size());
  if (value.empty()) {
    // Drop the key with the comma that follows it.
    return text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
  }
  // Replaces just the value text; build_with("size", "-1") gives …,"size":-1,….
  return text.replace(at + quoted.size(), end - at - quoted.size(), value);
}

// Writes one record in compact style and returns the text, for comparing whole outputs.
template <typename T>
std::string written(const T& record) {
  json::Writer writer(json::Style::compact);
  record.serialize(writer);
  return writer.take();
}

// An absent note and a null note both read as nullopt, while a version of "" stays an empty text
// and only null makes it nullopt.
TEST(BuildInfoRead, OptionalTexts) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> note;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"note left out", "[" + build_object() + "]", std::nullopt, "1.0"},
      {"note null", "[" + build_object(R"(,"note":null)") + "]", std::nullopt, "1.0"},
      {"note present", "[" + build_object(R"(,"note":"flaky")") + "]", "flaky", "1.0"},
      {"version empty stays present", "[" + build_with("version", R"("")") + "]", std::nullopt, ""},
      {"version null", "[" + build_with("version", "null") + "]", std::nullopt, std::nullopt},
  };
  // Each body is a one-element list, since read_build_list reads arrays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builds = read_build_list(c.body);
    ASSERT_TRUE(builds) << builds.error().message;
    ASSERT_EQ(builds->size(), 1u);
    EXPECT_EQ((*builds)[0].note, c.note);
    EXPECT_EQ((*builds)[0].version, c.version);
  }
}

// Unknown keys with nested objects and arrays are read past, leave the record equal to one read
// without them, and are not written back.
TEST(BuildInfoRead, UnknownKeysAreSkippedAndNeverWritten) {
  auto builds = read_build_list("[" + build_object(R"(,"extra":{"a":[1,{"b":null}],"c":"d"},"x":[])") + "]");
  ASSERT_TRUE(builds) << builds.error().message;
  ASSERT_EQ(builds->size(), 1u);
  auto plain = read_build_list("[" + build_object() + "]");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*builds)[0], (*plain)[0]);
  EXPECT_THAT(written((*builds)[0]), Not(HasSubstr("extra")));
}

TEST(BuildInfoRead, Failures) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> message_parts;
  };
  // Negative or too-large integers fail as invalid values, while fractions, a trailing .0 and
  // exponents fail as invalid types; 128 nested brackets pass the recursion limit, key names match
  // case-sensitively, and a repeated key fails.
  const Case cases[] = {
      {"negative size", build_with("size", "-1"), {"invalid value: ", "expected u64"}},
      {"fractional size", build_with("size", "1.5"), {"invalid type: ", "expected u64"}},
      {"whole number with fraction", build_with("size", "5.0"), {"invalid type: ", "expected u64"}},
      {"exponent", build_with("files", "1e3"), {"invalid type: ", "expected u64"}},
      {"created_at beyond i64", build_with("created_at", "9223372036854775808"), {"invalid value: ", "expected i64"}},
      // Integers too long for 64 bits are still integers, just out of range.
      {"size beyond u64",
       build_with("size", "18446744073709551616"),
       {"invalid value: integer `18446744073709551616`, expected u64"}},
      {"created_at below i64",
       build_with("created_at", "-9223372036854775809"),
       {"invalid value: integer `-9223372036854775809`, expected i64"}},
      {"unknown key nested too deep",
       build_object(R"(,"extra":)" + std::string(128, '[') + std::string(128, ']')),
       {"recursion limit exceeded"}},
      {"text where boolean", build_with("broken", R"("no")"), {"invalid type: ", "expected a boolean"}},
      {"null where required text", build_with("game", "null"), {"invalid type: null, expected a string"}},
      {"key of other case", build_with("id", "").insert(1, R"("ID":"x",)"), {"missing field `id`"}},
      {"duplicate key", build_object(R"(,"game":"h")"), {"duplicate field `game`"}},
  };
  // Every failure is of general kind and ends with a line and column position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto builds = read_build_list("[" + c.body + "]");
    ASSERT_FALSE(builds);
    EXPECT_EQ(builds.error().kind, ErrorKind::general);
    for (const auto& part : c.message_parts) EXPECT_THAT(builds.error().message, HasSubstr(part));
    EXPECT_THAT(builds.error().message, HasSubstr(" at line 1 column "));
  }

  // The first missing key in key order is named.
  std::string no_counts = build_with("files", "");
  // Erases "chunks":3 with its trailing comma so the object stays valid apart from the missing
  // keys.
  no_counts.erase(no_counts.find(R"("chunks":3,)"), std::string(R"("chunks":3,)").size());
  auto missing = read_build_list("[" + no_counts + "]");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("missing field `files` at line 1 column "));
}

TEST(BuildInfoRead, EscapedKeysMatchAfterDecoding) {
  std::string text = build_object();
  text.replace(text.find(R"("id")"), 4, R"("\u0069d")");
  auto builds = read_build_list("[" + text + "]");
  ASSERT_TRUE(builds) << builds.error().message;
  EXPECT_EQ((*builds)[0].id, "00112233445566778899aabbccddeeff");
}

// Each record names itself in the reader's messages.
TEST(RecordRead, ExpectingAndLengthTexts) {
  using Read = std::function<Status(std::string_view)>;
  // Turns each read's result into a Status, so reads of different record types fit the one Read
  // type.
  auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return {};
  };
  struct Case {
    const char* expecting;
    const char* length_text;
    Read read;
    std::string wrap_open, wrap_close;  // lists hold the record as an element
  };
  // The lengths count every field of the record; Whoami and LoginReply are read as bare objects,
  // the others as list elements.
  const Case cases[] = {
      {"struct BuildInfo", "struct BuildInfo with 14 elements",
       [&](std::string_view b) { return status(read_build_list(b)); }, "[", "]"},
      {"struct StreamInfo", "struct StreamInfo with 6 elements",
       [&](std::string_view b) { return status(read_stream_list(b)); }, "[", "]"},
      {"struct StreamHistoryInfo", "struct StreamHistoryInfo with 5 elements",
       [&](std::string_view b) { return status(read_stream_history(b)); }, "[", "]"},
      {"struct EventInfo", "struct EventInfo with 5 elements",
       [&](std::string_view b) { return status(read_event_list(b)); }, "[", "]"},
      {"struct Whoami", "struct Whoami with 1 element", [&](std::string_view b) { return status(read_whoami(b)); }, "",
       ""},
      {"struct LoginReply", "struct LoginReply with 3 elements",
       [&](std::string_view b) { return status(read_login_reply(b)); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expecting);
    // A string where a record is expected fails as an invalid type naming the record.
    auto wrong_type = c.read(c.wrap_open + R"("text")" + c.wrap_close);
    ASSERT_FALSE(wrong_type);
    EXPECT_THAT(wrong_type.error().message, StartsWith("invalid type: "));
    EXPECT_THAT(wrong_type.error().message, HasSubstr(std::string(", expected ") + c.expecting + " at line "));

    // An empty array is taken as the array form with zero elements, so the length message appears.
    auto too_short = c.read(c.wrap_open + "[]" + c.wrap_close);
    ASSERT_FALSE(too_short);
    EXPECT_THAT(too_short.error().message,
                StartsWith(std::string("invalid length 0, expected ") + c.length_text + " at line "));
  }
}

// A record may be an array of its values in field order, and both forms read to equal records.
TEST(RecordRead, ArrayForm) {
  auto object = read_stream_history(R"([{"game":"g","name":"live","platform":"win","build_id":"ab","set_at":-5}])");
  auto array = read_stream_history(R"([["g","live","win","ab",-5]])");
  ASSERT_TRUE(object) << object.error().message;
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*object, *array);
  EXPECT_EQ((*array)[0].set_at, -5);

  // Four values for a five-field record fail as an invalid length.
  auto four = read_stream_history(R"([["g","live","win","ab"]])");
  ASSERT_FALSE(four);
  EXPECT_THAT(four.error().message,
              StartsWith("invalid length 4, expected struct StreamHistoryInfo with 5 elements at line 1 column "));

  // With a sixth value the reader fails as trailing characters rather than as a length.
  auto six = read_stream_history(R"([["g","live","win","ab",1,2]])");
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error().message, StartsWith("trailing characters at line 1 column "));

  // An optional value in the array form may be null.
  auto event = read_event_list(R"([[7,"ann","push",null,"pushed"]])");
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ((*event)[0].game, std::nullopt);
}

// A repeated key fails even when its value differs.
TEST(StreamInfoRead, DuplicateName) {
  auto streams =
      read_stream_list(R"([{"game":"g","name":"a","platform":"p","build_id":"b","updated_at":1,"name":"c"}])");
  ASSERT_FALSE(streams);
  EXPECT_THAT(streams.error().message, StartsWith("duplicate field `name` at line 1 column "));
}

// expires_secs may be absent, keys may come in any order, and token is required.
TEST(LoginReplyRead, OptionalExpiryAndRequiredToken) {
  auto without_expiry = read_login_reply(R"({"name":"ann","token":"t0k"})");
  ASSERT_TRUE(without_expiry) << without_expiry.error().message;
  EXPECT_EQ(*without_expiry, (LoginReply{"ann", "t0k", std::nullopt}));

  auto with_expiry = read_login_reply(R"({"expires_secs":3600,"token":"t","name":"n"})");
  ASSERT_TRUE(with_expiry) << with_expiry.error().message;
  EXPECT_EQ(with_expiry->expires_secs, 3600);

  auto without_token = read_login_reply(R"({"name":"ann","expires_secs":1})");
  ASSERT_FALSE(without_token);
  EXPECT_THAT(without_token.error().message, StartsWith("missing field `token` at line 1 column "));
}

// Whitespace around the body is accepted; an empty body, an object instead of a list, text or a
// second value after the list fail, and one bad element fails the whole list.
TEST(BodyRead, WholeBodyRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // empty: reads
  };
  const std::string one_stream = R"({"game":"g","name":"n","platform":"p","build_id":"b","updated_at":0})";
  const Case cases[] = {
      {"empty array", "[]", ""},
      {"white space around", " \t\r\n[" + one_stream + "]\n ", ""},
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"object instead of array", one_stream, "invalid type: "},
      {"text after the value", "[] x", "trailing characters at line 1 column "},
      {"second value", "[][]", "trailing characters at line 1 column "},
      {"one bad element spoils the list", "[" + one_stream + ",{}]", "missing field `game` at line 1 column "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = read_stream_list(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(streams) << streams.error().message;
    } else {
      ASSERT_FALSE(streams);
      EXPECT_THAT(streams.error().message, StartsWith(c.message));
    }
  }
}

// The list keeps order, duplicates and empty texts; numbers and objects are refused.
TEST(GameListRead, TextsInOrder) {
  auto games = read_game_list(R"(["zeta","alpha","","zeta"])");
  ASSERT_TRUE(games) << games.error().message;
  EXPECT_EQ(*games, (std::vector<std::string>{"zeta", "alpha", "", "zeta"}));

  auto numbers = read_game_list("[1]");
  ASSERT_FALSE(numbers);
  EXPECT_THAT(numbers.error().message, HasSubstr("expected a string"));
  EXPECT_FALSE(read_game_list(R"({"a":"b"})"));
}

// Every key is written in field order, with null for each absent optional.
TEST(RecordWrite, EveryKeyInTableOrder) {
  // Fields in order: id, game, platform, version, rev, config, size, files, chunks, uploaded_by,
  // created_at, broken, pinned, note; size is the largest u64.
  BuildInfo build{"id1", "g", "win", std::nullopt, "",   "dev", 18446744073709551615ull,
                  2,     3,   "ann", -1,           true, false, std::nullopt};
  StreamInfo stream{"g", "live", "mac", "b1", 1700000000, std::nullopt};
  // The smallest i64 is written as an expression because the literal 9223372036854775808 does not
  // fit a signed 64-bit integer.
  StreamHistoryInfo history{"g", "live", "mac", "b0", -9223372036854775807 - 1};
  EventInfo event{5, "ann", "push", std::nullopt, "pushed b1"};
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {"BuildInfo", written(build),
       R"({"id":"id1","game":"g","platform":"win","version":null,"rev":"","config":"dev",)"
       R"("size":18446744073709551615,"files":2,"chunks":3,"uploaded_by":"ann","created_at":-1,)"
       R"("broken":true,"pinned":false,"note":null})"},
      {"StreamInfo", written(stream),
       R"({"game":"g","name":"live","platform":"mac","build_id":"b1","updated_at":1700000000,"description":null})"},
      {"StreamHistoryInfo", written(history),
       R"({"game":"g","name":"live","platform":"mac","build_id":"b0","set_at":-9223372036854775808})"},
      {"EventInfo", written(event), R"({"at":5,"who":"ann","action":"push","game":null,"detail":"pushed b1"})"},
      {"Whoami", written(Whoami{"ann"}), R"({"name":"ann"})"},
      {"LoginReply", written(LoginReply{"ann", "t", std::nullopt}),
       R"({"name":"ann","token":"t","expires_secs":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

// What the page receives is what the server sent, value for value.
TEST(RecordWrite, ReadsBackUnchanged) {
  // Quote, backslash, newline, slash and non-ASCII bytes must all read back unchanged.
  BuildInfo build{"id", "g\"ame", "w/in", "1.0", "r\\1", "dev\n", 1, 2, 3, "\xc3\xa9ric", -42, false, true, ""};
  // The record sits inside an array because read_build_list reads lists.
  json::Writer writer;
  writer.begin_array();
  build.serialize(writer);
  writer.end_array();
  auto back = read_build_list(writer.text());
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], build);
  // The non-ASCII bytes appear in the text as they are, and the slash is not escaped.
  EXPECT_THAT(writer.text(), HasSubstr("\xc3\xa9ric"));
  EXPECT_THAT(writer.text(), HasSubstr("\"w/in\""));
}

// Request records write absent optionals as null and escape quotes, backslashes and newlines.
TEST(RequestRecords, CompactWithEveryKey) {
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {"flag with only pinned", FlagBuild{std::nullopt, true, std::nullopt}.serialize(),
       R"({"broken":null,"pinned":true,"note":null})"},
      {"flag with everything", FlagBuild{false, false, "bad \"disk\""}.serialize(),
       R"({"broken":false,"pinned":false,"note":"bad \"disk\""})"},
      {"set stream", SetStream{"g", "win", "00ff"}.serialize(), R"({"game":"g","platform":"win","build_id":"00ff"})"},
      {"empty description", DescribeStream{"g", ""}.serialize(), R"({"game":"g","description":""})"},
      {"p4 login", P4LoginRequest{"ann", "T\\1\n"}.serialize(), R"({"user":"ann","ticket":"T\\1\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

template <typename T>
Result<T> read_request(std::string_view body) {
  // Reads a whole body as one request record through its deserialize.
  return json::read_all<T>(body, [](json::Reader& reader) { return T::deserialize(reader); });
}

TEST(RequestRecords, ReadBack) {
  FlagBuild flag{std::nullopt, true, "n"};
  EXPECT_EQ(read_request<FlagBuild>(flag.serialize()), flag);
  // FlagBuild reads from an empty object to the default record, so all of its keys may be absent.
  EXPECT_EQ(read_request<FlagBuild>("{}"), FlagBuild{});
  SetStream set{"g", "p", "b"};
  EXPECT_EQ(read_request<SetStream>(set.serialize()), set);
  DescribeStream describe{"g", ""};
  EXPECT_EQ(read_request<DescribeStream>(describe.serialize()), describe);
  P4LoginRequest login{"u", "t"};
  EXPECT_EQ(read_request<P4LoginRequest>(login.serialize()), login);

  // description is a plain text, so null is refused, unlike the nullable fields of FlagBuild.
  auto null_description = read_request<DescribeStream>(R"({"game":"g","description":null})");
  ASSERT_FALSE(null_description);
  EXPECT_THAT(null_description.error().message, HasSubstr("expected a string"));
  auto no_ticket = read_request<P4LoginRequest>(R"({"user":"u"})");
  ASSERT_FALSE(no_ticket);
  EXPECT_THAT(no_ticket.error().message, StartsWith("missing field `ticket`"));
}

}  // namespace
}  // namespace kovra::api
