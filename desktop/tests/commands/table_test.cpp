// The dispatcher: which names are commands, how arguments are read and what
// an argument error says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <expected>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/commands.hpp"
#include "model/prefs.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using testing::TestHome;
using testing::TestHost;

// The starting values are distinct, so a test can tell whether a command ran.
class DispatchTest : public ::testing::Test {
 protected:
  TestHome home_;
  // Members are built in declaration order: home_ before state_, which reads its options, and
  // state_ before host_, which uses it.
  AppState state_{Session{.server = "https://builds", .token = "t", .build_root = "/b", .game = "Old", .targets = {}},
                  home_.options()};
  TestHost host_{state_};
};

TEST_F(DispatchTest, NamesMatchExactly) {
  for (std::string name : {"Session_info", "session_info ", " session_info", "sessioninfo", "", "SESSION_INFO"}) {
    // start only dispatches, so an unknown name is reported as unhandled and never answered.
    auto started = host_.start(name);
    EXPECT_FALSE(started.handled) << '"' << name << '"';
    // An unhandled name leaves no answer pending.
    EXPECT_FALSE(started.answer.ready());
  }
  EXPECT_TRUE(host_.start("session_info").handled);
}

TEST_F(DispatchTest, ArgumentErrorsNameKeyCommandAndReason) {
  struct Case {
    std::string command, args, error;
  } cases[] = {
      {"set_game", "{}", "invalid args `game` for command `set_game`: command set_game missing required key game"},
      {"set_game", "", "invalid args `game` for command `set_game`: command set_game missing required key game"},
      {"set_game", R"({"Game":"x"})",
       "invalid args `game` for command `set_game`: command set_game missing required key game"},
      {"set_game", R"({"game":null})",
       "invalid args `game` for command `set_game`: invalid type: null, expected a string"},
      {"set_game", R"({"game":{"a":1}})",
       "invalid args `game` for command `set_game`: invalid type: map, expected a string"},
      {"set_build_root", R"({"buildRoot":5})",
       "invalid args `buildRoot` for command `set_build_root`: invalid type: integer `5`, expected a string"},
      {"set_build_root", R"({"buildRoot":1.5})",
       "invalid args `buildRoot` for command `set_build_root`: invalid type: floating point `1.5`, expected a string"},
      {"set_build_root", R"({"build_root":"/x"})",
       "invalid args `buildRoot` for command `set_build_root`: command set_build_root missing required key buildRoot"},
      {"set_build_root", R"({"buildRoot":["/x"]})",
       "invalid args `buildRoot` for command `set_build_root`: invalid type: sequence, expected a string"},
      // The keys are read in table order: the first that fails is named.
      {"destination", R"({"platform":"p"})",
       "invalid args `name` for command `destination`: command destination missing required key name"},
      {"destination", R"({"name":5})",
       "invalid args `platform` for command `destination`: command destination missing required key platform"},
      {"describe_stream", R"({"description":null,"name":"n"})",
       "invalid args `description` for command `describe_stream`: invalid type: null, expected a string"},
      // Records, read on their tasks; a value over several lines still gives no position.
      {"fetch", R"({"request":{"buildId":"a","platform":"p"}})",
       "invalid args `request` for command `fetch`: missing field `stream`"},
      {"publish", "{\"request\":{\"buildId\":\"a\",\n \"platform\":\"p\",\n \"pinned\":1}}",
       "invalid args `request` for command `publish`: invalid type: integer `1`, expected a boolean"},
      {"login", R"({"request":"x at line 1 column 2"})",
       "invalid args `request` for command `login`: invalid type: string \"x at line 1 column 2\", expected struct "
       "LoginRequest"},
      {"p4_login", R"({"request":["s"]})",
       "invalid args `request` for command `p4_login`: invalid length 1, expected struct P4LoginRequest with 2 "
       "elements"},
  };
  // Each call must fail with exactly the text given, naming the key, the command and the reason.
  for (const auto& c : cases) {
    Answer answer = host_.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << ' ' << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.args;
  }
  // None of them ran.
  auto session = state_.session.lock();
  // The game, the build root and the missing preferences file show that no failing call reached
  // its command.
  EXPECT_EQ((*session)->game, "Old");
  EXPECT_EQ((*session)->build_root, "/b");
  EXPECT_FALSE(std::filesystem::exists(home_.prefs_file()));
}

