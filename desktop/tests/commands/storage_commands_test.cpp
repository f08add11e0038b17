// storage and clear_cache through the dispatcher: the checkouts and the
// cache measured where they lie, against the development server on loopback.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kovra/checkout_folder.hpp"
#include "kovra/store.hpp"
#include "model/records.hpp"
#include "server_fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra_desktop::testing {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::FsOp;
using kovra::testing::write_file;

const std::string kId = "0123456789abcdef0123456789abcdef";

class StorageCommands : public ServerCommands {};

std::uint64_t bytes_below(const stdfs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder))
    if (!entry.is_symlink() && entry.is_regular_file()) total += entry.file_size();
  return total;
}

kovra::store::StoreUsage usage_on_disk(const stdfs::path& store) {
  kovra::store::StoreUsage usage;
  for (const auto& entry : stdfs::recursive_directory_iterator(store / "objects"))
    if (entry.is_regular_file()) ++usage.chunks, usage.chunk_bytes += entry.file_size();
  for (const auto& entry : stdfs::directory_iterator(store / "manifests"))
    if (entry.is_regular_file()) ++usage.manifests, usage.manifest_bytes += entry.file_size();
  return usage;
}

TEST_F(StorageCommands, AccountsForCheckoutsAndTheCache) {
  EXPECT_EQ(show(host_.call("storage")), show(Answer(to_json(StorageInfo{{}, (dir_ / "store").native(), {}, 0}))));

  write_file(dir_ / "a/file", std::string(3 << 20, 'a') + "tail");
  write_file(dir_ / "b/file", "b build");
  std::string a = push_build(dir_ / "a");
  std::string b = push_build(dir_ / "b");
  ASSERT_TRUE(host_.call("fetch", fetch_args(a, "win64", "nightly")));
  ASSERT_TRUE(host_.call("fetch", fetch_args(b, "win64", "")));
  stdfs::remove_all(checkout("builds"));
  // A checkout of another game is accounted for too.
  write_file(root() / "Other/linux/live/f", "12345");
  (*state_.session.lock())->targets.push_back({"Other", "linux", "live", (root() / "Other/linux/live").native(), a});

  const std::uint64_t nightly = bytes_below(checkout("nightly"));
  StorageInfo expected{
      usage_on_disk(dir_ / "store"),
      (dir_ / "store").native(),
      {{std::string(kGame), "win64", "nightly", checkout("nightly").native(), a, nightly, true},
       {std::string(kGame), "win64", "build:" + b, (checkout("builds") / b.substr(0, 8)).native(), b, 0, false},
       {"Other", "linux", "live", (root() / "Other/linux/live").native(), a, 5, true}},
      nightly + 5};
  EXPECT_EQ(show(host_.call("storage")), show(Answer(to_json(expected))));

  kovra::store::StoreUsage before = usage_on_disk(dir_ / "store");
  kovra::store::PruneReport report{before.manifests, before.chunks, before.chunk_bytes, 0};
  EXPECT_EQ(show(host_.call("clear_cache")), show(Answer(report.serialize())));
  EXPECT_EQ(usage_on_disk(dir_ / "store"), kovra::store::StoreUsage{});
  EXPECT_EQ(bytes_below(checkout("nightly")), nightly);
  EXPECT_EQ(show(host_.call("clear_cache")), show(Answer(kovra::store::PruneReport{}.serialize())));
}

// A recorded checkout is measured where it lies, one of an earlier build
// root too, through its own folder and never through a link: a link in its
// place, or a path that leaves its folder, reads as not there.
TEST_F(StorageCommands, MeasuresRecordedFoldersWhereTheyLie) {
  const stdfs::path old_root = dir_ / "old-root/Space_Game/win64/nightly";
  const stdfs::path old_link = dir_ / "old-root/Space_Game/win64/live";
  const stdfs::path leaving = root() / "Space_Game/win64/../../../outside";
  write_file(old_root / "f", "12345");
  write_file(dir_ / "outside/f", "123");
  stdfs::create_symlink(dir_ / "outside/f", old_root / "linked-file");
  stdfs::create_directory_symlink(dir_ / "outside", old_root / "linked-folder");
  stdfs::create_directory_symlink(dir_ / "outside", old_link);
  write_file(checkout("live") / "f", "1234567");
  for (const stdfs::path& path : {old_root, old_link, leaving, checkout("live")})
    (*state_.session.lock())->targets.push_back({std::string(kGame), "win64", "nightly", path.native(), kId});
  auto storage = host_.call("storage");
  ASSERT_TRUE(storage) << storage.error();
  auto usage = [&](const stdfs::path& path, std::uint64_t bytes, bool exists) {
    return to_json(CheckoutUsage{std::string(kGame), "win64", "nightly", path.native(), kId, bytes, exists});
  };
  for (const std::string& entry : {usage(old_root, 5, true), usage(old_link, 0, false), usage(leaving, 0, false),
                                   usage(checkout("live"), 7, true)})
    EXPECT_NE(storage->find(entry), std::string::npos) << entry << " in " << *storage;
  EXPECT_NE(storage->find(R"("checkoutBytes":12)"), std::string::npos) << *storage;
}

// Nests `levels` folders named `name` in `top`, by descriptors: the path
// of the deepest may be longer than the system resolves.
void nest(const stdfs::path& top, int levels, const std::string& name) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
}

int highest_open_fd() {
  int highest = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().native()));
  return highest;
}

