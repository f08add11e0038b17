// The staging folder's lock as the file system answers it: held by another
// run, or failing outright.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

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
// another open stops it before it writes anything. Looking at the staging
// folder can fail too: only a name that is not there means a thing is
// gone, and any other failure is the answer as the system gave it.
TEST_F(StagingLockTest, AStagingLockGoesOnWhereLocksFailAndStopsWhereHeld) {
  const std::string staging_name = staging_.filename().string();
  const stdfs::path marker = staging_ / kMarkerFileName;
  auto is_fresh = [&](const fs::Path& path) { return path.filename().string().starts_with(staging_name + "."); };
  const Error io_error = Error::os(EIO, "Input/output error: looked at once");
  struct Case {
    const char* what;
    bool leftover;  // a staging folder stands by the staging name
    // Whether the call fails, and how; the first match of a `once` case only.
    std::function<std::optional<Error>(FsOp, const fs::Path&)> fault;
    bool once;
    std::string message;  // empty: it checks out; else it changes nothing
  };
  auto lock_of = [](std::function<bool(const fs::Path&)> which, int errno_value) {
    return [=](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (op == FsOp::lock && which(path)) return Error::os(errno_value);
      return std::nullopt;
    };
  };
  auto lstat_of = [&](stdfs::path which) {
    return [=](FsOp op, const fs::Path& path) -> std::optional<Error> {
      if (op == FsOp::lstat && path == which) return io_error;
      return std::nullopt;
    };
  };
  // Another run clearing leftovers locks and removes this run's new folder
  // between its open and its lock, once.
  auto swept_before_the_lock = [&, swept = std::make_shared<bool>(false)](FsOp op, const fs::Path& path) {
    if (op == FsOp::lock && is_fresh(path) && !std::exchange(*swept, true)) stdfs::remove_all(path);
    return std::optional<Error>();
  };
  const std::string held = "another checkout into " + target_.string() + " is running";
  const Case cases[] = {
      {"this run's folder fails to lock", false, lock_of(is_fresh, EIO), false, ""},
      {"a leftover fails to lock", true, lock_of([&](const fs::Path& p) { return p == staging_; }, EIO), false, ""},
      {"a leftover is held", true, lock_of([&](const fs::Path& p) { return p == staging_; }, EWOULDBLOCK), false, held},
      {"every new folder is held by another run", false, lock_of(is_fresh, EWOULDBLOCK), false, held},
      {"a new folder is swept away before its lock", false, swept_before_the_lock, false, ""},
      {"the staging name cannot be looked at before the swap", false, lstat_of(staging_), true, io_error.message},
      {"the marker cannot be looked at before the swap", false, lstat_of(marker), true, io_error.message},
  };
  auto old_build = commit({{"game.exe", "old build"}}, "old");
  auto new_build = commit({{"game.exe", "new build"}, {"readme.txt", "new"}}, "new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(target_.parent_path());
    ASSERT_TRUE(checkout(old_build));
    const Tree before = testing::tree_of(target_);
    if (c.leftover) testing::write_file(staging_ / "game.exe", "from an earlier run");
    const Tree staged = c.leftover ? testing::tree_of(staging_) : Tree{};
    std::atomic<bool> fired{false};
    fs_.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
      auto error = c.fault(op, path);
      if (error && c.once && fired.exchange(true)) return std::nullopt;
      return error;
    });
    auto result = checkout(new_build);
    fs_.set_hook({});
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_EQ(testing::tree_of(target_).at("game.exe"), "new build");
      EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
      continue;
    }
    EXPECT_EQ(result ? "checked out" : result.error().message, c.message);
    EXPECT_EQ(testing::tree_of(target_), before);
    if (c.leftover) {
      EXPECT_EQ(testing::tree_of(staging_), staged);
    } else {
      EXPECT_FALSE(stdfs::exists(staging_));
    }
  }
}

}  // namespace
}  // namespace kovra
