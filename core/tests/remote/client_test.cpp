// The client's conventions and failure shapes, against loopback servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <vector>

#include "helpers.hpp"
#include "kovra/remote.hpp"
#include "remote/client_limits.hpp"
#include "support/env.hpp"
#include "support/error_of.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tls_server.hpp"

namespace kovra::remote {
namespace {

using std::chrono::milliseconds;
using testing::HttpConnection;
using testing::HttpFixture;
using testing::HttpRequest;
using namespace test;

// A fixed chunk name for calls that need one; the put_chunk calls send the same "some chunk" bytes
// it was computed from.
const ChunkHash kSomeHash = ChunkHash::of(as_bytes("some chunk"));

// ---- Making a Remote -------------------------------------------------------

TEST(RemoteCreate, BaseLosesTrailingSlashesOnly) {
  struct Case {
    std::string server;
    std::string base;
  };
  const Case cases[] = {
      {"http://h:1", "http://h:1"},
      {"http://h:1///", "http://h:1"},
      {"http://h:1/api/", "http://h:1/api"},
      {"/", ""},
      {"///", ""},
      {"", ""},
      {" HTTP://H/ ", " HTTP://H/ "},  // nothing trimmed, case kept
  };
  for (const auto& c : cases) EXPECT_EQ(Remote::create(c.server, std::nullopt).base(), c.base) << c.server;
}

TEST(RemoteCreate, AuthIsTheBearerTokenUnchanged) {
  EXPECT_EQ(Remote::create("http://h", std::nullopt).authorization(), std::nullopt);
  // An empty token still yields a header, unlike no token at all, and the token follows "Bearer "
  // with its spaces intact.
  EXPECT_EQ(Remote::create("http://h", "").authorization(), "Bearer ");
  EXPECT_EQ(Remote::create("http://h", " tok ").authorization(), "Bearer  tok ");
}

// ---- Forming requests ------------------------------------------------------

TEST(RequestForm, AuthorizationGoesOnEveryRequestWhenThereIsAToken) {
  // One server answers every case, so its request list grows across the loop.
  HttpFixture server(answer(200, "[]"));
  struct Case {
    std::optional<std::string> token;
    std::string line;  // expected in the raw head, or "" for no header at all
  };
  // Each expected line is searched for in the raw head with CRLF on both sides, so it must match a
  // whole header line with a lowercase name.
  const Case cases[] = {
      {"secret", "\r\nauthorization: Bearer secret\r\n"}, {"", "\r\nauthorization: Bearer \r\n"}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    Remote remote = Remote::create(server.url(), c.token);
    ASSERT_TRUE(remote.list_games());
    ASSERT_TRUE(remote.put_chunk(kSomeHash, as_bytes("some chunk")));
    // The two newest requests, list_games and then put_chunk, are the ones this case sent; both
    // must carry the header, or both lack it.
    for (const HttpRequest& request : {server.requests().end()[-2], server.last_request()}) {
      if (c.line.empty()) EXPECT_FALSE(request.header("authorization")) << request.head;
      else EXPECT_NE(request.head.find(c.line), std::string::npos) << request.head;
    }
  }
}

TEST(RequestForm, RawBodiesCarryNoContentTypeAndNoExpect) {
  HttpFixture server(answer(200, ""));
  Remote remote = Remote::create(server.url(), std::nullopt);
  // 3 << 20 is 3,145,728 bytes, which the content-length check below expects exactly.
  const Bytes big(3 << 20, 7);  // large enough that curl would ask to continue
  ASSERT_TRUE(remote.put_chunk(ChunkHash::of(big), big));
  const HttpRequest request = server.last_request();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_FALSE(request.header("content-type"));
  // Without an expect header the client does not pause for a 100-continue reply before sending the
  // body.
  EXPECT_FALSE(request.header("expect"));
  // No accept-encoding is offered, so the reply body arrives as the server stored it.
  EXPECT_FALSE(request.header("accept-encoding"));
  EXPECT_EQ(request.header("content-length"), std::to_string(big.size()));
  EXPECT_EQ(request.body.size(), big.size());
}

TEST(RequestForm, QueryAndStreamNamesArePercentEncoded) {
  HttpFixture server(answer(200, "[]"));
  Remote remote = Remote::create(server.url(), std::nullopt);
  ASSERT_TRUE(remote.list_streams(std::string("a b&c/d=e")));
  // Space, ampersand, slash and equals are escaped: "a b&c/d=e" becomes "a%20b%26c%2Fd%3De".
  EXPECT_EQ(server.last_request().target, "/streams?game=a%20b%26c%2Fd%3De");
  ASSERT_TRUE(remote.list_streams(std::string("!()*-._~Az09\xC3\xA9+%")));
  // The characters !()*-._~ and ASCII letters and digits pass through, while each UTF-8 byte, plus
  // and percent are escaped. So é becomes %C3%A9 and "+%" becomes %2B%25.
  EXPECT_EQ(server.last_request().target, "/streams?game=!()*-._~Az09%C3%A9%2B%25");

  // A stream name is one path segment whatever it holds.
  struct Case {
    std::string name;
    std::string path;
  };
  const Case cases[] = {
      {"nightly-1.2_x~", "/streams/nightly-1.2_x~/history"},
      {"a/b c?d#e%f", "/streams/a%2Fb%20c%3Fd%23e%25f/history"},
      {"caf\xC3\xA9", "/streams/caf%C3%A9/history"},
      {"..", "/streams/%2E%2E/history"},
      {".", "/streams/%2E/history"},
  };
  // Slash, question mark, hash and percent are escaped so the name stays inside one segment. A
  // name made only of "." or ".." has its dots escaped so it is not read as a relative path step,
  // while the dot inside "nightly-1.2_x~" stays.
  for (const auto& c : cases) {
    ASSERT_TRUE(remote.stream_history("g", c.name, "p", 5)) << c.name;
    EXPECT_EQ(server.last_request().path(), c.path);
  }
}

// ---- Failures before a reply ------------------------------------------------

struct Shape {
  // The four Error fields every failure test compares; the message must match exactly, not just
  // start alike.
  ErrorKind kind;
  int code;
  ClientFailure client;
  std::string message;
};

// Each mismatch is reported with the case's context and the actual message, so a failing case can
// be told apart in a loop.
void expect_shape(const Error& error, const Shape& shape, const std::string& context) {
  EXPECT_EQ(error.kind, shape.kind) << context << ": " << error.message;
  EXPECT_EQ(error.code, shape.code) << context << ": " << error.message;
  EXPECT_EQ(error.client, shape.client) << context << ": " << error.message;
  EXPECT_EQ(error.message, shape.message) << context;
}

// Creating a Remote never fails here. A bad URL shows up on each call as a general error with code
// 0 and ClientFailure::other.
TEST(TransportFailure, UnusableUrlsFailEveryCallButNotCreate) {
  struct Case {
    std::string server;
    std::string message;
  };
  const Case cases[] = {
      {"example.com", "bad uri: example.com/games is missing scheme"},
      {"127.0.0.1:8080", "bad uri: 127.0.0.1:8080/games is missing scheme"},
      {"/", "bad uri: /games is missing scheme"},
      {"", "bad uri: /games is missing scheme"},
      {"ftp://example.com", "bad uri: unknown scheme: ftp"},
      {"http://", "bad uri: http:/games is missing scheme"},  // the slashes go with the trailing ones
      {"http://?", "bad uri: http://?/games is missing host"},
      {"https://user@:1", "bad uri: https://user@:1/games is missing host"},
      {"http://127.0.0.1:99999", "bad uri: invalid port"},
      {"http://127.0.0.1:1/a b", "http: invalid uri character"},
      {"http://127.0.0.1:1/\xC3\xA9", "http: invalid uri character"},
  };
  for (const auto& c : cases) {
    Remote remote = Remote::create(c.server, std::nullopt);
    auto games = remote.list_games();
    ASSERT_FALSE(games) << c.server;
    expect_shape(games.error(), {ErrorKind::general, 0, ClientFailure::other, c.message}, c.server);
    // The chunk download classifies an unusable URL the same way as the JSON call.
    auto chunk = remote.get_chunk(kSomeHash);
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().client, ClientFailure::other);
  }
}

TEST(TransportFailure, TokenThatWouldAddHeaderLinesIsRefused) {
  HttpFixture server(answer(200, "[]"));
  // A carriage return, a bare line feed or a NUL in the token would split or cut the Authorization
  // line; each is refused with the same message.
  for (const std::string& token : std::vector<std::string>{"a\r\nx-injected: 1", "a\nb", std::string("a\0b", 3)}) {
    auto games = Remote::create(server.url(), token).list_games();
    ASSERT_FALSE(games);
    EXPECT_EQ(games.error().message, "http: invalid header value");
  }
  // No connection was made in any case, so the header check happens before anything is sent.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(TransportFailure, RefusedConnection) {
  Remote remote = Remote::create("http://127.0.0.1:" + std::to_string(closed_port()), std::nullopt);
  auto games = remote.list_games();
  ASSERT_FALSE(games);
  // For a refused connection, list_games wraps the system error as a general error tagged connect
  // with an "io: " prefix. The chunk calls keep it as an os error carrying ECONNREFUSED and no
  // client tag.
  expect_shape(games.error(), {ErrorKind::general, 0, ClientFailure::connect, "io: Connection refused"}, "games");
  auto chunk = remote.get_chunk(kSomeHash);
  ASSERT_FALSE(chunk);
  expect_shape(chunk.error(), {ErrorKind::os, ECONNREFUSED, ClientFailure::none, "Connection refused"}, "get");
  auto put = remote.put_chunk(kSomeHash, as_bytes("some chunk"));
  ASSERT_FALSE(put);
  // An upload reports the refusal the same way as a chunk download.
  EXPECT_TRUE(put.error().is_os(ECONNREFUSED));
}

TEST(TransportFailure, HostNotFound) {
  // An empty label never reaches a name server.
  Remote remote = Remote::create("http://no..such.invalid", std::nullopt);
  // Unlike a refused connection, a failed lookup has the same general shape for the JSON call and
  // the chunk call.
  for (auto error : {testing::error_of(remote.list_games()), testing::error_of(remote.get_chunk(kSomeHash))})
    expect_shape(error, {ErrorKind::general, 0, ClientFailure::other, "host not found"}, "dns");
}

TEST(TransportFailure, DeadlineCoversWaitingForTheHead) {
  // The handler never answers, so only the 300 ms deadline given to quick_remote can end the call.
  HttpFixture server([](const HttpRequest&, HttpConnection& conn) { conn.stall(); });
  Remote remote = quick_remote(server.url(), std::nullopt, milliseconds(300));
  const Shape timeout{ErrorKind::general, 0, ClientFailure::timeout, "timeout: per call"};
  expect_shape(testing::error_of(remote.list_games()), timeout, "games");
  expect_shape(testing::error_of(remote.get_chunk(kSomeHash)), timeout, "get_chunk");
}

TEST(TransportFailure, DeadlineCoversReadingTheBody) {
  HttpFixture server([](const HttpRequest&, HttpConnection& conn) {
    // Seven of the hundred promised body bytes arrive and then nothing, so the per-call deadline
    // fires while the body is read.
    conn.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial");
    conn.stall();
  });
  Remote remote = quick_remote(server.url(), std::nullopt, milliseconds(300));
  expect_shape(testing::error_of(remote.list_games()),
               {ErrorKind::general, 0, ClientFailure::timeout, "timeout: per call"}, "games");
}

// A reply body from which no byte arrives for the stall time fails as a
// time-out, long before the call's deadline; a slow body or a slow head
// does not.
TEST(TransportFailure, BodyThatStopsArrivingStalls) {
  struct Case {
    const char* name;
    testing::HttpHandler server;
    bool stalls;
  };
  const Case cases[] = {
      {"stops mid-body",
       [](const HttpRequest&, HttpConnection& conn) {
         conn.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial");
         conn.stall();
       },
       true},
      {"no byte after the head",
       [](const HttpRequest&, HttpConnection& conn) {
         conn.write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n");
         conn.stall();
       },
       true},
      {"a byte at a time, longer in all than the stall time",
       [](const HttpRequest&, HttpConnection& conn) {
         // Seventeen body bytes arrive as "[" at once, then fifteen spaces at 100 ms intervals,
         // then "]". That is 1.5 s in all, yet no gap reaches the one-second stall limit.
         conn.write("HTTP/1.1 200 OK\r\ncontent-length: 17\r\n\r\n[");
         for (int i = 0; i < 15; ++i) {
           std::this_thread::sleep_for(milliseconds(100));
           conn.write(" ");
         }
         conn.write("]");
       },
       false},
      {"a head that comes late",
       [](const HttpRequest&, HttpConnection& conn) {
         // Two seconds before the head, twice the stall limit, still succeeds: the stall limit
         // applies only while the body is read.
         std::this_thread::sleep_for(milliseconds(2'000));
         conn.reply(200, "[]");
       },
       false},
  };
  // Distinct from the deadline's "timeout: per call", so the message tells which limit ended the
  // call.
  const Shape stalled{ErrorKind::general, 0, ClientFailure::timeout, "body data reading stalled"};
  for (const Case& c : cases) {
    HttpFixture server(c.server);
    internal::ClientLimits limits;
    // The two-minute deadline is far above the one-second stall limit, so a failure within the
    // test's run comes from the stall check.
    limits.deadline = milliseconds(120'000);
    limits.body_stall = milliseconds(1'000);
    Remote remote = internal::create_remote(server.url(), std::nullopt, limits);
    auto games = remote.list_games();
    if (!c.stalls) {
      EXPECT_TRUE(games) << c.name << ": " << games.error().message;
      continue;
    }
    expect_shape(testing::error_of(std::move(games)), stalled, c.name);
    // The handler treats every request alike, so the chunk download stalls the same way as the
    // listing.
    expect_shape(testing::error_of(remote.get_chunk(kSomeHash)), stalled, c.name);
  }
}

TEST(TransportFailure, SendingTheBodyHasItsOwnLimit) {
  testing::HttpFixtureOptions options;
  // The server reads no request bodies, so the upload fills the socket buffers and then blocks.
  options.read_bodies = false;
  HttpFixture server([](const HttpRequest&, HttpConnection& conn) { conn.stall(); }, options);
  Remote remote = quick_remote(server.url(), std::nullopt, milliseconds(20'000), milliseconds(300));
  const Bytes body(64 << 20, 1);  // far more than the socket buffers take
  auto put = remote.put_chunk(ChunkHash::of(body), body);
  ASSERT_FALSE(put);
  // The message names the send-body limit, not the per-call deadline.
  expect_shape(put.error(), {ErrorKind::general, 0, ClientFailure::timeout, "timeout: send body"}, "put");
}

// A stop requested while the server holds a call ends it long before the
// call's own deadline, whichever phase it waits in; later calls fail at once
// without a connection.
TEST(TransportFailure, StopEndsACallInFlightAndRefusesLaterOnes) {
  struct Case {
    const char* name;
    testing::HttpHandler server;
    bool read_bodies;
    // Each case runs one call and returns its error, so all four waiting phases are checked the
    // same way.
    std::function<Error(const Remote&)> call;
  };
  const auto stall = [](const HttpRequest&, HttpConnection& conn) { conn.stall(); };
  const auto stall_mid_body = [](const HttpRequest&, HttpConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial");
    conn.stall();
  };
  const Bytes body(64 << 20, 1);  // far more than the socket buffers take
  const std::vector<Case> cases = {
      {"waiting for the head", stall, true, [](const Remote& r) { return testing::error_of(r.list_games()); }},
      {"waiting for a chunk", stall, true, [](const Remote& r) { return testing::error_of(r.get_chunk(kSomeHash)); }},
      {"reading the body", stall_mid_body, true, [](const Remote& r) { return testing::error_of(r.list_games()); }},
      {"sending the body", stall, false,
       [&body](const Remote& r) { return testing::error_of(r.put_chunk(ChunkHash::of(body), body)); }},
  };
  const Shape stopped{ErrorKind::general, 0, ClientFailure::other, "request cancelled"};
  for (const Case& c : cases) {
    testing::HttpFixtureOptions options;
    options.read_bodies = c.read_bodies;
    HttpFixture server(c.server, options);
    std::stop_source stop;
    internal::ClientLimits limits;
    // Both time limits are set to 20 s so that only the stop can end the call within the test.
    limits.deadline = milliseconds(20'000);
    limits.send_body = milliseconds(20'000);
    limits.stop = stop.get_token();
    Remote remote = internal::create_remote(server.url(), std::nullopt, limits);

    std::thread stopper([&] {
      // The stop is requested only once the server holds the connection, so the call is surely in
      // flight.
      EXPECT_TRUE(eventually([&] { return server.connections() == 1; })) << c.name;
      stop.request_stop();
    });
    expect_shape(c.call(remote), stopped, c.name);
    stopper.join();
    // A call made after the stop fails with the same error, and the count below stays at one, so
    // it opened no connection.
    expect_shape(testing::error_of(remote.list_games()), stopped, c.name);
    EXPECT_EQ(server.connections(), 1u) << c.name;
  }
}

TEST(TransportFailure, ConnectionLostBeforeTheHead) {
  struct Case {
    const char* name;
    std::function<void(HttpConnection&)> end;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"reset", [](HttpConnection& conn) { conn.reset(); }, ECONNRESET, "Connection reset by peer"},
      {"closed", [](HttpConnection& conn) { conn.close(); }, kUnexpectedEof, "unexpected end of file"},
  };
  // Before any reply head, list_games gives a general error with the system text after "io: ",
  // while get_chunk gives an os error with the system code; a clean close maps to kUnexpectedEof.
  for (const auto& c : cases) {
    HttpFixture server([&](const HttpRequest&, HttpConnection& conn) { c.end(conn); });
    Remote remote = Remote::create(server.url(), std::nullopt);
    expect_shape(testing::error_of(remote.list_games()), {ErrorKind::general, 0, ClientFailure::other, "io: " + c.text},
                 c.name);
    expect_shape(testing::error_of(remote.get_chunk(kSomeHash)), {ErrorKind::os, c.code, ClientFailure::none, c.text},
                 c.name);
  }
}

TEST(TransportFailure, ConnectionLostMidBodyKeepsTheSystemErrorForEveryMethod) {
  struct Case {
    const char* name;
    std::function<void(HttpConnection&)> end;
    int code;
  };
  const Case cases[] = {
      {"reset", [](HttpConnection& conn) { conn.reset(); }, ECONNRESET},
      {"closed", [](HttpConnection& conn) { conn.close(); }, kUnexpectedEof},
  };
  for (const auto& c : cases) {
    HttpFixture server([&](const HttpRequest&, HttpConnection& conn) {
      conn.write("HTTP/1.1 200 OK\r\ncontent-length: 1000\r\n\r\n[\"half");
      std::this_thread::sleep_for(milliseconds(50));  // let the head and some body arrive first
      c.end(conn);
    });
    Remote remote = Remote::create(server.url(), std::nullopt);
    for (auto error : {testing::error_of(remote.list_games()), testing::error_of(remote.get_chunk(kSomeHash))}) {
      // Once the head has arrived, a lost connection is an os error with the system code for both
      // methods, unlike the split seen before the head.
      EXPECT_EQ(error.kind, ErrorKind::os) << c.name << ": " << error.message;
      EXPECT_EQ(error.code, c.code) << c.name << ": " << error.message;
    }
  }
}

TEST(TransportFailure, BrokenProtocol) {
  // The replies hold a status line that is not HTTP, a status that is not a number, and a chunked
  // body whose size line "zz" is not hex.
  for (std::string reply :
       {"garbage\r\n\r\n", "HTTP/1.1 abc\r\n\r\n", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"}) {
    HttpFixture server([&](const HttpRequest&, HttpConnection& conn) {
      conn.write(reply);
      conn.close();
    });
    auto games = Remote::create(server.url(), std::nullopt).list_games();
    ASSERT_FALSE(games) << reply;
    EXPECT_TRUE(games.error().message.starts_with("protocol: ")) << games.error().message;
    EXPECT_EQ(games.error().kind, ErrorKind::general);
  }
}

// ---- Size limits -------------------------------------------------------------

TEST(SizeLimit, ResponseHeadAtMost64KiB) {
  struct Case {
    std::size_t filler;  // bytes of extra header lines
    bool accepted;
  };
  const Case cases[] = {{60'000, true}, {70'000, false}, {200'000, false}};
  for (const auto& c : cases) {
    std::string headers;
    // Each filler line is about ninety-five bytes, added until the total reaches the target. So
    // 60,000 stays under the 65,536-byte limit and 70,000 goes over.
    for (std::size_t i = 0; headers.size() < c.filler; ++i) headers += fmt::format("x-filler-{}: {:0>80}\r\n", i, 0);
    // The largest case becomes one 150,000-byte header line, showing that a single long line is
    // refused too.
    if (c.filler == 200'000) headers = "x-one-line: " + std::string(150'000, 'y') + "\r\n";
    HttpFixture server(answer(200, "[]", headers));
    auto games = Remote::create(server.url(), std::nullopt).list_games();
    ASSERT_EQ(bool(games), c.accepted) << c.filler << (games ? "" : games.error().message);
    if (!c.accepted) {
      EXPECT_TRUE(games.error().message.starts_with("response header is too big: ")) << games.error().message;
      // The message gives the size seen, then " > 65536".
      EXPECT_TRUE(games.error().message.ends_with(" > 65536")) << games.error().message;
    }
  }
}

// Streams a body of `size` bytes without keeping it.
testing::HttpHandler stream_body(int status, std::size_t size) {
  // Writes the head, then the body in 1 MiB slices of one buffer, so a body near the limit needs
  // no buffer of its size.
  return [=](const HttpRequest&, HttpConnection& conn) {
    conn.write(fmt::format("HTTP/1.1 {} X\r\ncontent-length: {}\r\n\r\n", status, size));
    const std::string block(1 << 20, 'x');
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, block.size());
      // A failed write means the client has gone, for instance after refusing the size, so the
      // rest is not sent.
      if (!conn.write(std::string_view(block).substr(0, n))) return;
      left -= n;
    }
  };
}

TEST(SizeLimit, BodyMustBeShorterThan256MiB) {
  struct Case {
    int status;
    std::size_t size;
    bool accepted;
  };
  // Only the body counts. One byte under kBodyLimit passes, kBodyLimit itself fails, and a 500
  // reply over the limit fails the same way.
  const Case cases[] = {{200, kBodyLimit - 1, true}, {200, kBodyLimit, false}, {500, kBodyLimit + 10, false}};
  for (const auto& c : cases) {
    HttpFixture server(stream_body(c.status, c.size));
    Remote remote = Remote::create(server.url(), std::nullopt);
    auto response = remote.send(Request{"GET", server.url() + "/big", std::nullopt, {}, false, false});
    // send succeeds even for an oversized reply; the limit is enforced while read_body reads.
    ASSERT_TRUE(response);
    auto body = read_body(std::move(*response));
    if (c.accepted) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body);
      expect_shape(
          body.error(),
          {ErrorKind::general, 0, ClientFailure::other, "the response body is larger than request limit: 268435456"},
          std::to_string(c.size));
    }
  }
}

// ---- Redirects -----------------------------------------------------------------

TEST(Redirect, FollowsTenAndFailsOnTheEleventh) {
  for (int redirects : {1, 10, 11}) {
    HttpFixture server([&](const HttpRequest& request, HttpConnection& conn) {
      // The path is the hop number: /N redirects to /N+1 while N is below the target count, and
      // then the server answers 200.
      const int hop = std::stoi(request.path().substr(1));
      if (hop < redirects) conn.reply(302, "", fmt::format("location: /{}\r\n", hop + 1));
      else conn.reply(200, "[\"end\"]");
    });
    Remote remote = Remote::create(server.url(), std::nullopt);
    auto response = remote.send(Request{"GET", server.url() + "/0", std::nullopt, {}, false, false});
    if (redirects <= 10) {
      ASSERT_TRUE(response) << response.error().message;
      EXPECT_EQ(response->status, 200);
      // With ten redirects the client asks for /0 through /10, eleven requests.
      EXPECT_EQ(server.requests().size(), std::size_t(redirects + 1));
    } else {
      ASSERT_FALSE(response);
      expect_shape(response.error(), {ErrorKind::general, 0, ClientFailure::other, "too many redirects"}, "11");
      // With eleven, /0 through /10 are asked for and the eleventh redirect is not followed, so
      // /11 never is.
      EXPECT_EQ(server.requests().size(), 11u);
    }
  }
}

TEST(Redirect, AuthorizationIsNotSentAfterARedirect) {
  HttpFixture server([](const HttpRequest& request, HttpConnection& conn) {
    if (request.path() == "/games") conn.reply(301, "", "location: /moved\r\n");
    else conn.reply(200, "[]");
  });
  ASSERT_TRUE(Remote::create(server.url(), "secret").list_games());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].path(), "/moved");
  // The redirect stays on the same server, yet the token is still dropped.
  EXPECT_FALSE(requests[1].header("authorization"));
}

TEST(Redirect, MethodAndBodyByStatus) {
  struct Case {
    int status;
    std::string sent;    // the first request's method
    bool json;           // its body is JSON, with a content type
    std::string method;  // of the redirected request
    bool body;           // the body, and its content type, go along
  };
  // Per the table, 307 and 308 keep method and body, and 303 turns any method into a GET without a
  // body. 301 and 302 turn POST into GET but keep PUT or PATCH with their body.
  const Case cases[] = {
      {307, "PUT", false, "PUT", true},  {308, "PUT", false, "PUT", true},  {303, "PUT", false, "GET", false},
      {301, "PUT", false, "PUT", true},  {307, "POST", true, "POST", true}, {303, "PATCH", true, "GET", false},
      {301, "POST", true, "GET", false}, {302, "POST", true, "GET", false}, {302, "PATCH", true, "PATCH", true},
  };
  for (const auto& c : cases) {
    const std::string trace = fmt::format("{} after {}", c.status, c.sent);
    HttpFixture server([&](const HttpRequest& request, HttpConnection& conn) {
      if (request.path() == "/moved") conn.reply(200, "");
      else conn.reply(c.status, "", "location: /moved\r\n");
    });
    const std::string body = c.json ? R"({"a":1})" : "some chunk";
    const std::optional<std::string> type = c.json ? std::optional<std::string>("application/json") : std::nullopt;
    auto response = Remote::create(server.url(), std::nullopt)
                        .send(Request{c.sent, server.url() + "/x", type, as_bytes(body), true, false});
    ASSERT_TRUE(response) << trace << ": " << response.error().message;
    const HttpRequest moved = server.last_request();
    EXPECT_EQ(moved.path(), "/moved") << trace;
    EXPECT_EQ(moved.method, c.method) << trace;
    EXPECT_EQ(moved.body, c.body ? body : "") << trace;
    // The content type travels with the body and is dropped with it.
    EXPECT_EQ(moved.header("content-type"), c.body ? type : std::nullopt) << trace;
  }
}

// The Perforce sign-in's body holds a ticket: it may follow a redirect on
// its own server, never to another one. Other requests are not held back.
TEST(Redirect, TicketStaysOnItsOrigin) {
  struct Case {
    int status;
    bool other_origin;
    bool refused;
  };
  const Case cases[] = {
      // clang-format off
      {307, true, true}, {308, true, true}, {307, false, false}, {308, false, false},
      {302, true, false},  // resent as a GET without the body
      // clang-format on
  };
  for (const auto& c : cases) {
    const std::string trace = fmt::format("{} to {} origin", c.status, c.other_origin ? "another" : "the same");
    // A second server stands for another origin; a login reaching it would get a different token.
    HttpFixture other(answer(200, R"({"name":"ann","token":"elsewhere"})"));
    HttpFixture server([&](const HttpRequest& request, HttpConnection& conn) {
      if (request.path() == "/moved") conn.reply(200, R"({"name":"ann","token":"here"})");
      else conn.reply(c.status, "", fmt::format("location: {}/moved\r\n", c.other_origin ? other.url() : server.url()));
    });
    auto reply = Remote::create(server.url(), std::nullopt).p4_login("ann", "0123456789abcdef");
    if (c.refused) {
      ASSERT_FALSE(reply) << trace;
      expect_shape(reply.error(),
                   {ErrorKind::general, 0, ClientFailure::other,
                    fmt::format("redirect to another origin refused: {} would receive the request body", other.url())},
                   trace);
      // The refusal comes before any request reaches the other server.
      EXPECT_TRUE(other.requests().empty()) << trace;
    } else {
      ASSERT_TRUE(reply) << trace << ": " << reply.error().message;
      // After a 302 the request is resent as a GET, so anything reaching the other server carries
      // an empty body.
      for (const auto& request : other.requests()) EXPECT_EQ(request.body, "") << trace;
    }
  }

  // Without the flag a body follows a 307 anywhere.
  HttpFixture other(answer(200, ""));
  HttpFixture server(answer(307, "", fmt::format("location: {}/moved\r\n", other.url())));
  const std::string body = "some chunk";
  auto response = Remote::create(server.url(), std::nullopt)
                      .send(Request{"PUT", server.url() + "/x", std::nullopt, as_bytes(body), true, false});
  ASSERT_TRUE(response) << response.error().message;
  // A plain PUT keeps its body across a 307 to another origin.
  EXPECT_EQ(other.last_request().body, body);
}

TEST(Redirect, UnfollowedAndUnfollowable) {
  struct Case {
    int status;
    std::string headers;
    std::string message;
  };
  const Case cases[] = {
      {304, "", "http 304"},
      {302, "", "http 302"},  // no location
      {302, "location: ftp://127.0.0.1/x\r\n", "redirect failed"},
  };
  for (const auto& c : cases) {
    HttpFixture server(answer(c.status, "", c.headers));
    auto games = Remote::create(server.url(), std::nullopt).list_games();
    ASSERT_FALSE(games);
    // A 304 is reported, not followed; a 302 without a location cannot be followed; a location
    // with an ftp scheme fails as a redirect.
    EXPECT_EQ(games.error().message, c.message);
  }
}

// ---- Connections -----------------------------------------------------------------

TEST(Connections, ReusedAcrossRequestsAndThreads) {
  HttpFixture server(answer(200, "[\"g\"]"));
  Remote remote = Remote::create(server.url(), std::nullopt);
  // Twenty calls in a row share one connection.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(remote.list_games());
  EXPECT_EQ(server.connections(), 1u);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads making fifty calls each add 400 requests to the earlier twenty, giving the
      // 420 expected below.
      for (int i = 0; i < 50; ++i)
        if (!remote.list_games()) ++failures;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // However the threads overlap, the Remote never holds more than eight connections to this one
  // server.
  EXPECT_LE(server.connections(), 8u);
  EXPECT_EQ(server.requests().size(), 420u);
}

// Holds every request until `count` of them are in flight at once, so that
// each has a connection of its own.
class Gate {
 public:
  explicit Gate(std::size_t count) : count_(count) {}
  // The arrival that reaches the count wakes the others. Each waiter gives up after ten seconds,
  // so a shortfall slows the test instead of hanging it.
  void pass() {
    std::unique_lock lock(mutex_);
    if (++arrived_ >= count_) cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= count_; });
  }

 private:
  std::size_t count_;
  std::size_t arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Runs work once on each of the given number of threads and joins them all.
void run_parallel(std::size_t threads, const std::function<void()>& work) {
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(work);
  for (auto& thread : pool) thread.join();
}

TEST(Connections, IdleOnesKeptUpToEightPerHostAndTenInAll) {
  struct Case {
    std::size_t hosts;
    std::size_t parallel_per_host;
    std::size_t kept;
  };
  const Case cases[] = {{1, 12, 8}, {2, 8, 10}};
  for (const auto& c : cases) {
    // Every request is held in its handler until all have arrived, so each needs a connection of
    // its own.
    Gate gate(c.hosts * c.parallel_per_host);
    std::vector<std::unique_ptr<HttpFixture>> servers;
    for (std::size_t h = 0; h < c.hosts; ++h)
      servers.push_back(std::make_unique<HttpFixture>([&](const HttpRequest&, HttpConnection& conn) {
        gate.pass();
        conn.reply(200, "[]");
      }));
    // This base is never used: send takes full URLs, which point at the loopback servers.
    Remote remote = Remote::create("http://unused", std::nullopt);
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    run_parallel(c.hosts * c.parallel_per_host, [&] {
      // Threads take servers in turn, so each host gets the same share.
      const std::string url = servers[next++ % c.hosts]->url() + "/x";
      if (!remote.send(Request{"GET", url, std::nullopt, {}, false, false})) ++failures;
    });
    ASSERT_EQ(failures.load(), 0);
    // Sums one counter over every server through a pointer to an HttpFixture member function.
    const auto count = [&](auto member) {
      std::size_t total = 0;
      for (const auto& server : servers) total += ((*server).*member)();
      return total;
    };
    // Every request had its own connection: 12 for one host, 16 for two.
    EXPECT_EQ(count(&HttpFixture::connections), c.hosts * c.parallel_per_host);
    // Connections the idle pool does not keep are closed: 12 − 8 = 4 for one host, and 16 − 10 = 6
    // for two hosts of eight each.
    const std::size_t dropped = c.hosts * c.parallel_per_host - c.kept;
    EXPECT_TRUE(eventually([&] { return count(&HttpFixture::ended) == dropped; }))
        << count(&HttpFixture::ended) << " of " << dropped;
  }
}

TEST(Connections, TwoRemotesShareNothingAndDroppingClosesIdleOnes) {
  HttpFixture server(answer(200, "[]"));
  {
    Remote first = Remote::create(server.url(), std::nullopt);
    Remote second = Remote::create(server.url(), std::nullopt);
    ASSERT_TRUE(first.list_games());
    ASSERT_TRUE(second.list_games());
    // Each Remote opens its own connection; none is shared.
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.ended(), 0u);
  }
  // Destroying both Remotes closes both idle connections.
  EXPECT_TRUE(eventually([&] { return server.ended() == 2; }));
}

TEST(Connections, ServerClosingAnIdleConnectionIsNotAFailure) {
  HttpFixture server([](const HttpRequest&, HttpConnection& conn) {
    conn.reply(200, "[]");
    // The server closes after every reply. Each call then finds its idle connection gone and opens
    // a new one without reporting an error.
    conn.close();
  });
  Remote remote = Remote::create(server.url(), std::nullopt);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(remote.list_games());
  EXPECT_EQ(server.connections(), 3u);
}

// ---- Proxy -------------------------------------------------------------------------

TEST(Proxy, ChosenFromTheEnvironmentWhenTheRemoteIsMade) {
  HttpFixture target(answer(200, "[]"));
  testing::ConnectProxy first;
  testing::ConnectProxy second;
  const std::string target_host = "127.0.0.1:" + std::to_string(target.port());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    int served_by;  // 0: direct, 1: first proxy, 2: second proxy
  };
  const std::string a = first.url();
  const std::string b = second.url();
  const std::string b_bare = b.substr(7);  // "127.0.0.1:port" is an HTTP proxy
  const Case cases[] = {
      {"none", {}, 0},
      {"https wins over http", {{"HTTPS_PROXY", a}, {"HTTP_PROXY", b}}, 1},
      {"all first", {{"ALL_PROXY", b}, {"HTTPS_PROXY", a}}, 2},
      {"lower all before upper https", {{"all_proxy", a}, {"HTTPS_PROXY", b}}, 1},
      {"unusable passed over", {{"ALL_PROXY", "ftp://127.0.0.1:1"}, {"https_proxy", ""}, {"http_proxy", b}}, 2},
      {"bare host and port", {{"HTTP_PROXY", b_bare}}, 2},
      {"no_proxy bypasses", {{"HTTPS_PROXY", a}, {"NO_PROXY", "127.0.0.1"}}, 0},
      {"lower no_proxy", {{"HTTPS_PROXY", a}, {"no_proxy", "127.0.0.1"}}, 0},
      {"NO_PROXY set wins over no_proxy", {{"HTTPS_PROXY", a}, {"NO_PROXY", "example.com"}, {"no_proxy", "*"}}, 1},
  };
  // Per the cases, ALL_PROXY is checked before HTTPS_PROXY, HTTPS_PROXY before HTTP_PROXY, and
  // all_proxy before HTTPS_PROXY. Unusable or empty values are skipped, and a matching NO_PROXY
  // sends the request direct. When NO_PROXY is set it is used instead of no_proxy, even when
  // no_proxy would match everything.
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    // The proxies and the target serve every case, so counts taken before each case are compared
    // afterwards.
    const auto before = std::make_tuple(first.targets().size(), second.targets().size(), target.requests().size());
    {
      Remote remote = Remote::create(target.url(), std::nullopt);
      env.clear();  // read when made, not per request
      auto games = remote.list_games();
      ASSERT_TRUE(games) << c.name << ": " << games.error().message;
    }
    EXPECT_EQ(first.targets().size() - std::get<0>(before), c.served_by == 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(second.targets().size() - std::get<1>(before), c.served_by == 2 ? 1u : 0u) << c.name;
    EXPECT_EQ(target.requests().size() - std::get<2>(before), 1u) << c.name;
    if (c.served_by == 1) {
      // The proxy records the CONNECT target, which must be the target's loopback host and port.
      EXPECT_EQ(first.targets().back(), target_host);
    }
    if (c.served_by == 2) {
      EXPECT_EQ(second.targets().back(), target_host);
    }
  }
}

TEST(Proxy, RefusedTunnel) {
  testing::ConnectProxy proxy(403);
  testing::ScopedEnv env("HTTP_PROXY", proxy.url());
  Remote remote = Remote::create("http://127.0.0.1:1", std::nullopt);
  auto games = remote.list_games();
  ASSERT_FALSE(games);
  // The proxy's 403 reply to CONNECT fails the call as a connect failure quoting the status.
  EXPECT_EQ(games.error().message, "CONNECT proxy failed: proxy answered 403");
  EXPECT_EQ(games.error().client, ClientFailure::connect);
}

// A SOCKS5 proxy on loopback that accepts none of the ways to sign in that
// a client offers: no request can get through it.
class ClosedSocksProxy {
 public:
  ClosedSocksProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address carries port 0, so bind takes any free loopback port, which getsockname
    // then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosedSocksProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t greetings() const { return greetings_.load(); }

 private:
  void serve() {
    // Serves one connection at a time until accept fails, which happens once the destructor shuts
    // the listener down.
    for (int conn; (conn = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      char greeting[64];
      // A first byte of 5 marks a SOCKS version 5 greeting; anything else is closed without a
      // reply.
      if (::read(conn, greeting, sizeof greeting) > 0 && greeting[0] == 5) {
        ++greetings_;
        (void)!::write(conn, "\x05\xff", 2);  // no acceptable method
        // Holds the connection until the client closes it.
        while (::read(conn, greeting, sizeof greeting) > 0) {
        }
      }
      ::close(conn);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> greetings_{0};
  std::thread thread_;
};

TEST(Proxy, NoWayToConnectThroughIt) {
  for (const char* scheme : {"socks5", "socks5h"}) {
    ClosedSocksProxy proxy;
    testing::ScopedEnv env("ALL_PROXY", fmt::format("{}://127.0.0.1:{}", scheme, proxy.port()));
    Remote remote = Remote::create("http://127.0.0.1:1", std::nullopt);
    const Shape failed{ErrorKind::general, 0, ClientFailure::connect, "connection failed"};
    expect_shape(testing::error_of(remote.list_games()), failed, scheme);
    expect_shape(testing::error_of(remote.get_chunk(kSomeHash)), failed, scheme);
    // Each of the two calls greets the proxy once and then gives up; a fresh proxy per scheme
    // restarts the count.
    EXPECT_EQ(proxy.greetings(), 2u) << scheme;
  }
}

// ---- TLS ---------------------------------------------------------------------------

TEST(Tls, UntrustedCertificateIsRefused) {
  testing::TlsServer server;
  testing::TempDir dir;
  testing::write_file(dir / "trust.pem", server.cert_pem());
  // The system's trust store is never read, whatever points at one.
  testing::ScopedEnv cert_file("SSL_CERT_FILE", (dir / "trust.pem").string());
  testing::ScopedEnv cert_dir("SSL_CERT_DIR", dir.path().string());
  testing::ScopedEnv bundle("CURL_CA_BUNDLE", (dir / "trust.pem").string());
  auto games = Remote::create(server.url(), std::nullopt).list_games();
  ASSERT_FALSE(games);
  // The error mentions the certificate, is not tagged as a connect failure, and the server's
  // handshake count stays at zero.
  EXPECT_NE(games.error().message.find("certificate"), std::string::npos) << games.error().message;
  EXPECT_EQ(games.error().client, ClientFailure::other);
  EXPECT_EQ(server.handshakes(), 0u);
}

TEST(Tls, TrustedCertificateServes) {
  testing::TlsServer server;
  internal::ClientLimits limits;
  // The server's own certificate is handed to the client as trusted, so the same kind of server
  // that was refused above now serves.
  limits.trusted_pem = server.cert_pem();
  Remote remote = internal::create_remote(server.url(), std::nullopt, limits);
  auto response = remote.send(Request{"GET", server.url() + "/x", std::nullopt, {}, false, false});
  ASSERT_TRUE(response) << response.error().message;
  auto body = read_body(std::move(*response));
  ASSERT_TRUE(body);
  EXPECT_EQ(as_text(*body), "secure");
}

// A connection opened ahead is handed to curl as connected: the TLS
// handshake must still be made on it.
TEST(Tls, AConnectionOpenedAheadStillShakesHands) {
  testing::TlsServer server;
  internal::ClientLimits limits;
  limits.trusted_pem = server.cert_pem();
  Remote remote = internal::create_remote(server.url(), std::nullopt, limits);
  // One connection is opened before any request is made.
  remote.open_connections(1);
  std::this_thread::sleep_for(milliseconds(100));  // connected by now
  auto response = remote.send(Request{"GET", server.url() + "/x", std::nullopt, {}, false, false});
  ASSERT_TRUE(response) << response.error().message;
  auto body = read_body(std::move(*response));
  ASSERT_TRUE(body);
  EXPECT_EQ(as_text(*body), "secure");
  // A single handshake in all: the request ran over the session set up on the connection opened
  // ahead.
  EXPECT_EQ(server.handshakes(), 1u);
}

TEST(Tls, ConnectionLostMidBodyKeepsTheSystemError) {
  struct Case {
    testing::TlsServer::Reply reply;
    int code;
  };
  const Case cases[] = {{testing::TlsServer::Reply::reset_mid_body, ECONNRESET},
                        {testing::TlsServer::Reply::close_mid_body, kUnexpectedEof}};
  for (const auto& c : cases) {
    testing::TlsServer server(c.reply);
    internal::ClientLimits limits;
    limits.trusted_pem = server.cert_pem();
    Remote remote = internal::create_remote(server.url(), std::nullopt, limits);
    // Over TLS too, a connection lost mid-body gives an os error with the system code, for both a
    // chunk download and a JSON call.
    for (const Error& error :
         {testing::error_of(remote.get_chunk(kSomeHash)), testing::error_of(remote.list_games())}) {
      EXPECT_EQ(error.kind, ErrorKind::os) << error.message;
      EXPECT_EQ(error.code, c.code) << error.message;
    }
  }
}

}  // namespace
}  // namespace kovra::remote
