// login, resume, logout and p4_login through the dispatcher, against the
// development server on loopback and the fake p4.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "devserver_fixture.hpp"
#include "fake_p4.hpp"
#include "kovra/config.hpp"
#include "kovra/remote.hpp"
#include "model/prefs.hpp"
#include "model/start_session.hpp"
#include "server_fixture.hpp"
#include "support/env.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::DevServer;
using kovra::testing::HttpConnection;
using kovra::testing::HttpFixture;
using kovra::testing::HttpRequest;
using kovra::testing::read_file;
using kovra::testing::ScopedEnv;
using kovra::testing::write_file;
using testing::FakeP4;
using testing::error_answer;
using testing::TestHome;
using testing::TestHost;

// The ticket handed to the fixture as tester's in the start arguments; the refusal test uses a
// different one, which the server answers with 401.
const std::string p4_ticket = "4F3A9C0B7D1E2F60";
// A checkout record in the starting session; sign-ins must keep it in the session and in the saved
// preferences.
const LocalTarget kept_target{"G", "win", "live", "/old/G/win/live", "abc"};
// Every SignInTest starts from this session, whose server and token differ from the development
// server's, so a sign-in visibly replaces them while game and targets stay.
const Session start_session{
    .server = "https://before", .token = "old", .build_root = "/old", .game = "G", .targets = {kept_target}};

// The values are JSON-quoted, so surrounding spaces, extra slashes or an embedded NUL reach the
// command exactly as given.
std::string login_args(const std::string& server, const std::string& token, const std::string& root) {
  return R"({"request":{"server":)" + kovra::json::quote(server) + R"(,"token":)" + kovra::json::quote(token) +
         R"(,"buildRoot":)" + kovra::json::quote(root) + "}}";
}

// The same request shape as login_args, without a token.
std::string p4_args(const std::string& server, const std::string& root) {
  return R"({"request":{"server":)" + kovra::json::quote(server) + R"(,"buildRoot":)" + kovra::json::quote(root) + "}}";
}

// The exact text expected in the sign-in file: the server and an empty token. The real token is
// expected in the credentials entry instead.
std::string config_json(const std::string& server) {
  return "{\n  \"server\": " + kovra::json::quote(server) + ",\n  \"token\": \"\"\n}";
}

