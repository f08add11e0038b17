// Sign-in and sign-out against the real credential store. These tests run
// only inside scripts/with-keyring, whose private keyring they may wipe.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devserver_fixture.hpp"
#include "kovra/config.hpp"
#include "kovra/credentials.hpp"
#include "kovra/json.hpp"
#include "model/start_session.hpp"
#include "support/env.hpp"
#include "support/http_fixture.hpp"
#include "support/keyring.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::DevServer;
using kovra::testing::ScopedEnv;
using testing::TestHome;
using testing::TestHost;

class KeyringSignInTest : public kovra::testing::KeyringTest {
 protected:
  // The per-user files below the test's home, the token in the real store.
  kovra::config::Options files() {
    kovra::config::Options options = home_.options();
    options.credentials = nullptr;
    return options;
  }
  // The login request as JSON: the dev server's address and token, each quoted, and a build root
  // of /r.
  std::string login_args() {
    return R"({"request":{"server":)" + kovra::json::quote(server_.url()) + R"(,"token":)" +
           kovra::json::quote(server_.token()) + R"(,"buildRoot":"/r"}})";
  }

  DevServer server_{KOVRA_DEVSERVER_PATH};
  TestHome home_;
};

TEST_F(KeyringSignInTest, LoginStoresTheTokenAndLogoutRemovesIt) {
  AppState state(Session{}, files());
  TestHost host(state);
  EXPECT_EQ(host.call("login", login_args()), Answer(R"({"user":"tester"})"));
  EXPECT_EQ(stored_token(), server_.token());
  // The sign-in file keeps the server but an empty token: the token went to the credential store,
  // not the file.
  EXPECT_EQ(kovra::testing::read_file(home_.signin_file()),
            "{\n  \"server\": " + kovra::json::quote(server_.url()) + ",\n  \"token\": \"\"\n}");
  {
    // With KOVRA_SERVER unset for this block, start-up reads the token back from the store.
    ScopedEnv no_override("KOVRA_SERVER", std::nullopt);
    EXPECT_EQ(load_start_session(files()).token, server_.token());
  }

  EXPECT_EQ(host.call("logout"), Answer("null"));
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(KeyringSignInTest, LogoutUnderTheEnvironmentOverrideKeepsTheEntry) {
  // Saves a login for another server first, giving an entry that the logout must leave alone.
  ASSERT_TRUE(kovra::config::save({"https://other", "other-token"}, files()));
  ScopedEnv server("KOVRA_SERVER", server_.url());
  ScopedEnv token("KOVRA_TOKEN", server_.token());
  AppState state(load_start_session(files()), files());
  TestHost host(state);
  // The session comes from the two environment variables pointing at the dev server, so resume
  // signs in there.
  EXPECT_EQ(host.call("resume"), Answer(R"({"user":"tester"})"));
  EXPECT_EQ(host.call("logout"), Answer("null"));
  // Logout under the override removes neither the stored token nor the saved login in the file.
  EXPECT_EQ(stored_token(), "other-token");
  EXPECT_EQ(kovra::config::load(files()), (kovra::config::Login{"https://other", "other-token"}));
}

}  // namespace
}  // namespace kovra_desktop
