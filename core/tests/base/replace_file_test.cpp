// Replacing a small file whole: what a failure at each step leaves, the
// order of the flushes, the file's mode and the leftovers of a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kovra/fs.hpp"
#include "support/env.hpp"
#include "support/faulty_fs.hpp"
#include "support/temp_dir.hpp"

namespace kovra::fs {
namespace {

using testing::FaultyFs;
using testing::FsOp;
using testing::entry_names;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace stdfs = std::filesystem;

Status replace(FileSystem& fs, const stdfs::path& file, std::string_view text, unsigned mode = 0666) {
  return replace_file(fs, file, as_bytes(text), mode);
}

TEST(ReplaceFile, AFailureBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
  struct Case {
    FsOp op;
    int errno_value;
  } cases[] = {
      {FsOp::open_write, EACCES}, {FsOp::append, ENOSPC}, {FsOp::set_mode, EPERM},
      {FsOp::sync, EIO},          {FsOp::close, EIO},     {FsOp::rename, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(os_message(c.errno_value));
    TempDir dir;
    write_file(dir / "state.json", "old");
    FaultyFs faulty;
    faulty.fail_nth(c.op, 1, c.errno_value);
    Status replaced = replace(faulty, dir / "state.json", "new and longer");
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().is_os(c.errno_value)) << replaced.error().message;
    EXPECT_EQ(read_file(dir / "state.json"), "old");
    EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"state.json"});
  }
}

// The new bytes are on the device before the new name points at them, and
// the new name is on the device before the save answers.
TEST(ReplaceFile, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  write_file(dir / "state.json", "old");
  std::vector<std::pair<FsOp, stdfs::path>> steps;
  FaultyFs faulty([&](FsOp op, const Path& path) -> std::optional<Error> {
    if (op == FsOp::open_write || op == FsOp::sync || op == FsOp::close || op == FsOp::rename ||
        op == FsOp::sync_folder)
      steps.emplace_back(op, path);
    return std::nullopt;
  });
  ASSERT_TRUE(replace(faulty, dir / "state.json", "new"));
  EXPECT_EQ(read_file(dir / "state.json"), "new");

  ASSERT_EQ(steps.size(), 5u);
  const stdfs::path temporary = steps[0].second;
  EXPECT_EQ(temporary.parent_path(), dir.path());
  EXPECT_NE(temporary, dir / "state.json");
  const std::vector<std::pair<FsOp, stdfs::path>> expected{{FsOp::open_write, temporary},
                                                           {FsOp::sync, temporary},
                                                           {FsOp::close, temporary},
                                                           {FsOp::rename, dir / "state.json"},
                                                           {FsOp::sync_folder, dir.path()}};
  EXPECT_EQ(steps, expected);
}

// The rename has happened by then: the new file is in place, and the
// caller learns that it may not survive a power loss.
TEST(ReplaceFile, AFailingFolderFlushIsReported) {
  TempDir dir;
  write_file(dir / "state.json", "old");
  FaultyFs faulty;
  faulty.fail_nth(FsOp::sync_folder, 1, EIO);
  Status replaced = replace(faulty, dir / "state.json", "new");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is_os(EIO));
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  EXPECT_EQ(entry_names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(ReplaceFile, ANewFileTakesTheModeGivenAndAnOldOneKeepsItsOwn) {
  testing::ScopedUmask mask(022);
  struct Case {
    std::optional<unsigned> existing;
    unsigned mode, expected;
  } cases[] = {
      {std::nullopt, 0600, 0600}, {std::nullopt, 0666, 0644}, {0600, 0666, 0600},
      {0644, 0600, 0644},         {0640, 0666, 0640},         {0400, 0666, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {:o}", c.existing.value_or(0), c.mode));
    TempDir dir;
    if (c.existing) {
      write_file(dir / "state.json", "old");
      ASSERT_EQ(::chmod((dir / "state.json").c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(replace(real(), dir / "state.json", "new", c.mode));
    EXPECT_EQ(mode_of(dir / "state.json"), c.expected);
    EXPECT_EQ(read_file(dir / "state.json"), "new");
  }
}

// A process id above any the system hands out (at most 2^22): no process has it.
std::string dead_pid() { return std::to_string(std::numeric_limits<std::int32_t>::max()); }

TEST(ReplaceFile, TemporariesThatACrashLeftAreRemovedByTheNextSave) {
  TempDir dir;
  write_file(dir / "state.json", "old");
  const std::string dead = dead_pid();
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> stale{
      ".state.json." + dead + "-3.tmp",
      "state.json." + dead + "-0.tmp",  // as earlier versions named them
      // This process's id, but no save of this process writes it: an
      // earlier process had the same id.
      ".state.json." + self + "-999999.tmp",
  };
  const std::vector<std::string> kept{
      ".state.json.1-2.tmp",  // a live process's save
      ".other.json." + dead + "-1.tmp",
      "state.json.tmp",
      ".state.json.x-1.tmp",
      ".state.json." + dead + "-.tmp",
      "notes.txt",
  };
  for (const auto& name : stale) write_file(dir / name, "half");
  for (const auto& name : kept) write_file(dir / name, "mine");

  ASSERT_TRUE(replace(real(), dir / "state.json", "new"));
  std::vector<std::string> expected = kept;
  expected.push_back("state.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entry_names(dir.path()), expected);
  EXPECT_EQ(read_file(dir / "state.json"), "new");
}

}  // namespace
}  // namespace kovra::fs
