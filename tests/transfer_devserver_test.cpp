// Transfers against the development build server over loopback, with the
// server's own fault injection standing in for a bad network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "kovra/transfer.hpp"
#include "devserver_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_helpers.hpp"

namespace kovra::remote {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::TestBuild;

using testing::tree_of;

// Sets the cancel flag as soon as the first chunk has been moved.
class CancelAfterFirstChunk {
 public:
  explicit CancelAfterFirstChunk(Progress& progress)
      : thread_([&progress](std::stop_token stop) {
          while (!stop.stop_requested() && progress.done.load() == 0) std::this_thread::sleep_for(1ms);
          progress.cancel();
        }) {}

 private:
  std::jthread thread_;
};

class DevServerTransferTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  store::LocalStore store_ = test::open_store(temp_ / "store");
  testing::DevServer server_{KOVRA_DEVSERVER_PATH, {"--log"}};
  const api::BuildMeta meta_{"Game", "Win64", std::nullopt, std::nullopt, std::nullopt};

  Remote remote(std::chrono::milliseconds deadline = 20s) const {
    return test::test_remote(server_.url(), server_.token(), deadline);
  }

  // Publishes `build` from a store of its own, so that `store_` stays empty.
  void publish(const TestBuild& build) {
    store::LocalStore source = test::open_store(temp_ / "source");
    test::put_build(source, build);
    Progress progress;
    auto pushed = push(source, remote(), build.id, meta_, progress);
    ASSERT_TRUE(pushed) << pushed.error().message;
  }

  std::size_t chunks_on_server(const TestBuild& build) const {
    std::vector<ChunkHash> hashes;
    for (const Bytes& chunk : build.chunks) hashes.push_back(ChunkHash::of(chunk));
    auto missing = remote().missing_chunks(hashes);
    EXPECT_TRUE(missing) << missing.error().message;
    return build.chunks.size() - missing.value_or(std::vector<ChunkHash>{}).size();
  }

  bool manifest_on_server(const ChunkHash& id) const { return remote().get_manifest(id).has_value(); }
};

