// Each endpoint method: the exact request it sends and what it makes of the reply.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "helpers.hpp"
#include "kovra/remote.hpp"
#include "support/error_of.hpp"
#include "support/http_fixture.hpp"

namespace kovra::remote {
namespace {

using testing::HttpConnection;
using testing::HttpFixture;
using testing::HttpRequest;
using namespace test;

// Hashes of one-byte texts; fmt gives the text form that appears in request paths.
const ChunkHash kA = ChunkHash::of(as_bytes("a"));
const ChunkHash kB = ChunkHash::of(as_bytes("b"));

// kA appears in both files, so the manifest holds a repeated hash.
Manifest sample_manifest() {
  Manifest manifest;
  manifest.files.push_back({"bin/game.exe", {{kA, 1}, {kB, 1}}});
  manifest.files.push_back({"data/readme.txt", {{kA, 1}}});
  return manifest;
}

std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }

// Answers each path with a reply that its method reads without complaint.
class Server {
 public:
  // The handler picks its reply by path. Manifest GETs get real manifest bytes, whose hash is the
  // id get_manifest asks for. Chunk GETs get "a", whose hash is kA, the chunk requested. /have
  // gets an empty body, meaning nothing missing, and any other path gets an empty JSON list.
  Server()
      : http_([](const HttpRequest& request, HttpConnection& conn) {
          const std::string path = request.path();
          std::string body = "[]";
          if (path == "/whoami") body = R"({"name":"ann"})";
          if (path == "/login/p4") body = R"({"name":"ann","token":"t0k","expires_secs":3600})";
          // Only GET is matched, so a manifest PUT falls back to the default body.
          if (path.starts_with("/manifests/") && request.method == "GET") body = text_of(sample_manifest().to_bytes());
          if (path.starts_with("/chunks/") && request.method == "GET") body = "a";
          if (path == "/have") body = "";
          conn.reply(200, body);
        }) {}
  std::string url() const { return http_.url(); }
  HttpRequest last() const { return http_.last_request(); }

 private:
  HttpFixture http_;
};

// For each case the method runs, and then the last recorded request is compared field by field
// with the case.
TEST(Endpoints, SendExactlyTheirRequest) {
  const std::string id = kA.fmt();
  const Bytes manifest_bytes = sample_manifest().to_bytes();
  const std::string manifest_id = ChunkHash::of(manifest_bytes).fmt();
  // The /have body is the raw hash bytes placed end to end, with no separator.
  const std::string two_hashes =
      text_of(Bytes(kA.bytes.begin(), kA.bytes.end())) + text_of(Bytes(kB.bytes.begin(), kB.bytes.end()));
  struct Case {
    const char* name;
    std::function<bool(const Remote&)> call;
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
  };
  // The targets show the query rules: a space is sent as %20, nullopt values add no key, and a
  // limit of 0 is still sent.
  const Case cases[] = {
      // clang-format off
      {"list_games", [](const Remote& r) { return bool(r.list_games()); }, "GET", "/games", {}, ""},
      {"list_streams", [](const Remote& r) { return bool(r.list_streams(std::nullopt)); }, "GET", "/streams", {}, ""},
      {"list_streams game", [](const Remote& r) { return bool(r.list_streams(std::string("my game"))); }, "GET",
       "/streams?game=my%20game", {}, ""},
      {"stream_history", [](const Remote& r) { return bool(r.stream_history("g", "nightly", "win", 20)); }, "GET",
       "/streams/nightly/history?game=g&platform=win&limit=20", {}, ""},
      {"set_stream", [](const Remote& r) { return bool(r.set_stream("g", "live", "win", kA)); }, "PUT",
       "/streams/live", "application/json", R"({"game":"g","platform":"win","build_id":")" + id + R"("})"},
      {"describe_stream", [](const Remote& r) { return bool(r.describe_stream("g", "live", "")); }, "PATCH",
       "/streams/live", "application/json", R"({"game":"g","description":""})"},
      {"list_builds empty", [](const Remote& r) { return bool(r.list_builds({})); }, "GET", "/builds", {}, ""},
      {"list_builds game and limit",
       [](const Remote& r) { return bool(r.list_builds({"g", std::nullopt, std::nullopt, 250})); }, "GET",
       "/builds?game=g&limit=250", {}, ""},
      {"list_builds all",
       [](const Remote& r) { return bool(r.list_builds({"g", "p", "1.0 beta", 0})); }, "GET",
       "/builds?game=g&platform=p&version=1.0%20beta&limit=0", {}, ""},
      {"flag_build", [](const Remote& r) { return bool(r.flag_build(kA, {std::nullopt, true, std::nullopt})); },
       "PATCH", "/builds/" + id, "application/json", R"({"broken":null,"pinned":true,"note":null})"},
      {"events game", [](const Remote& r) { return bool(r.events(std::string("g"), 50)); }, "GET",
       "/events?limit=50&game=g", {}, ""},
      {"events", [](const Remote& r) { return bool(r.events(std::nullopt, 50)); }, "GET", "/events?limit=50", {}, ""},
      {"whoami", [](const Remote& r) { return bool(r.whoami()); }, "GET", "/whoami", {}, ""},
      {"p4_login", [](const Remote& r) { return bool(r.p4_login("ann", "tick\"et")); }, "POST", "/login/p4",
       "application/json", R"({"user":"ann","ticket":"tick\"et"})"},
      {"get_manifest",
       [](const Remote& r) { return bool(r.get_manifest(ChunkHash::of(sample_manifest().to_bytes()))); }, "GET",
       "/manifests/" + manifest_id, {}, ""},
      {"put_manifest",
       [](const Remote& r) {
         // The explicit empty string still adds "version=" to the query, while the nullopt at the
         // end adds nothing.
         return bool(r.put_manifest(sample_manifest(), {"g", "p", std::string(), std::string("r 1"), std::nullopt}));
       },
       "PUT", "/manifests/" + manifest_id + "?game=g&platform=p&version=&rev=r%201", {}, text_of(manifest_bytes)},
      {"missing_chunks", [](const Remote& r) { return bool(r.missing_chunks(std::vector{kA, kB})); }, "POST", "/have",
       {}, two_hashes},
      {"missing_chunks empty", [](const Remote& r) { return bool(r.missing_chunks({})); }, "POST", "/have", {}, ""},
      {"get_chunk", [](const Remote& r) { return bool(r.get_chunk(kA)); }, "GET", "/chunks/" + id, {}, ""},
      {"put_chunk", [](const Remote& r) { return bool(r.put_chunk(kB, as_bytes("b"))); }, "PUT",
       "/chunks/" + kB.fmt(), {}, "b"},
      // clang-format on
  };
  Server server;
  // The base URL ends in "//", yet every expected target has a single leading slash, so the extra
  // slashes must not reach the path.
  Remote remote = Remote::create(server.url() + "//", "tok");
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call(remote)) << c.name;
    const HttpRequest request = server.last();
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.target, c.target) << c.name;
    // Only JSON bodies carry a content type; the manifest, /have and chunk bodies are raw bytes
    // and send none.
    EXPECT_EQ(request.header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(request.body, c.body) << c.name;
    EXPECT_EQ(request.header("authorization"), "Bearer tok") << c.name;
    // Requests with a body must give its length, including 0 for an empty /have.
    if (c.method != "GET") {
      EXPECT_EQ(request.header("content-length"), std::to_string(c.body.size())) << c.name;
    }
  }
}

