// Bearer tokens on every endpoint but the Perforce sign-in.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "kovra/api.hpp"

namespace kovra::devserver::testing {
namespace {

// Each test starts its own server through the fixture's start(); helpers such as get and bearer
// add the tokens.
class AuthTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Sends one request of every endpoint with the given headers.
  std::vector<std::pair<std::string, httplib::Result>> every_endpoint(const httplib::Headers& headers) {
    // The hash of an empty chunk is well formed, so every path below matches a real route instead
    // of getting the not-found answer.
    const std::string hash = ChunkHash::of({}).fmt();
    std::vector<std::pair<std::string, httplib::Result>> results;
    // Bodies are empty or "{}": these requests only have to arrive, and with a known token they
    // may still fail for other reasons, as long as it is not 401.
    results.emplace_back("GET /games", client->Get("/games", headers));
    results.emplace_back("GET /streams", client->Get("/streams", headers));
    results.emplace_back("GET history", client->Get("/streams/nightly/history?game=g&platform=p&limit=1", headers));
    results.emplace_back("PUT stream", client->Put("/streams/nightly", headers, "{}", "application/json"));
    results.emplace_back("PATCH stream", client->Patch("/streams/nightly", headers, "{}", "application/json"));
    results.emplace_back("GET /builds", client->Get("/builds", headers));
    results.emplace_back("PATCH build", client->Patch("/builds/" + hash, headers, "{}", "application/json"));
    results.emplace_back("GET /events", client->Get("/events?limit=5", headers));
    results.emplace_back("GET /whoami", client->Get("/whoami", headers));
    results.emplace_back("GET manifest", client->Get("/manifests/" + hash, headers));
    // The manifest upload carries the game and platform query it needs, so only the token can
    // decide its answer.
    results.emplace_back("PUT manifest", client->Put("/manifests/" + hash + "?game=g&platform=p", headers, "",
                                                     "application/octet-stream"));
    // POST /login/p4 is left out, because it is the one open endpoint.
    results.emplace_back("POST /have", client->Post("/have", headers, "", "application/octet-stream"));
    results.emplace_back("GET chunk", client->Get("/chunks/" + hash, headers));
    results.emplace_back("PUT chunk", client->Put("/chunks/" + hash, headers, "", "application/octet-stream"));
    return results;
  }
};

// Seven header cases against all fourteen endpoints make 98 requests; each must answer 401 with
// the exact text plus a newline and a WWW-Authenticate: Bearer header.
TEST_F(AuthTest, EveryEndpointRefusesMissingOrWrongTokens) {
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string text;
  };
  // A token must match exactly: different letter case, extra characters after it and a missing
  // first character are all unknown. A different scheme gets its own message.
  const std::vector<Case> cases{
      {"no header", {}, "missing bearer token"},
      {"unknown token", bearer("not-a-token"), "unknown token"},
      {"empty token", bearer(""), "unknown token"},
      {"token of another case", bearer("ALICE-TEST-TOKEN"), "unknown token"},
      {"token with more after it", bearer(kAliceToken + "x"), "unknown token"},
      {"token cut short", bearer(kAliceToken.substr(1)), "unknown token"},
      {"another scheme", {{"Authorization", "Basic " + kAliceToken}}, "authorization is not a bearer token"},
  };
  for (const auto& c : cases) {
    for (auto& [endpoint, res] : every_endpoint(c.headers)) {
      // A request that gets no response at all ends the test, because res would be read below.
      ASSERT_TRUE(res) << endpoint;
      EXPECT_EQ(res->status, 401) << c.what << ": " << endpoint;
      EXPECT_EQ(res->body, c.text + "\n") << c.what << ": " << endpoint;
      EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer") << endpoint;
    }
  }
}

// Bob's token must clear authentication everywhere; answers such as 400 or 404 for the empty
// bodies are allowed.
TEST_F(AuthTest, KnownTokensPassOnEveryEndpoint) {
  for (auto& [endpoint, res] : every_endpoint(bearer(kBobToken))) {
    ASSERT_TRUE(res) << endpoint;
    EXPECT_NE(res->status, 401) << endpoint << ": " << res->body;
  }
}

// The token alone decides the user: alice's and bob's tokens each name their own user in a JSON
// reply.
TEST_F(AuthTest, WhoamiNamesTheTokensUser) {
  for (auto [token, user] :
       std::vector<std::pair<std::string, std::string>>{{kAliceToken, "alice"}, {kBobToken, "bob"}}) {
    auto res = get("/whoami", token);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    auto whoami = api::read_whoami(res->body);
    ASSERT_TRUE(whoami) << whoami.error().message;
    EXPECT_EQ(whoami->name, user);
  }
}

// The sign-in is sent without any Authorization header; its reply carries alice's bearer token,
// which /whoami then accepts.
TEST_F(AuthTest, PerforceLoginIsOpenAndAnswersTheUsersToken) {
  auto res = client->Post("/login/p4", api::P4LoginRequest{"alice", kAliceTicket}.serialize(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto reply = api::read_login_reply(res->body);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->name, "alice");
  EXPECT_EQ(reply->token, kAliceToken);

  auto whoami = get("/whoami", reply->token);
  ASSERT_TRUE(whoami);
  EXPECT_EQ(whoami->status, 200);
}

// A wrong ticket, another user's ticket and a bearer token in place of the ticket all get the same
// 401 text. Bodies that do not parse get 400 with the JSON reader's message, including line and
// column.
TEST_F(AuthTest, PerforceLoginRefusesWrongPairsAndBadBodies) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> cases{
      {api::P4LoginRequest{"alice", "wrong"}.serialize(), 401, "unknown Perforce user or ticket"},
      {api::P4LoginRequest{"bob", kAliceTicket}.serialize(), 401, "unknown Perforce user or ticket"},
      {api::P4LoginRequest{"alice", kAliceToken}.serialize(), 401, "unknown Perforce user or ticket"},
      {R"({"user":"alice"})", 400, "missing field `ticket` at line 1 column 16"},
      {"", 400, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto res = client->Post("/login/p4", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.text + "\n") << c.body;
  }
}

// With no tokens configured the server exits with code 2, explains why on stderr and writes
// nothing to stdout; --help exits 0 and its output must mention each listed flag and the loopback
// address.
TEST(ServerStart, RefusesToStartWithoutAccountsAndDocumentsItself) {
  kovra::testing::TempDir dir;
  auto refused = run_devserver({"--port", "0", "--data", (dir / "data").string()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("no tokens given"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  auto help = run_devserver({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* flag : {"--data", "--port", "--token", "--p4-ticket", "--accounts", "--demo", "--fault-reset-chunks",
                           "--fault-chunk-status", "--fault-corrupt-chunks", "--fault-delay-ms", "127.0.0.1"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace kovra::devserver::testing
