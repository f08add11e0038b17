// The server under hostile traffic, sent byte for byte on loopback sockets:
// what it refuses before reading a body, the limits of heads and bodies,
// and slow clients that must not hold the workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace kovra::devserver::testing {
namespace {

using namespace std::chrono_literals;

// One client connection that sends exactly the bytes it is given.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Whether the server has sent something (or ended the connection) within `wait`.
  bool answered_within(std::chrono::milliseconds wait) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(wait.count())) > 0;
  }

  // The status of the next response, 0 when none arrives within `wait`.
  int status(std::chrono::milliseconds wait = 15s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (received_.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !answered_within(left)) return 0;
      char block[4096];
      ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got <= 0) return 0;
      received_.append(block, static_cast<std::size_t>(got));
    }
    int status = 0;
    if (received_.starts_with("HTTP/1.1 ")) status = std::atoi(received_.c_str() + 9);
    // Drops this response's head and its (short, plain-text) body.
    std::size_t head_end = received_.find("\r\n\r\n") + 4;
    std::size_t length_at = received_.find("Content-Length: ");
    std::size_t length = length_at < head_end ? std::strtoul(received_.c_str() + length_at + 16, nullptr, 10) : 0;
    while (received_.size() < head_end + length && answered_within(1s)) {
      char block[4096];
      ssize_t got = ::recv(fd_, block, sizeof block, 0);
      if (got <= 0) break;
      received_.append(block, static_cast<std::size_t>(got));
    }
    received_.erase(0, std::min(received_.size(), head_end + length));
    return status;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

const std::string kAuth = "Authorization: Bearer " + kAliceToken + "\r\n";
const std::string kChunk = "/chunks/" + ChunkHash::of({}).fmt();

// A chunked body of `pieces` pieces of `size` bytes, without its last piece.
std::string chunked_pieces(std::size_t pieces, std::size_t size) {
  std::string piece = fmt::format("{:x}\r\n{}\r\n", size, std::string(size, 'x'));
  std::string body;
  for (std::size_t i = 0; i < pieces; ++i) body += piece;
  return body;
}

std::string headers(std::size_t count, std::size_t value_size) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("X-Filler-{}: {}\r\n", i, std::string(value_size, 'v'));
  return text;
}

class LimitsTest : public ServerTest {};

TEST_F(LimitsTest, RefusesHostileRequestsBeforeReadingTheirBodies) {
  start();
  struct Case {
    std::string what;
    std::string head;  // sent whole; no body follows unless given
    std::string body;
    int status;
  };
  const std::vector<Case> cases{
      {"unknown token, body never sent", "PUT " + kChunk + " HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", "", 401},
      {"unknown token, chunked body never sent",
       "PATCH /streams/s HTTP/1.1\r\nTransfer-Encoding: chunked\r\nAuthorization: Bearer nobody\r\n\r\n", "", 401},
      {"chunk announced over its limit", "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Content-Length: 9000000\r\n\r\n",
       "", 413},
      {"JSON announced over its limit", "PATCH /streams/s HTTP/1.1\r\n" + kAuth + "Content-Length: 70000\r\n\r\n", "",
       413},
      {"presence query announced over its limit",
       "POST /have HTTP/1.1\r\n" + kAuth + fmt::format("Content-Length: {}\r\n\r\n", (std::size_t{64} << 20) + 16), "",
       413},
      {"a body where none is taken", "GET /games HTTP/1.1\r\n" + kAuth + "Content-Length: 5\r\n\r\n", "hello", 413},
      {"a chunked body where none is taken", "GET /whoami HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n",
       "0\r\n\r\n", 413},
      {"a chunk past its limit in pieces",
       "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n", chunked_pieces(10, 1 << 20),
       413},
      {"JSON past its limit in pieces", "PATCH /streams/s HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n",
       chunked_pieces(20, 4096), 413},
      {"a compressed upload",
       "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", "", 415},
      {"another transfer coding",
       "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: gzip, chunked\r\n\r\n", "", 501},
      {"both framings",
       "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "", 400},
      {"two lengths", "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Content-Length: 0\r\nContent-Length: 9\r\n\r\n", "",
       400},
      {"a length that is no number", "PUT " + kChunk + " HTTP/1.1\r\n" + kAuth + "Content-Length: 1x\r\n\r\n", "", 400},
      {"too many headers", "GET /whoami HTTP/1.1\r\n" + kAuth + headers(101, 1) + "\r\n", "", 431},
      {"a header line too long", "GET /whoami HTTP/1.1\r\n" + kAuth + headers(1, 9000) + "\r\n", "", 431},
      {"a head too large", "GET /whoami HTTP/1.1\r\n" + kAuth + headers(40, 2000) + "\r\n", "", 431},
      {"a head too large that never ends", "GET /whoami HTTP/1.1\r\n" + headers(40, 2000), "", 431},
      {"a request target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.head);
    connection.send(c.body);  // may be cut short by the refusal
    EXPECT_EQ(connection.status(), c.status);
  }
  auto res = get("/whoami");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LimitsTest, KeptAliveConnectionsTakeRequestsInTurnAndEndAfterARefusedBody) {
  start();
  RawConnection connection(server->port());
  ASSERT_TRUE(connection.connected());
  const std::string whoami = "GET /whoami HTTP/1.1\r\n" + kAuth + "\r\n";
  ASSERT_TRUE(connection.send(whoami + whoami + whoami));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection.status(), 200) << i;
  // The body of a refused upload is not read: the server cannot tell the
  // next request from it, and ends the connection after answering.
  ASSERT_TRUE(connection.send("PUT " + kChunk + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(connection.status(), 401);
  connection.send("hello" + whoami);
  EXPECT_EQ(connection.status(3s), 0);
}

TEST_F(LimitsTest, SlowHeadsHoldNoWorker) {
  start({"--threads", "16"});
  // More trickling clients than workers, each with half a head.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /whoami HTTP/1.1\r\n" + kAuth));
  }
  auto fresh = server->client();
  fresh->set_read_timeout(30);  // shorter than a worker held by a slow head would wait
  auto res = fresh->Get("/whoami", bearer(kAliceToken));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A line now and then does not keep a head's deadline away.
  RawConnection& trickling = *slow.front();
  for (int i = 0; i < 30 && !trickling.answered_within(500ms); ++i) trickling.send("X-Slow: 1\r\n");
  EXPECT_EQ(trickling.status(1s), 408);
}

TEST_F(LimitsTest, LeftoversOfAnEarlierRunAreRemovedAtStart) {
  kovra::testing::write_file(dir / "data/tmp/4242-upload-7", "half a chunk");
  kovra::testing::write_file(dir / "data/tmp/4242-9", "half a manifest");
  start();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data/tmp"));
}

}  // namespace
}  // namespace kovra::devserver::testing
