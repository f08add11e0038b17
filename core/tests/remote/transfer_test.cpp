/*
 * Tests transfers between a local store and a build server. The first tests cover the plan's JSON,
 * which failures count as transient and how with_retries paces them, and how transfer_order and
 * parallel_sum share chunks among threads. The rest run plan_pull, pull, plan_push and push
 * against a FakeBuildServer that records every request. Those fixture tests steer the server
 * through intercept and have_reply and count requests by method and path prefix. They then check
 * the result, the Progress counters and what ended up in the store or on the server.
 */
#include "kovra/transfer.hpp"
#include "remote/client_limits.hpp"
#include "remote/transfer_steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_helpers.hpp"
#include "transfer_fake_server.hpp"

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;
using test::FakeBuildServer;
using test::TestBuild;

// ---- The plan's JSON ---------------------------------------------------------

TEST(TransferPlanJson, ListsTheFourCountsInOrderWithoutWhiteSpace) {
  // The largest 64-bit value must come out as its full decimal digits.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    TransferPlan plan;
    const char* json;
  } cases[] = {
      {{0, 0, 0, 0}, R"({"total_chunks":0,"missing_chunks":0,"total_bytes":0,"missing_bytes":0})"},
      {{12, 3, 9000, 70}, R"({"total_chunks":12,"missing_chunks":3,"total_bytes":9000,"missing_bytes":70})"},
      {{1, kMax, 2, kMax},
       R"({"total_chunks":1,"missing_chunks":18446744073709551615,)"
       R"("total_bytes":2,"missing_bytes":18446744073709551615})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.plan.serialize(), c.json);
}

// ---- The retry rule ------------------------------------------------------------

TEST(RetryRule, TellsTransientFailuresFromFinalOnes) {
  const struct {
    Error error;
    bool transient;
  } cases[] = {
      {Error::os(ECONNRESET), true},
      {Error::os(ECONNABORTED), true},
      {Error::os(EPIPE), true},
      {Error::os(ETIMEDOUT), true},
      {Error::os(EINTR), true},
      {Error::os(kUnexpectedEof, "unexpected end of file"), true},
      {Error::client_failure(ClientFailure::timeout, "timeout: per call"), true},
      {Error::client_failure(ClientFailure::timeout, "timeout: send body"), true},
      {Error::client_failure(ClientFailure::connect, "CONNECT proxy failed: proxy answered 502"), true},
      {Error::os(ECONNREFUSED), false},
      {Error::os(ENOSPC), false},
      {Error::client_failure(ClientFailure::other, "host not found"), false},
      {Error::general("http 503: busy"), false},
      {Error::general("http 500"), false},
      {Error::general("chunk 00000000000000000000000000000000 corrupt in transit"), false},
      {Error::general("fetch cancelled"), false},
  };
  // The message is printed on a mismatch, to tell apart cases that share an error kind.
  for (const auto& c : cases) EXPECT_EQ(detail::is_transient(c.error), c.transient) << c.error.message;
}

TEST(RetryRule, RetriesTransientFailuresFourTimesWithDoublingPauses) {
  const Error reset = Error::os(ECONNRESET);
  const Error timeout = Error::client_failure(ClientFailure::timeout, "timeout: per call");
  const Error status = Error::general("http 503: busy");
  using Pauses = std::vector<std::chrono::milliseconds>;
  // Each case lists one outcome per attempt. Pauses double from 200 ms and there are at most five
  // attempts, so five time-outs end after four pauses and a status ends after one attempt.
  const struct {
    const char* name;
    std::vector<std::optional<Error>> outcomes;  // nullopt: success
    std::size_t attempts;
    Pauses pauses;
    bool succeeds;
  } cases[] = {
      {"first attempt succeeds", {std::nullopt}, 1, {}, true},
      {"three resets, then success", {reset, reset, reset, std::nullopt}, 4, {200ms, 400ms, 800ms}, true},
      {"four time-outs, then success",
       {timeout, timeout, timeout, timeout, std::nullopt},
       5,
       {200ms, 400ms, 800ms, 1600ms},
       true},
      {"five time-outs", {timeout, timeout, timeout, timeout, timeout}, 5, {200ms, 400ms, 800ms, 1600ms}, false},
      {"a status is final", {status, std::nullopt}, 1, {}, false},
      {"a reset, then a status", {reset, status, std::nullopt}, 2, {200ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t attempts = 0;
    Pauses pauses;
    // The second callback receives each pause instead of sleeping, so the test runs at once and
    // can compare the pauses.
    auto result = detail::with_retries(
        [&]() -> Result<int> {
          // at() throws std::out_of_range if with_retries tries more often than the case lists.
          const auto& outcome = c.outcomes.at(attempts);
          ++attempts;
          if (!outcome) return 7;
          Error error = *outcome;
          error.message += " #" + std::to_string(attempts);  // tells the attempts apart
          return fail(error);
        },
        [&](std::chrono::milliseconds pause) { pauses.push_back(pause); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    ASSERT_EQ(result.has_value(), c.succeeds);
    if (result) {
      EXPECT_EQ(*result, 7);
    } else {  // the last attempt's failure
      // The suffix added above shows that the returned error comes from attempt number c.attempts.
      EXPECT_TRUE(result.error().message.ends_with(" #" + std::to_string(c.attempts))) << result.error().message;
    }
  }
}

// ---- The pool and its parallel sum ---------------------------------------------

std::vector<ChunkHash> numbered_hashes(std::size_t count) {
  // Makes hashes whose leading bytes hold the index i; number_of reads i back.
  std::vector<ChunkHash> hashes(count);
  for (std::size_t i = 0; i < count; ++i) std::memcpy(hashes[i].bytes.data(), &i, sizeof i);
  return hashes;
}

std::size_t number_of(const ChunkHash& hash) {
  std::size_t i;
  std::memcpy(&i, hash.bytes.data(), sizeof i);
  return i;
}

// Lengths that leave the queue in list order.
std::vector<std::uint64_t> equal_lengths(std::size_t count) { return std::vector<std::uint64_t>(count, 1); }

// Each case gives chunk lengths, a lane count and the expected take order. Equal lengths keep list
// order, and more lanes than chunks still yields each index once.
TEST(TransferOrder, StartsEachLaneOnALongChunkAndDealsTheShortOnesBetweenTheOthers) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> lengths;
    std::size_t lanes;
    std::vector<std::size_t> order;
  } cases[] = {
      {"every lane starts on a long chunk", {1, 9, 1, 8, 1, 7, 6}, 3, {1, 3, 5, 6, 0, 2, 4}},
      {"short ones in equal shares after each long one and the last",
       {9, 1, 1, 1, 1, 1, 1, 8, 1, 1, 7},
       1,
       {0, 7, 1, 2, 10, 3, 4, 5, 6, 8, 9}},
      {"longest first on both sides of the median", {5, 1, 9, 3, 7, 2, 8}, 2, {2, 6, 4, 0, 3, 5, 1}},
      {"more lanes than chunks", {2, 3}, 8, {1, 0}},
      {"equal lengths keep list order", {4, 4, 4, 4}, 2, {0, 1, 2, 3}},
      {"one chunk", {1}, 8, {0}},
      {"no chunks", {}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // transfer_order returns indices into lengths in take order. In the first case the three
    // longest chunks, 9, 8 and 7 at indices 1, 3 and 5, open the three lanes.
    EXPECT_EQ(detail::transfer_order(c.lengths, c.lanes), c.order);
  }
}

TEST(ParallelSum, OneThreadTakesTheChunksInTransferOrder) {
  const std::vector<std::uint64_t> lengths = {2, 8 << 20, 5, 700, 9, 1};
  const auto hashes = numbered_hashes(lengths.size());
  std::vector<std::size_t> taken;
  auto sum = detail::parallel_sum(
      hashes, lengths,
      [&](const ChunkHash& hash) -> Result<std::uint64_t> {
        taken.push_back(number_of(hash));
        return lengths[number_of(hash)];
      },
      1);
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(*sum, std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0}));
  // With one thread the steps run in exactly the queue order that transfer_order gives.
  EXPECT_EQ(taken, detail::transfer_order(lengths, 1));
}

TEST(ParallelSum, LengthsThatDoNotMatchTheChunksMoveNothing) {
  std::atomic<std::size_t> steps{0};
  auto sum = detail::parallel_sum(numbered_hashes(3), equal_lengths(2),
                                  [&](const ChunkHash&) -> Result<std::uint64_t> { return ++steps; });
  ASSERT_FALSE(sum);
  EXPECT_EQ(steps.load(), 0u);
}

TEST(ParallelSum, TakesEveryHashOnceOnExactlyEightThreads) {
  const auto hashes = numbered_hashes(2000);
  // One counter per hash, atomic because the steps run on several threads at once.
  std::vector<std::atomic<int>> taken(hashes.size());
  std::mutex mutex;
  std::set<std::thread::id> workers;
  std::size_t started = 0;
  // Counts thread starts while still starting real threads.
  auto starter = [&](std::function<void()> body) {
    ++started;
    return detail::start_std_thread(std::move(body));
  };
  auto sum = detail::parallel_sum(
      hashes, equal_lengths(hashes.size()),
      [&](const ChunkHash& hash) -> Result<std::uint64_t> {
        taken[number_of(hash)]++;
        std::lock_guard lock(mutex);
        workers.insert(std::this_thread::get_id());
        return number_of(hash);
      },
      detail::kTransferThreads, starter);
  ASSERT_TRUE(sum) << sum.error().message;
  // Each step returns its own index, so the sum is 0 + 1 + ... + 1999 = 1999000.
  EXPECT_EQ(*sum, 2000u * 1999u / 2);
  for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i].load(), 1) << "hash " << i;
  // Exactly eight threads are started and no step runs on the calling thread, though a started
  // thread may take no hash.
  EXPECT_EQ(started, 8u);
  EXPECT_LE(workers.size(), 8u);
  EXPECT_FALSE(workers.contains(std::this_thread::get_id()));
}