// Throwing while the lock is held and swallowing the exception leaves the guard poisoned; later
// commands answer "session lock poisoned".
void poison(Guarded<Session>& session) {
  try {
    auto lock = session.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class SignInTest : public testing::HostOnServer {
 protected:
  // The start arguments enable logging and give tester's Perforce ticket; the factory hands every
  // test the same starting session.
  SignInTest()
      : HostOnServer({"--log", "--p4-ticket", "tester=" + p4_ticket}, [](const DevServer&) { return start_session; }) {}

  // A copy to compare against, for checks that a command left the session unchanged.
  const Session start_ = start_session;

  // The first dereference goes through the lock, the second reaches the Session, which is copied
  // out before the lock is released.
  Session session() { return **state_.session.lock(); }
  void set_session(Session s) { **state_.session.lock() = std::move(s); }
  // The GET /whoami requests the server logged, once at least `expected`
  // are in (it logs each after answering it) or after a few seconds.
  std::size_t whoami_requests(std::size_t expected) const {
    // Polls for at most 500 × 10 ms, about five seconds.
    for (int i = 0; i < 500 && server_.logged_requests("GET", "/whoami") < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns the count even after a timeout, so a missing request shows up as a smaller number
    // rather than a hang.
    return server_.logged_requests("GET", "/whoami");
  }
  // One request of the test's own marks the end: none that the commands
  // made may come after it.
  std::size_t whoami_requests_after_marker(std::size_t expected) const {
    (void)kovra::remote::Remote::create(server_.url(), server_.token()).whoami();
    // The marker is the last request logged, so waiting for expected + 1 and subtracting one
    // counts only the commands' own requests. For example, after_marker(3) waits for 4 and returns
    // 3. A late request from a command would push the count above expected.
    return whoami_requests(expected + 1) - 1;
  }
  // The per-user folder holds nothing yet.
  void expect_nothing_saved() {
    // The per-user folder absent means no settings, sign-in or preferences file was written.
    EXPECT_FALSE(std::filesystem::exists(home_.kovra_dir()));
    EXPECT_FALSE(home_.credentials.entry);
  }
};

// The server is typed with leading spaces and a trailing "// \n". It is stored as the bare URL, so
// both whitespace and trailing slashes are trimmed.
TEST_F(SignInTest, LoginSavesBothFilesAndTheToken) {
  struct Case {
    std::string root, stored;
  } cases[] = {
      {" /builds/root\t", "/builds/root"},
      // The session keeps what settings.json keeps.
      {" rel/root ", (std::filesystem::current_path() / "rel/root").native()},
  };
  // The cases share one fixture, so the second login replaces the session the first one left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(host_.call("login", login_args("  " + server_.url() + "// \n", server_.token(), c.root)),
              Answer(R"({"user":"tester"})"));
    // Only server, token and build root change; game and targets come from the starting session.
    EXPECT_EQ(session(), (Session{.server = server_.url(),
                                  .token = server_.token(),
                                  .build_root = c.stored,
                                  .game = "G",
                                  .targets = {kept_target}}));
    EXPECT_EQ(read_file(home_.signin_file()), config_json(server_.url()));
    EXPECT_EQ(home_.credentials.entry, server_.token());
    // The build root is saved in the settings as well as kept in the session.
    EXPECT_EQ(kovra::config::load_build_root(home_.options()), kovra::fs::Path(c.stored));
    EXPECT_EQ(load_prefs(home_.options()), (DesktopPrefs{"G", {kept_target}}));
  }
}

// Each case leaves one field empty. A server of only spaces and slashes, or a root of only
// whitespace, also counts as empty. A whitespace-only token does not (see the rejected-token
// test).
TEST_F(SignInTest, LoginRefusesMissingFieldsBeforeAnyRequest) {
  struct Case {
    std::string server, token, root;
  } cases[] = {
      {"", "t", "/r"}, {" /// ", "t", "/r"}, {"http://s", "", "/r"}, {"http://s", "t", ""}, {"http://s", "t", " \t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_.call("login", login_args(c.server, c.token, c.root)),
              error_answer("server URL, access token, and build root are required"))
        << c.server << "|" << c.token << "|" << c.root;
  }
  // No request was made and nothing changed, because the fields are checked before the server is
  // asked.
  EXPECT_EQ(session(), start_);
  expect_nothing_saved();
}

TEST_F(SignInTest, RejectedTokenIsAnsweredAsTheServerSaidAndChangesNothing) {
  // The expected error text is taken from the remote client itself, so the command must pass the
  // server's message through unchanged.
  const std::string said = kovra::remote::Remote::create(server_.url(), "wrong").whoami().error().message;
  EXPECT_EQ(said, "http 401: unknown token");
  EXPECT_EQ(host_.call("login", login_args(server_.url(), "wrong", "/r")), error_answer(said));
  // A blank token counts as given, and goes to the server.
  EXPECT_EQ(host_.call("login", login_args(server_.url(), "  ", "/r")), error_answer(said));
  // Three is the direct request above plus the two logins; the marker is not counted.
  EXPECT_EQ(whoami_requests_after_marker(3), 3u);
  EXPECT_EQ(session(), start_);
  expect_nothing_saved();
}

// The token goes out and is saved exactly as typed; whatever changed in
// the session while the server was asked (a fetch recording its checkout, a
// game chosen) survives the sign-in.
TEST_F(SignInTest, LoginKeepsTokenAsTypedAndWhatChangedMeanwhile) {
  const LocalTarget fetched{"H", "linux", "nightly", "/old/H/linux/nightly", "def"};
  // The handler changes the session while the login's request is still unanswered.
  HttpFixture fake([&](const HttpRequest&, HttpConnection& conn) {
    {
      // This lock can only be taken if the login does not hold the session lock while it waits for
      // the server.
      auto lock = state_.session.lock();
      (*lock)->game = "H";
      (*lock)->targets.push_back(fetched);
    }
    conn.reply(200, R"({"name":"ann"})");
  });
  EXPECT_EQ(host_.call("login", login_args(fake.url(), " tok ", "/r")), Answer(R"({"user":"ann"})"));
  // The header is "Bearer " followed by " tok"; only the trailing space is gone, because the
  // fixture trims it.
  EXPECT_EQ(fake.last_request().header("authorization"), "Bearer  tok");  // the fixture trims the end
  // The stored token keeps both of its spaces.
  EXPECT_EQ(home_.credentials.entry, " tok ");
  // Server, token and root come from the login; game "H" and the added target come from the
  // handler's change.
  EXPECT_EQ(
      session(),
      (Session{
          .server = fake.url(), .token = " tok ", .build_root = "/r", .game = "H", .targets = {kept_target, fetched}}));
  EXPECT_EQ(load_prefs(home_.options()), (DesktopPrefs{"H", {kept_target, fetched}}));
}

TEST_F(SignInTest, SaveFailuresOfTheSignIn) {
  // config.json's place is taken by a folder: the settings are written, the
  // sign-in is not, the session is unchanged.
  std::filesystem::create_directories(home_.signin_file());
  // A folder where config.json should be makes the sign-in write fail.
  Answer answer = host_.call("login", login_args(server_.url(), server_.token(), "/r"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("could not save login: ")) << answer.error();
  // The build root was saved before the sign-in write failed, so settings are written first.
  EXPECT_EQ(kovra::config::load_build_root(home_.options()), kovra::fs::Path("/r"));
  // The session keeps its old values even though the settings changed on disk.
  EXPECT_EQ(session(), start_);

  // Nothing can be made below a file where the per-user folder should be.
  std::filesystem::remove_all(home_.kovra_dir());
  // A plain file where the per-user folder should be makes even the build-root save fail, and that
  // failure is reported first.
  write_file(home_.kovra_dir(), "");
  answer = host_.call("login", login_args(server_.url(), server_.token(), "/r"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("could not save build root: ")) << answer.error();
  EXPECT_EQ(session(), start_);
}

TEST_F(SignInTest, BuildRootHoldingNulIsRefusedBeforeAnythingIsSaved) {
  // Five characters: "/r", a NUL, "/x".
  Answer answer = host_.call("login", login_args(server_.url(), server_.token(), std::string("/r\0/x", 5)));
  // The NUL is caught as a build-root save error before any file is created.
  EXPECT_EQ(answer, error_answer("could not save build root: build root cannot contain a NUL character"));
  EXPECT_EQ(session(), start_);
  expect_nothing_saved();
}

TEST_F(SignInTest, FailedPreferencesSaveStillSignsIn) {
  // A non-empty folder in the preferences file's place keeps the preferences from being written.
  std::filesystem::create_directories(home_.prefs_file() / "inside");
  Answer answer = host_.call("login", login_args(server_.url(), server_.token(), "/r"));
  ASSERT_FALSE(answer);
  // The error is not one of the "could not save …" failures, yet the token and sign-in file are
  // updated, so a preferences failure does not undo the sign-in.
  EXPECT_FALSE(answer.error().starts_with("could not")) << answer.error();
  EXPECT_EQ(session().token, server_.token());
  EXPECT_EQ(read_file(home_.signin_file()), config_json(server_.url()));
}

TEST_F(SignInTest, ResumeAsksTheServerOnlyWithServerAndToken) {
  struct Case {
    std::string server, token;
    Answer want;
  } cases[] = {
      {"", "", error_answer("signed out")},
      {server_.url(), "", error_answer("signed out")},
      {"", server_.token(), error_answer("signed out")},
      {server_.url(), server_.token(), Answer(R"({"user":"tester"})")},
      {server_.url(), "wrong", error_answer("http 401: unknown token")},
  };
  // The number of cases expected to reach the server: only those with both a server and a token.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    // Each case starts from the starting session with only the server and token replaced.
    Session s = start_;
    s.server = c.server;
    s.token = c.token;
    set_session(s);
    EXPECT_EQ(host_.call("resume"), c.want) << c.server << "|" << c.token;
    if (!c.server.empty() && !c.token.empty()) ++asked;
    // Checking the count after each case ties every request to the case that made it.
    EXPECT_EQ(whoami_requests(asked), asked);
    // A rejected token stays.
    EXPECT_EQ(session(), s);
  }
  EXPECT_EQ(whoami_requests_after_marker(asked), asked);
  // Resume reads and checks the session; it never writes a file.
  expect_nothing_saved();
}

TEST_F(SignInTest, LogoutEmptiesTheTokenAndTheSavedOne) {
  ASSERT_TRUE(host_.call("login", login_args(server_.url(), server_.token(), "/r")));
  // The second round signs out an already empty token and must give the same answer and leave the
  // same state.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(host_.call("logout"), Answer("null"));
    EXPECT_EQ(
        session(),
        (Session{.server = server_.url(), .token = "", .build_root = "/r", .game = "G", .targets = {kept_target}}));
    EXPECT_EQ(read_file(home_.signin_file()), config_json(server_.url()));
    EXPECT_FALSE(home_.credentials.entry);
    // Loading the saved sign-in gives back the server with an empty token.
    EXPECT_EQ(kovra::config::load(home_.options()), (kovra::config::Login{server_.url(), ""}));
  }
}

TEST_F(SignInTest, LogoutThatCannotWriteTheSignInStillSignsOut) {
  std::filesystem::create_directories(home_.signin_file());
  Answer answer = host_.call("logout");
  // The file's temporary fails to take its name, and both are named.
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Is a directory: ") &&
              answer.error().ends_with(" -> " + home_.signin_file().string()))
      << answer.error();
  // The session is signed out even though the save failed.
  EXPECT_EQ(session().token, "");
  // The preferences are not written during the failed logout.
  EXPECT_FALSE(std::filesystem::exists(home_.prefs_file()));
}

