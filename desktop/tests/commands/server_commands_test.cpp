// refresh, list_games, describe_stream and preflight through the
// dispatcher: against the development server with its demo data, and
// against a scripted server where the exact requests matter.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

#include "devserver_fixture.hpp"
#include "kovra/remote.hpp"
#include "kovra/store.hpp"
#include "kovra/transfer.hpp"
#include "model/prefs.hpp"
#include "server_fixture.hpp"
#include "support/env.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using kovra::remote::Remote;
using kovra::testing::DevServer;
using kovra::testing::HttpConnection;
using kovra::testing::HttpFixture;
using kovra::testing::HttpRequest;
using kovra::testing::ScopedEnv;
using testing::error_answer;
using testing::TestHome;
using testing::TestHost;

// Also the single name list_games must return for the demo data.
constexpr std::string_view demo_game = "Demo Game";

// Only demo_target belongs to the demo game. refresh must answer with it alone, although the
// session also holds other_target, listed first.
const LocalTarget demo_target{std::string(demo_game), "win", "live", "/b/Demo Game/win/live", "abc"};
const LocalTarget other_target{"Other", "win", "live", "/b/Other/win/live", "def"};

// Serializes records exactly as the answer does, one array of each record's serialize(). This lets
// whole answers be compared as strings.
template <typename Record>
std::string json_list(const std::vector<Record>& records) {
  kovra::json::Writer writer;
  writer.begin_array();
  for (const auto& record : records) record.serialize(writer);
  writer.end_array();
  return writer.take();
}

