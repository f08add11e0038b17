// session_info, set_game and set_build_root against the files they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "model/prefs.hpp"
#include "model/start_session.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::read_file;
using testing::TestHome;
using testing::TestHost;

// Leaves the session lock marked as failed by a holder that threw.
void poison(Guarded<Session>& session) {
  // The lock is still held while the exception unwinds. Its release during unwinding marks the
  // guard as poisoned.
  try {
    auto lock = session.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  // Returns a copy taken under the lock, which is released before the caller looks at it.
  Session session() {
    auto lock = state_.session.lock();
    return **lock;
  }

  TestHome home_;
  AppState state_{Session{.server = "https://builds",
                          .token = "tok",
                          .build_root = "/old",
                          .game = "Old",
                          .targets = {{"G", "win", "live", "/old/G/win/live", "abc"}}},
                  home_.options()};
  TestHost host_{state_};
};

TEST_F(SessionCommandsTest, SessionInfoTellsWhetherThereIsAToken) {
  struct Case {
    std::string server, token;
    bool has_token;
  } cases[] = {{"", "", false}, {"https://s", "", false}, {"", "tok", false}, {"https://s", "tok", true}};
  for (const auto& c : cases) {
    {
      auto lock = state_.session.lock();
      (*lock)->server = c.server;
      (*lock)->token = c.token;
    }
    // buildRoot and game come from the fixture and are unchanged by this loop.
    std::string expected = std::string(R"({"hasToken":)") + (c.has_token ? "true" : "false") + R"(,"server":")" +
                           c.server + R"(","buildRoot":"/old","game":"Old"})";
    EXPECT_EQ(host_.call("session_info"), Answer(expected));
  }
}

TEST_F(SessionCommandsTest, SetGameStoresTheTextAsGivenAndSavesThePreferences) {
  // The game is stored untrimmed and may be empty. Each call also rewrites the preferences file
  // with the game and the current targets.
  for (std::string game : {"  Spaced ", "", "Café"}) {
    EXPECT_EQ(host_.call("set_game", R"({"game":")" + game + R"("})"), Answer("null"));
    EXPECT_EQ(session().game, game);
    auto saved = read_prefs(read_file(home_.prefs_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->game, game);
    EXPECT_EQ(saved->targets, session().targets);
  }
}

TEST_F(SessionCommandsTest, SetBuildRootTrimsSavesAndAnswersTheRoot) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  /games/builds \\n", "/games/builds"},
      {"\\t/x\\u3000", "/x"},
      {"/with inner space", "/with inner space"},
  };
  for (const auto& c : cases) {
    Answer answer = host_.call("set_build_root", R"({"buildRoot":")" + c.given + R"("})");
    EXPECT_EQ(answer, Answer('"' + c.stored + '"')) << c.given;
    EXPECT_EQ(session().build_root, c.stored);
    EXPECT_EQ(kovra::config::load_build_root(home_.options()), kovra::fs::Path(c.stored));
    EXPECT_TRUE(std::filesystem::exists(home_.prefs_file()));
  }
}

// The session holds what the settings file holds, so the folder shown now
// is the folder used after the next start.
TEST_F(SessionCommandsTest, RelativeBuildRootIsKeptAsSaved) {
  // A relative root is made absolute against the current folder when set. The stored, answered and
  // reloaded values are all that absolute path.
  const std::string expected = (std::filesystem::current_path() / "relative/root").native();
  EXPECT_EQ(host_.call("set_build_root", R"({"buildRoot":" relative/root "})"), Answer('"' + expected + '"'));
  EXPECT_EQ(session().build_root, expected);
  EXPECT_EQ(load_start_session(home_.options()).build_root, expected);
}

TEST_F(SessionCommandsTest, BlankBuildRootChangesNothing) {
  // Blank includes the decoded U+00A0 and U+2028. The per-user folder is never created, so nothing
  // was written.
  for (std::string blank : {"", "   ", "\\n\\t", "\\u00a0\\u2028"}) {
    EXPECT_EQ(host_.call("set_build_root", R"({"buildRoot":")" + blank + R"("})"),
              Answer(std::unexpected(std::string("choose a build root first"))));
  }
  EXPECT_EQ(session().build_root, "/old");
  EXPECT_FALSE(std::filesystem::exists(home_.kovra_dir()));
}

// A path holding NUL would be cut short at it by every call that uses it.
TEST_F(SessionCommandsTest, BuildRootHoldingNulIsRefusedAndNothingIsSaved) {
  // A valid root first, so both files exist and can be compared byte for byte after the refusals.
  ASSERT_EQ(host_.call("set_build_root", R"({"buildRoot":"/kept"})"), Answer(R"("/kept")"));
  const std::string settings = read_file(home_.kovra_dir() / "settings.json");
  const std::string prefs = read_file(home_.prefs_file());
  for (std::string given : {"/new\\u0000junk", "\\u0000/new", " /new\\u0000 ", "rel\\u0000"}) {
    EXPECT_EQ(host_.call("set_build_root", R"({"buildRoot":")" + given + R"("})"),
              Answer(std::unexpected(std::string("build root cannot contain a NUL character"))))
        << given;
  }
  EXPECT_EQ(session().build_root, "/kept");
  EXPECT_EQ(read_file(home_.kovra_dir() / "settings.json"), settings);
  EXPECT_EQ(read_file(home_.prefs_file()), prefs);
}

TEST_F(SessionCommandsTest, UnwritableSettingsLeaveTheSessionAlone) {
  // A file where the per-user folder should be: nothing below it can be made.
  kovra::testing::write_file(home_.kovra_dir(), "not a folder");
  Answer answer = host_.call("set_build_root", R"({"buildRoot":"/new"})");
  // The settings write fails before the session is touched, so the root stays /old.
  EXPECT_FALSE(answer);
  EXPECT_EQ(session().build_root, "/old");
}

TEST_F(SessionCommandsTest, FailedPreferencesSaveKeepsTheChange) {
  // The preferences file's place is taken by a folder, so the rename fails.
  std::filesystem::create_directories(home_.prefs_file() / "inside");
  // The session is updated before the preferences save fails. The change stays, and only the
  // answer reports the error.
  Answer game = host_.call("set_game", R"({"game":"New"})");
  EXPECT_FALSE(game);
  EXPECT_EQ(session().game, "New");
  Answer root = host_.call("set_build_root", R"({"buildRoot":"/new"})");
  EXPECT_FALSE(root);
  EXPECT_EQ(session().build_root, "/new");
  // The settings file is written separately from the preferences, so the new root is saved there.
  EXPECT_EQ(kovra::config::load_build_root(home_.options()), kovra::fs::Path("/new"));
}

TEST_F(SessionCommandsTest, PoisonedSessionLockIsAnsweredNotACrash) {
  poison(state_.session);
  const Answer poisoned = std::unexpected(std::string("session lock poisoned"));
  // Each command that locks the session answers with an error instead of crashing.
  EXPECT_EQ(host_.call("session_info"), poisoned);
  EXPECT_EQ(host_.call("set_game", R"({"game":"x"})"), poisoned);
  EXPECT_EQ(host_.call("set_build_root", R"({"buildRoot":"/new"})"), poisoned);
  // set_build_root writes the settings file before it takes the lock.
  EXPECT_EQ(kovra::config::load_build_root(home_.options()), kovra::fs::Path("/new"));
  // The preferences are saved only after the lock, so none were written.
  EXPECT_FALSE(std::filesystem::exists(home_.prefs_file()));
}

}  // namespace
}  // namespace kovra_desktop
