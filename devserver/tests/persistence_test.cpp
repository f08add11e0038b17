// A restart loses nothing, and the demo data set is whole.
#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kovra/api.hpp"

namespace kovra::devserver::testing {
namespace {

class PersistenceTest : public ServerTest {};

// State is created by a push, a stream, a stream description and build flags. Every read path's
// body is then recorded and must come back byte for byte after the restart.
TEST_F(PersistenceTest, RestartKeepsEverything) {
  start({"--game", "Listed"});
  auto build = make_build(1);
  push(build, "game=G&platform=win&version=3");
  set_stream("nightly", "G", "win", build.id);
  ASSERT_EQ(patch("/streams/nightly", api::DescribeStream{"G", "fresh"}.serialize())->status, 200);
  ASSERT_EQ(patch("/builds/" + build.id.fmt(), R"({"broken":true,"pinned":null,"note":"n"})")->status, 200);

  // The paths cover lists, history, events, the manifest and every chunk, so every stored kind of
  // data is read back.
  std::vector<std::string> paths{"/games",          "/builds",
                                 "/streams",        "/streams/nightly/history?game=G&platform=win&limit=9",
                                 "/events?limit=9", "/manifests/" + build.id.fmt()};
  for (const auto& chunk : build.chunks) paths.push_back("/chunks/" + ChunkHash::of(chunk).fmt());
  std::vector<std::string> before;
  for (const auto& path : paths) {
    auto res = get(path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << path;
    before.push_back(res->body);
  }

  restart();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto res = get(paths[i]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << paths[i];
    EXPECT_EQ(res->body, before[i]) << paths[i];
  }
  // /have takes the raw 16-byte hashes joined end to end. Here it is asked about all four chunks
  // of the build.
  std::string asked;
  for (const auto& chunk : build.chunks) {
    auto hash = ChunkHash::of(chunk);
    asked.append(reinterpret_cast<const char*>(hash.bytes.data()), 16);
  }
  auto present = post("/have", asked);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->body, "");  // the presence set is rebuilt from the folder
}

TEST_F(PersistenceTest, StopDoesNotWaitForIdleKeptAliveConnections) {
  start();
  auto idle = server->client();  // kept alive after its request, as transfer clients are
  auto res = idle->Get("/games", bearer(kAliceToken));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Only the stop is timed, while idle still holds its kept-alive connection.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server->stop(), 0);
  // The keep-alive time-out is a minute; a stop held by it would take that long.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

// Every listed demo build must be fully fetchable. Its manifest must hash to its id, all of its
// chunks must be reported present, and its size, file and chunk counts must match the manifest.
// Afterwards, streams must point at listed builds, and both push and stream events must exist.
TEST_F(PersistenceTest, DemoSeedsFetchableBuildsOnce) {
  start({"--demo"});
  auto builds = api::read_build_list(get("/builds")->body);
  ASSERT_TRUE(builds) << builds.error().message;
  std::set<std::string> games;
  std::set<std::string> platforms;
  for (const auto& build : *builds) {
    games.insert(build.game);
    platforms.insert(build.platform);
    auto res = get("/manifests/" + build.id);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // The fetched manifest must hash to the id it was fetched by.
    ASSERT_EQ(ChunkHash::of(as_bytes(res->body)).fmt(), build.id);
    auto manifest = manifest::Manifest::from_bytes(as_bytes(res->body));
    ASSERT_TRUE(manifest);
    // The hashes, byte total and chunk count are gathered per build and compared with the build
    // list's figures.
    std::string asked;
    std::uint64_t size = 0;
    std::uint64_t chunks = 0;
    for (const auto& file : manifest->files) {
      for (const auto& chunk : file.chunks) {
        asked.append(reinterpret_cast<const char*>(chunk.hash.bytes.data()), 16);
        size += chunk.len;
        ++chunks;
      }
    }
    EXPECT_EQ(post("/have", asked)->body, "") << build.id;
    EXPECT_EQ(build.size, size);
    EXPECT_EQ(build.files, manifest->files.size());
    EXPECT_EQ(build.chunks, chunks);
  }
  // The demo set has one game on two platforms, with at least four builds.
  EXPECT_EQ(games.size(), 1u);
  EXPECT_EQ(platforms.size(), 2u);
  EXPECT_GE(builds->size(), 4u);

  auto streams = api::read_stream_list(get("/streams")->body);
  ASSERT_TRUE(streams);
  EXPECT_GE(streams->size(), 3u);
  for (const auto& stream : *streams) {
    // A stream's build must match on id, platform and game, not on id alone.
    EXPECT_TRUE(std::any_of(builds->begin(), builds->end(), [&](const api::BuildInfo& b) {
      return b.id == stream.build_id && b.platform == stream.platform && b.game == stream.game;
    })) << stream.name;
    // The stream name and game are percent-encoded; the platform is sent as it stands.
    auto history =
        api::read_stream_history(get("/streams/" + encode(stream.name) + "/history?game=" + encode(stream.game) +
                                     "&platform=" + stream.platform + "&limit=20")
                                     ->body);
    ASSERT_TRUE(history);
    ASSERT_FALSE(history->empty());
    EXPECT_EQ(history->front().build_id, stream.build_id);
  }
  auto events = api::read_event_list(get("/events?limit=100")->body);
  ASSERT_TRUE(events);
  EXPECT_TRUE(std::any_of(events->begin(), events->end(), [](const api::EventInfo& e) { return e.action == "push"; }));
  EXPECT_TRUE(
      std::any_of(events->begin(), events->end(), [](const api::EventInfo& e) { return e.action == "stream"; }));

  // If the builds and events are unchanged after a restart with --demo still in args_, the demo
  // data was not seeded a second time.
  auto before = get("/builds")->body;
  auto events_before = get("/events?limit=100")->body;
  restart();
  EXPECT_EQ(get("/builds")->body, before);
  EXPECT_EQ(get("/events?limit=100")->body, events_before);
}

}  // namespace
}  // namespace kovra::devserver::testing