// A run started with KOVRA_SERVER never saved its sign-in: signing out
// leaves the saved one (of whatever server) alone, until a sign-in of this
// run has saved its own.
TEST_F(SignInTest, LogoutUnderTheEnvironmentOverrideLeavesTheSavedSignIn) {
  // A sign-in for another server is saved before the environment override applies.
  ASSERT_TRUE(kovra::config::save({"https://other", "other-token"}, home_.options()));
  const std::string saved = read_file(home_.signin_file());
  ScopedEnv server("KOVRA_SERVER", server_.url());
  ScopedEnv token("KOVRA_TOKEN", server_.token());
  // The starting session is loaded with the override active, so its token comes from KOVRA_TOKEN.
  set_session(load_start_session(home_.options()));
  ASSERT_EQ(session().token, server_.token());

  EXPECT_EQ(host_.call("logout"), Answer("null"));
  EXPECT_EQ(session().token, "");
  EXPECT_EQ(session().server, server_.url());
  // The saved sign-in and its credential entry are left exactly as they were.
  EXPECT_EQ(read_file(home_.signin_file()), saved);
  EXPECT_EQ(home_.credentials.entry, "other-token");

  // Once this run has saved its own sign-in, logout rewrites the file with an empty token and
  // clears the credential.
  ASSERT_TRUE(host_.call("login", login_args(server_.url(), server_.token(), "/r")));
  EXPECT_EQ(host_.call("logout"), Answer("null"));
  EXPECT_EQ(read_file(home_.signin_file()), config_json(server_.url()));
  EXPECT_FALSE(home_.credentials.entry);
}

