// Transfers against the development build server over loopback, with the
// server's own fault injection standing in for a bad network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "devserver_fixture.hpp"
#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "kovra/transfer.hpp"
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
  // The thread checks progress.done every millisecond. It calls cancel once the transfer has
  // reported any bytes, or once its stop is requested. Because cancel follows the loop either way,
  // the flag is set even when the transfer ends first.
  explicit CancelAfterFirstChunk(Progress& progress)
      : thread_([&progress](std::stop_token stop) {
          while (!stop.stop_requested() && progress.done.load() == 0) std::this_thread::sleep_for(1ms);
          progress.cancel();
        }) {}

 private:
  // The jthread asks for stop and joins when destroyed. Each user declares this object after its
  // Progress, so the thread ends before the Progress does.
  std::jthread thread_;
};

// The missing list of a transfer to a side that holds none of the build:
// the keys of a hash map filled from the manifest, in the map's own order.
std::vector<ChunkHash> missing_list(const TestBuild& build) {
  // Chunks that occur more than once collapse to one key, so each hash appears once in the list.
  std::unordered_map<ChunkHash, std::uint64_t> unique;
  for (const manifest::FileEntry& file : build.manifest.files)
    for (const manifest::ChunkRef& chunk : file.chunks) unique[chunk.hash] = chunk.len;
  std::vector<ChunkHash> list;
  // The order is the unordered_map's iteration order, not manifest order; tests pick fault places
  // by index into this list.
  for (const auto& [hash, length] : unique) list.push_back(hash);
  return list;
}

class DevServerTransferTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  // temp_ is declared first, so it exists before the store and server built inside it.
  store::LocalStore store_ = test::open_store(temp_ / "store");
  // The server runs with --log, so that logged_requests can count requests after a stop.
  testing::DevServer server_{KOVRA_DEVSERVER_PATH, {"--log"}};
  const api::BuildMeta meta_{"Game", "Win64", std::nullopt, std::nullopt, std::nullopt};

  // The deadline defaults to 20 s; a test passes a shorter one to make a delayed server time out.
  Remote remote(std::chrono::milliseconds deadline = 20s) const {
    return test::test_remote(server_.url(), server_.token(), deadline);
  }

  // A pull into `store_` that is cancelled as soon as its first chunk is in.
  Result<TransferResult> pull_cancelled_after_first_chunk(const TestBuild& build) {
    Progress progress;
    CancelAfterFirstChunk cancel(progress);
    return pull(store_, remote(), build.id, progress);
  }

  // Publishes `build` from a store of its own, so that `store_` stays empty.
  void publish(const TestBuild& build) {
    // The source store lives at temp_/"source", apart from store_. Several publishes in one test
    // reuse the same folder.
    store::LocalStore source = test::open_store(temp_ / "source");
    test::put_build(source, build);
    Progress progress;
    auto pushed = push(source, remote(), build.id, meta_, progress);
    // This ASSERT returns only from publish; the calling test goes on unless it checks for failure
    // itself.
    ASSERT_TRUE(pushed) << pushed.error().message;
  }

  std::size_t chunks_on_server(const TestBuild& build) const {
    std::vector<ChunkHash> hashes;
    for (const Bytes& chunk : build.chunks) hashes.push_back(ChunkHash::of(chunk));
    auto missing = remote().missing_chunks(hashes);
    EXPECT_TRUE(missing) << missing.error().message;
    // Chunks on the server are the total minus those reported missing. For example, 40 chunks with
    // 15 missing gives 25. A failed query counts as none missing.
    return build.chunks.size() - missing.value_or(std::vector<ChunkHash>{}).size();
  }

  bool manifest_on_server(const ChunkHash& id) const { return remote().get_manifest(id).has_value(); }
};