TEST(ParallelSum, ReportsTheEarliestFailureInListOrder) {
  auto rising = [](std::size_t count) {
    std::vector<std::uint64_t> lengths(count);
    // Lengths 1 to count, so the longest chunks are at the end of the list.
    std::iota(lengths.begin(), lengths.end(), 1);
    return lengths;
  };
  const struct {
    const char* name;
    std::size_t threads;
    std::size_t count;
    std::set<std::size_t> failing;
    std::size_t slow;  // this one takes a while before it answers (count: none)
    std::size_t reported;
    // nullopt leaves the number of steps unchecked.
    std::optional<std::size_t> attempts;
    std::vector<std::uint64_t> lengths = {};  // none: all equal, the queue in list order
  } cases[] = {
      // A thread stops its share at its first failure...
      {"one thread stops at its failure", 1, 50, {5, 9}, 50, 5, 6},
      // ...while the other threads run theirs to the end.
      {"the others go on", 8, 200, {0}, 200, 0, 200},
      {"every thread stops at its first chunk", 8, 200, {}, 200, 0, 8},
      // The earlier chunk fails later in time; it is still the one reported.
      {"earliest in the list, not in time", 8, 200, {10, 150}, 10, 10, std::nullopt},
      // Longest first: the queue no longer follows the list, the report still does.
      {"the last in the list, taken first", 1, 4, {3}, 4, 3, 1, {1, 1, 1, 9}},
      {"the first in the list, taken last", 1, 4, {0}, 4, 0, 4, {1, 5, 5, 5}},
      {"two failures, the later one taken first", 2, 5, {0, 4}, 0, 0, 2, {1, 1, 1, 1, 9}},
      {"the first and the last, on eight threads", 8, 200, {0, 199}, 200, 0, 200, rising(200)},
  };
  // For example, "one thread stops at its failure" steps through chunks 0 to 5 and stops at 5,
  // which makes six attempts; chunk 9 is never tried.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hashes = numbered_hashes(c.count);
    const bool all_fail = c.failing.empty();
    std::atomic<std::size_t> attempts{0};
    // Without lengths, equal ones keep the queue in list order.
    auto sum = detail::parallel_sum(
        hashes, c.lengths.empty() ? equal_lengths(c.count) : c.lengths,
        [&](const ChunkHash& hash) -> Result<std::uint64_t> {
          ++attempts;
          const std::size_t i = number_of(hash);
          // Sleeping before the verdict makes that chunk's failure come late in time.
          if (i == c.slow) std::this_thread::sleep_for(50ms);
          // An empty failing set means every chunk fails.
          if (all_fail || c.failing.contains(i)) return fail_general("chunk " + std::to_string(i));
          return 1;
        },
        c.threads);
    ASSERT_FALSE(sum);
    // The message names the chunk, so it shows which failure was reported.
    EXPECT_EQ(sum.error().message, "chunk " + std::to_string(c.reported));
    if (c.attempts) {
      EXPECT_EQ(attempts.load(), *c.attempts);
    }
  }
}