TEST_F(SignInTest, PoisonedSessionLock) {
  poison(state_.session);
  const Answer poisoned = error_answer("session lock poisoned");
  // The lock comes before the field check.
  EXPECT_EQ(host_.call("login", login_args("", "", "")), poisoned);
  EXPECT_EQ(host_.call("resume"), poisoned);
  EXPECT_EQ(host_.call("logout"), poisoned);
  EXPECT_EQ(whoami_requests_after_marker(0), 0u);
  expect_nothing_saved();
}

class P4SignInTest : public SignInTest {
 protected:
  // P4USER is "Tester", yet the login runs as "tester", the user found in the tickets output.
  ScopedEnv user_{"P4USER", "Tester"};
  ScopedEnv port_{"P4PORT", "ssl:perforce:1666"};
  // P4PASSWD is unset, so no password comes from the environment.
  ScopedEnv password_{"P4PASSWD", std::nullopt};
  FakeP4 p4_;
};

TEST_F(P4SignInTest, TradesTheLiveTicketForAToken) {
  // The ticket is listed for the server port and the user "tester"; live_tickets marks it as still
  // valid.
  p4_.answer("tickets", "perforce:1666 (tester) " + p4_ticket + "\n");
  p4_.live_tickets("tester " + p4_ticket + "\n");
  // The URL's spaces and trailing slash, and the root's spaces, are trimmed before use.
  EXPECT_EQ(host_.call("p4_login", p4_args(" " + server_.url() + "/ ", " /r ")), Answer(R"({"user":"tester"})"));
  EXPECT_EQ(session(), (Session{.server = server_.url(),
                                .token = server_.token(),
                                .build_root = "/r",
                                .game = "G",
                                .targets = {kept_target}}));
  EXPECT_EQ(home_.credentials.entry, server_.token());
  EXPECT_EQ(read_file(home_.signin_file()), config_json(server_.url()));
  // The p4 runs, in order: list tickets, read settings, then check the ticket by passing it as
  // P4PASSWD for the user found. Each run uses the port from P4PORT.
  EXPECT_EQ(p4_.runs(), (std::vector<std::string>{"-p ssl:perforce:1666 tickets", "-p ssl:perforce:1666 set -q",
                                                  "-p ssl:perforce:1666 -u tester login -s P4PASSWD=" + p4_ticket}));
}

