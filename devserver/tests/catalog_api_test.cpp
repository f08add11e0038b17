// Games, builds and their flags, streams with descriptions and history, the
// event feed: the listings read with the client's own record readers.
#include <algorithm>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kovra/api.hpp"

namespace kovra::devserver::testing {
namespace {

// Keeps the server's order, so comparisons below also check the newest-first ordering.
std::vector<std::string> ids_of(const std::vector<api::BuildInfo>& builds) {
  std::vector<std::string> ids;
  for (const auto& build : builds) ids.push_back(build.id);
  return ids;
}

class CatalogApiTest : public ServerTest {
 protected:
  // "Empty Game" is configured but never pushed, which shows that /games also lists games without
  // builds.
  void SetUp() override { start({"--game", "Empty Game"}); }

  // When the request or parse fails, the expectation is recorded and an empty list is returned, so
  // the calling test keeps running and reports its own mismatch.
  std::vector<api::BuildInfo> builds(const std::string& query) {
    auto res = get("/builds" + query);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    auto list = api::read_build_list(res->body);
    EXPECT_TRUE(list) << list.error().message;
    return list ? *list : std::vector<api::BuildInfo>{};
  }

  // List is deduced as the value_type of the reader's Result, so one helper serves games, streams,
  // history and events; any reader taking a string_view fits.
  template <typename Reader>
  auto listing(const std::string& path, Reader read) {
    auto res = get(path);
    EXPECT_TRUE(res);
    using List = typename std::invoke_result_t<Reader, std::string_view>::value_type;
    if (!res) return List{};
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto list = read(res->body);
    EXPECT_TRUE(list) << path << ": " << list.error().message;
    return list ? *list : List{};
  }
};

TEST_F(CatalogApiTest, GamesListConfiguredAndPublishedGamesSorted) {
  // The space in the game name must be percent-encoded in the query; the server decodes it back to
  // "Zeta Game".
  push(make_build(1), "game=" + encode("Zeta Game") + "&platform=win");
  push(make_build(2), "game=Alpha&platform=win");
  push(make_build(3), "game=Alpha&platform=linux");
  // Alpha appears once although it has two platforms, and the configured game sorts in among the
  // published ones.
  EXPECT_EQ(listing("/games", api::read_game_list), (std::vector<std::string>{"Alpha", "Empty Game", "Zeta Game"}));
}

TEST_F(CatalogApiTest, ManifestUploadRecordsTheBuild) {
  auto build = make_build(1);
  // The version contains a space and an '&', so it must be encoded or the query would split at the
  // '&'; "rev=" with no value must be stored as an empty string, not left absent.
  push(build, "game=" + encode("My Game") + "&platform=win64&version=" + encode("1.2 rc&1") + "&rev=&config=shipping",
       kBobToken);
  auto list = builds("");
  ASSERT_EQ(list.size(), 1u);
  const auto& info = list[0];
  EXPECT_EQ(info.id, build.id.fmt());
  EXPECT_EQ(info.game, "My Game");
  EXPECT_EQ(info.platform, "win64");
  EXPECT_EQ(info.version, "1.2 rc&1");
  EXPECT_EQ(info.rev, "");  // given empty: present and empty
  EXPECT_EQ(info.config, "shipping");
  EXPECT_EQ(info.size, build.size);
  EXPECT_EQ(info.files, 2u);
  // Two files and four chunks are what make_build produces; the size comes from the same build.
  EXPECT_EQ(info.chunks, 4u);
  EXPECT_EQ(info.uploaded_by, "bob");
  // created_at is checked against the local clock with a 60-second tolerance.
  EXPECT_NEAR(static_cast<double>(info.created_at), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_FALSE(info.broken);
  EXPECT_FALSE(info.pinned);
  EXPECT_FALSE(info.note);

  auto events = listing("/events?limit=10", api::read_event_list);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "push");
  EXPECT_EQ(events[0].who, "bob");
  EXPECT_EQ(events[0].game, "My Game");
  EXPECT_NE(events[0].detail.find(build.id.fmt()), std::string::npos) << events[0].detail;
}

// The four builds are pushed in index order, so newest first means indices 3, 2, 1, 0; the filters
// combine, a limit of 0 gives an empty list and an unknown game gives an empty list rather than an
// error.
TEST_F(CatalogApiTest, BuildsComeNewestFirstAndFilter) {
  std::vector<TestBuild> made;
  const std::vector<std::string> queries{"game=A&platform=win&version=1", "game=A&platform=linux&version=1",
                                         "game=A&platform=win&version=2", "game=B&platform=win&version=1"};
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Seeds 10 to 13 give four distinct builds and therefore four distinct ids.
    made.push_back(make_build(10 + i));
    push(made.back(), queries[i]);
  }
  auto id = [&](std::size_t i) { return made[i].id.fmt(); };
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"", {id(3), id(2), id(1), id(0)}},
      {"?game=A", {id(2), id(1), id(0)}},
      {"?game=A&limit=2", {id(2), id(1)}},
      {"?game=A&platform=win", {id(2), id(0)}},
      {"?game=A&platform=win&version=1", {id(0)}},
      {"?version=1", {id(3), id(1), id(0)}},
      {"?limit=0", {}},
      {"?game=C", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(builds(c.query)), c.ids) << c.query;
}