// "METHOD TARGET" of every request the server logged, in order, once at
// least `expected` are in (it logs each after answering it).
std::vector<std::string> logged(const DevServer& server, std::size_t expected) {
  // Polls up to 500 times, 10 ms apart, so about 5 s at most. After that it returns whatever is
  // logged, and the caller's size check fails.
  std::vector<std::string> requests;
  for (int i = 0; i < 500; ++i) {
    requests.clear();
    std::istringstream lines(server.log());
    // Each line is cut at its last space, dropping the final field. A line with no space is kept
    // whole, since rfind gives npos.
    for (std::string line; std::getline(lines, line);) requests.push_back(line.substr(0, line.rfind(' ')));
    if (requests.size() >= expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return requests;
}

class DemoServerTest : public testing::HostOnServer {
 protected:
  // --log makes the server keep the request log that logged() reads. --demo provides the games,
  // streams, builds and events the tests compare against.
  DemoServerTest()
      : HostOnServer({"--demo", "--log"}, [](const DevServer& server) {
          return Session{.server = server.url(),
                         .token = server.token(),
                         .build_root = "/b",
                         .game = std::string(demo_game),
                         .targets = {other_target, demo_target}};
        }) {}

  void SetUp() override { ASSERT_TRUE(server_.running()); }
  // A direct client that bypasses the host, used to learn what refresh should have fetched.
  Remote remote() const { return Remote::create(server_.url(), server_.token()); }
};

TEST_F(DemoServerTest, RefreshGathersTheSelectedGame) {
  const std::string game(demo_game);
  auto streams = remote().list_streams(game);
  ASSERT_TRUE(streams && streams->size() > 1);
  std::vector<kovra::api::StreamHistoryInfo> history;
  for (const auto& s : *streams) {
    auto entries = remote().stream_history(s.game, s.name, s.platform, 20);
    ASSERT_TRUE(entries);
    history.insert(history.end(), entries->begin(), entries->end());
  }
  auto builds = remote().list_builds({game, std::nullopt, std::nullopt, 250});
  auto events = remote().events(game, 50);
  ASSERT_TRUE(builds && events);
  ASSERT_FALSE(builds->empty() || events->empty() || history.empty());

  // The fixture's probe, then the requests above.
  const std::size_t before = 1 + 3 + streams->size();
  // Waits until the direct requests are all logged, so the requests after index before are
  // refresh's own.
  ASSERT_EQ(logged(server_, before).size(), before);
  Answer answer = host_.call("refresh");
  ASSERT_TRUE(answer) << answer.error();
  kovra::json::Writer targets;
  targets.begin_array();
  write_target(targets, demo_target);
  targets.end_array();
  // The demo's events are all pushes and stream moves.
  for (const auto& e : *events) EXPECT_TRUE(e.action == "push" || e.action == "stream") << e.action;
  // refresh shows at most the first 25 events. The min handles a demo with fewer.
  std::vector<kovra::api::EventInfo> shown(events->begin(),
                                           events->begin() + std::min<std::ptrdiff_t>(25, std::ssize(*events)));
  // The exact answer, in key order: streams, histories of all streams in stream order, builds,
  // this game's targets, shown events.
  EXPECT_EQ(*answer, R"({"streams":)" + json_list(*streams) + R"(,"history":)" + json_list(history) + R"(,"builds":)" +
                         json_list(*builds) + R"(,"targets":)" + targets.take() + R"(,"events":)" + json_list(shown) +
                         "}");

  // Streams, one history request per stream, builds, events; nothing else
  // before the test's own last request.
  ASSERT_TRUE(remote().list_games());
  const auto requests = logged(server_, before + 3 + streams->size() + 1);
  std::vector<std::string> made(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
  ASSERT_EQ(made.size(), 3 + streams->size() + 1);
  ASSERT_EQ(made.back(), "GET /games");
  made.pop_back();
  EXPECT_TRUE(made.front().starts_with("GET /streams?game=Demo%20Game")) << made.front();
  for (std::size_t i = 0; i < streams->size(); ++i) EXPECT_TRUE(made[1 + i].find("/history?") != std::string::npos);
  // After pop_back, made holds the streams request, then one history per stream, then builds at
  // index size-2 and events at size-1.
  EXPECT_TRUE(made[made.size() - 2].starts_with("GET /builds?game=Demo%20Game&limit=250"));
  EXPECT_TRUE(made.back().starts_with("GET /events?limit=50&game=Demo%20Game"));
}

TEST_F(DemoServerTest, ListGamesDescribeStreamAndPreflight) {
  EXPECT_EQ(host_.call("list_games"), Answer(R"(["Demo Game"])"));

  // The description is stored with its spaces untouched, as the loop below checks.
  EXPECT_EQ(host_.call("describe_stream", R"({"name":"qa","description":"  spaced  "})"), Answer("null"));
  auto streams = remote().list_streams(std::string(demo_game));
  ASSERT_TRUE(streams);
  for (const auto& s : *streams) {
    if (s.name != "qa") continue;
    EXPECT_EQ(s.description, "  spaced  ");
  }

  kovra::testing::TempDir store_dir;
  // Points the local store at a temp dir, so the manifest preflight saves can be opened here.
  ScopedEnv store("KOVRA_STORE", store_dir.path().string());
  auto builds = remote().list_builds({std::string(demo_game), std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(builds && !builds->empty());
  const std::string id = builds->front().id;
  std::string upper = id;
  // An upper-case id checks that preflight accepts hex in either case. The manifest is still found
  // under the parsed hash.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer plan = host_.call("preflight", R"({"buildId":")" + upper + R"("})");
  ASSERT_TRUE(plan) << plan.error();
  auto opened = kovra::store::LocalStore::open(store_dir.path());
  ASSERT_TRUE(opened);
  auto manifest = opened->read_manifest(*kovra::chunker::ChunkHash::from_str(id));
  ASSERT_TRUE(manifest) << "preflight stores the manifest";
  // Planned after preflight has stored the manifest. The store holds no chunks, so every chunk is
  // missing.
  auto expected = kovra::remote::plan_pull(*opened, remote(), *kovra::chunker::ChunkHash::from_str(id));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*plan, expected->serialize());
  EXPECT_EQ(expected->missing_chunks, expected->total_chunks);

  // Ids are checked for length before any request, and the message gives the length received.
  EXPECT_EQ(host_.call("preflight", R"({"buildId":"abc"})"),
            error_answer("invalid build ID: expected 32 hex chars, got 3"));
}

// A server that answers from a table of paths and records what it was asked.
class ScriptedServerTest : public ::testing::Test {
 protected:
  // A stream record fixed to platform win and build b1, with a null description.
  static std::string stream(const std::string& game, const std::string& name) {
    return fmt::format(R"({{"game":"{}","name":"{}","platform":"win","build_id":"b1","updated_at":1,)"
                       R"("description":null}})",
                       game, name);
  }
  static std::string history_entry(const std::string& name) {
    return fmt::format(R"([{{"game":"G","name":"{}","platform":"win","build_id":"b1","set_at":1}}])", name);
  }
  // Events e0..e49 whose actions cycle through push, stream, Push, push, flag.
  static std::string fifty_events() {
    const char* actions[] = {"push", "stream", "Push", "push", "flag"};
    std::string list = "[";
    // The comma goes before every element except the first, giving valid JSON.
    for (int i = 0; i < 50; ++i)
      list += fmt::format(R"({}{{"at":{},"who":"w","action":"{}","game":"G","detail":"e{}"}})", i ? "," : "", i,
                          actions[i % 5], i);
    return list + "]";
  }

  void answer(const HttpRequest& request, HttpConnection& conn) {
    const std::string path = request.path();
    // Checked first, so the failing path gets 500 "boom" whatever route would otherwise answer it.
    if (path == failing_) return (void)conn.reply(500, "boom");
    if (path == "/streams")
      return (void)conn.reply(200,
                              "[" + stream("G", "a") + "," + stream("G", "b") + "," + stream("Elsewhere", "c") + "]");
    // "/streams/" is 9 characters, so substr(9, 1) is the one-letter stream name. For example,
    // "/streams/a/history" gives "a".
    if (path.ends_with("/history")) return (void)conn.reply(200, history_entry(path.substr(9, 1)));
    if (path == "/builds") return (void)conn.reply(200, "[]");
    if (path == "/events") return (void)conn.reply(200, fifty_events());
    // Unsorted and holding a duplicate, to show list_games passes the list through unchanged.
    if (path == "/games") return (void)conn.reply(200, R"(["b","a","b"])");
    // Requests such as describe_stream's PATCH get a 200 with a body the command ignores.
    conn.reply(200, "ignored reply");
  }

  // Also checks that every request carried the session's token as a bearer token.
  std::vector<std::string> asked() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.requests()) {
      EXPECT_EQ(request.header("authorization"), "Bearer tok") << request.target;
      targets.push_back(request.method + " " + request.target);
    }
    return targets;
  }

  std::string failing_;
  // Declared before state_ because state_'s initializer reads server_.url(), and members are built
  // in declaration order.
  HttpFixture server_{[this](const HttpRequest& request, HttpConnection& conn) { answer(request, conn); }};
  TestHome home_;
  AppState state_{Session{.server = server_.url(), .token = "tok", .build_root = "", .game = "G", .targets = {}},
                  home_.options()};
  TestHost host_{state_};
};

// Stream c belongs to game "Elsewhere" but comes back in G's list. Its history is still fetched,
// with its own game in the query.
TEST_F(ScriptedServerTest, RefreshDropsFailedHistoriesAndFiltersEvents) {
  failing_ = "/streams/b/history";
  Answer answer = host_.call("refresh");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(asked(), (std::vector<std::string>{
                         "GET /streams?game=G",
                         "GET /streams/a/history?game=G&platform=win&limit=20",
                         "GET /streams/b/history?game=G&platform=win&limit=20",
                         "GET /streams/c/history?game=Elsewhere&platform=win&limit=20",
                         "GET /builds?game=G&limit=250",
                         "GET /events?limit=50&game=G",
                     }));
  // b stays listed, without history.
  EXPECT_NE(answer->find(R"("name":"b")"), std::string::npos);
  // The history list holds a then c: b's failed request is dropped without failing refresh.
  EXPECT_NE(answer->find(R"("history":[{"game":"G","name":"a")"), std::string::npos);
  EXPECT_NE(answer->find(R"("set_at":1},{"game":"G","name":"c")"), std::string::npos);

  // The first 25 of the 30 events whose action is exactly "push" or "stream".
  std::string events;
  int kept = 0;
  // Skips i%5 == 2 ("Push") and 4 ("flag"), so 3 of every 5 are kept. After 8 groups 24 are kept;
  // e40 is the 25th and last.
  for (int i = 0; i < 50 && kept < 25; ++i) {
    if (i % 5 == 2 || i % 5 == 4) continue;
    events += fmt::format(R"({}{{"at":{},"who":"w","action":"{}","game":"G","detail":"e{}"}})", kept ? "," : "", i,
                          i % 5 == 1 ? "stream" : "push", i);
    ++kept;
  }
  // The session has no targets, so targets is empty.
  EXPECT_TRUE(answer->ends_with(R"("targets":[],"events":[)" + events + "]}")) << *answer;
}

TEST_F(ScriptedServerTest, RefreshFailsOnTheListsItCannotDoWithout) {
  // Unlike a history, a failure of any of these three lists fails the whole refresh, passing on
  // the status and body.
  for (std::string path : {"/streams", "/builds", "/events"}) {
    failing_ = path;
    EXPECT_EQ(host_.call("refresh"), error_answer("http 500: boom")) << path;
  }
}

TEST_F(ScriptedServerTest, NoGameSelectedAsksNothing) {
  // Even with no server at all.
  **state_.session.lock() =
      Session{.server = "http://127.0.0.1:1", .token = "tok", .build_root = "", .game = "", .targets = {other_target}};
  EXPECT_EQ(host_.call("refresh"), Answer(R"({"streams":[],"history":[],"builds":[],"targets":[],"events":[]})"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ScriptedServerTest, ListGamesAndDescribeStreamPassThrough) {
  EXPECT_EQ(host_.call("list_games"), Answer(R"(["b","a","b"])"));

  // The stream name goes only into the URL. The body carries the session's game, even when blank,
  // and the description exactly as given.
  struct Case {
    std::string game, name, description, body;
  } cases[] = {
      {"G", " spaced name ", "", R"({"game":"G","description":""})"},
      {"", "live", " text ", R"({"game":"","description":" text "})"},
  };
  for (const auto& c : cases) {
    (*state_.session.lock())->game = c.game;
    EXPECT_EQ(host_.call("describe_stream", R"({"name":)" + kovra::json::quote(c.name) + R"(,"description":)" +
                                                kovra::json::quote(c.description) + "}"),
              Answer("null"));
    const HttpRequest sent = server_.last_request();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(sent.body, c.body);
  }
  failing_ = "/streams/live";
  EXPECT_EQ(host_.call("describe_stream", R"({"name":"live","description":"x"})"), error_answer("http 500: boom"));
  // A missing description is caught while parsing arguments, before any request.
  EXPECT_EQ(host_.call("describe_stream", R"({"name":"live"})"),
            error_answer("invalid args `description` for command `describe_stream`: command describe_stream missing "
                         "required key description"));
}

}  // namespace
}  // namespace kovra_desktop