TEST(ParallelSum, APoolThatCannotBeMadeMovesNothing) {
  std::size_t started = 0;
  auto starter = [&](std::function<void()> body) -> Result<std::thread> {
    // The third start fails after two threads have started; the sum must fail with this error and
    // no step may run.
    if (++started == 3) return fail(Error::general("Resource temporarily unavailable"));
    return detail::start_std_thread(std::move(body));
  };
  std::atomic<std::size_t> steps{0};
  auto sum = detail::parallel_sum(
      numbered_hashes(100), equal_lengths(100), [&](const ChunkHash&) -> Result<std::uint64_t> { return ++steps; },
      detail::kTransferThreads, starter);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().kind, ErrorKind::general);
  EXPECT_EQ(sum.error().message, "Resource temporarily unavailable");
  EXPECT_EQ(steps.load(), 0u);
}

TEST(ParallelSum, AnExceptionInAStepIsThatChunksFailure) {
  auto sum =
      detail::parallel_sum(numbered_hashes(20), equal_lengths(20), [](const ChunkHash& hash) -> Result<std::uint64_t> {
        // The thrown exception's text becomes the sum's error message.
        if (number_of(hash) == 3) throw std::runtime_error("out of memory");
        return 1;
      });
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message, "out of memory");
}

// ---- Planning, pull and push against a server that shows every request ------------

class TransferTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: the store lives under temp_, and remote_ reads
  // server_.url(), so server_ must come first.
  testing::TempDir temp_;
  store::LocalStore store_ = test::open_store(temp_ / "store");
  FakeBuildServer server_;
  Remote remote_ = test::test_remote(server_.url(), "secret");
  const api::BuildMeta meta_{"Game", "Win64", "1.2", std::nullopt, "Release"};

  // Puts every chunk of the build and its manifest on the fake server.
  void serve(const TestBuild& build) {
    for (const Bytes& chunk : build.chunks) server_.add_chunk(chunk);
    server_.add_manifest(build.manifest.to_bytes());
  }
  std::size_t chunk_requests(const char* method, const Bytes& chunk) const {
    return server_.count(method, "/chunks/" + ChunkHash::of(chunk).fmt());
  }
};

TEST_F(TransferTest, AChunkSharedByFilesIsCountedAndMovedOnce) {
  const TestBuild build = test::make_build(2, {{0, 1, 0}, {1}, {0}}, 1);
  serve(build);
  // The four fields follow the JSON's order: two chunks in all, both missing, so the repeated
  // chunk counts once.
  const TransferPlan everything{2, 2, build.bytes, build.bytes};

  auto planned = plan_pull(store_, remote_, build.id);
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(*planned, everything);
  Progress progress;
  // Progress total and done both end at the build's byte count.
  auto pulled = pull(store_, remote_, build.id, progress);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(*pulled, (TransferResult{2, build.bytes}));
  EXPECT_EQ(progress.total.load(), build.bytes);
  EXPECT_EQ(progress.done.load(), build.bytes);
  // Each distinct chunk was fetched exactly once.
  for (const Bytes& chunk : build.chunks) EXPECT_EQ(chunk_requests("GET", chunk), 1u);
  EXPECT_EQ(test::chunks_in_store(store_, build), 2u);

  // A second, empty server, so the push must upload everything.
  FakeBuildServer empty;
  Remote to_empty = test::test_remote(empty.url(), "secret");
  auto push_plan = plan_push(store_, to_empty, build.id);
  ASSERT_TRUE(push_plan) << push_plan.error().message;
  EXPECT_EQ(*push_plan, everything);
  Progress push_progress;
  auto pushed = push(store_, to_empty, build.id, meta_, push_progress);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(*pushed, (TransferResult{2, build.bytes}));
  EXPECT_EQ(push_progress.done.load(), build.bytes);
  for (const Bytes& chunk : build.chunks) EXPECT_EQ(empty.count("PUT", "/chunks/" + ChunkHash::of(chunk).fmt()), 1u);
  EXPECT_TRUE(empty.has_manifest(build.id));
}