// A null field leaves that flag as it is. The third step, all nulls, changes nothing; the fourth
// clears both flags and sets an empty note, which stays present as "" rather than becoming absent.
TEST_F(CatalogApiTest, FlagsChangeOnlyWhatIsGiven) {
  auto build = make_build(1);
  push(build, "game=G&platform=win");
  const std::string path = "/builds/" + build.id.fmt();
  struct Step {
    api::FlagBuild flags;
    bool broken;
    bool pinned;
    std::optional<std::string> note;
  };
  const std::vector<Step> steps{
      {{std::nullopt, true, std::nullopt}, false, true, std::nullopt},
      {{true, std::nullopt, "bad shaders"}, true, true, "bad shaders"},
      {{std::nullopt, std::nullopt, std::nullopt}, true, true, "bad shaders"},
      {{false, false, ""}, false, false, ""},
  };
  for (const auto& step : steps) {
    auto res = patch(path, step.flags.serialize());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto list = builds("");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].broken, step.broken) << step.flags.serialize();
    EXPECT_EQ(list[0].pinned, step.pinned) << step.flags.serialize();
    EXPECT_EQ(list[0].note, step.note) << step.flags.serialize();
  }
}

// An unknown but valid hash gives 404; a malformed hash, a field of the wrong type or an empty
// body gives 400. The last check shows that none of these refusals set the broken flag.
TEST_F(CatalogApiTest, FlagRefusals) {
  auto build = make_build(1);
  push(build, "game=G&platform=win");
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases{
      {"/builds/" + make_build(2).id.fmt(), R"({"broken":true,"pinned":null,"note":null})", 404},
      {"/builds/not-a-hash", R"({"broken":true,"pinned":null,"note":null})", 400},
      {"/builds/" + build.id.fmt(), R"({"broken":"yes"})", 400},
      {"/builds/" + build.id.fmt(), "", 400},
  };
  for (const auto& c : cases) {
    auto res = patch(c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body << ": " << res->body;
    EXPECT_FALSE(res->body.empty());
  }
  EXPECT_FALSE(builds("")[0].broken);
}

TEST_F(CatalogApiTest, MovingAStreamRecordsHistoryAndEvents) {
  auto first = make_build(1);
  auto second = make_build(2);
  push(first, "game=G&platform=win");
  push(second, "game=G&platform=win");
  // Both moves are made with alice's token, the fixture's default, which is why the stream events
  // below name alice.
  set_stream("nightly", "G", "win", first.id);
  set_stream("nightly", "G", "win", second.id);

  auto streams = listing("/streams?game=G", api::read_stream_list);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].name, "nightly");
  EXPECT_EQ(streams[0].platform, "win");
  EXPECT_EQ(streams[0].build_id, second.id.fmt());
  EXPECT_FALSE(streams[0].description);

  auto history = listing("/streams/nightly/history?game=G&platform=win&limit=20", api::read_stream_history);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].build_id, second.id.fmt());
  EXPECT_EQ(history[1].build_id, first.id.fmt());
  // Both moves may fall in one second; the catalog's own test orders by a
  // clock it is handed.
  EXPECT_GE(history[0].set_at, history[1].set_at);
  // A stream's updated_at is the set_at of its newest history entry.
  EXPECT_EQ(streams[0].updated_at, history[0].set_at);
  EXPECT_EQ(listing("/streams/nightly/history?game=G&platform=win&limit=1", api::read_stream_history).size(), 1u);
  // History is kept per platform: the same stream name on linux has no entries.
  EXPECT_TRUE(listing("/streams/nightly/history?game=G&platform=linux&limit=5", api::read_stream_history).empty());

  auto events = listing("/events?limit=50", api::read_event_list);
  // Two pushes and two stream moves, newest first: [0] is the move to the second build, [1] the
  // first move, [2] the push of the second build and [3] the first push.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].action, "stream");
  EXPECT_EQ(events[0].who, "alice");
  EXPECT_NE(events[0].detail.find(second.id.fmt()), std::string::npos);
  EXPECT_NE(events[0].detail.find("nightly"), std::string::npos);
  EXPECT_EQ(events[2].action, "push");
}

