// The staging folder's lock as the file system answers it: held by another
// run, or failing outright.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "support/faulty_fs.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultyFs;
using testing::FsOp;
using Tree = std::map<std::string, std::string>;

std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class StagingLockTest : public ::testing::Test {
 protected:
  const chunker::FastCdc small_{testing::kSmallMin, testing::kSmallAvg, testing::kSmallMax};
  testing::TempDir temp_;
  FaultyFs fs_;
  store::LocalStore store_ = testing::open_store(temp_ / "store", fs_);
  stdfs::path target_ = temp_ / "root" / "nightly";
  stdfs::path staging_ = temp_ / "root" / "nightly.kovra-staging";

  chunker::ChunkHash commit(const Tree& files, const std::string& folder) {
    for (const auto& [path, content] : files) testing::write_file(temp_ / folder / path, content);
    Progress progress;
    auto summary = commit_dir(store_, temp_ / folder, small_, progress);
    if (!summary) throw std::runtime_error(summary.error().message);
    return summary->id;
  }

  Result<manifest::Manifest> checkout(const chunker::ChunkHash& id) {
    Progress progress;
    return replace_checkout(store_, id, target_, {"https://builds.example", "Game", "Windows", "nightly", id.fmt()},
                            progress);
  }
};

// Where the file system cannot lock a folder at all, runs cannot be told
// apart and a checkout goes on as if it were the only one; a lock held by
// another open stops it before it writes anything.
TEST_F(StagingLockTest, AStagingLockGoesOnWhereLocksFailAndStopsWhereHeld) {
  struct Case {
    const char* what;
    bool leftover;      // a staging folder stands by the staging name
    bool fresh_folder;  // the lock of this run's new folder fails, else the leftover's
    int errno_value;
    bool checked_out;  // else it fails with `held` and changes nothing
  };
  const std::string held = "another checkout into " + target_.string() + " is running";
  const Case cases[] = {
      {"this run's folder fails to lock", false, true, EIO, true},
      {"a leftover fails to lock", true, false, EIO, true},
      {"a leftover is held", true, false, EWOULDBLOCK, false},
  };
  auto old_build = commit({{"game.exe", "old build"}}, "old");
  auto new_build = commit({{"game.exe", "new build"}, {"readme.txt", "new"}}, "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(target_);
    stdfs::remove_all(staging_);
    ASSERT_TRUE(checkout(old_build));
    const Tree before = testing::tree_of(target_);
    if (c.leftover) testing::write_file(staging_ / "game.exe", "from an earlier run");
    const Tree staged = c.leftover ? testing::tree_of(staging_) : Tree{};
    const std::string staging_name = staging_.filename().string();
    fs_.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (op != FsOp::lock) return std::nullopt;
      std::string name = path.filename().string();
      bool fresh = name.starts_with(staging_name + ".");
      if (fresh == c.fresh_folder && (fresh || name == staging_name)) return Error::os(c.errno_value);
      return std::nullopt;
    });
    auto result = checkout(new_build);
    fs_.set_hook({});
    if (c.checked_out) {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_EQ(testing::tree_of(target_).at("game.exe"), "new build");
      EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
    } else {
      EXPECT_EQ(result ? "checked out" : result.error().message, held);
      EXPECT_EQ(testing::tree_of(target_), before);
      EXPECT_EQ(testing::tree_of(staging_), staged);
      EXPECT_EQ(names_in(target_.parent_path()), (std::set<std::string>{"nightly", "nightly.kovra-staging"}));
    }
  }
}

}  // namespace
}  // namespace kovra
