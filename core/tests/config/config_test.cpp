/*
 * Tests where the sign-in and build-root files live, the exact text written to them, their modes,
 * and how the token is moved out of the file into a credential store. They also cover which file
 * contents load and which are refused, and how a save that fails partway leaves the old file in
 * place. Each ConfigTest points HOME at its own temporary directory. The fault tests instead pass
 * Options that carry a home_dir callback, a FaultyFs and a MemoryStore, so nothing leaves the
 * temporary home. The test for an unreachable credential store runs this same binary again as a
 * child process, with its own environment, and then inspects what the child left behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "kovra/config.hpp"
#include "support/env.hpp"
#include "support/faulty_fs.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

// The parent's environment, which is copied into the child's envp by run_this_test_in_child.
extern char** environ;

namespace kovra::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace stdfs = std::filesystem;

using testing::ScopedEnv;

// A store in memory that can be told to fail.
class MemoryStore final : public CredentialStore {
 public:
  // The stored secret. An empty optional means there is no entry, and get returns that as a
  // success rather than as an error.
  std::optional<std::string> entry;
  // When set, each of get, set and remove fails with an error built from this message and does not
  // touch entry.
  std::optional<std::string> failure;

  // The failure check comes before the entry is read, so a failing store reports nothing and
  // changes nothing.
  Result<std::optional<std::string>> get() override {
    if (failure) return fail_general(*failure);
    return entry;
  }
  // The view is copied into an owned string because the caller's buffer need not outlive the call.
  Status set(std::string_view secret) override {
    if (failure) return fail_general(*failure);
    entry = std::string(secret);
    return {};
  }
  // Removing when there is no entry still succeeds, which is what a sign-out save with nothing
  // stored relies on.
  Status remove() override {
    if (failure) return fail_general(*failure);
    entry.reset();
    return {};
  }
};

// Every test gets a fresh HOME and, inside scripts/with-keyring, an empty
// credential store.
class ConfigTest : public testing::KeyringTest {
 protected:
  // Every path is built from the member home, so each test's files stay inside its own TempDir.
  stdfs::path folder() const { return home / ".kovra"; }
  stdfs::path config_file() const { return folder() / "config.json"; }
  stdfs::path settings_file() const { return folder() / "settings.json"; }

  // home is declared before home_env, so the directory exists before HOME is pointed at it.
  // Members are destroyed in reverse order, so HOME is restored before the directory is removed.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
};

// path() and settings_path() read HOME each time they are called, so the ScopedEnv below changes
// their answer.
TEST_F(ConfigTest, PathsFollowHome) {
  EXPECT_EQ(path(), config_file());
  EXPECT_EQ(settings_path(), settings_file());

  // An empty HOME is no home: the user database answers instead.
  ScopedEnv empty_home("HOME", "");
  // The password database entry for the current user supplies the expected fallback directory.
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(path(), stdfs::path(entry->pw_dir) / ".kovra" / "config.json");
}

// Each save returns the path it wrote, and the whole file text is compared. A change to the
// two-space indent, the key order or the missing final newline therefore fails these cases.
TEST_F(ConfigTest, FileLayouts) {
  struct Case {
    const char* name;
    std::function<Result<fs::Path>()> save;
    std::string expected;
  };
  const Case cases[] = {
      {"sign-in",
       [] {
         // The token is passed in, but the file records an empty token because the secret goes to
         // the credential store.
         return save({"https://builds.example/api", "secret-token"});
       },
       "{\n  \"server\": \"https://builds.example/api\",\n  \"token\": \"\"\n}"},
      {"sign-in escapes",
       [] {
         // The quote, the backslash and the newline are escaped in the file, while the multi-byte
         // UTF-8 bytes and the slash are written as they are.
         return save({"a\"b\\c\n\xc3\xa9/", ""});
       },
       "{\n  \"server\": \"a\\\"b\\\\c\\n\xc3\xa9/\",\n  \"token\": \"\"\n}"},
      {"settings", [] { return save_build_root("/b"); }, "{\n  \"build_root\": \"/b\"\n}"},
  };
  // All cases share one HOME, so the settings file checked after the loop is the one the
  // "settings" case wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = c.save();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(read_file(*written), c.expected);
  }
  // 24 bytes is exactly the layout for root "/b": 1 for the brace, 1 newline, 2 spaces, 12 for the
  // quoted key, 2 for the colon and space, 4 for the quoted root, 1 newline and 1 closing brace.
  // So no trailing newline is added.
  EXPECT_EQ(read_file(settings_file()).size(), 24u);
}

// Under umask 022 the folder is 0755 and the settings file 0644, both following the mask, while
// the sign-in file is 0600 whatever the mask.
TEST_F(ConfigTest, Modes) {
  testing::ScopedUmask mask(022);
  ASSERT_TRUE(save({"s", "t"}));
  EXPECT_EQ(mode_of(folder()), 0755u);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  ASSERT_TRUE(save_build_root("/r"));
  EXPECT_EQ(mode_of(settings_file()), 0644u);

  // Overwriting keeps whatever mode the owner gave the file.
  ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
  // The owner's modes are set to ones the save would not choose itself. After both files are
  // replaced, the new files must carry these modes.
  ASSERT_EQ(::chmod(settings_file().c_str(), 0640), 0);
  ASSERT_TRUE(save({"s2", ""}));
  ASSERT_TRUE(save_build_root("/r2"));
  EXPECT_EQ(mode_of(config_file()), 0644u);
  EXPECT_EQ(mode_of(settings_file()), 0640u);
  // The load shows the second root really landed, despite the changed mode.
  EXPECT_EQ(load_build_root(), stdfs::path("/r2"));
}

// Under umask 077 the folder and the settings file both lose every group and other bit.
TEST_F(ConfigTest, ModesUnderStrictMask) {
  testing::ScopedUmask mask(077);
  ASSERT_TRUE(save_build_root("/r"));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(settings_file()), 0600u);
}

// A token with a quote, non-ASCII bytes and a newline goes into the store byte for byte. The file
// never holds it, yet load returns it from the store.
TEST_F(ConfigTest, TokenLivesInTheCredentialStore) {
  ASSERT_TRUE(save({"https://s", "tok\"en with \xc3\xa9 and \n"}));
  EXPECT_EQ(stored_token(), "tok\"en with \xc3\xa9 and \n");
  EXPECT_EQ(read_file(config_file()), "{\n  \"server\": \"https://s\",\n  \"token\": \"\"\n}");
  EXPECT_EQ(load(), (Login{"https://s", "tok\"en with \xc3\xa9 and \n"}));

  ASSERT_TRUE(save({"https://s", "second"}));
  EXPECT_EQ(stored_token(), "second");

  // Signing out removes the entry and leaves the server.
  ASSERT_TRUE(save({"https://s", ""}));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(load(), (Login{"https://s", ""}));
  ASSERT_TRUE(save({"https://s", ""}));  // no entry to remove is fine
}

// An older file that carries its token inline, plus an unknown key, still loads. The first save
// then moves the token into the store, blanks it in the file and drops the unknown key.
TEST_F(ConfigTest, TokenOfAnOlderFileMovesIntoTheStore) {
  write_file(config_file(), R"({"server":"https://old","token":"from-file","theme":"dark"})");
  auto login = load();
  ASSERT_TRUE(login);
  EXPECT_EQ(*login, (Login{"https://old", "from-file"}));

  ASSERT_TRUE(save(*login));
  EXPECT_EQ(stored_token(), "from-file");
  EXPECT_EQ(read_file(config_file()), "{\n  \"server\": \"https://old\",\n  \"token\": \"\"\n}");
  EXPECT_EQ(load(), (Login{"https://old", "from-file"}));
}

// When both the store and the file hold a token, load returns the one from the store.
TEST_F(ConfigTest, StoreEntryWinsOverFileToken) {
  ASSERT_TRUE(system_credentials().set("from-store"));
  write_file(config_file(), R"({"server":"s","token":"from-file"})");
  EXPECT_EQ(load(), (Login{"s", "from-store"}));
}

// load returns a Login only for a well-formed object with exactly one text server and one text
// token, or for a two-element array. Whitespace after the value is accepted. Every other case,
// including a missing file, yields nullopt rather than an error.
TEST_F(ConfigTest, LoadingSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<Login> expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"keys in any order", R"({"token":"t","server":"s"})", Login{"s", "t"}},
      {"extra key", R"({"server":"s","extra":{"x":[1]},"token":""})", Login{"s", ""}},
      {"array of the two", R"(["s","t"])", Login{"s", "t"}},
      {"white space after", "{\"server\":\"s\",\"token\":\"\"}\n\t ", Login{"s", ""}},
      {"no token", R"({"server":"s"})", std::nullopt},
      {"token twice", R"({"server":"s","token":"a","token":"b"})", std::nullopt},
      {"text after the brace", R"({"server":"s","token":""} x)", std::nullopt},
      {"token not a text", R"({"server":"s","token":5})", std::nullopt},
      {"server null", R"({"server":null,"token":""})", std::nullopt},
      {"cut short", R"({"server":"s","tok)", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not an object", R"("s")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case so the "no file" case really has none; removing a file
    // that is already missing is not an error.
    stdfs::remove(config_file());
    if (c.content) write_file(config_file(), *c.content);
    EXPECT_EQ(load(), c.expected);
  }
}

// Unknown keys are skipped when loading and are not carried over into the next save.
TEST_F(ConfigTest, NextSaveDropsExtraKeys) {
  write_file(config_file(), R"({"server":"s","extra":1,"token":""})");
  auto login = load();
  ASSERT_TRUE(login);
  ASSERT_TRUE(save(*login));
  EXPECT_THAT(read_file(config_file()), Not(HasSubstr("extra")));
}

// An empty root loads as nullopt, and relative text comes back exactly as stored. A root whose
// escapes decode to a NUL character is refused like any malformed file.
TEST_F(ConfigTest, LoadingBuildRoot) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<stdfs::path> expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"root", R"({"build_root":"/games/builds"})", stdfs::path("/games/builds")},
      {"extra key", R"({"other":[{}],"build_root":"/r"})", stdfs::path("/r")},
      {"one-element array", R"(["/r"])", stdfs::path("/r")},
      {"relative text as it stands", R"({"build_root":"rel/x"})", stdfs::path("rel/x")},
      {"empty root", R"({"build_root":""})", std::nullopt},
      {"missing key", R"({"root":"/r"})", std::nullopt},
      {"twice", R"({"build_root":"/a","build_root":"/b"})", std::nullopt},
      {"not a text", R"({"build_root":1})", std::nullopt},
      {"trailing text", R"({"build_root":"/r"},)", std::nullopt},
      {"malformed", R"({"build_root":"/r")", std::nullopt},
      {"root holding NUL", R"({"build_root":"/r\u0000/x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(settings_file());
    if (c.content) write_file(settings_file(), *c.content);
    EXPECT_EQ(load_build_root(), c.expected);
  }
}

// Relative text is resolved against the current directory at save time. "a/../b" is not
// normalised, a leading space is kept, and an absolute path keeps its trailing slash.
TEST_F(ConfigTest, SavingBuildRoot) {
  TempDir work;
  auto cwd = stdfs::current_path();
  stdfs::current_path(work.path());
  struct Case {
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {"builds", (work.path() / "builds").string()},
      {"/Volumes/Games/", "/Volumes/Games/"},
      {" lead", (work.path() / " lead").string()},
      {"a/../b", (work.path() / "a/../b").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto written = save_build_root(c.text);
    ASSERT_TRUE(written) << written.error().message;
    // On success the result is the settings file that was written.
    EXPECT_EQ(*written, settings_file());
    EXPECT_EQ(load_build_root(), stdfs::path(c.stored));
  }
  stdfs::current_path(cwd);
}

// Each invalid root is refused with a general error before anything is written, so the earlier
// "/kept" still loads after every case.
TEST_F(ConfigTest, SavingBuildRootFailures) {
  ASSERT_TRUE(save_build_root("/kept"));
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "build root cannot be empty"},
      {"invalid UTF-8", "/games/\xff\xfe", "path contains invalid UTF-8 characters"},
      {"NUL inside", std::string("/games\0junk", 11), "build root cannot contain a NUL character"},
      {"NUL first", std::string("\0/games", 7), "build root cannot contain a NUL character"},
      {"relative with NUL", std::string("games\0", 6), "build root cannot contain a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = save_build_root(c.text);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ErrorKind::general);
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_EQ(load_build_root(), stdfs::path("/kept"));
  }
}

// A relative root needs the current directory before anything else.
TEST_F(ConfigTest, CurrentDirectoryGone) {
  // The working directory is entered and then deleted, so any attempt to resolve the current
  // directory fails with ENOENT.
  TempDir work;
  auto cwd = stdfs::current_path();
  stdfs::create_directory(work / "gone");
  stdfs::current_path(work / "gone");
  stdfs::remove(work / "gone");
  // With no home at all, the relative save still reports ENOENT rather than "no home directory".
  // This shows the relative root is resolved before the home is looked up.
  Options no_home{.home_dir = [] { return std::optional<fs::Path>(); }};

  auto relative = save_build_root("builds", no_home);
  auto absolute = save_build_root("/abs");
  // The old directory is restored before any ASSERT can return early and leave the process inside
  // a deleted directory.
  stdfs::current_path(cwd);

  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().is_os(ENOENT)) << relative.error().message;
  ASSERT_TRUE(absolute) << absolute.error().message;
  EXPECT_EQ(load_build_root(), stdfs::path("/abs"));
}

// Without a home, both paths and both loads are empty, and both saves fail with "no home
// directory" without touching the stored token. An empty root still reports its own message, so
// the root is checked before the home is looked up.
TEST_F(ConfigTest, NoHomeDirectory) {
  ASSERT_TRUE(system_credentials().set("untouched"));
  Options no_home{.home_dir = [] { return std::optional<fs::Path>(); }};

  EXPECT_EQ(path(no_home), std::nullopt);
  EXPECT_EQ(settings_path(no_home), std::nullopt);
  EXPECT_EQ(load(no_home), std::nullopt);
  EXPECT_EQ(load_build_root(no_home), std::nullopt);

  auto saved = save({"s", ""}, no_home);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "no home directory");
  EXPECT_EQ(stored_token(), "untouched");

  auto root = save_build_root("/r", no_home);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "no home directory");
  auto empty = save_build_root("", no_home);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "build root cannot be empty");
}

// A regular file where the folder belongs makes creating the folder fail with an OS error.
TEST_F(ConfigTest, FolderThatCannotBeMade) {
  write_file(folder(), "a file where the folder belongs");
  auto saved = save({"s", "t"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::os);
  EXPECT_EQ(stored_token(), std::nullopt);  // nothing stored before the folder exists
  auto root = save_build_root("/r");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind, ErrorKind::os);
}

// Whether the save would set the token ("new-token") or remove it (""), a failing store makes it
// fail with the store's message and leaves config.json byte for byte as it was.
TEST(ConfigFaults, CredentialStoreFailureLeavesTheFileAlone) {
  TempDir home;
  MemoryStore store;
  // The Options hold a reference to home and a pointer to store, so both must outlive every call
  // made with these options.
  Options options{.home_dir = [&] { return std::optional<fs::Path>(home.path()); }, .credentials = &store};
  const std::string before = R"({"server":"old","token":""})";
  write_file(home / ".kovra" / "config.json", before);

  store.failure = "keychain locked";
  for (const char* token : {"new-token", ""}) {
    SCOPED_TRACE(token);
    auto saved = save({"new", token}, options);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message, HasSubstr("keychain locked"));
    EXPECT_EQ(read_file(home / ".kovra" / "config.json"), before);
  }

  // An unreadable store counts as no entry.
  EXPECT_EQ(load(options), (Login{"old", ""}));
}

// The file system operation to fail and the errno value it fails with.
struct SaveFault {
  testing::FsOp op;
  int errno_value;
};

// Saves once through a file system that fails at `fault`, after a save that
// went through: the failed save reports the fault, `kept` still holds, and
// the folder holds only `file`, no temporary beside it.
template <typename Save, typename Kept>
void expect_failed_saves_keep_the_old_file(std::span<const SaveFault> faults, const std::string& file, Save save_with,
                                           Kept kept) {
  for (const SaveFault& fault : faults) {
    SCOPED_TRACE(os_message(fault.errno_value));
    // Every fault gets a fresh home, store and file system, so no failure or leftover file carries
    // into the next one.
    TempDir home;
    MemoryStore store;
    testing::FaultyFs faulty;
    Options options{
        .home_dir = [&] { return std::optional<fs::Path>(home.path()); }, .fs = &faulty, .credentials = &store};
    // The first save runs before the fault is armed; it creates the file that the failed save must
    // keep.
    ASSERT_TRUE(save_with(options, false));
    faulty.fail_nth(fault.op, 1, fault.errno_value);
    auto saved = save_with(options, true);
    ASSERT_FALSE(saved);
    // The error must carry the errno that was injected, not some later error raised while cleaning
    // up.
    EXPECT_TRUE(saved.error().is_os(fault.errno_value));
    kept(options);
    // Only the named file may remain, so any temporary written beside it must have been removed.
    EXPECT_EQ(testing::entry_names(home / ".kovra"), std::vector<std::string>{file});
  }
}

// The sign-in is written beside the old file and renamed into place: a save
// that fails at any step leaves the saved sign-in and no temporary file.
TEST(ConfigFaults, AFailedSaveKeepsTheSavedSignIn) {
  // Each write step is failed in turn, from opening the temporary to renaming it over config.json.
  const SaveFault faults[] = {
      {testing::FsOp::open_write, EACCES}, {testing::FsOp::append, ENOSPC}, {testing::FsOp::close, EIO},
      {testing::FsOp::set_mode, EPERM},    {testing::FsOp::sync, EIO},      {testing::FsOp::rename, EXDEV},
  };
  expect_failed_saves_keep_the_old_file(
      faults, "config.json",
      [](const Options& options, bool cut) {
        // The cut save uses a different server, so a partly written file that took effect would
        // show up in the load.
        return save({cut ? "server-that-is-cut" : "s", "t"}, options);
      },
      [](const Options& options) {
        EXPECT_EQ(load(options), (Login{"s", "t"}));
      });
}

// The build root is replaced the same way: a save cut short at any step
// leaves the saved root.
TEST(ConfigFaults, AFailedSettingsSaveKeepsTheSavedRoot) {
  // Four steps are armed here, against six for the sign-in file.
  const SaveFault faults[] = {
      {testing::FsOp::open_write, EACCES},
      {testing::FsOp::append, ENOSPC},
      {testing::FsOp::sync, EIO},
      {testing::FsOp::rename, EXDEV},
  };
  expect_failed_saves_keep_the_old_file(
      faults, "settings.json",
      [](const Options& options, bool cut) { return save_build_root(cut ? "/root-that-is-cut" : "/r", options); },
      [](const Options& options) { EXPECT_EQ(load_build_root(options), stdfs::path("/r")); });
}

// ---- No Secret Service --------------------------------------------------
// libsecret keeps one bus connection per process, so the unreachable store is
// tried in a child: this test program again, running only the disabled test
// below, with a session bus address that leads nowhere.

struct ChildResult {
  // Stays -1 when the spawn fails or the child does not exit normally.
  int exit_code = -1;
  std::string output;
};

// Re-runs this executable through /proc/self/exe with a filter for one test, including disabled
// ones. The child gets the given entries first, then the parent's environment minus HOME and
// DBUS_SESSION_BUS_ADDRESS, so the given values are the only ones for those names.
ChildResult run_this_test_in_child(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name is the text before the first '='; an entry without '=' is compared whole.
    std::string name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "DBUS_SESSION_BUS_ADDRESS") envs.push_back(entry);
  }
  // Builds the null-terminated char* arrays that posix_spawn needs. They point into the strings'
  // buffers, so args and envs must stay alive and unchanged until the spawn.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(envs);

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr both go to the write end, so output holds both streams in the
  // order the child wrote them.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The child closes its copy of the read end, leaving the parent as the only reader.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);

  ChildResult result;
  char buffer[4096];
  // Reads until read returns 0. That happens only once every write end is closed: the child's when
  // it exits, and the parent's, which was closed just above.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    // An interrupted read is retried; any other error ends the loop with whatever output was
    // collected.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // If the spawn failed there is no child to wait for, so exit_code stays -1.
  if (rc != 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports -1 rather than a status.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The token is searched for afterwards in the child's files and in the error message.
constexpr const char* unreachable_token = "never-in-the-clear";

// The real store is cleared first, so an empty entry afterwards shows the child stored nothing
// there. The child's bus address points at a socket path in its home that nothing creates.
TEST(NoSecretService, SavingATokenFailsAndWritesItNowhere) {
  if (!std::getenv("KOVRA_IN_KEYRING")) GTEST_SKIP() << "needs the private keyring of scripts/with-keyring";
  ASSERT_TRUE(system_credentials().remove());
  TempDir home;
  auto child = run_this_test_in_child(
      "NoSecretService.DISABLED_Child",
      {"HOME=" + home.path().string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()});
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // Exit code 0 alone would also hold if the filter matched no test, so the summary line is
  // checked to show that exactly one test ran and passed.
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test")) << child.output;

  // Not in the real store, not in any file of the child's home.
  auto stored = system_credentials().get();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, std::nullopt);
  // Every regular file the child could have written under its home is searched for the token.
  for (const auto& entry : stdfs::recursive_directory_iterator(home.path())) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(unreachable_token))) << entry.path();
    }
  }
  EXPECT_EQ(read_file(home / ".kovra" / "config.json"), R"({"server":"kept","token":""})");
}

// The DISABLED_ prefix keeps this test out of normal runs; it runs only in the child started with
// --gtest_also_run_disabled_tests. HOME comes from the child's environment that the parent built.
TEST(NoSecretService, DISABLED_Child) {
  write_file(stdfs::path(std::getenv("HOME")) / ".kovra" / "config.json", R"({"server":"kept","token":""})");
  auto saved = save({"https://s", unreachable_token});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::general);
  // The error names the store it could not reach but must not echo the token.
  EXPECT_THAT(saved.error().message, HasSubstr("cannot reach the system credential store (Secret Service)"));
  EXPECT_THAT(saved.error().message, Not(HasSubstr(unreachable_token)));

  // Loading treats the unreachable store as no entry.
  EXPECT_EQ(load(), (Login{"kept", ""}));
}

}  // namespace
}  // namespace kovra::config