TEST_F(CatalogApiTest, StreamNamesArePercentDecodedFromOneSegment) {
  auto build = make_build(1);
  push(build, "game=G&platform=win");
  // Each name is sent encoded as a single path segment; its slash, '?', '#', '%' and space must
  // survive decoding, and "x/history" must not be taken for the history route.
  const std::vector<std::string> names{"release/1.0", "what?", "a#b", "100%", "with space", "x/history", "caf\xc3\xa9"};
  for (const auto& name : names) set_stream(name, "G", "win", build.id);
  auto streams = listing("/streams?game=G", api::read_stream_list);
  std::vector<std::string> listed;
  for (const auto& stream : streams) listed.push_back(stream.name);
  auto expected = names;
  // The listing is expected in plain byte order of the names, which is how std::sort orders
  // std::string.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto& name : names) {
    auto history =
        listing("/streams/" + encode(name) + "/history?game=G&platform=win&limit=5", api::read_stream_history);
    ASSERT_EQ(history.size(), 1u) << name;
    EXPECT_EQ(history[0].name, name);
  }
}

// A description set for "live" shows on both its win and linux entries, but not on "qa". An empty
// description is stored as present and empty, not removed.
TEST_F(CatalogApiTest, DescriptionsApplyToEveryPlatformOfTheStream) {
  auto win = make_build(1);
  auto lin = make_build(2);
  push(win, "game=G&platform=win");
  push(lin, "game=G&platform=linux");
  set_stream("live", "G", "win", win.id);
  set_stream("live", "G", "linux", lin.id);
  set_stream("qa", "G", "win", win.id);
  for (const std::string description : {"What players have", ""}) {
    auto res = patch("/streams/live", api::DescribeStream{"G", description}.serialize());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    for (const auto& stream : listing("/streams", api::read_stream_list)) {
      if (stream.name == "live") EXPECT_EQ(stream.description, description) << stream.platform;
      else EXPECT_FALSE(stream.description);
    }
  }
}