// How many descriptors the process may hold open, lowered for a scope.
class ScopedFdLimit {
 public:
  explicit ScopedFdLimit(rlim_t limit) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &old_), 0);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedFdLimit() { setrlimit(RLIMIT_NOFILE, &old_); }
  ScopedFdLimit(const ScopedFdLimit&) = delete;
  ScopedFdLimit& operator=(const ScopedFdLimit&) = delete;

 private:
  rlimit old_{};
};

TEST_F(StorageCommands, FoldersNestedPastTheLongestPathAreMeasured) {
  write_file(checkout("nightly") / "f", "x");
  (*state_.session.lock())
      ->targets.push_back({std::string(kGame), "win64", "nightly", checkout("nightly").native(), kId});
  nest(checkout("nightly"), 25, std::string(200, 'd'));
  auto storage = host_.call("storage");
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_NE(storage->find(R"("checkoutBytes":1)"), std::string::npos) << *storage;
  // Beyond what the temporary folder's own clean-up reaches.
  auto folder = kovra::open_checkout_below(kovra::fs::real(), checkout("nightly").parent_path(), {"nightly"});
  ASSERT_TRUE(folder && kovra::remove_checkout(std::move(*folder)));
}

// Any step of the size walk that fails ends the command with it.
TEST_F(StorageCommands, AFailedStepOfTheSizeWalkFailsTheWhole) {
  write_file(checkout("nightly") / "f", "x");
  write_file(checkout("nightly") / "data/g", "yz");
  (*state_.session.lock())
      ->targets.push_back({std::string(kGame), "win64", "nightly", checkout("nightly").native(), kId});
  kovra::testing::FaultyFs faulty;
  state_.files.fs = &faulty;
  for (FsOp op : {FsOp::open_folder, FsOp::list_dir, FsOp::lstat}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto seen = std::make_shared<std::atomic<int>>(0);
    faulty.set_hook([&, seen](FsOp call, const kovra::fs::Path& path) -> std::optional<kovra::Error> {
      if (call != op || !path.native().starts_with(checkout("nightly").native())) return std::nullopt;
      // The second of its kind is one in the folder "data".
      if (++*seen != 2) return std::nullopt;
      return kovra::Error::os(EACCES);
    });
    EXPECT_EQ(show(host_.call("storage")),
              show(error_answer(fmt::format("scanning {}: Permission denied", checkout("nightly").native()))));
  }
  faulty.set_hook({});
  state_.files.fs = nullptr;
}

TEST_F(StorageCommands, AFolderThatCannotBeWalkedFailsTheWhole) {
  write_file(checkout("nightly") / "f", "x");
  (*state_.session.lock())
      ->targets.push_back({std::string(kGame), "win64", "nightly", checkout("nightly").native(), kId});
  // Nested deeper than the descriptors the process may hold open: the walk
  // holds one for every level.
  const int limit = highest_open_fd() + 50;
  nest(checkout("nightly"), limit + 10, "d");
  ScopedFdLimit lowered(static_cast<rlim_t>(limit));
  // The error names the folder it could not open, somewhere down the nest.
  const std::string scanning = checkout("nightly").native();
  const std::string shown = show(host_.call("storage"));
  EXPECT_TRUE(shown.starts_with(fmt::format("error: scanning {}: Too many open files: {}/d/d/", scanning, scanning)))
      << shown;
}

// A fetch swaps a new build in, and removes the old one, while the storage
// command is measuring the old one: the checkout is measured as it now
// stands, not answered as a failure of the whole.
TEST_F(StorageCommands, ACheckoutReplacedWhileMeasuredIsMeasuredAgain) {
  write_file(dir_ / "old/file", "old build");
  write_file(dir_ / "old/data/more", "more of it");
  write_file(dir_ / "new/file", std::string(5000, 'n'));
  const std::string old_id = push_build(dir_ / "old");
  const std::string new_id = push_build(dir_ / "new");
  ASSERT_TRUE(host_.call("fetch", fetch_args(old_id, "win64", "nightly")));

  kovra::testing::FaultyFs faulty;
  state_.files.fs = &faulty;
  // The walk is held at its first look at an entry it listed.
  const std::string inside = checkout("nightly").native() + "/";
  kovra::testing::HeldCall measuring(
      [&](FsOp op, const kovra::fs::Path& path) { return op == FsOp::lstat && path.native().starts_with(inside); });
  faulty.set_hook(measuring.hook());
  auto started = host_.start("storage");
  const bool reached = measuring.wait_reached(std::chrono::seconds(30));
  std::optional<Answer> fetched;
  if (reached) fetched = host_.call("fetch", fetch_args(new_id, "win64", "nightly"));
  measuring.release();
  const auto answer = started.answer.wait();
  state_.files.fs = nullptr;
  ASSERT_TRUE(reached) << show(answer);
  ASSERT_TRUE(fetched && *fetched) << show(fetched);

  ASSERT_TRUE(answer && *answer) << show(answer);
  EXPECT_NE((*answer)->find(fmt::format(R"("path":{},"buildId":)", kovra::json::quote(checkout("nightly").native()))),
            std::string::npos)
      << **answer;
  EXPECT_NE((*answer)->find(fmt::format(R"("bytes":{},"exists":true)", bytes_below(checkout("nightly")))),
            std::string::npos)
      << **answer;
}

}  // namespace
}  // namespace kovra_desktop::testing
