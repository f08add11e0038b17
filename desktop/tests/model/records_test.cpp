// The page records: what the readers accept and what the writers write.
#include <gtest/gtest.h>

#include "model/records.hpp"

namespace kovra_desktop {
namespace {

using kovra::json::read_all;
using kovra::json::Reader;

// Parses one Record from JSON text with Record::deserialize as the reader, so each case needs only
// the text and the record type.
template <typename Record>
kovra::Result<Record> read(std::string_view text) {
  return read_all<Record>(text, [](Reader& r) { return Record::deserialize(r); });
}

// Reading never trims or drops empty texts: null leaves version absent while an empty rev stays
// "", " n " keeps its spaces, unknown keys such as "x" are skipped, and the array form is read by
// position in the record's member order, with null again meaning absent.
TEST(RequestRecords, PublishRequestOptionalTexts) {
  struct Case {
    std::string text;
    PublishRequest expected;
  } cases[] = {
      {R"({"buildId":"id","platform":"win","pinned":false})", {"id", "win", {}, {}, {}, {}, {}, false}},
      {R"({"buildId":"id","platform":"win","version":null,"rev":"","note":" n ","pinned":true,"x":[]})",
       {"id", "win", std::nullopt, "", {}, {}, " n ", true}},
      {R"(["id","win","1.0",null,"cfg","live",null,true])", {"id", "win", "1.0", {}, "cfg", "live", {}, true}},
  };
  for (const auto& c : cases) {
    auto r = read<PublishRequest>(c.text);
    // The error message is streamed so that a text which fails to parse shows why.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// Only the optional texts are cleaned: trimmed of Unicode white space, and
// absent when nothing is left.
TEST(RequestRecords, PublishRequestCleanedTrimsTheOptionalTexts) {
  struct Case {
    PublishRequest given, cleaned;
  } cases[] = {
      {{" id ", " win ", {}, {}, {}, {}, {}, true}, {" id ", " win ", {}, {}, {}, {}, {}, true}},
      {{"id", "win", " 1.2 ", "", "  ", "\tnightly\n", " n ", false},
       {"id", "win", "1.2", {}, {}, "nightly", "n", false}},
      {{"id", "win", "\u00a0r\u3000", "\u2003", "a b", " \u00a0 ", "\u0085note\u2028", false},
       {"id", "win", "r", {}, "a b", {}, "note", false}},
  };
  // &c - cases is the case's index in the array, printed to name a failing case.
  for (const auto& c : cases) EXPECT_EQ(c.given.cleaned(), c.cleaned) << "case " << &c - cases;
}

// FetchRequest compares as {buildId, platform, stream} whatever the key order, and the reader
// keeps the spaces around the login texts.
TEST(RequestRecords, TextsMayBeEmptyAndExtraKeysAreIgnored) {
  auto fetch = read<FetchRequest>(R"({"stream":"","platform":"p","buildId":"b","more":{"a":1}})");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(*fetch, (FetchRequest{"b", "p", ""}));
  auto login = read<LoginRequest>(R"({"server":" s ","token":" t ","buildRoot":""})");
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (LoginRequest{" s ", " t ", ""}));
  auto p4 = read<P4LoginRequest>(R"(["s","r"])");
  ASSERT_TRUE(p4);
  EXPECT_EQ(*p4, (P4LoginRequest{"s", "r"}));
}

// Each expected text is the whole output, which fixes key order, spacing and naming: targets write
// build_id but checkouts write buildId. Empty lists and zero counters are still written, the
// game's quotes are escaped, and 18446744073709551615, the largest 64-bit unsigned value, is
// written in full.
TEST(AnswerRecords, WriteCompactWithEveryKey) {
  const LocalTarget target{"G", "win", "live", "/b/G/win/live", "abcd"};
  Dashboard dashboard;
  dashboard.targets = {target};
  StorageInfo storage;
  storage.cache = {1, 2, 3, 4};
  storage.cache_path = "/home/u/.kovra";
  storage.checkouts = {{"G", "win", "live", "/b/G/win/live", "abcd", 100, true}};
  storage.checkout_bytes = 100;

  struct Case {
    std::string json, expected;
  } cases[] = {
      {to_json(SessionInfo{true, "https://s", "/b", "G \"x\""}),
       R"({"hasToken":true,"server":"https://s","buildRoot":"/b","game":"G \"x\""})"},
      {to_json(User{"ana"}), R"({"user":"ana"})"},
      {to_json(Dashboard{}), R"({"streams":[],"history":[],"builds":[],"targets":[],"events":[]})"},
      {to_json(dashboard),
       R"({"streams":[],"history":[],"builds":[],)"
       R"("targets":[{"game":"G","platform":"win","name":"live","path":"/b/G/win/live","build_id":"abcd"}],)"
       R"("events":[]})"},
      {to_json(Staged{"00ff", 2, 300, 3, {3, 1, 300, 100}}),
       R"({"buildId":"00ff","files":2,"bytes":300,"chunks":3,)"
       R"("plan":{"total_chunks":3,"missing_chunks":1,"total_bytes":300,"missing_bytes":100}})"},
      {to_json(StorageInfo{}),
       R"({"cache":{"chunks":0,"chunk_bytes":0,"manifests":0,"manifest_bytes":0,"temporaries":0,"temporary_bytes":0},)"
       R"("cachePath":"","checkouts":[],"checkoutBytes":0})"},
      {to_json(storage),
       R"({"cache":{"chunks":1,"chunk_bytes":2,"manifests":3,"manifest_bytes":4,"temporaries":0,"temporary_bytes":0},)"
       R"("cachePath":"/home/u/.kovra",)"
       R"("checkouts":[{"game":"G","platform":"win","name":"live","path":"/b/G/win/live","buildId":"abcd",)"
       R"("bytes":100,"exists":true}],"checkoutBytes":100})"},
      {to_json(OpProgress{"install", 18446744073709551615u, 7}),
       R"({"phase":"install","done":18446744073709551615,"total":7})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

}  // namespace
}  // namespace kovra_desktop