TEST_F(DevServerTransferTest, ACommittedFolderComesBackByteForByteThroughTheServer) {
  ASSERT_TRUE(server_.running());
  const stdfs::path source = temp_ / "build";
  testing::write_file(source / "game.exe", as_text(testing::random_bytes(300'000, 1)));
  testing::write_file(source / "data/level1.pak", as_text(testing::random_bytes(200'000, 2)));
  // Same size and seed as level1.pak, so identical bytes: the two files share chunks, which must
  // be stored and moved once.
  testing::write_file(source / "data/copy-of-level1.pak", as_text(testing::random_bytes(200'000, 2)));
  testing::write_file(source / "data/deep/er/notes.txt", "notes\n");
  // An empty file has no chunks, yet it must still come back in the checkout.
  testing::write_file(source / "empty.cfg", "");
  // Small chunk sizes, so that about 700 kB of files splits into many chunks.
  const chunker::FastCdc small(2048, 8192, 32768);
  Progress commit_progress;
  auto commit = commit_dir(store_, source, small, commit_progress);
  ASSERT_TRUE(commit) << commit.error().message;

  const Remote client = remote();
  auto plan = plan_push(store_, client, commit->id);
  ASSERT_TRUE(plan) << plan.error().message;
  // The server starts empty, so every chunk and byte of the build is missing.
  EXPECT_EQ(plan->missing_chunks, plan->total_chunks);
  EXPECT_EQ(plan->missing_bytes, plan->total_bytes);
  Progress push_progress;
  auto pushed = push(store_, client, commit->id, meta_, push_progress);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(*pushed, (TransferResult{plan->total_chunks, plan->total_bytes}));
  auto after = plan_push(store_, client, commit->id);
  ASSERT_TRUE(after) << after.error().message;
  // Planning again after the push finds nothing left to send.
  EXPECT_EQ(after->missing_chunks, 0u);

  const store::LocalStore fresh = test::open_store(temp_ / "fresh");
  auto pull_plan = plan_pull(fresh, client, commit->id);
  ASSERT_TRUE(pull_plan) << pull_plan.error().message;
  // A pull into an empty store must plan the same chunks and bytes that the push did.
  EXPECT_EQ(*pull_plan, *plan);
  Progress pull_progress;
  auto pulled = pull(fresh, client, commit->id, pull_progress);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(*pulled, *pushed);
  // Progress counts bytes: done and total both end at the plan's byte total.
  EXPECT_EQ(pull_progress.done.load(), plan->total_bytes);
  EXPECT_EQ(pull_progress.total.load(), plan->total_bytes);

  const stdfs::path checkout = temp_ / "checkout";
  const CheckoutMarker marker{server_.url(), "Game", "Win64", "nightly", commit->id.fmt()};
  Progress install;
  auto written = replace_checkout(fresh, commit->id, checkout, marker, install);
  ASSERT_TRUE(written) << written.error().message;
  auto copy = tree_of(checkout);
  // The checkout holds one marker file besides the tree, so it is removed before the trees are
  // compared.
  ASSERT_EQ(copy.erase(std::string(kMarkerFileName)), 1u);
  EXPECT_EQ(copy, tree_of(source));
}

TEST_F(DevServerTransferTest, ThreeResetsThenSuccessMoveTheChunkOnce) {
  for (const bool pulling : {true, false}) {
    SCOPED_TRACE(pulling ? "pull" : "push");
    const TestBuild build = test::make_build(1, pulling ? 20 : 27);
    const std::uint64_t length = build.bytes;
    // The server is first restarted without faults, so that setup (publish or put_build) is not
    // disturbed.
    server_.restart({"--log"});
    const store::LocalStore local = test::open_store(temp_ / (pulling ? "pulled" : "pushed"));
    if (pulling) {
      publish(build);
    } else {
      test::put_build(local, build);
    }
    // With chunk requests reset three times, the transfer must retry until it succeeds, and count
    // the chunk once.
    server_.restart({"--log", "--fault-reset-chunks", "3"});

    Progress progress;
    auto moved = pulling ? pull(local, remote(), build.id, progress) : push(local, remote(), build.id, meta_, progress);
    ASSERT_TRUE(moved) << moved.error().message;
    // make_build(1, …) gives a single chunk, so one chunk of build.bytes bytes is moved.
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
  // Every reply is delayed 1500 ms against a 400 ms deadline, so every chunk call times out.
  server_.restart({"--log", "--fault-delay-ms", "1500"});
  Progress progress;
  auto pushed = push(store_, remote(400ms), build.id, meta_, progress);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().client, ClientFailure::timeout);
  EXPECT_EQ(pushed.error().message, "timeout: per call");
  EXPECT_EQ(progress.done.load(), 0u);
  server_.stop();  // lets the delayed requests finish and be logged
  // Five logged PUTs: the chunk was tried five times before the push gave up with the last
  // timeout.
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
    // The push uses a new build (seed 23). The published build is already on the server, so
    // pushing it would find nothing missing.
    const TestBuild& moved_build = pulling ? build : test::make_build(1, 23);
    if (!pulling) test::put_build(source, moved_build);
    Progress progress;
    auto moved =
        pulling ? pull(store_, remote(), build.id, progress) : push(source, remote(), moved_build.id, meta_, progress);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "http 503: injected status 503");
    server_.stop();
    // Exactly one chunk request: an error status ends the transfer without a retry.
    EXPECT_EQ(server_.logged_requests(pulling ? "GET" : "PUT", "/chunks/"), 1u);
    EXPECT_EQ(server_.logged_requests("PUT", "/manifests/"), 0u);
  }
  // The failed pull stored none of the build's chunks.
  EXPECT_EQ(test::chunks_in_store(store_, build), 0u);
}

TEST_F(DevServerTransferTest, AChunkCorruptedInTransitIsRefusedAndNotStored) {
  const TestBuild build = test::make_build(1, 24);
  publish(build);
  server_.restart({"--log", "--fault-corrupt-chunks"});
  Progress progress;
  auto pulled = pull(store_, remote(), build.id, progress);
  ASSERT_FALSE(pulled);
  // The build has one chunk, so the message names that chunk's hash.
  EXPECT_EQ(pulled.error().message, "chunk " + ChunkHash::of(build.chunks[0]).fmt() + " corrupt in transit");
  EXPECT_EQ(test::chunks_in_store(store_, build), 0u);
  EXPECT_EQ(progress.done.load(), 0u);
  server_.stop();
  EXPECT_EQ(server_.logged_requests("GET", "/chunks/"), 1u);
}

TEST_F(DevServerTransferTest, ACancelledPullKeepsItsChunksAndTheNextOneFetchesOnlyTheRest) {
  const TestBuild build = test::make_build(40, 25);
  publish(build);
  // A 100 ms delay per chunk lets the cancel land before all 40 chunks have arrived.
  server_.restart({"--log", "--fault-delay-ms", "100"});
  Result<TransferResult> pulled = pull_cancelled_after_first_chunk(build);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, "fetch cancelled");
  const std::size_t kept = test::chunks_in_store(store_, build);
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, build.chunks.size());

  server_.restart({"--log"});
  Progress again;
  auto resumed = pull(store_, remote(), build.id, again);
  ASSERT_TRUE(resumed) << resumed.error().message;
  // Only the chunks not kept are fetched. For example, with 40 chunks and 7 kept, 33 are moved.
  EXPECT_EQ(resumed->chunks, build.chunks.size() - kept);
  EXPECT_EQ(again.done.load(), again.total.load());
  EXPECT_EQ(test::chunks_in_store(store_, build), build.chunks.size());
  server_.stop();
  // The restart cleared the log, so this counts only the resumed pull's requests.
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
    // The block ends the cancel thread before the result is checked.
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

TEST_F(DevServerTransferTest, AFailedChunkStopsOnlyItsThreadAndTheEarliestInListOrderIsReported) {
  // Places in the missing list, the last one standing for the list's end.
  constexpr std::size_t kLast = ~std::size_t{0};
  const struct {
    const char* name;
    std::vector<std::pair<std::size_t, int>> faults;  // place in the list, status answered
    bool cancel;                                      // after the first chunk has been moved
    std::string error;
  } cases[] = {
      {"early in the list", {{0, 500}}, false, "http 500: injected status 500"},
      {"late in the list", {{kLast, 500}}, false, "http 500: injected status 500"},
      {"two failures: the earlier one in the list is reported",
       {{kLast, 503}, {3, 502}},
       false,
       "http 502: injected status 502"},
      {"a cancel", {}, true, ""},
  };
  // The seed goes up for each case, so every case gets its own build and its own store folder.
  std::uint64_t seed = 28;
  for (const bool pulling : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", pulling ? "pull" : "push", c.name));
      const TestBuild build = test::make_build(40, seed++);
      const std::vector<ChunkHash> list = missing_list(build);
      const store::LocalStore local = test::open_store(temp_ / fmt::format("store-{}", seed));
      if (pulling) {
        publish(build);
      } else {
        test::put_build(local, build);
      }
      std::vector<std::string> flags{"--log"};
      std::set<ChunkHash> failing;
      for (auto [place, status] : c.faults) {
        // For example, with 40 unique chunks, kLast becomes place 39 and place 3 stays 3.
        const ChunkHash& hash = list.at(std::min(place, list.size() - 1));
        failing.insert(hash);
        flags.insert(flags.end(), {"--fault-chunk-status-of", fmt::format("{}={}", hash.fmt(), status)});
      }
      if (c.cancel) flags.insert(flags.end(), {"--fault-delay-ms", "100"});
      server_.restart(flags);

      Progress progress;
      Result<TransferResult> moved;
      {
        // The optional runs the cancel thread only in the cancel case. The block joins that thread
        // before the checks.
        std::optional<CancelAfterFirstChunk> cancel;
        if (c.cancel) cancel.emplace(progress);
        moved = pulling ? pull(local, remote(), build.id, progress) : push(local, remote(), build.id, meta_, progress);
      }
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().message, !c.cancel ? c.error : pulling ? "fetch cancelled" : "operation cancelled");
      server_.stop();
      // Counted after stop, so delayed requests are logged. The restart then lets the push case
      // ask the server what arrived.
      const std::size_t requests = server_.logged_requests(pulling ? "GET" : "PUT", "/chunks/");
      server_.restart({"--log"});
      std::uint64_t arrived_bytes = 0;
      std::size_t arrived = 0;
      for (const Bytes& chunk : build.chunks) {
        const ChunkHash hash = ChunkHash::of(chunk);
        // For a push, a chunk has arrived when the server no longer reports it missing; `{&hash,
        // 1}` is a one-element span.
        const bool there = pulling ? local.has_chunk(hash) : remote().missing_chunks({&hash, 1}).value().empty();
        // A chunk that was answered with an error status must never have arrived.
        EXPECT_FALSE(there && failing.contains(hash));
        arrived += there ? 1 : 0;
        arrived_bytes += there ? chunk.size() : 0;
      }
      if (c.cancel) {
        // Every thread stops at its next chunk; none was asked for twice.
        EXPECT_GE(arrived, 1u);
        EXPECT_LT(arrived, build.chunks.size());
        // Every request that was started ended with its chunk in place, and no chunk was asked for
        // twice.
        EXPECT_EQ(requests, arrived);
      } else {
        // The other threads went on: every chunk was asked for once.
        EXPECT_EQ(requests, build.chunks.size());
        EXPECT_EQ(arrived, build.chunks.size() - failing.size());
      }
      // Progress counts only the bytes of chunks that arrived, failing ones excluded.
      EXPECT_EQ(progress.done.load(), arrived_bytes);
      if (!pulling) {
        EXPECT_FALSE(manifest_on_server(build.id));
      }
    }
  }
}

// The 8 MiB chunk is started with the first round of requests wherever it
// sits in the list: a pull cancelled as soon as the first chunk has arrived
// has it.
TEST_F(DevServerTransferTest, TheLargestChunkIsStartedFirst) {
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < 40; ++i) chunks.push_back(testing::random_bytes(20'000 + i, 2900 + i));
  // One 8 MiB chunk is added last, after 40 chunks of about 20 kB, each a different size.
  chunks.push_back(testing::random_bytes(8 << 20, 2999));
  const TestBuild build = test::build_of(chunks);
  const ChunkHash large = ChunkHash::of(build.chunks.back());
  const std::vector<ChunkHash> list = missing_list(build);
  // The test asserts that the large chunk sits at place 16 or later in the missing list, so taking
  // the list in order would not start it at once.
  ASSERT_GE(std::find(list.begin(), list.end(), large) - list.begin(), 16) << "a list in which it comes late";
  publish(build);
  server_.restart({"--log", "--fault-delay-ms", "300"});

  Result<TransferResult> pulled = pull_cancelled_after_first_chunk(build);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, "fetch cancelled");
  // Though the pull was cancelled after its first chunk, the large chunk is in the store, so it
  // was started in the first round.
  EXPECT_TRUE(store_.has_chunk(large));
  EXPECT_LT(test::chunks_in_store(store_, build), build.chunks.size());
}

}  // namespace
}  // namespace kovra::remote