// A connection warm from the manifest or /have would take most of the line
// from the others, still in slow start: the chunks go over their own.
TEST_F(TransferTest, ChunksGoOverConnectionsOfTheirOwn) {
  const TestBuild build = test::make_build(12, 6);
  serve(build);
  FakeBuildServer empty;
  const Remote to_empty = test::test_remote(empty.url(), "secret");
  const struct {
    const char* name;
    FakeBuildServer& server;
    std::function<Result<TransferResult>(Progress&)> transfer;
  } cases[] = {
      {"pull", server_, [&](Progress& p) { return pull(store_, remote_, build.id, p); }},
      {"push", empty, [&](Progress& p) { return push(store_, to_empty, build.id, meta_, p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::set<std::size_t> asking, moving;  // connections of the manifest or /have, and of the chunks
    // Records each request's connection by kind; returning false lets the normal answer go out.
    c.server.intercept = [&](const testing::HttpRequest& request, testing::HttpConnection& conn) {
      std::lock_guard lock(mutex);
      (request.path().starts_with("/chunks/") ? moving : asking).insert(conn.index());
      return false;
    };
    Progress progress;
    auto moved = c.transfer(progress);
    // Cleared before the locals it captures leave scope, since server threads read it.
    c.server.intercept = nullptr;
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->chunks, 12u);
    ASSERT_FALSE(asking.empty());
    ASSERT_FALSE(moving.empty());
    // No connection may carry both a chunk request and a manifest or /have request.
    for (std::size_t conn : asking) EXPECT_FALSE(moving.contains(conn)) << "connection " << conn;
  }
}

// The manifest's reply is held until the chunks' eight connections are
// there: they must be opened while it comes, and then carry every chunk.
TEST_F(TransferTest, TheChunksConnectionsOpenWhileTheManifestComes) {
  const TestBuild build = test::make_build(12, 7);
  serve(build);
  std::atomic<bool> opened_early{false};
  server_.intercept = [&](const testing::HttpRequest& request, testing::HttpConnection&) {
    if (request.path().starts_with("/manifests/"))
      opened_early = test::eventually([&] { return server_.connections() == 1 + detail::kTransferThreads; });
    return false;
  };
  Progress progress;
  auto pulled = pull(store_, remote_, build.id, progress);
  server_.intercept = nullptr;
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_TRUE(opened_early.load());
  // No further connection was opened after those.
  EXPECT_EQ(server_.connections(), 1 + detail::kTransferThreads);
}

TEST_F(TransferTest, NothingMissingResetsProgressAndRequestsNoChunk) {
  const TestBuild build = test::make_build(5, 2);
  test::put_build(store_, build);
  auto planned = plan_pull(store_, remote_, build.id);
  ASSERT_TRUE(planned) << planned.error().message;
  // Five chunks and none missing, because put_build stored everything.
  EXPECT_EQ(*planned, (TransferPlan{5, 0, build.bytes, 0}));

  Progress progress;
  progress.done = 777;  // left from an earlier phase
  progress.total = 999;
  progress.cancel();  // with nothing to move the flag is not looked at
  // The counters are reset to zero even though nothing moves.
  auto pulled = pull(store_, remote_, build.id, progress);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(*pulled, TransferResult{});
  EXPECT_EQ(progress.done.load(), 0u);
  EXPECT_EQ(progress.total.load(), 0u);
  // Neither the plan nor the pull sent any request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TransferTest, AnEmptyBuildStillAsksOnceAndSendsItsManifest) {
  const TestBuild build = test::make_build(0, {}, 3);
  test::put_build(store_, build);
  auto planned = plan_push(store_, remote_, build.id);
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(*planned, TransferPlan{});
  Progress progress;
  progress.cancel();  // nothing to move: the push goes through
  auto pushed = push(store_, remote_, build.id, meta_, progress);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(*pushed, TransferResult{});

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);  // /have for the plan, /have and the manifest for the push
  for (int i : {0, 1}) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path(), "/have");
    // An empty build asks about no hashes, so each /have body is empty.
    EXPECT_EQ(requests[i].body, "");
  }
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].path(), "/manifests/" + build.id.fmt());
  EXPECT_TRUE(server_.has_manifest(build.id));
}