TEST_F(DevServerTransferTest, ACommittedFolderComesBackByteForByteThroughTheServer) {
  ASSERT_TRUE(server_.running());
  const stdfs::path source = temp_ / "build";
  testing::write_file(source / "game.exe", as_text(testing::random_bytes(300'000, 1)));
  testing::write_file(source / "data/level1.pak", as_text(testing::random_bytes(200'000, 2)));
  testing::write_file(source / "data/copy-of-level1.pak", as_text(testing::random_bytes(200'000, 2)));
  testing::write_file(source / "data/deep/er/notes.txt", "notes\n");
  testing::write_file(source / "empty.cfg", "");
  const chunker::FastCdc small(2048, 8192, 32768);
  Progress commit_progress;
  auto commit = commit_dir(store_, source, small, commit_progress);
  ASSERT_TRUE(commit) << commit.error().message;

  const Remote client = remote();
  auto plan = plan_push(store_, client, commit->id);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->missing_chunks, plan->total_chunks);
  EXPECT_EQ(plan->missing_bytes, plan->total_bytes);
  Progress push_progress;
  auto pushed = push(store_, client, commit->id, meta_, push_progress);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(*pushed, (TransferResult{plan->total_chunks, plan->total_bytes}));
  auto after = plan_push(store_, client, commit->id);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->missing_chunks, 0u);

  const store::LocalStore fresh = test::open_store(temp_ / "fresh");
  auto pull_plan = plan_pull(fresh, client, commit->id);
  ASSERT_TRUE(pull_plan) << pull_plan.error().message;
  EXPECT_EQ(*pull_plan, *plan);
  Progress pull_progress;
  auto pulled = pull(fresh, client, commit->id, pull_progress);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(*pulled, *pushed);
  EXPECT_EQ(pull_progress.done.load(), plan->total_bytes);
  EXPECT_EQ(pull_progress.total.load(), plan->total_bytes);

  const stdfs::path checkout = temp_ / "checkout";
  const CheckoutMarker marker{server_.url(), "Game", "Win64", "nightly", commit->id.fmt()};
  Progress install;
  auto written = replace_checkout(fresh, commit->id, checkout, marker, install);
  ASSERT_TRUE(written) << written.error().message;
  auto copy = tree_of(checkout);
  ASSERT_EQ(copy.erase(std::string(kMarkerFileName)), 1u);
  EXPECT_EQ(copy, tree_of(source));
}

TEST_F(DevServerTransferTest, ThreeResetsThenSuccessMoveTheChunkOnce) {
  for (const bool pulling : {true, false}) {
    SCOPED_TRACE(pulling ? "pull" : "push");
    const TestBuild build = test::make_build(1, pulling ? 20 : 27);
    const std::uint64_t length = build.bytes;
    server_.restart({"--log"});
    const store::LocalStore local = test::open_store(temp_ / (pulling ? "pulled" : "pushed"));
    if (pulling) {
      publish(build);
    } else {
      test::put_build(local, build);
    }
    server_.restart({"--log", "--fault-reset-chunks", "3"});

    Progress progress;
    auto moved = pulling ? pull(local, remote(), build.id, progress)
                         : push(local, remote(), build.id, meta_, progress);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, (TransferResult{1, length}));
    EXPECT_EQ(progress.done.load(), length);
    EXPECT_EQ(progress.total.load(), length);
    if (pulling) {
      EXPECT_EQ(test::chunks_in_store(local, build), 1u);
    } else {
      EXPECT_TRUE(manifest_on_server(build.id));
    }
  }
}

TEST_F(DevServerTransferTest, FiveTimeOutsFailThePushWithTheLastAndSendNoManifest) {
  const TestBuild build = test::make_build(1, 21);
  test::put_build(store_, build);
  server_.restart({"--log", "--fault-delay-ms", "1500"});
  Progress progress;
  auto pushed = push(store_, remote(400ms), build.id, meta_, progress);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().client, ClientFailure::timeout);
  EXPECT_EQ(pushed.error().message, "timeout: per call");
  EXPECT_EQ(progress.done.load(), 0u);
  server_.stop();  // lets the delayed requests finish and be logged
  EXPECT_EQ(server_.logged_requests("PUT", "/chunks/"), 5u);
  EXPECT_EQ(server_.logged_requests("PUT", "/manifests/"), 0u);
}

TEST_F(DevServerTransferTest, AnErrorStatusIsNotRetried) {
  const TestBuild build = test::make_build(1, 22);
  publish(build);
  store::LocalStore source = test::open_store(temp_ / "source");
  for (const bool pulling : {true, false}) {
    SCOPED_TRACE(pulling ? "pull" : "push");
    server_.restart({"--log", "--fault-chunk-status", "503"});
    const TestBuild& moved_build = pulling ? build : test::make_build(1, 23);
    if (!pulling) test::put_build(source, moved_build);
    Progress progress;
    auto moved = pulling ? pull(store_, remote(), build.id, progress)
                         : push(source, remote(), moved_build.id, meta_, progress);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "http 503: injected status 503");
    server_.stop();
    EXPECT_EQ(server_.logged_requests(pulling ? "GET" : "PUT", "/chunks/"), 1u);
    EXPECT_EQ(server_.logged_requests("PUT", "/manifests/"), 0u);
  }
  EXPECT_EQ(test::chunks_in_store(store_, build), 0u);
}

TEST_F(DevServerTransferTest, AChunkCorruptedInTransitIsRefusedAndNotStored) {
  const TestBuild build = test::make_build(1, 24);
  publish(build);
  server_.restart({"--log", "--fault-corrupt-chunks"});
  Progress progress;
  auto pulled = pull(store_, remote(), build.id, progress);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, "chunk " + ChunkHash::of(build.chunks[0]).fmt() + " corrupt in transit");
  EXPECT_EQ(test::chunks_in_store(store_, build), 0u);
  EXPECT_EQ(progress.done.load(), 0u);
  server_.stop();
  EXPECT_EQ(server_.logged_requests("GET", "/chunks/"), 1u);
}

TEST_F(DevServerTransferTest, ACancelledPullKeepsItsChunksAndTheNextOneFetchesOnlyTheRest) {
  const TestBuild build = test::make_build(40, 25);
  publish(build);
  server_.restart({"--log", "--fault-delay-ms", "100"});
  Progress progress;
  Result<TransferResult> pulled;
  {
    CancelAfterFirstChunk cancel(progress);
    pulled = pull(store_, remote(), build.id, progress);
  }
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, "fetch cancelled");
  const std::size_t kept = test::chunks_in_store(store_, build);
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, build.chunks.size());

  server_.restart({"--log"});
  Progress again;
  auto resumed = pull(store_, remote(), build.id, again);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->chunks, build.chunks.size() - kept);
  EXPECT_EQ(again.done.load(), again.total.load());
  EXPECT_EQ(test::chunks_in_store(store_, build), build.chunks.size());
  server_.stop();
  EXPECT_EQ(server_.logged_requests("GET", "/chunks/"), build.chunks.size() - kept);
}

TEST_F(DevServerTransferTest, ACancelledPushSendsNoManifestAndTheNextOneOnlyWhatIsMissing) {
  const TestBuild build = test::make_build(40, 26);
  test::put_build(store_, build);
  server_.restart({"--log", "--fault-delay-ms", "100"});
  Progress progress;
  Result<TransferResult> pushed;
  {
    CancelAfterFirstChunk cancel(progress);
    pushed = push(store_, remote(), build.id, meta_, progress);
  }
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "operation cancelled");
  EXPECT_FALSE(manifest_on_server(build.id));
  const std::size_t kept = chunks_on_server(build);
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, build.chunks.size());

  server_.restart({"--log"});
  Progress again;
  auto resumed = push(store_, remote(), build.id, meta_, again);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->chunks, build.chunks.size() - kept);
  EXPECT_TRUE(manifest_on_server(build.id));
}

}  // namespace
}  // namespace kovra::remote