TEST_F(P4SignInTest, Refusals) {
  // A ticket other than p4_ticket, which the server refuses.
  const std::string unknown = "ABCDEF0123456789";
  p4_.answer("tickets", "perforce:1666 (tester) " + unknown + "\n");
  p4_.live_tickets("tester " + unknown + "\n");
  struct Case {
    std::string server, root;
    std::string want;
  } cases[] = {
      {" // ", "/r", "server URL and build root are required"},
      {server_.url(), "  ", "server URL and build root are required"},
      {server_.url() + "//", "/r", "p4 login against " + server_.url() + ": http 401: unknown Perforce user or ticket"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_.call("p4_login", p4_args(c.server, c.root)), error_answer(c.want));
  // Three runs, all from the last case; the two field refusals come before p4 is run.
  EXPECT_EQ(p4_.runs().size(), 3u);  // only the last case ran p4
  EXPECT_EQ(session(), start_);
  expect_nothing_saved();

  // When "p4 tickets" exits with 1, its error output, without the trailing newline, becomes the
  // answer.
  p4_.answer("tickets", "", 1, "Perforce password (P4PASSWD) invalid or unset.\n");
  EXPECT_EQ(host_.call("p4_login", p4_args(server_.url(), "/r")),
            error_answer("Perforce password (P4PASSWD) invalid or unset."));
}

}  // namespace
}  // namespace kovra_desktop