// A server that answers every request with one reply.
struct Fixed {
  // Every request gets the same status and body, and the Remote carries no token.
  explicit Fixed(int status, std::string body) : http(answer(status, std::move(body))) {}
  HttpFixture http;
  Remote remote() const { return Remote::create(http.url(), std::nullopt); }
};

TEST(Endpoints, ReadTheirReplies) {
  {
    Fixed server(200, R"(["b","a"])");
    EXPECT_EQ(server.remote().list_games(), (std::vector<std::string>{"b", "a"}));
  }
  {
    Fixed server(200, R"({"name":"ann","token":"t0k"})");
    auto reply = server.remote().p4_login("ann", "x");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->token, "t0k");
    // The reply has no expires_secs key, so the field reads as nullopt.
    EXPECT_EQ(reply->expires_secs, std::nullopt);
  }
  {
    Fixed server(200, text_of(sample_manifest().to_bytes()));
    auto manifest = server.remote().get_manifest(ChunkHash::of(sample_manifest().to_bytes()));
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(*manifest, sample_manifest());
  }
  {
    // A 201 whose body is not JSON still counts as success for these three methods, so none of
    // them needs anything from the reply body.
    Fixed server(201, "anything at all");
    EXPECT_TRUE(server.remote().set_stream("g", "live", "win", kA));
    EXPECT_TRUE(server.remote().flag_build(kA, {}));
    EXPECT_TRUE(server.remote().put_chunk(kA, as_bytes("a")));
  }
}

// For list_streams a success status alone is not enough. Even a 204 with no body fails, and the
// message comes from the JSON reader.
TEST(Endpoints, RepliesThatDoNotReadFailWithTheReadersMessage) {
  struct Case {
    int status;
    std::string body;
    std::string message_start;
  };
  const Case cases[] = {
      {204, "", "EOF while parsing a value"},
      {200, "{}", "invalid type: map"},
      {200, "[] []", "trailing characters"},
  };
  for (const auto& c : cases) {
    Fixed server(c.status, c.body);
    auto streams = server.remote().list_streams(std::nullopt);
    ASSERT_FALSE(streams) << c.body;
    EXPECT_TRUE(streams.error().message.starts_with(c.message_start)) << streams.error().message;
    EXPECT_EQ(streams.error().kind, ErrorKind::general);
  }
  // whoami expects an object, so a bare JSON string fails with a type error.
  Fixed server(200, R"("ann")");
  auto whoami = server.remote().whoami();
  ASSERT_FALSE(whoami);
  EXPECT_TRUE(whoami.error().message.starts_with("invalid type: string")) << whoami.error().message;
}