TEST_F(TransferTest, AManifestOnlyOnTheServerIsFetchedCheckedAndStoredOnce) {
  const TestBuild build = test::make_build(3, 4);
  serve(build);
  auto planned = plan_pull(store_, remote_, build.id);
  ASSERT_TRUE(planned) << planned.error().message;
  // Planning alone fetched the manifest and stored it, as the next lines check.
  EXPECT_EQ(*planned, (TransferPlan{3, 3, build.bytes, build.bytes}));
  auto stored = store_.read_manifest(build.id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, build.manifest);

  Progress progress;
  ASSERT_TRUE(pull(store_, remote_, build.id, progress));
  EXPECT_EQ(server_.count("GET", "/manifests/"), 1u);  // the pull found it in the store
}

TEST_F(TransferTest, ADamagedStoredManifestIsReplacedByTheServersCopy) {
  const TestBuild build = test::make_build(3, 5);
  test::put_build(store_, build);
  serve(build);
  // Overwrites the stored manifest with text that does not read back as it.
  testing::write_file(store_.manifest_path(build.id), "kom1 damaged");

  Progress progress;
  auto pulled = pull(store_, remote_, build.id, progress);
  ASSERT_TRUE(pulled) << pulled.error().message;
  // Every chunk is already stored, so nothing moves; only the manifest is replaced.
  EXPECT_EQ(*pulled, TransferResult{});
  // A checkout reads the build from the store: it must read now.
  auto stored = store_.read_manifest(build.id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, build.manifest);
}

TEST_F(TransferTest, AMalformedHaveReplyStopsPlanAndPushBeforeAnyUpload) {
  const TestBuild build = test::make_build(3, 6);
  test::put_build(store_, build);
  const std::string first_hash(as_text(ChunkHash::of(build.chunks[0]).bytes));
  // Sixteen equal bytes, used as a hash the push never asked about.
  const std::string foreign_hash(16, '\x5a');
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"not whole hashes", std::string(17, '\x01')},
      {"a hash that was not asked about", first_hash + foreign_hash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the plan and the push get this reply in place of the true one.
    server_.have_reply = c.reply;
    auto planned = plan_push(store_, remote_, build.id);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().message, "malformed /have response");

    Progress progress;
    progress.done = 5;
    progress.total = 6;
    auto pushed = push(store_, remote_, build.id, meta_, progress);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message, "malformed /have response");
    // No PUT under any path, neither a chunk nor the manifest.
    EXPECT_EQ(server_.count("PUT", "/"), 0u);
    // Progress keeps its earlier values when the push fails before any upload.
    EXPECT_EQ(progress.done.load(), 5u);
    EXPECT_EQ(progress.total.load(), 6u);
  }
}

TEST_F(TransferTest, PushSendsTheManifestWithItsMetadataAfterEveryChunk) {
  const TestBuild build = test::make_build(20, 7);
  test::put_build(store_, build);
  Progress progress;
  auto pushed = push(store_, remote_, build.id, meta_, progress);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(*pushed, (TransferResult{20, build.bytes}));
  EXPECT_EQ(progress.total.load(), build.bytes);
  EXPECT_EQ(progress.done.load(), build.bytes);

  const auto requests = server_.requests();
  // One /have, twenty chunk PUTs and the manifest PUT.
  ASSERT_EQ(requests.size(), 22u);
  EXPECT_EQ(requests.back().method, "PUT");
  // The empty field of meta_ is left out of the query.
  EXPECT_EQ(requests.back().target,
            "/manifests/" + build.id.fmt() + "?game=Game&platform=Win64&version=1.2&config=Release");
  EXPECT_EQ(server_.chunk_count(), 20u);
}