// Every request here must be refused with a non-empty text, and the final check shows that none of
// them created a stream.
TEST_F(CatalogApiTest, StreamRefusals) {
  auto build = make_build(1);
  push(build, "game=G&platform=win");
  auto unknown = make_build(2).id.fmt();
  struct Case {
    std::string what;
    httplib::Result res;
    int status;
  };
  std::vector<Case> cases;
  auto put_json = [&](const std::string& path, const std::string& body) {
    return put(path, body, kAliceToken, "application/json");
  };
  // The build must exist and match both the game and the platform named in the body; only an
  // unknown build is 404.
  cases.push_back({"unknown build", put_json("/streams/s", api::SetStream{"G", "win", unknown}.serialize()), 404});
  cases.push_back(
      {"other platform", put_json("/streams/s", api::SetStream{"G", "linux", build.id.fmt()}.serialize()), 400});
  cases.push_back({"other game", put_json("/streams/s", api::SetStream{"H", "win", build.id.fmt()}.serialize()), 400});
  cases.push_back({"bad id", put_json("/streams/s", api::SetStream{"G", "win", "xyz"}.serialize()), 400});
  cases.push_back({"bad body", put_json("/streams/s", R"({"game":"G"})"), 400});
  cases.push_back(
      {"bad encoding", put_json("/streams/a%zz", api::SetStream{"G", "win", build.id.fmt()}.serialize()), 400});
  // An extra path segment matches no route, so it gets 404 rather than 400.
  cases.push_back(
      {"extra segment", put_json("/streams/a/b", api::SetStream{"G", "win", build.id.fmt()}.serialize()), 404});
  // Texts that are not UTF-8 would be stored and break every JSON listing.
  cases.push_back(
      {"name not UTF-8", put_json("/streams/n%FF", api::SetStream{"G", "win", build.id.fmt()}.serialize()), 400});
  cases.push_back(
      {"name cut inside a character", patch("/streams/%C3", api::DescribeStream{"G", "x"}.serialize()), 400});
  cases.push_back({"game not UTF-8", get("/streams?game=%ED%A0%80"), 400});
  cases.push_back({"platform not UTF-8", get("/streams/s/history?game=G&platform=%80&limit=5"), 400});
  cases.push_back({"filter not UTF-8", get("/builds?version=%FE"), 400});
  cases.push_back({"describe unknown", patch("/streams/none", api::DescribeStream{"G", "x"}.serialize()), 404});
  // History needs a platform, and its limit must read as a count that is not negative.
  cases.push_back({"history without platform", get("/streams/s/history?game=G&limit=5"), 400});
  cases.push_back({"history with a bad limit", get("/streams/s/history?game=G&platform=win&limit=-1"), 400});
  // A bare stream path has no GET route, only PUT and PATCH.
  cases.push_back({"stream without history", get("/streams/s"), 404});
  for (auto& c : cases) {
    ASSERT_TRUE(c.res) << c.what;
    EXPECT_EQ(c.res->status, c.status) << c.what << ": " << c.res->body;
    EXPECT_FALSE(c.res->body.empty()) << c.what;
  }
  EXPECT_TRUE(listing("/streams", api::read_stream_list).empty());
}

// Three pushes with the middle one in game B; each event is matched back to its build through the
// id in its detail text, which also keeps the newest-first order.
TEST_F(CatalogApiTest, EventsComeNewestFirstWithLimitAndGame) {
  std::vector<TestBuild> made;
  for (int i = 0; i < 3; ++i) {
    made.push_back(make_build(20 + i));
    push(made.back(), i == 1 ? "game=B&platform=win" : "game=A&platform=win");
  }
  auto details = [&](const std::string& query) {
    std::vector<std::string> ids;
    for (const auto& event : listing("/events" + query, api::read_event_list)) {
      for (const auto& build : made) {
        if (event.detail.find(build.id.fmt()) != std::string::npos) ids.push_back(build.id.fmt());
      }
    }
    return ids;
  };
  EXPECT_EQ(details("?limit=50"), (std::vector<std::string>{made[2].id.fmt(), made[1].id.fmt(), made[0].id.fmt()}));
  EXPECT_EQ(details("?limit=2"), (std::vector<std::string>{made[2].id.fmt(), made[1].id.fmt()}));
  EXPECT_EQ(details("?limit=50&game=A"), (std::vector<std::string>{made[2].id.fmt(), made[0].id.fmt()}));
  auto bad = get("/events?limit=many");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The refusal quotes the limit text exactly as it was given.
  EXPECT_EQ(bad->body, "invalid limit: \"many\"\n");
}

TEST_F(CatalogApiTest, UnknownPathsAnswerNotFound) {
  // "/builds/a/b" has one segment too many for the flag route, so it falls through to the plain
  // not-found answer.
  for (const char* path : {"/", "/nothing", "/builds/a/b"}) {
    auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "not found\n") << path;
  }
}

}  // namespace
}  // namespace kovra::devserver::testing