// One 404 produces the same message for read, write and /have calls alike, with the trailing
// newline trimmed.
TEST(Endpoints, StatusFailuresReachEveryMethod) {
  Fixed server(404, "no such thing\n");
  Remote remote = server.remote();
  for (const Error& error :
       {testing::error_of(remote.list_games()), testing::error_of(remote.get_manifest(kA)),
        testing::error_of(remote.put_chunk(kA, as_bytes("a"))), testing::error_of(remote.missing_chunks({}))}) {
    // The status failure is reported as a general error, not a client one.
    EXPECT_EQ(error.message, "http 404: no such thing");
    EXPECT_EQ(error.kind, ErrorKind::general);
  }
}

TEST(Endpoints, ManifestIsCheckedBeforeItIsDecoded) {
  Bytes bytes = sample_manifest().to_bytes();
  const ChunkHash id = ChunkHash::of(bytes);
  // Flipping one bit in the middle makes the bytes hash differently from id, so the integrity
  // check fails before any decoding.
  bytes[bytes.size() / 2] ^= 1;
  {
    Fixed server(200, text_of(bytes));
    auto manifest = server.remote().get_manifest(id);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "manifest " + id.fmt() + " corrupt in transit");
  }
  // Bytes that match their id but are no manifest: the decoder's own error.
  const Bytes junk = {'j', 'u', 'n', 'k', 0, 0, 0, 0};
  Fixed server(200, text_of(junk));
  auto manifest = server.remote().get_manifest(ChunkHash::of(junk));
  ASSERT_FALSE(manifest);
  // Junk hashed under its own id passes the check, so the error seen is exactly the one the
  // manifest decoder gives.
  EXPECT_EQ(manifest.error().message, Manifest::from_bytes(junk).error().message);
}

// The server's reply body is ignored; the id returned must be the hash of the body actually sent.
TEST(Endpoints, PutManifestAnswersTheIdOfTheBytesSent) {
  HttpFixture server(answer(200, "ignored"));
  auto id = Remote::create(server.url(), std::nullopt).put_manifest(sample_manifest(), {"g", "p", {}, {}, {}});
  ASSERT_TRUE(id);
  const HttpRequest request = server.last_request();
  EXPECT_EQ(*id, ChunkHash::of(as_bytes(request.body)));
  // All three {} values leave their keys out, unlike the explicit empty string in
  // SendExactlyTheirRequest.
  EXPECT_EQ(request.target, "/manifests/" + id->fmt() + "?game=g&platform=p");
}

// The reply is read as whole 16-byte hashes, kept in the reply's order and with duplicates. A
// length that is not a multiple of 16, such as 17 or 15, is malformed.
TEST(Endpoints, MissingChunksReadsWholeHashes) {
  const std::string a(reinterpret_cast<const char*>(kA.bytes.data()), 16);
  const std::string b(reinterpret_cast<const char*>(kB.bytes.data()), 16);
  struct Case {
    std::string reply;
    std::optional<std::vector<ChunkHash>> missing;  // nullopt: malformed
  };
  const Case cases[] = {
      // clang-format off
      {"", std::vector<ChunkHash>{}},
      {b + a, std::vector{kB, kA}},  // the reply's order
      {a + a, std::vector{kA, kA}},
      {a + "x", std::nullopt},
      {a.substr(0, 15), std::nullopt},
      // clang-format on
  };
  for (const auto& c : cases) {
    Fixed server(200, c.reply);
    auto missing = server.remote().missing_chunks(std::vector{kA, kB});
    if (c.missing) {
      ASSERT_TRUE(missing) << missing.error().message;
      EXPECT_EQ(*missing, *c.missing);
    } else {
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().message, "malformed /have response");
    }
  }
}

TEST(Endpoints, ChunkIsCheckedAgainstItsHash) {
  // The hash of no bytes, so an empty reply is accepted only when it is what was asked for.
  const ChunkHash empty = ChunkHash::of({});
  struct Case {
    std::string reply;
    ChunkHash requested;
    bool accepted;
  };
  const Case cases[] = {
      {"a", kA, true},
      {"b", kA, false},
      {"", empty, true},
      {"", kA, false},
  };
  for (const auto& c : cases) {
    Fixed server(200, c.reply);
    auto chunk = server.remote().get_chunk(c.requested);
    if (c.accepted) {
      ASSERT_TRUE(chunk) << chunk.error().message;
      EXPECT_EQ(text_of(*chunk), c.reply);
    } else {
      ASSERT_FALSE(chunk);
      EXPECT_EQ(chunk.error().message, "chunk " + c.requested.fmt() + " corrupt in transit");
      EXPECT_EQ(chunk.error().kind, ErrorKind::general);
    }
    // Read into a buffer left holding a longer chunk: none of it may stay.
    Bytes into(40, 'z');
    // get_chunk_into writes into a caller's buffer. Starting from 40 'z' bytes, it must end
    // holding exactly the chunk on success, or nothing on failure.
    auto read = server.remote().get_chunk_into(c.requested, kLargestChunk, into);
    EXPECT_EQ(read.has_value(), c.accepted);
    EXPECT_EQ(text_of(into), c.accepted ? c.reply : "");
  }
}

}  // namespace
}  // namespace kovra::remote
