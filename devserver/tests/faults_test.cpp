// Each fault flag does what --help says, on chunk requests only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kovra::devserver::testing {
namespace {

// The fixture starts no server in SetUp; each test calls `start` with its own fault flags.
class FaultsTest : public ServerTest {
 protected:
  // A chunk that is on the server.
  void store_chunk() {
    chunk = kovra::testing::random_bytes(4000, 7);
    hash = ChunkHash::of(chunk);
    // ASSERT in this void helper returns from the helper only, so a failed upload still lets the
    // calling test continue to its own checks.
    auto res = put("/chunks/" + hash.fmt(), as_string(chunk));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  Bytes chunk;
  ChunkHash hash;
};

// Sends one raw request and reads until the server stops the connection:
// what arrived, and the errno of the read that ended it (0 for a clean end).
std::pair<std::string, int> raw_exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {"", errno};
  }
  // The 10-second receive timeout ends the loop with an error instead of hanging if the server
  // never closes the connection.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  int error = 0;
  for (;;) {
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // `recv` returns 0 on an orderly close (error 0); a negative result ends the loop with its
    // errno.
    error = got == 0 ? 0 : errno;
    break;
  }
  close(fd);
  return {received, error};
}

TEST_F(FaultsTest, ResetCutsOffTheFirstChunkRequestsWithoutAResponse) {
  // With a budget of two, the PUT and the following GET are both cut off, and chunk requests
  // behave normally afterwards.
  start({"--fault-reset-chunks", "2"});
  Bytes data = kovra::testing::random_bytes(4000, 7);
  auto data_hash = ChunkHash::of(data);

  // The first request is a PUT, the second a GET: both count.
  auto first = put("/chunks/" + data_hash.fmt(), as_string(data));
  EXPECT_FALSE(first);
  // A raw socket is used so the test sees exactly how the connection ended: no bytes at all, then
  // ECONNRESET.
  auto [received, error] =
      raw_exchange(server->port(), "GET /chunks/" + data_hash.fmt() + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                       kAliceToken + "\r\n\r\n");
  EXPECT_EQ(received, "");
  EXPECT_EQ(error, ECONNRESET);

  // Other endpoints are untouched, and the budget is spent.
  auto games = get("/games");
  ASSERT_TRUE(games);
  EXPECT_EQ(games->status, 200);
  auto stored = put("/chunks/" + data_hash.fmt(), as_string(data));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200);
  auto fetched = get("/chunks/" + data_hash.fmt());
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->body, as_string(data));
}

TEST_F(FaultsTest, StatusAnswersTheFirstNChunkRequests) {
  // "503:2" means status 503 for the first two chunk requests, with a fixed body naming the
  // status.
  start({"--fault-chunk-status", "503:2"});
  Bytes data = kovra::testing::random_bytes(100, 3);
  auto data_hash = ChunkHash::of(data);
  std::vector<int> statuses;
  for (int i = 0; i < 2; ++i) {
    auto res = put("/chunks/" + data_hash.fmt(), as_string(data));
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
    EXPECT_EQ(res->body, "injected status 503\n");
  }
  // `/have` is not a chunk request, so it neither gets the 503 nor spends the count.
  auto have = post("/have", std::string(reinterpret_cast<const char*>(data_hash.bytes.data()), 16));
  ASSERT_TRUE(have);
  EXPECT_EQ(have->status, 200);
  // The 16-byte answer lists the hash as absent: a faulted PUT is answered before anything is
  // stored.
  EXPECT_EQ(have->body.size(), 16u);  // the faulted upload stored nothing
  for (int i = 0; i < 2; ++i) {
    auto res = i == 0 ? put("/chunks/" + data_hash.fmt(), as_string(data)) : get("/chunks/" + data_hash.fmt());
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  // A PUT and a GET after the budget is spent both succeed.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
}

TEST_F(FaultsTest, StatusWithoutCountAnswersEveryChunkRequest) {
  // Without ":count" the status applies to every chunk request, with no budget.
  start({"--fault-chunk-status", "500"});
  for (int i = 0; i < 3; ++i) {
    auto res = get("/chunks/" + ChunkHash::of({}).fmt());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
}

TEST_F(FaultsTest, FaultsNeedAValidTokenFirst) {
  start({"--fault-chunk-status", "503:1"});
  // The 401 is answered before the fault and does not spend its single count, so the next valid
  // request still gets 503.
  auto refused = get("/chunks/" + ChunkHash::of({}).fmt(), "wrong");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto faulted = get("/chunks/" + ChunkHash::of({}).fmt());
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 503);
}

TEST_F(FaultsTest, CorruptFlipsTheFirstByteOfServedChunks) {
  start({"--fault-corrupt-chunks"});
  store_chunk();
  for (int i = 0; i < 2; ++i) {
    auto res = get("/chunks/" + hash.fmt());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    ASSERT_EQ(res->body.size(), chunk.size());
    // Only byte 0 differs (XOR 0xFF), which is enough to make the served bytes fail their own
    // hash.
    EXPECT_EQ(static_cast<std::uint8_t>(res->body[0]), chunk[0] ^ 0xFF);
    EXPECT_EQ(res->body.substr(1), as_string(chunk).substr(1));
    EXPECT_NE(ChunkHash::of(as_bytes(res->body)), hash);
  }
  Bytes empty;
  ASSERT_EQ(put("/chunks/" + ChunkHash::of(empty).fmt(), "")->status, 200);
  auto res = get("/chunks/" + ChunkHash::of(empty).fmt());
  ASSERT_TRUE(res);
  // Even an empty chunk is served as bytes that do not hash to its name.
  EXPECT_NE(ChunkHash::of(as_bytes(res->body)), ChunkHash::of(empty));
}

TEST_F(FaultsTest, DelayHoldsChunkRequestsOnly) {
  start({"--fault-delay-ms", "1500"});
  auto timed = [](auto request) {
    auto begin = std::chrono::steady_clock::now();
    auto res = request();
    EXPECT_TRUE(res);
    return std::chrono::steady_clock::now() - begin;
  };
  // Bounds are generous: only the presence of the delay is asserted.
  EXPECT_GE(timed([&] { return get("/chunks/" + ChunkHash::of({}).fmt()); }), std::chrono::milliseconds(1500));
  EXPECT_GE(timed([&] { return put("/chunks/" + ChunkHash::of({}).fmt(), ""); }), std::chrono::milliseconds(1500));
  EXPECT_LT(timed([&] { return get("/games"); }), std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace kovra::devserver::testing
