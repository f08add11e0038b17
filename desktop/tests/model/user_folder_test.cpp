// One run per per-user folder: the claim on ~/.kovra.
#include "model/user_folder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

namespace stdfs = std::filesystem;
using testing::TestHome;

std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

bool holds(const kovra::Result<UserFolderClaim>& claim) {
  return claim && (claim->folder_lock || claim->file_lock) && !claim->held_elsewhere;
}
bool held_elsewhere(const kovra::Result<UserFolderClaim>& claim) {
  return claim && !claim->folder_lock && !claim->file_lock && claim->held_elsewhere;
}

// What two claims of one folder come to, one after the other with the first
// kept: "holds, then held" is one run per folder.
std::string two_claims(const kovra::config::Options& files) {
  auto first = claim_user_folder(files);
  if (!first) return "error: " + first.error().message;
  if (!holds(first)) return first->held_elsewhere ? "held" : "unheld";
  auto second = claim_user_folder(files);
  return held_elsewhere(second) ? "holds, then held" : "holds, then not held";
}

TEST(UserFolder, OneRunHoldsTheFolderUntilItLetsGo) {
  TestHome home;
  auto first = claim_user_folder(home.options());
  ASSERT_TRUE(holds(first));
  EXPECT_EQ(first->folder, home.kovra_dir());
  const auto made = names_in(home.kovra_dir());

  // Another claim, in this process as in another, finds the folder held
  // and writes nothing there.
  auto second = claim_user_folder(home.options());
  EXPECT_TRUE(held_elsewhere(second));
  EXPECT_EQ(names_in(home.kovra_dir()), made);

  // The folder by another spelling of its path is the same folder.
  auto spelled = home.options();
  spelled.home_dir = [&] { return std::optional<kovra::fs::Path>(home.home() / "." / ""); };
  EXPECT_TRUE(held_elsewhere(claim_user_folder(spelled)));

  first->folder_lock.reset();
  first->file_lock.reset();
  EXPECT_TRUE(holds(claim_user_folder(home.options())));
}

TEST(UserFolder, FoldersOfOtherHomesAreHeldApart) {
  TestHome one, two;
  auto first = claim_user_folder(one.options());
  auto second = claim_user_folder(two.options());
  EXPECT_TRUE(holds(first) && holds(second));
}

TEST(UserFolder, WithoutAHomeTheRunGoesOnUnheld) {
  kovra::config::Options no_home;
  no_home.home_dir = [] { return std::optional<kovra::fs::Path>(); };
  auto claim = claim_user_folder(no_home);
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->folder_lock || claim->file_lock || claim->held_elsewhere);
  EXPECT_EQ(claim->folder, kovra::fs::Path());
}

// Whatever stands at the lock file's name, one run holds the folder, and
// nothing is made outside it.
TEST(UserFolder, WhateverStandsAtTheLockFilesNameOneRunHoldsTheFolder) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& lock, const stdfs::path& outside)> make;
  };
  const Case cases[] = {
      {"a folder", [](const stdfs::path& lock, const stdfs::path&) { stdfs::create_directory(lock); }},
      {"a link to nowhere",
       [](const stdfs::path& lock, const stdfs::path& outside) {
         stdfs::create_symlink(outside / "made-by-the-lock", lock);
       }},
      {"a link to a file outside",
       [](const stdfs::path& lock, const stdfs::path& outside) {
         kovra::testing::write_file(outside / "other", "");
         stdfs::create_symlink(outside / "other", lock);
       }},
  };
  for (const Case& c : cases) {
    TestHome home;
    const stdfs::path outside = home.home() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(home.kovra_dir());
    c.make(home.kovra_dir() / "desktop.lock", outside);
    const auto there = names_in(outside);
    EXPECT_EQ(two_claims(home.options()), "holds, then held") << c.what;
    EXPECT_EQ(names_in(outside), there) << c.what;
  }
}

// Where the folder itself cannot be locked (a file server locks only files
// open for writing), the lock file keeps the run the only one.
TEST(UserFolder, WhereTheFolderCannotBeLockedTheLockFileHoldsIt) {
  TestHome home;
  kovra::testing::FaultyFs faulty([&](kovra::testing::FsOp op, const kovra::fs::Path& path) {
    return op == kovra::testing::FsOp::open_folder && path == home.kovra_dir()
               ? std::optional<kovra::Error>(kovra::Error::os(EBADF))
               : std::nullopt;
  });
  auto files = home.options();
  files.fs = &faulty;
  EXPECT_EQ(two_claims(files), "holds, then held");
}

// Runs `body` in a child process as the user "nobody" and returns what it
// returns ("" when the child did not end normally).
std::string as_other_user(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : "setuid failed";
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? out : "";
}

// Modes and owners as a user who is not root meets them, e.g. after one
// start with sudo that kept HOME.
TEST(UserFolder, ModesAndOwnersThatLetNoLockFileBeOpenedStillLetOneRunIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr unsigned kRoot = 0, kUser = 65534;
  struct Case {
    const char* what;
    unsigned folder_owner, folder_mode;  // of ~/.kovra
    unsigned lock_owner, lock_mode;      // of ~/.kovra/desktop.lock
    std::string expected;
  };
  const std::string denied = "Permission denied";
  const Case cases[] = {
      {"a lock file of root's", kUser, 0755, kRoot, 0644, "holds, then held"},
      {"a lock file of mode 000", kUser, 0755, kUser, 0000, "holds, then held"},
      {"a folder and a lock file of root's, read-only", kRoot, 0755, kRoot, 0644, "holds, then held"},
      // Nothing can be saved there: the run goes on as it always did.
      {"a folder that can be neither read nor written", kRoot, 0711, kRoot, 0644, "unheld"},
      {"a folder that can be written but not read", kRoot, 0733, kRoot, 0600,
       "error: the per-user folder {} cannot be locked: " + denied + ": {} (its lock file: " + denied +
           ": {}/desktop.lock)"},
  };
  for (const Case& c : cases) {
    TestHome home;
    for (const stdfs::path& up : {home.home().parent_path(), home.home()}) {
      stdfs::permissions(up, stdfs::perms::others_exec | stdfs::perms::others_read, stdfs::perm_options::add);
    }
    const stdfs::path folder = home.kovra_dir(), lock = folder / "desktop.lock";
    stdfs::create_directories(folder);
    kovra::testing::write_file(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), c.lock_owner, c.lock_owner), 0);
    ASSERT_EQ(::chmod(lock.c_str(), c.lock_mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    std::string expected = c.expected;
    for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
      expected.replace(at, 2, folder.string());
    EXPECT_EQ(as_other_user([&] { return two_claims(home.options()); }), expected) << c.what;
    ::chmod(folder.c_str(), 0755);
  }
}

}  // namespace
}  // namespace kovra_desktop
