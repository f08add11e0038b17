// The dispatcher: which names are commands, how arguments are read and what
// an argument error says.
#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "model/prefs.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using testing::TestHome;
using testing::TestHost;

class DispatchTest : public ::testing::Test {
 protected:
  TestHome home_;
  // The prefs file is not written by the fixture, so its absence later shows that no command saved
  // anything.
  AppState state_{Session{.server = "https://builds", .token = "t", .build_root = "/b", .game = "Old", .targets = {}},
                  home_.options()};
  TestHost host_{state_};
};

TEST_F(DispatchTest, NamesMatchExactly) {
  // Names that differ from a command only in case, spaces, a missing underscore, or by being empty
  // are not handled, and nothing answers them.
  for (std::string name : {"Session_info", "session_info ", " session_info", "sessioninfo", "", "SESSION_INFO"}) {
    auto started = host_.start(name);
    EXPECT_FALSE(started.handled) << '"' << name << '"';
    EXPECT_FALSE(started.answer.ready());
  }
  EXPECT_TRUE(host_.start("session_info").handled);
}

// Each error has the form "invalid args `key` for command `name`: reason". Empty arguments read
// like {}, keys are matched case-sensitively, and the reason names the type that was found.
TEST_F(DispatchTest, ArgumentErrorsNameKeyCommandAndReason) {
  struct Case {
    std::string command, args, error;
  } cases[] = {
      {"set_game", "{}", "invalid args `game` for command `set_game`: command set_game missing required key game"},
      {"set_game", "", "invalid args `game` for command `set_game`: command set_game missing required key game"},
      {"set_game", R"({"Game":"x"})",
       "invalid args `game` for command `set_game`: command set_game missing required key game"},
      {"set_game", R"({"game":null})", "invalid args `game` for command `set_game`: invalid type: null, expected a string"},
      {"set_game", R"({"game":{"a":1}})", "invalid args `game` for command `set_game`: invalid type: map, expected a string"},
      {"set_build_root", R"({"buildRoot":5})",
       "invalid args `buildRoot` for command `set_build_root`: invalid type: integer `5`, expected a string"},
      {"set_build_root", R"({"buildRoot":1.5})",
       "invalid args `buildRoot` for command `set_build_root`: invalid type: floating point `1.5`, expected a string"},
      {"set_build_root", R"({"build_root":"/x"})",
       "invalid args `buildRoot` for command `set_build_root`: command set_build_root missing required key buildRoot"},
      {"set_build_root", R"({"buildRoot":["/x"]})",
       "invalid args `buildRoot` for command `set_build_root`: invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    Answer answer = host_.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << ' ' << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.args;
  }
  // None of them ran.
  auto session = state_.session.lock();
  EXPECT_EQ((*session)->game, "Old");
  EXPECT_EQ((*session)->build_root, "/b");
  EXPECT_FALSE(std::filesystem::exists(home_.prefs_file()));
}

TEST_F(DispatchTest, ExtraKeysAreIgnoredAndTheLastOfARepeatedKeyCounts) {
  // Extra keys of any type are skipped. When a key repeats, the last value is read: "B" then "C"
  // leaves "C".
  EXPECT_EQ(host_.call("set_game", R"({"other":[1,{"x":null}],"game":"A","more":true})"), Answer("null"));
  EXPECT_EQ(host_.call("set_game", R"({"game":"B","game":"C"})"), Answer("null"));
  auto session = state_.session.lock();
  EXPECT_EQ((*session)->game, "C");
}

TEST_F(DispatchTest, CommandsWithoutKeysIgnoreTheirArguments) {
  // A command with no keys answers even when its argument text is not JSON.
  EXPECT_TRUE(host_.call("session_info", "not json"));
  EXPECT_EQ(host_.call("cancel_op", R"({"x":1})"), Answer("null"));
}

// Request records in argument position: the record reader's text, without
// a position, is the description.
TEST(ArgumentRecords, RecordFailuresBecomeTheDescription) {
  // A request record can be read from an object or from an array of exactly the record's field
  // count: 3 for fetch and login, 2 for p4_login, 8 for publish. A wrong count or type is
  // described without a position.
  struct Case {
    Arg kind;
    std::string value, description;
  } cases[] = {
      {Arg::fetch_request, R"({"buildId":"a","platform":"p"})", "missing field `stream`"},
      {Arg::fetch_request, R"({"buildId":"a","platform":"p","stream":7})", "invalid type: integer `7`, expected a string"},
      {Arg::fetch_request, R"("x")", "invalid type: string \"x\", expected struct FetchRequest"},
      {Arg::fetch_request, R"(["a","p"])", "invalid length 2, expected struct FetchRequest with 3 elements"},
      {Arg::fetch_request, R"(["a","p","s","x"])", "invalid length 4, expected struct FetchRequest with 3 elements"},
      {Arg::login_request, R"(["s","t","r",null,{"k":[]}])",
       "invalid length 5, expected struct LoginRequest with 3 elements"},
      {Arg::p4_login_request, R"(["s","r",""])", "invalid length 3, expected struct P4LoginRequest with 2 elements"},
      {Arg::publish_request, R"(["a","p",null,null,null,null,null,true,false])",
       "invalid length 9, expected struct PublishRequest with 8 elements"},
      {Arg::publish_request, R"({"buildId":"a","platform":"p"})", "missing field `pinned`"},
      {Arg::publish_request, R"({"buildId":null,"platform":"p","pinned":true})",
       "invalid type: null, expected a string"},
      {Arg::publish_request, R"({"buildId":"a","platform":"p","pinned":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {Arg::login_request, R"({"server":"s","token":"t"})", "missing field `buildRoot`"},
      {Arg::login_request, "null", "invalid type: null, expected struct LoginRequest"},
      {Arg::p4_login_request, R"([1,2,3])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto description = read_argument(c.kind, c.value);
    ASSERT_FALSE(description) << c.value;
    EXPECT_EQ(description.error(), c.description) << c.value;
  }
}

// The page's commands: name, where each runs and its argument keys in
// reading order. Every registered command must stand here, in this order.
TEST(CommandTable, EntriesFollowThePageInterface) {
  struct Row {
    std::string_view name;
    Runs runs;
    std::vector<std::string_view> keys;
  };
  const Row rows[] = {
      {"session_info", Runs::dispatcher, {}},
      {"set_game", Runs::dispatcher, {"game"}},
      {"set_build_root", Runs::dispatcher, {"buildRoot"}},
      {"cancel_op", Runs::dispatcher, {}},
      {"logout", Runs::dispatcher, {}},
      {"destination", Runs::dispatcher, {"platform", "name"}},
      {"open_checkout", Runs::dispatcher, {"path"}},
      {"fetch", Runs::task, {"request"}},
      {"stage", Runs::task, {"directory"}},
      {"publish", Runs::task, {"request"}},
      {"login", Runs::task, {"request"}},
      {"resume", Runs::task, {}},
      {"p4_login", Runs::task, {"request"}},
      {"list_games", Runs::task, {}},
      {"refresh", Runs::task, {}},
      {"describe_stream", Runs::task, {"name", "description"}},
      {"preflight", Runs::task, {"buildId"}},
      {"delete_checkout", Runs::task, {"path"}},
      {"storage", Runs::task, {}},
      {"clear_cache", Runs::task, {}},
  };
  // The row index only moves forward, so each table entry must match a row at or after the
  // previous match. Rows may be skipped, but a name that is missing from the rows, or out of their
  // order, fails.
  std::size_t row = 0;
  for (const CommandEntry& entry : command_table()) {
    while (row < std::size(rows) && rows[row].name != entry.name) ++row;
    ASSERT_LT(row, std::size(rows)) << entry.name << " is not a page command or is out of order";
    EXPECT_EQ(entry.runs, rows[row].runs) << entry.name;
    std::vector<std::string_view> keys;
    // Argument specs with an empty key take no key from the arguments and are left out of the
    // comparison.
    for (const ArgSpec& spec : entry.args)
      if (!spec.key.empty()) keys.push_back(spec.key);
    EXPECT_EQ(keys, rows[row].keys) << entry.name;
  }
}

TEST(CommandTable, QuickCommandsComeFirstAndNamesAreUnique) {
  auto table = command_table();
  ASSERT_FALSE(table.empty());
  bool tasks_began = false;
  // Once a task entry appears, no dispatcher entry may follow it. find_command must return this
  // very entry, and every name must differ from all the names before it.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].runs == Runs::task) tasks_began = true;
    EXPECT_FALSE(tasks_began && table[i].runs == Runs::dispatcher) << table[i].name;
    EXPECT_EQ(find_command(table[i].name), &table[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(table[i].name, table[j].name);
  }
}

}  // namespace
}  // namespace kovra_desktop