TEST_F(DispatchTest, ExtraKeysAreIgnoredAndTheLastOfARepeatedKeyCounts) {
  // Keys outside the command's table are skipped, whatever their values.
  EXPECT_EQ(host_.call("set_game", R"({"other":[1,{"x":null}],"game":"A","more":true})"), Answer("null"));
  // With "game" repeated, the last value, "C", is the one applied.
  EXPECT_EQ(host_.call("set_game", R"({"game":"B","game":"C"})"), Answer("null"));
  auto session = state_.session.lock();
  EXPECT_EQ((*session)->game, "C");
}

TEST_F(DispatchTest, CommandsWithoutKeysIgnoreTheirArguments) {
  // A command with no keys does not parse its arguments, so even text that is not JSON is
  // accepted.
  EXPECT_TRUE(host_.call("session_info", "not json"));
  EXPECT_EQ(host_.call("cancel_op", R"({"x":1})"), Answer("null"));
}

// What reading `value` as a Record argument fails with, or "ok".
template <typename Record>
std::string failure_of(std::string_view value) {
  // read_argument gives the record or the reader's error text; failure_of turns success into "ok"
  // so both can be compared as strings.
  auto read = read_argument<Record>(value);
  return read ? "ok" : read.error();
}

// Request records in argument position: the record reader's text, without
// a position, is the description.
TEST(ArgumentRecords, RecordFailuresBecomeTheDescription) {
  struct Case {
    // Points at one instantiation of failure_of, so records of different types fit in one table.
    std::string (*read)(std::string_view value);
    std::string value, description;
  } cases[] = {
      {failure_of<FetchRequest>, R"({"buildId":"a","platform":"p"})", "missing field `stream`"},
      {failure_of<FetchRequest>, R"({"buildId":"a","platform":"p","stream":7})",
       "invalid type: integer `7`, expected a string"},
      {failure_of<FetchRequest>, R"("x")", "invalid type: string \"x\", expected struct FetchRequest"},
      {failure_of<FetchRequest>, R"(["a","p"])", "invalid length 2, expected struct FetchRequest with 3 elements"},
      {failure_of<FetchRequest>, R"(["a","p","s","x"])",
       "invalid length 4, expected struct FetchRequest with 3 elements"},
      {failure_of<LoginRequest>, R"(["s","t","r",null,{"k":[]}])",
       "invalid length 5, expected struct LoginRequest with 3 elements"},
      {failure_of<P4LoginRequest>, R"(["s","r",""])",
       "invalid length 3, expected struct P4LoginRequest with 2 elements"},
      {failure_of<PublishRequest>, R"(["a","p",null,null,null,null,null,true,false])",
       "invalid length 9, expected struct PublishRequest with 8 elements"},
      {failure_of<PublishRequest>, R"({"buildId":"a","platform":"p"})", "missing field `pinned`"},
      {failure_of<PublishRequest>, R"({"buildId":null,"platform":"p","pinned":true})",
       "invalid type: null, expected a string"},
      {failure_of<PublishRequest>, R"({"buildId":"a","platform":"p","pinned":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {failure_of<LoginRequest>, R"({"server":"s","token":"t"})", "missing field `buildRoot`"},
      {failure_of<LoginRequest>, "null", "invalid type: null, expected struct LoginRequest"},
      {failure_of<P4LoginRequest>, R"([1,2,3])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.value), c.description) << c.value;
  }
}

// One call of the page to the native side: `invoke('name')` or
// `invoke('name', { key: value, shorthand, ... })`.
struct PageCall {
  std::string name;
  // Key names only. Values are skipped, so shorthand keys and "key: value" keys look the same.
  std::vector<std::string> keys;  // the argument object's own keys, in the page's order
  bool operator==(const PageCall&) const = default;
};

// The characters of a JavaScript identifier, plus digits.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// Skips one quoted string literal starting at `at`; false when unterminated.
bool skip_string(std::string_view js, std::size_t& at) {
  // The opening character is taken as the quote. A backslash skips the character after it, so an
  // escaped quote does not end the string.
  const char quote = js[at++];
  while (at < js.size() && js[at] != quote) at += js[at] == '\\' ? 2 : 1;
  // This also covers a backslash as the last character, which steps past the end.
  if (at >= js.size()) return false;
  ++at;
  return true;
}

void skip_space(std::string_view js, std::size_t& at) {
  while (at < js.size() && std::isspace(static_cast<unsigned char>(js[at]))) ++at;
}

// The keys of the object literal starting at `at` (its `{`); ends after the
// closing `}`. Values are skipped with their brackets and strings.
std::expected<std::vector<std::string>, std::string> object_keys(std::string_view js, std::size_t& at) {
  std::vector<std::string> keys;
  // `at` must point at the `{` when called.
  ++at;  // the `{`
  for (;;) {
    skip_space(js, at);
    // A `}` here ends the object, whether it is empty or follows a trailing comma.
    if (at < js.size() && js[at] == '}') {
      ++at;
      return keys;
    }
    // A key is a run of name characters; a quoted or computed key yields none and fails below.
    std::size_t start = at;
    while (at < js.size() && is_name_char(js[at])) ++at;
    if (at == start) return std::unexpected(fmt::format("no key at offset {}", start));
    keys.emplace_back(js.substr(start, at - start));
    // Depth counts open brackets inside a value, so commas and closers nested in it do not end it.
    // For example, in `x: f(1, {y: 2})` the comma is read at depth 1.
    int depth = 0;
    while (at < js.size() && (depth > 0 || (js[at] != ',' && js[at] != '}'))) {
      const char c = js[at];
      // Strings are skipped whole, so the `}` in `z: '}'` does not close the object.
      if (c == '\'' || c == '"' || c == '`') {
        if (!skip_string(js, at)) return std::unexpected("unterminated string");
        continue;
      }
      if (c == '{' || c == '[' || c == '(') ++depth;
      if (c == '}' || c == ']' || c == ')') --depth;
      ++at;
    }
    // Reaching the end inside a value means the object was never closed.
    if (at >= js.size()) return std::unexpected("unterminated object");
    // The comma is consumed; a `}` is left for the next turn of the loop, which ends the object.
    if (js[at] == ',') ++at;
  }
}

// Every `invoke(` of the page's script, which must name its command with a
// string literal and give its arguments, if any, as an object literal; the
// definition of invoke itself is not a call.
std::expected<std::vector<PageCall>, std::string> page_calls(std::string_view js) {
  constexpr std::string_view call = "invoke(";
  std::vector<PageCall> calls;
  // Searching from found + 1 moves on to the next occurrence after any match, including skipped
  // ones.
  for (std::size_t found = js.find(call); found != std::string_view::npos; found = js.find(call, found + 1)) {
    // A name character or a dot before it rules out member calls such as host.invoke and longer
    // names such as myinvoke.
    if (found > 0 && (is_name_char(js[found - 1]) || js[found - 1] == '.')) continue;
    // The definition `function invoke(` is passed over.
    if (js.substr(0, found).ends_with("function ")) continue;
    std::size_t at = found + call.size();
    const std::string where = fmt::format("the call at offset {}", found);
    skip_space(js, at);
    if (at >= js.size() || (js[at] != '\'' && js[at] != '"'))
      return std::unexpected(where + " does not name its command with a string literal");
    const std::size_t name_start = at + 1;
    if (!skip_string(js, at)) return std::unexpected(where + " has an unterminated name");
    // After skip_string, `at` is just past the closing quote, so the name ends at at - 1.
    PageCall page_call{std::string(js.substr(name_start, at - 1 - name_start)), {}};
    skip_space(js, at);
    if (at < js.size() && js[at] == ',') {
      ++at;
      skip_space(js, at);
      // Arguments must be an object literal; a variable such as `args` has keys that cannot be
      // read from the text.
      if (at >= js.size() || js[at] != '{') return std::unexpected(where + " gives no object literal as arguments");
      auto keys = object_keys(js, at);
      if (!keys) return std::unexpected(where + ": " + keys.error());
      page_call.keys = std::move(*keys);
      skip_space(js, at);
    }
    // After the name and the optional object, only `)` may follow.
    if (at >= js.size() || js[at] != ')') return std::unexpected(where + " has more than a name and an object");
    calls.push_back(std::move(page_call));
  }
  return calls;
}

std::vector<PageCall> app_js_calls() {
  // The script is read from the path KOVRA_APP_JS_PATH names.
  std::ifstream file(KOVRA_APP_JS_PATH, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // The stream is checked after reading, so a missing file is reported here.
  EXPECT_TRUE(file) << "cannot read " << KOVRA_APP_JS_PATH;
  auto calls = page_calls(text.str());
  // A script that cannot be parsed is reported, and no calls are returned; the table test then
  // also reports every entry as never called.
  if (!calls) {
    ADD_FAILURE() << calls.error();
    return {};
  }
  return *calls;
}

std::vector<std::string> table_keys(const CommandEntry& entry) {
  std::vector<std::string> keys;
  // Empty key slots in the entry are skipped.
  for (std::string_view key : entry.keys)
    if (!key.empty()) keys.emplace_back(key);
  return keys;
}

TEST(PageCalls, ReadNamesAndTopLevelKeys) {
  struct Case {
    std::string js;
    std::expected<std::vector<PageCall>, std::string> calls;
  } cases[] = {
      {"function invoke(name, args) {} host.invoke(x); myinvoke(y); await invoke('a');",
       std::vector<PageCall>{{"a", {}}}},
      {R"(invoke("b", { name, description }); invoke('c', {x: f(1, {y: 2}), z: '}', w: [1, 2]}))",
       std::vector<PageCall>{{"b", {"name", "description"}}, {"c", {"x", "z", "w"}}}},
      {"invoke('d', { request: {\n  buildId, pinned: Boolean(f.pinned),\n} })",
       std::vector<PageCall>{{"d", {"request"}}}},
      {"invoke(name)", std::unexpected("the call at offset 0 does not name its command with a string literal")},
      {"invoke('e', args)", std::unexpected("the call at offset 0 gives no object literal as arguments")},
  };
  // The unexpected results require the exact error text as well as failure.
  for (const auto& c : cases) EXPECT_EQ(page_calls(c.js), c.calls) << c.js;
}

// The table holds exactly the commands the page calls, and reads the keys
// the page sends with each call.
TEST(CommandTable, HoldsTheCommandsThePageCalls) {
  const auto calls = app_js_calls();
  std::set<std::string> called;
  for (const PageCall& call : calls) {
    called.insert(call.name);
    const CommandEntry* entry = find_command(call.name);
    if (!entry) {
      ADD_FAILURE() << "app.js calls " << call.name << ", which the table lacks";
      continue;
    }
    // Both key lists are sorted, so only the set of keys is compared here; their order is checked
    // by EntriesFollowThePageInterface.
    auto sent = call.keys;
    auto read = table_keys(*entry);
    std::ranges::sort(sent);
    std::ranges::sort(read);
    EXPECT_EQ(sent, read) << "the keys app.js sends to " << call.name;
  }
  // The reverse check: every table entry must be called by the page.
  for (const CommandEntry& entry : command_table())
    EXPECT_TRUE(called.contains(std::string(entry.name)))
        << "the table holds " << entry.name << ", which app.js never calls";
  // A command more or less is a change of the page interface: made here on purpose.
  EXPECT_EQ(called.size(), 20u);
}

// Where each command runs and what each of its arguments is read as, in
// reading order, shown by what a number in its place fails with. Every
// registered command must stand here, in this order.
TEST_F(DispatchTest, EntriesFollowThePageInterface) {
  constexpr std::string_view text = "a string";
  struct Argument {
    std::string_view key, expecting;
  };
  struct Row {
    std::string_view name;
    Runs runs;
    std::vector<Argument> args;
  };
  // The rows are in the table's order, and within a row the arguments are in reading order.
  const Row rows[] = {
      {"session_info", Runs::dispatcher, {}},
      {"set_game", Runs::dispatcher, {{"game", text}}},
      {"set_build_root", Runs::dispatcher, {{"buildRoot", text}}},
      {"cancel_op", Runs::dispatcher, {}},
      {"logout", Runs::dispatcher, {}},
      {"destination", Runs::dispatcher, {{"platform", text}, {"name", text}}},
      {"open_checkout", Runs::dispatcher, {{"path", text}}},
      {"fetch", Runs::task, {{"request", "struct FetchRequest"}}},
      {"stage", Runs::task, {{"directory", text}}},
      {"publish", Runs::task, {{"request", "struct PublishRequest"}}},
      {"login", Runs::task, {{"request", "struct LoginRequest"}}},
      {"resume", Runs::task, {}},
      {"p4_login", Runs::task, {{"request", "struct P4LoginRequest"}}},
      {"list_games", Runs::task, {}},
      {"refresh", Runs::task, {}},
      {"describe_stream", Runs::task, {{"name", text}, {"description", text}}},
      {"preflight", Runs::task, {{"buildId", text}}},
      {"delete_checkout", Runs::task, {{"path", text}}},
      {"storage", Runs::task, {}},
      {"clear_cache", Runs::task, {}},
  };
  // The cursor only moves forward, so an entry found out of order runs past the end and fails the
  // assertion.
  std::size_t row = 0;
  for (const CommandEntry& entry : command_table()) {
    while (row < std::size(rows) && rows[row].name != entry.name) ++row;
    ASSERT_LT(row, std::size(rows)) << entry.name << " is not a page command or is out of order";
    EXPECT_EQ(entry.runs, rows[row].runs) << entry.name;
    std::vector<std::string> expected_keys;
    for (const Argument& arg : rows[row].args) expected_keys.emplace_back(arg.key);
    EXPECT_EQ(table_keys(entry), expected_keys) << entry.name;

    // The arguments before the one under test are texts here: "" reads.
    std::string before;
    bool after_record = false;
    for (const Argument& arg : rows[row].args) {
      // Once a record argument has been tested, later keys cannot be reached, because the
      // placeholder "" is only given to text arguments.
      ASSERT_FALSE(after_record) << entry.name << ": give the record before " << arg.key << " a value of its own";
      // `{{` is a literal brace in fmt. For destination's second key this gives
      // {"platform":"","name":5}.
      const std::string args = fmt::format("{{{}\"{}\":5}}", before, arg.key);
      const std::string error =
          fmt::format("invalid args `{}` for command `{}`: invalid type: integer `5`, expected {}", arg.key, entry.name,
                      arg.expecting);
      // A 5 where text is read fails with "expected a string". Where a record is read it fails
      // with "expected struct …", which shows the argument's type.
      EXPECT_EQ(host_.call(std::string(entry.name), args), Answer(std::unexpected(error))) << args;
      // A text argument gets "" so the next key can be reached.
      if (arg.expecting == text) before += fmt::format("\"{}\":\"\",", arg.key);
      else after_record = true;
    }
  }
  // None of them ran.
  auto session = state_.session.lock();
  EXPECT_EQ((*session)->game, "Old");
  EXPECT_FALSE(std::filesystem::exists(home_.prefs_file()));
}

TEST(CommandTable, QuickCommandsComeFirstAndNamesAreUnique) {
  auto table = command_table();
  ASSERT_FALSE(table.empty());
  bool tasks_began = false;
  // Once one task is seen, any later dispatcher entry fails, so quick commands form one block at
  // the start.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].runs == Runs::task) tasks_began = true;
    EXPECT_FALSE(tasks_began && table[i].runs == Runs::dispatcher) << table[i].name;
    // find_command must return this very entry, which also holds only if no earlier entry has the
    // same name.
    EXPECT_EQ(find_command(table[i].name), &table[i]);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(table[i].name, table[j].name);
  }
}

}  // namespace
}  // namespace kovra_desktop
