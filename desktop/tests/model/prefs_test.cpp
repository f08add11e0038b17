// The preferences file: its exact bytes, what start-up accepts of it, and
// how a save replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "model/prefs.hpp"
#include "model/state.hpp"
#include "support/env.hpp"
#include "support/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::read_file;
using kovra::testing::ScopedEnv;
using kovra::testing::write_file;
using testing::TestHome;

// A stream checkout and a pinned copy with a "build:" name in a builds/ folder; the fields are
// game, platform, name, path and build id.
const LocalTarget target_a{"Game", "win64", "nightly", "/b/Game/win64/nightly", "0123456789abcdef0123456789abcdef"};
const LocalTarget target_b{"Other", "ps5", "build:ffff", "/b/Other/ps5/builds/ffff", "ffff"};

// write_prefs uses two-space indentation with quotes and backslashes escaped, and reading its
// output must give back the same prefs.
TEST(Prefs, WritesTheExactBytes) {
  struct Case {
    DesktopPrefs prefs;
    std::string bytes;
  } cases[] = {
      {{}, "{\n  \"game\": \"\",\n  \"targets\": []\n}"},
      {{"Game \"Q\"\\", {target_a}},
       "{\n  \"game\": \"Game \\\"Q\\\"\\\\\",\n  \"targets\": [\n    {\n      \"game\": \"Game\",\n"
       "      \"platform\": \"win64\",\n      \"name\": \"nightly\",\n      \"path\": \"/b/Game/win64/nightly\",\n"
       "      \"build_id\": \"0123456789abcdef0123456789abcdef\"\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_prefs(c.prefs), c.bytes);
    auto read = read_prefs(c.bytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.prefs);
  }
}

// Besides the object form, where unknown keys are ignored and fields may be missing, the array
// form of a game and five-string targets is accepted; a target without build_id, a duplicate key
// at either level, a wrong type, a four-string target, trailing or cut-off text, null and empty
// text are refused.
TEST(Prefs, ReadsWhatStartUpAccepts) {
  const std::string a = R"({"game":"Game","platform":"win64","name":"nightly","path":"/b/Game/win64/nightly",)"
                        R"("build_id":"0123456789abcdef0123456789abcdef"})";
  struct Case {
    std::string text;
    std::optional<DesktopPrefs> prefs;  // none: invalid
  } cases[] = {
      {"{}", DesktopPrefs{}},
      {R"( {"game":"G"} )", DesktopPrefs{"G", {}}},
      {R"({"targets":[)" + a + "]}", DesktopPrefs{"", {target_a}}},
      {R"({"x":1,"game":"G","targets":[{"extra":[1],"game":"Game","platform":"win64","name":"nightly",)"
       R"("path":"/b/Game/win64/nightly","build_id":"0123456789abcdef0123456789abcdef"}]})",
       DesktopPrefs{"G", {target_a}}},
      {R"(["G"])", DesktopPrefs{"G", {}}},
      {R"([])", DesktopPrefs{}},
      {R"(["G",[["Other","ps5","build:ffff","/b/Other/ps5/builds/ffff","ffff"]]])", DesktopPrefs{"G", {target_b}}},
      {R"({"game":"G","targets":[{"game":"Game","platform":"win64","name":"nightly","path":"/p"}]})", std::nullopt},
      {R"({"game":"G","game":"H"})", std::nullopt},
      {R"({"game":"G","targets":[{"game":"a","game":"a","platform":"","name":"","path":"","build_id":""}]})",
       std::nullopt},
      {R"({"game":5})", std::nullopt},
      {R"({"targets":{}})", std::nullopt},
      {R"({"game":"G","targets":[["a","b","c","d"]]})", std::nullopt},
      {R"({"game":"G"} x)", std::nullopt},
      {R"({"game":"G")", std::nullopt},
      {R"(["G",[],3])", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_prefs(c.text);
    if (c.prefs) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.prefs) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(Prefs, SaveCreatesTheFolderAndReplacesTheFileWhole) {
  TestHome home;
  // Only game and targets reach the preferences file; the sign-in fields are left empty here.
  Session session{.server = "", .token = "", .build_root = "", .game = "Game", .targets = {target_a, target_b}};
  ASSERT_TRUE(save_prefs(session, home.options()));
  EXPECT_EQ(read_file(home.prefs_file()), write_prefs({"Game", {target_a, target_b}}));

  // An unknown key put into the file is gone after the next save, so the file is rewritten whole,
  // not merged.
  write_file(home.prefs_file(), R"({"game":"x","targets":[],"extra":true})");
  session.targets = {target_b};
  ASSERT_TRUE(save_prefs(session, home.options()));
  EXPECT_EQ(read_file(home.prefs_file()), write_prefs({"Game", {target_b}}));
  // Nothing but the file is left in the folder: the temporary is gone.
  std::size_t entries = 0;
  // Counts every entry in the folder, hidden ones included.
  for (const auto& entry : std::filesystem::directory_iterator(home.kovra_dir())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A save that fails at any step of the write leaves the old file whole and
// no temporary behind.
TEST(Prefs, AFailedSaveKeepsTheOldFile) {
  using kovra::testing::FsOp;
  struct Case {
    FsOp op;
    int errno_value;
  } cases[] = {
      {FsOp::open_write, EACCES}, {FsOp::append, ENOSPC}, {FsOp::sync, EIO}, {FsOp::close, EIO}, {FsOp::rename, EXDEV}};
  // Each case fails the first call of one filesystem step, from opening the temporary to renaming
  // it over the file, with its own errno.
  for (const auto& c : cases) {
    TestHome home;
    // The first save writes the file whose bytes must survive the failure.
    ASSERT_TRUE(save_prefs(Session{"", "", "", "Old", {target_a}}, home.options()));
    const std::string before = read_file(home.prefs_file());

    kovra::testing::FaultyFs faulty;
    faulty.fail_nth(c.op, 1, c.errno_value);
    kovra::config::Options files = home.options();
    files.fs = &faulty;
    auto saved = save_prefs(Session{"", "", "", "New", {target_a, target_b}}, files);
    // The step's number is printed on failure to tell the cases apart.
    ASSERT_FALSE(saved) << static_cast<int>(c.op);
    // The system's text, then the file it is about (the temporary, or it
    // and the file it was to replace).
    EXPECT_TRUE(
        saved.error().message.starts_with(kovra::os_message(c.errno_value) + ": " + home.kovra_dir().string() + "/"))
        << saved.error().message;
    EXPECT_EQ(read_file(home.prefs_file()), before);
    // Only the preferences file remains: the failed save removed its temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.kovra_dir()), {}), 1);
  }
}

// The file is private to its owner when the owner made it so, and what a
// save cut short by a crash left beside it goes with the next save.
TEST(Prefs, SaveKeepsTheFileModeAndRemovesWhatACrashLeft) {
  TestHome home;
  ASSERT_TRUE(save_prefs(Session{"", "", "", "Old", {}}, home.options()));
  ASSERT_EQ(::chmod(home.prefs_file().c_str(), 0600), 0);
  // A stray temporary in the name pattern a save uses, holding cut-off JSON; the next save must
  // remove it.
  const std::string left = ".desktop.json." + std::to_string(std::numeric_limits<std::int32_t>::max()) + "-0.tmp";
  write_file(home.kovra_dir() / left, R"({"game":"half)");

  ASSERT_TRUE(save_prefs(Session{"", "", "", "New", {target_a}}, home.options()));
  struct stat st {};
  ASSERT_EQ(::stat(home.prefs_file().c_str(), &st), 0);
  // The 0600 mode the owner set survives even though the save replaced the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(load_prefs(home.options()), (DesktopPrefs{"New", {target_a}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.kovra_dir()), {}), 1);
}

// When the home lookup yields nothing, finding the path and saving fail with the same message,
// while loading quietly gives default prefs.
TEST(Prefs, NoHomeHasItsOwnMessages) {
  kovra::config::Options no_home;
  no_home.home_dir = [] { return std::optional<kovra::fs::Path>(); };
  auto path = prefs_path(no_home);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "no home directory available for desktop settings");
  auto saved = save_prefs(Session{}, no_home);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "no home directory available for desktop settings");
  EXPECT_EQ(load_prefs(no_home), DesktopPrefs{});
}

}  // namespace
}  // namespace kovra_desktop