TEST_F(TransferTest, AFailedUploadKeepsTheManifestBackAndARepeatSendsOnlyWhatIsMissing) {
  const TestBuild build = test::make_build(12, 8);
  test::put_build(store_, build);
  // Only this chunk is refused, with status 500.
  const std::string refused = "/chunks/" + ChunkHash::of(build.chunks[4]).fmt();
  server_.intercept = [&](const testing::HttpRequest& request, testing::HttpConnection& conn) {
    if (request.path() != refused) return false;
    conn.reply(500, "disk full\n");
    return true;
  };
  Progress progress;
  auto pushed = push(store_, remote_, build.id, meta_, progress);
  ASSERT_FALSE(pushed);
  // The reply body's trailing newline is not part of the message.
  EXPECT_EQ(pushed.error().message, "http 500: disk full");
  EXPECT_EQ(server_.count("PUT", refused), 1u);  // a status is not retried
  EXPECT_EQ(server_.count("PUT", "/manifests/"), 0u);
  EXPECT_EQ(server_.chunk_count(), 11u);  // the other threads went on

  server_.intercept = nullptr;
  Progress again;
  auto repeated = push(store_, remote_, build.id, meta_, again);
  ASSERT_TRUE(repeated) << repeated.error().message;
  // The repeat moves only the refused chunk.
  EXPECT_EQ(*repeated, (TransferResult{1, build.chunks[4].size()}));
  // Eleven stored and one refused in the first push, plus the one sent again.
  EXPECT_EQ(server_.count("PUT", "/chunks/"), 12u + 1u);
  EXPECT_TRUE(server_.has_manifest(build.id));
}

TEST_F(TransferTest, AChunkWhoseBodyStallsIsFetchedAgain) {
  const TestBuild build = test::make_build(3, 10);
  serve(build);
  const std::string stalled = "/chunks/" + ChunkHash::of(build.chunks[1]).fmt();
  std::atomic<int> stalls{0};
  server_.intercept = [&](const testing::HttpRequest& request, testing::HttpConnection& conn) {
    // Only the first GET of this chunk stalls; stalls++ lets every later one through.
    if (request.method != "GET" || request.path() != stalled || stalls++ > 0) return false;
    // Announces 1000 bytes, sends a few, and then sends nothing more.
    conn.write("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\npart of it");
    conn.stall();
    return true;
  };
  internal::ClientLimits limits;
  limits.deadline = 120s;
  // The short body stall limit ends the stalled attempt, and the long deadline leaves room for the
  // retry.
  limits.body_stall = 500ms;
  const Remote remote = internal::create_remote(server_.url(), "secret", limits);
  Progress progress;
  auto pulled = pull(store_, remote, build.id, progress);
  ASSERT_TRUE(pulled) << pulled.error().message;
  // The stalled fetch plus one retry.
  EXPECT_EQ(chunk_requests("GET", build.chunks[1]), 2u);
  EXPECT_EQ(test::chunks_in_store(store_, build), 3u);
}

