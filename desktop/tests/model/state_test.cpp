// The guarded lock, the local cache, and start-up from the environment and
// the files.
#include <gtest/gtest.h>

#include <stdexcept>

#include "model/prefs.hpp"
#include "model/start_session.hpp"
#include "model/state.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::read_file;
using kovra::testing::ScopedEnv;
using kovra::testing::write_file;
using testing::TestHome;

// A scope left normally keeps the lock usable and keeps its write of 2. A scope left by an
// exception poisons the lock, and the two failed calls at the end show that every later lock()
// fails, not just the next one.
TEST(Guarded, AHolderThatThrowsPoisonsTheLockForGood) {
  Guarded<int> value(1);
  {
    auto lock = value.lock();
    ASSERT_TRUE(lock);
    **lock = 2;
  }
  ASSERT_TRUE(value.lock());
  EXPECT_EQ(**value.lock(), 2);
  EXPECT_THROW(
      {
        auto lock = value.lock();
        throw std::runtime_error("failed");
      },
      std::runtime_error);
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.lock());
}

// The destructor runs while the throw below unwinds. It takes and releases the lock itself, so the
// lock was not held when the exception began; the lock stays usable and holds the 7.
TEST(Guarded, ALockTakenDuringUnwindingIsNotBlamed) {
  Guarded<int> value(0);
  struct TakesLockWhileUnwinding {
    Guarded<int>& value;
    ~TakesLockWhileUnwinding() {
      auto lock = value.lock();
      if (lock) **lock = 7;
    }
  };
  try {
    TakesLockWhileUnwinding guard{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(value.lock());
  EXPECT_EQ(**value.lock(), 7);
}

const LocalTarget target_a{"Game", "win64", "nightly", "/b/Game/win64/nightly", "0123456789abcdef0123456789abcdef"};

// Given a root, open_store creates the objects folder under a store path that did not exist
// before.
TEST(OpenStore, NoRootHasItsOwnMessage) {
  auto store = open_store(std::nullopt, kovra::fs::real());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "no home directory available for the local cache");
  kovra::testing::TempDir dir;
  auto opened = open_store(dir / "store", kovra::fs::real());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "store" / "objects"));
}

// The saved prefs carry an empty server, token and build root, so those values can come only from
// the sign-in, the settings or the environment.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kovra::config::Options files = home_.options();
    ASSERT_TRUE(kovra::config::save({"https://saved", "saved-token"}, files));
    ASSERT_TRUE(kovra::config::save_build_root("/saved/root", files));
    ASSERT_TRUE(
        save_prefs(Session{.server = "", .token = "", .build_root = "", .game = "Game", .targets = {target_a}}, files));
  }

  TestHome home_;
};

// KOVRA_SERVER decides. When it is unset or not valid UTF-8, the saved server and token are used
// and KOVRA_TOKEN is ignored. When it is set, even to "", the server is taken untrimmed and the
// token comes only from KOVRA_TOKEN, empty when that is unset or invalid.
TEST_F(StartUpTest, ServerAndTokenComeFromTheEnvironmentOrTheSavedSignIn) {
  struct Case {
    const char* server;
    const char* token;
    std::string want_server, want_token;
  } cases[] = {
      {nullptr, nullptr, "https://saved", "saved-token"},
      {nullptr, "env-token", "https://saved", "saved-token"},
      {"https://env/ ", "env-token", "https://env/ ", "env-token"},
      {"https://env", nullptr, "https://env", ""},
      {"", "env-token", "", "env-token"},
      {"", nullptr, "", ""},
      {"https://env", "bad\xff", "https://env", ""},
      {"bad\xff", "env-token", "https://saved", "saved-token"},
  };
  for (const auto& c : cases) {
    ScopedEnv server("KOVRA_SERVER", c.server);
    ScopedEnv token("KOVRA_TOKEN", c.token);
    Session session = load_start_session(home_.options());
    EXPECT_EQ(session.server, c.want_server) << (c.server ? c.server : "(unset)");
    EXPECT_EQ(session.token, c.want_token) << (c.server ? c.server : "(unset)");
    EXPECT_EQ(session.build_root, "/saved/root");
    EXPECT_EQ(session.game, "Game");
    EXPECT_EQ(session.targets, std::vector<LocalTarget>{target_a});
  }
}

// A target without build_id voids the whole prefs, the game included. With no sign-in and cut-off
// settings every value is empty, and the damaged prefs file is left as it was written.
TEST_F(StartUpTest, BrokenOrMissingFilesGiveEmptyValuesAndAreLeftAlone) {
  ScopedEnv server("KOVRA_SERVER", nullptr);
  const std::string damaged = R"({"game":"Game","targets":[{"game":"a","platform":"b","name":"c","path":"d"}]})";
  write_file(home_.prefs_file(), damaged);
  std::filesystem::remove(home_.signin_file());
  write_file(home_.settings_file(), "{");
  home_.credentials.entry.reset();

  Session session = load_start_session(home_.options());
  EXPECT_EQ(session, Session{});
  EXPECT_EQ(read_file(home_.prefs_file()), damaged);
}

// With no home, no file is read, so the session is empty even though credentials are supplied.
TEST_F(StartUpTest, NoHomeStartsEmpty) {
  ScopedEnv server("KOVRA_SERVER", nullptr);
  kovra::config::Options no_home;
  no_home.home_dir = [] { return std::optional<kovra::fs::Path>(); };
  no_home.credentials = &home_.credentials;
  EXPECT_EQ(load_start_session(no_home), Session{});
}

}  // namespace
}  // namespace kovra_desktop