TEST_F(TransferTest, AChunkReplyLongerThanTheChunkFailsItAtOnceAndStoresNothing) {
  const TestBuild build = test::make_build(3, 11);
  // Each reply stops by itself well past what the client may read, so that
  // a client without the bound ends too.
  constexpr std::size_t kGiveUpAfter = 64 << 20;
  constexpr std::size_t kPiece = 64 << 10;
  const std::string piece(kPiece, 'x');
  using Reply = std::function<void(const std::string& chunk, testing::HttpConnection& conn, std::atomic<std::size_t>&)>;
  // Writes pieces until a write fails, meaning the client hung up, or kGiveUpAfter is reached,
  // then resets the connection. In chunked mode each piece is framed by its hex size.
  auto endless = [&](testing::HttpConnection& conn, std::atomic<std::size_t>& written, bool chunked) {
    const std::string chunk_head = fmt::format("{:x}\r\n", kPiece);
    for (std::size_t sent = 0; sent < kGiveUpAfter; sent += kPiece) {
      if (!conn.write(chunked ? chunk_head + piece + "\r\n" : piece)) return;
      written += kPiece;
    }
    conn.reset();
  };
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"a body that never ends",
       [&](const std::string&, testing::HttpConnection& conn, std::atomic<std::size_t>& written) {
         // Chunked framing with no final zero-size chunk, so the body never ends on its own.
         conn.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
         endless(conn, written, true);
       }},
      {"a length announced past the chunk's",
       [&](const std::string&, testing::HttpConnection& conn, std::atomic<std::size_t>& written) {
         // Announces a length far larger than the chunk, then streams plain pieces.
         conn.write("HTTP/1.1 200 OK\r\ncontent-length: 1099511627776\r\n\r\n");
         endless(conn, written, false);
       }},
      {"the chunk and one byte more",
       [&](const std::string& chunk, testing::HttpConnection& conn, std::atomic<std::size_t>& written) {
         // A single chunked piece one byte longer than the chunk, followed by the closing
         // zero-size chunk.
         conn.write(fmt::format("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n{:x}\r\n", chunk.size() + 1));
         conn.write(chunk + "x\r\n0\r\n\r\n");
         written += chunk.size() + 1;
       }},
  };
  // Any chunk may be the one reported, so each chunk's message is accepted.
  std::set<std::string> expected;
  for (const Bytes& chunk : build.chunks)
    expected.insert(
        fmt::format("chunk {} reply is longer than its {} bytes", ChunkHash::of(chunk).fmt(), chunk.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case holding only the manifest, so every chunk GET goes to the intercept.
    FakeBuildServer server;
    server.add_manifest(build.manifest.to_bytes());
    std::atomic<std::size_t> written{0};
    server.intercept = [&](const testing::HttpRequest& request, testing::HttpConnection& conn) {
      if (request.method != "GET" || !request.path().starts_with("/chunks/")) return false;
      const std::string name = request.path().substr(std::strlen("/chunks/"));
      for (const Bytes& chunk : build.chunks)
        if (ChunkHash::of(chunk).fmt() == name) c.reply(std::string(as_text(chunk)), conn, written);
      return true;
    };
    const Remote remote = test::test_remote(server.url(), "secret");
    Progress progress;
    auto pulled = pull(store_, remote, build.id, progress);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, ErrorKind::general);
    EXPECT_TRUE(expected.contains(pulled.error().message)) << pulled.error().message;
    // The failure is final and must not be retried.
    EXPECT_FALSE(detail::is_transient(pulled.error()));
    EXPECT_EQ(server.count("GET", "/chunks/"), build.chunks.size());  // each asked once, none again
    // Nothing from the over-long replies reached the store or the progress counter.
    EXPECT_EQ(test::chunks_in_store(store_, build), 0u);
    EXPECT_EQ(progress.done.load(), 0u);
    // What the sockets' buffers took in before the client hung up, no more.
    EXPECT_LT(written.load(), build.chunks.size() * (24u << 20));
  }
}

TEST_F(TransferTest, StoreFailuresEndATransferWithoutRetry) {
  const TestBuild build = test::make_build(4, 9);
  const ChunkHash broken = ChunkHash::of(build.chunks[2]);
  const std::string broken_path = "/chunks/" + broken.fmt();

  SCOPED_TRACE("push: a damaged object");
  test::put_build(store_, build);
  // Replaces the chunk's object on disk with other bytes.
  testing::write_file(store_.chunk_path(broken), "not the chunk");
  Progress progress;
  auto pushed = push(store_, remote_, build.id, meta_, progress);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "corrupt chunk object " + store_.chunk_path(broken).string());
  // The damaged chunk is never uploaded, and the manifest is held back.
  EXPECT_EQ(server_.count("PUT", broken_path), 0u);
  EXPECT_FALSE(server_.has_manifest(build.id));

  SCOPED_TRACE("pull: an object that cannot be written");
  serve(build);
  store::LocalStore other = test::open_store(temp_ / "other");
  // A file where the object's fan-out folder should go.
  testing::write_file(other.chunk_path(broken).parent_path(), "in the way");
  // The pull still fetches the chunk before its write into the store fails.
  auto pulled = pull(other, remote_, build.id, progress);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, ErrorKind::os);
  // An os error from the store is not retried, so there is one GET only.
  EXPECT_EQ(server_.count("GET", broken_path), 1u);
}

TEST_F(TransferTest, PushOfABuildNotInTheStoreFailsWithTheStoresError) {
  const TestBuild build = test::make_build(2, 10);
  Progress progress;
  auto pushed = push(store_, remote_, build.id, meta_, progress);
  ASSERT_FALSE(pushed);
  // The store's error for the absent manifest, with the build id in front.
  EXPECT_TRUE(pushed.error().message.starts_with("manifest " + build.id.fmt() + ": ")) << pushed.error().message;
  auto planned = plan_push(store_, remote_, build.id);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message, pushed.error().message);
  // Both fail before contacting the server.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace kovra::remote
