#include "kovra/checkout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kovra/commit.hpp"
#include "support/faulty_fs.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultyFs;
using testing::FsOp;
using testing::TempDir;
using testing::write_file;

using Tree = std::map<std::string, std::string>;

class CheckoutTest : public ::testing::Test {
 protected:
  const chunker::FastCdc small_{testing::kSmallMin, testing::kSmallAvg, testing::kSmallMax};
  TempDir temp_;
  FaultyFs fs_;
  store::LocalStore store_ = testing::open_store(temp_ / "store", fs_);
  stdfs::path target_ = temp_ / "root" / "game" / "nightly";
  stdfs::path staging_ = temp_ / "root" / "game" / "nightly.kovra-staging";

  // Commits `files` as a build and answers its id.
  chunker::ChunkHash commit(const Tree& files, const std::string& folder) {
    stdfs::path dir = temp_ / folder;
    stdfs::create_directories(dir);
    for (const auto& [path, content] : files) write_file(dir / path, content);
    Progress progress;
    auto summary = commit_dir(store_, dir, small_, progress);
    if (!summary) throw std::runtime_error(summary.error().message);
    return summary->id;
  }

  static CheckoutMarker marker_for(const chunker::ChunkHash& id, std::string name = "nightly") {
    return {"https://builds.example", "Game", "Windows", std::move(name), id.fmt()};
  }

  Result<manifest::Manifest> checkout(const chunker::ChunkHash& id, const CheckoutMarker& marker,
                                      const stdfs::path& target) {
    Progress progress;
    return replace_checkout(store_, id, target, marker, progress);
  }

  static Tree with_marker(Tree files, const CheckoutMarker& marker) {
    files[".kovra-checkout.json"] = marker.serialize() + "\n";
    return files;
  }

  const Tree build_a_{{"game.exe", testing::random_text(150'000, 10)},
                      {"data/level1.pak", testing::random_text(90'000, 11)},
                      {"data/copy.pak", testing::random_text(90'000, 11)},
                      {"empty.txt", ""}};
  const Tree build_b_{{"game.exe", testing::random_text(150'000, 12)}, {"readme.txt", "new"}};
};

TEST_F(CheckoutTest, FirstCheckoutCreatesTheFolderWithFilesAndMarker) {
  auto id = commit(build_a_, "a");
  auto marker = marker_for(id);
  Progress progress;
  progress.done = 777;  // from the download phase before
  auto manifest = replace_checkout(store_, id, target_, marker, progress);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, store_.read_manifest(id).value());
  EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker));
  EXPECT_FALSE(stdfs::exists(staging_));
  // Every chunk reference counts, the shared ones twice.
  std::uint64_t total = 0;
  for (const auto& entry : manifest->files)
    for (const auto& ref : entry.chunks) total += ref.len;
  EXPECT_EQ(total, 150'000u + 2 * 90'000u);
  EXPECT_EQ(progress.total.load(), total);
  EXPECT_EQ(progress.done.load(), total);
}

TEST_F(CheckoutTest, FirstCheckoutIntoAnEmptyFolder) {
  auto id = commit(build_a_, "a");
  stdfs::create_directories(target_);
  ASSERT_TRUE(checkout(id, marker_for(id), target_));
  EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(id)));
}

TEST_F(CheckoutTest, BuildWithoutFilesLeavesOnlyTheMarker) {
  auto id = commit({}, "empty");
  ASSERT_TRUE(checkout(id, marker_for(id), target_));
  EXPECT_EQ(testing::tree_of(target_), with_marker({}, marker_for(id)));
}

TEST_F(CheckoutTest, UnmanagedFolderThatIsNotEmptyIsRefused) {
  auto id = commit(build_a_, "a");
  for (const char* entry : {"notes.txt", ".hidden", "folder/inside"}) {
    SCOPED_TRACE(entry);
    stdfs::remove_all(target_);
    write_file(target_ / entry, "mine");
    Tree before = testing::tree_of(target_);
    auto result = checkout(id, marker_for(id), target_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "output dir " + target_.string() + " is not empty; choose an empty folder for the first fetch");
    EXPECT_EQ(testing::tree_of(target_), before);
    EXPECT_FALSE(stdfs::exists(staging_));
  }
}

TEST_F(CheckoutTest, UpdateReplacesTheWholeFolder) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  write_file(target_ / "user-added.txt", "gone after the update");
  ASSERT_TRUE(checkout(b, marker_for(b), target_));
  EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
  EXPECT_FALSE(stdfs::exists(staging_));
}

TEST_F(CheckoutTest, FolderOfAnotherDestinationIsRefused) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  Tree before = testing::tree_of(target_);
  using Change = void (*)(CheckoutMarker&);
  const std::pair<const char*, Change> changes[] = {
      {"server", [](CheckoutMarker& m) { m.server += "/other"; }},
      {"game", [](CheckoutMarker& m) { m.game = "Other"; }},
      {"platform", [](CheckoutMarker& m) { m.platform = "Linux"; }},
      {"name", [](CheckoutMarker& m) { m.name = "live"; }},
  };
  for (const auto& [field, change] : changes) {
    SCOPED_TRACE(field);
    CheckoutMarker marker = marker_for(b);
    change(marker);
    auto result = checkout(b, marker, target_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "target " + target_.string() + " is managed by another checkout");
    EXPECT_EQ(testing::tree_of(target_), before);
  }
}

TEST_F(CheckoutTest, MarkerMustNameTheBuildExactly) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  std::string upper = a.fmt();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, a.fmt());
  for (const std::string& build_id : {upper, b.fmt()}) {
    SCOPED_TRACE(build_id);
    CheckoutMarker marker = marker_for(a);
    marker.build_id = build_id;
    auto result = checkout(a, marker, target_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "checkout marker build does not match build id");
    EXPECT_FALSE(stdfs::exists(target_));
  }
}

TEST_F(CheckoutTest, UnreadableExistingMarkerFailsWithTheReadersMessage) {
  auto id = commit(build_a_, "a");
  for (const char* text :
       {"{\"server\": ", "{\"server\":\"s\",\"platform\":\"p\",\"name\":\"n\",\"build_id\":\"b\"}"}) {
    SCOPED_TRACE(text);
    stdfs::remove_all(target_);
    write_file(target_ / ".kovra-checkout.json", text);
    write_file(target_ / "kept.txt", "kept");
    Tree before = testing::tree_of(target_);
    auto result = checkout(id, marker_for(id), target_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::general);
    EXPECT_EQ(result.error().message, CheckoutMarker::deserialize(text).error().message);
    EXPECT_NE(result.error().message.find(" at line "), std::string::npos);
    EXPECT_EQ(testing::tree_of(target_), before);
  }
}

TEST_F(CheckoutTest, FailedWritingLeavesTheOldCheckoutAndNoStaging) {
  auto a = commit(build_a_, "a");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  write_file(target_ / "user-added.txt", "still here");
  const Tree before = testing::tree_of(target_);
  auto b_files = build_b_;
  b_files["more.bin"] = testing::random_text(120'000, 13);

  struct Case {
    const char* name;
    void (*damage)(const store::LocalStore&, const manifest::Manifest&, Progress&);
    std::string (*expected)(const store::LocalStore&, const manifest::Manifest&);
  };
  const Case cases[] = {
      {"corrupt chunk",
       [](const store::LocalStore& s, const manifest::Manifest& m, Progress&) {
         write_file(s.chunk_path(m.files.back().chunks.front().hash), "damaged");
       },
       [](const store::LocalStore& s, const manifest::Manifest& m) {
         return "corrupt chunk object " + s.chunk_path(m.files.back().chunks.front().hash).string();
       }},
      {"missing chunk",
       [](const store::LocalStore& s, const manifest::Manifest& m, Progress&) {
         stdfs::remove(s.chunk_path(m.files.back().chunks.front().hash));
       },
       [](const store::LocalStore& s, const manifest::Manifest& m) {
         const chunker::ChunkHash& hash = m.files.back().chunks.front().hash;
         return "chunk " + hash.fmt() + ": " + fs::os_error(ENOENT, s.chunk_path(hash)).message;
       }},
      {"cancelled", [](const store::LocalStore&, const manifest::Manifest&, Progress& p) { p.cancelled = true; },
       [](const store::LocalStore&, const manifest::Manifest&) { return std::string("fetch cancelled"); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh build each round, so that the damage of one round is not another's.
    b_files["round.txt"] = std::to_string(round);
    auto b = commit(b_files, "b" + std::to_string(round++));
    auto manifest = store_.read_manifest(b).value();
    Progress progress;
    c.damage(store_, manifest, progress);
    auto result = replace_checkout(store_, b, target_, marker_for(b), progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected(store_, manifest));
    EXPECT_EQ(testing::tree_of(target_), before);
    EXPECT_FALSE(stdfs::exists(staging_));
  }
}

TEST_F(CheckoutTest, StaleStagingFolderIsReplaced) {
  auto id = commit(build_a_, "a");
  write_file(staging_ / "left-over" / "junk", "from an interrupted run");
  write_file(staging_ / "game.exe", "half written");
  ASSERT_TRUE(checkout(id, marker_for(id), target_));
  EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(id)));
  EXPECT_FALSE(stdfs::exists(staging_));
}

// The names in `folder`.
std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A staging folder held locked by another open of it, as a run still going
// in another process holds it, is left alone: the checkout fails and
// changes nothing. Once let go it is a leftover like any other.
TEST_F(CheckoutTest, StagingFolderHeldByARunStillGoingIsLeftAlone) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  write_file(staging_ / "game.exe", "being written");
  const Tree staged = testing::tree_of(staging_);
  const Tree before = testing::tree_of(target_);
  {
    auto held = fs::real().open_folder(staging_);
    ASSERT_TRUE(held);
    auto locked = (*held)->try_lock();
    ASSERT_TRUE(locked && *locked);
    auto second = checkout(b, marker_for(b), target_);
    EXPECT_EQ(second ? "checked out" : second.error().message,
              "another checkout into " + target_.string() + " is running");
    EXPECT_EQ(testing::tree_of(staging_), staged);
    EXPECT_EQ(testing::tree_of(target_), before);
    EXPECT_EQ(names_in(target_.parent_path()), (std::set<std::string>{"nightly", "nightly.kovra-staging"}));
  }
  ASSERT_TRUE(checkout(b, marker_for(b), target_));
  EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
  EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
}

// A second checkout of the target started while the first writes its
// files, in the same process, fails without touching the first's staging
// folder, and the first swaps in the whole build.
TEST_F(CheckoutTest, SecondRunWhileTheFirstWritesChangesNothing) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  for (bool updating : {false, true}) {
    SCOPED_TRACE(updating ? "over a checkout" : "into a new folder");
    stdfs::remove_all(target_);
    if (updating) {
      ASSERT_TRUE(checkout(b, marker_for(b), target_));
    }
    std::optional<Result<manifest::Manifest>> second;
    std::atomic<bool> started{false};
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      if (call == FsOp::open_write && testing::has_component(path, staging_.filename()) && !started.exchange(true))
        second = checkout(b, marker_for(b), target_);
      return std::nullopt;
    });
    auto first = checkout(a, marker_for(a), target_);
    fs_.set_hook({});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second ? "checked out" : second->error().message,
              "another checkout into " + target_.string() + " is running");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(a)));
    EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
  }
}

// What another program takes from the staging folder before the swap is
// found missing: the old checkout stays and the staging folder goes.
TEST_F(CheckoutTest, StagingFolderWithFilesMissingIsNeverSwappedIn) {
  struct Case {
    const char* name;
    FsOp call;            // when this call is made on the marker in the staging folder
    const char* damaged;  // this entry of the staging folder is damaged
    bool cut_short;       // cut short, else removed
  };
  const Case cases[] = {
      {"a file removed", FsOp::open_write, "data/level1.pak", false},
      {"a file cut short", FsOp::open_write, "game.exe", true},
      {"an empty file removed", FsOp::open_write, "empty.txt", false},
      {"the marker removed", FsOp::close, ".kovra-checkout.json", false},
  };
  auto old = commit(build_b_, "old");
  auto a = commit(build_a_, "a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(target_);
    ASSERT_TRUE(checkout(old, marker_for(old), target_));
    const Tree before = testing::tree_of(target_);
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      if (call == c.call && path == staging_ / ".kovra-checkout.json") {
        if (c.cut_short) {
          stdfs::resize_file(staging_ / c.damaged, 10);
        } else {
          stdfs::remove(staging_ / c.damaged);
        }
      }
      return std::nullopt;
    });
    auto result = checkout(a, marker_for(a), target_);
    fs_.set_hook({});
    EXPECT_EQ(result ? "checked out" : result.error().message,
              "staging folder for " + target_.string() + " lost " + c.damaged + " during the checkout");
    EXPECT_EQ(testing::tree_of(target_), before);
    EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
  }
}

// The files of a large build are checked in slices side by side; a file
// lost from any slice, in any folder, is found.
TEST_F(CheckoutTest, EveryFileOfAManyFileBuildIsChecked) {
  Tree files;
  auto path_of = [](int i) { return "data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < 600; ++i) files[path_of(i)] = std::to_string(i);
  files["top.txt"] = "top";
  auto id = commit(files, "many");
  // The manifest's order, by path, decides the slices.
  std::vector<std::string> paths;
  for (const auto& [path, content] : files) paths.push_back(path);
  for (const std::string& damaged : {paths.front(), paths[paths.size() / 2], paths[paths.size() - 2], paths.back()}) {
    SCOPED_TRACE(damaged);
    stdfs::remove_all(target_);
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      if (call == FsOp::open_write && path == staging_ / ".kovra-checkout.json") stdfs::remove(staging_ / damaged);
      return std::nullopt;
    });
    auto result = checkout(id, marker_for(id), target_);
    fs_.set_hook({});
    EXPECT_EQ(result ? "checked out" : result.error().message,
              "staging folder for " + target_.string() + " lost " + damaged + " during the checkout");
    EXPECT_FALSE(stdfs::exists(target_));
    EXPECT_FALSE(stdfs::exists(staging_));
  }
}

TEST_F(CheckoutTest, TargetWithoutAFolderNameIsRefused) {
  auto id = commit(build_a_, "a");
  // ck/sub/.. is ck, which is a checkout of this destination, but the path
  // names no folder to put a staging folder beside.
  stdfs::path ck = temp_ / "ck";
  ASSERT_TRUE(checkout(id, marker_for(id), ck));
  stdfs::create_directories(ck / "sub");
  auto result = checkout(id, marker_for(id), ck / "sub" / "..");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid checkout path");
}

TEST_F(CheckoutTest, TargetPathsEndingInSeparatorOrDotUseTheirLastName) {
  auto id = commit(build_a_, "a");
  for (const std::string suffix : {"/", "/."}) {
    SCOPED_TRACE(suffix);
    ASSERT_TRUE(checkout(id, marker_for(id), target_.string() + suffix));
    EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(id)));
    EXPECT_FALSE(stdfs::exists(staging_));
  }
}

// The old checkout leaves the target's name in one step, swapped with the
// staging folder or, where names cannot be swapped, moved aside before the
// staging folder is moved in. A failure of either step leaves the old
// checkout whole at the target; once the new one is in, a failure to remove
// the old one is no failure of the checkout, and what it leaves is removed
// by the next checkout.
TEST_F(CheckoutTest, TheSwapLeavesTheOldCheckoutOrTheNewOne) {
  auto is_aside = [&](const fs::Path& path) {
    return path.parent_path() == target_.parent_path() &&
           path.filename().string().starts_with("nightly.kovra-staging.");
  };
  auto removing_old = [&](FsOp op, const fs::Path& path) {
    return op == FsOp::remove_file && path.parent_path() == target_;
  };
  struct Case {
    const char* name;
    bool exchange_unsupported;
    std::function<bool(FsOp, const fs::Path&)> fails;  // the first such call, with EACCES
    bool swapped;                                      // the new checkout is in
  };
  const Case cases[] = {
      {"swapping the names", false, [&](FsOp op, const fs::Path&) { return op == FsOp::exchange; }, false},
      {"names that cannot be swapped", true, nullptr, true},
      {"moving the old checkout aside", true,
       [&](FsOp op, const fs::Path& path) { return op == FsOp::rename && is_aside(path); }, false},
      {"moving the staging folder in", true,
       [&](FsOp op, const fs::Path& path) { return op == FsOp::rename && path == target_; }, false},
      // The old checkout goes through the folder opened by the target's
      // name, wherever it has been moved.
      {"removing the swapped-out checkout", false, removing_old, true},
      {"removing the checkout moved aside", true, removing_old, true},
  };
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(target_.parent_path());
    ASSERT_TRUE(checkout(a, marker_for(a), target_));
    std::atomic<bool> failed{false};
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      if (c.exchange_unsupported && call == FsOp::exchange) return Error::os(EINVAL);
      if (c.fails && c.fails(call, path) && !failed.exchange(true)) return Error::os(EACCES);
      return std::nullopt;
    });
    auto result = checkout(b, marker_for(b), target_);
    fs_.set_hook({});
    EXPECT_EQ(failed.load(), c.fails != nullptr);
    if (c.swapped) {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_os(EACCES)) << result.error().message;
      EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(a)));
      EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
    }
    auto retried = checkout(b, marker_for(b), target_);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
    EXPECT_EQ(names_in(target_.parent_path()), std::set<std::string>{"nightly"});
  }
}

// What runs that ended part way left beside the target under the staging
// names is removed by the next checkout of that target; a folder a live run
// holds locked, and names that only look alike, are left alone.
TEST_F(CheckoutTest, LeftoversOfEndedRunsAreRemoved) {
  const stdfs::path game = target_.parent_path();
  const std::string aside = "nightly.kovra-staging.0123456789abcdef";
  struct Case {
    const char* name;
    std::function<void()> put;
    std::set<std::string> kept;  // beside "nightly" after the checkout
    bool hold = false;           // the folder `aside` is held locked meanwhile
  };
  const Case cases[] = {
      {"an old checkout moved aside, part removed",
       [&] {
         write_file(game / aside / "data/level1.pak", "left");
         write_file(game / aside / ".kovra-checkout.json", "{}");
       },
       {}},
      {"an empty folder made before it was named", [&] { stdfs::create_directories(game / aside); }, {}},
      {"several of them and the staging folder",
       [&] {
         stdfs::create_directories(game / aside);
         write_file(game / "nightly.kovra-staging.fedcba9876543210/game.exe", "half");
         write_file(staging_ / "game.exe", "half");
       },
       {}},
      {"one a live run holds", [&] { stdfs::create_directories(game / aside); }, {aside}, true},
      {"names that only look alike",
       [&] {
         for (const char* name : {"nightly.kovra-staging.0123456789ABCDEF", "nightly.kovra-staging.0123456789abcde",
                                  "nightly.kovra-staging.0123456789abcdefa", "live.kovra-staging.0123456789abcdef",
                                  "nightly.kovra-stagingx0123456789abcdef"})
           stdfs::create_directories(game / name);
         write_file(game / "nightly.kovra-staging.00000000000000aa", "a file of theirs");
       },
       {"nightly.kovra-staging.0123456789ABCDEF", "nightly.kovra-staging.0123456789abcde",
        "nightly.kovra-staging.0123456789abcdefa", "live.kovra-staging.0123456789abcdef",
        "nightly.kovra-stagingx0123456789abcdef", "nightly.kovra-staging.00000000000000aa"}},
  };
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(game);
    ASSERT_TRUE(checkout(a, marker_for(a), target_));
    c.put();
    std::unique_ptr<fs::Folder> held;
    if (c.hold) {
      auto opened = fs::real().open_folder(game / aside);
      ASSERT_TRUE(opened);
      held = std::move(*opened);
      ASSERT_TRUE(held->try_lock().value_or(false));
    }
    auto result = checkout(b, marker_for(b), target_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
    std::set<std::string> expected = c.kept;
    expected.insert("nightly");
    EXPECT_EQ(names_in(game), expected);
    if (held) {
      held.reset();
      ASSERT_TRUE(checkout(a, marker_for(a), target_));
      EXPECT_EQ(names_in(game), std::set<std::string>{"nightly"});
    }
  }
}

TEST_F(CheckoutTest, WriteManifestFilesReportsFileSystemFailures) {
  auto id = commit(build_a_, "a");
  auto manifest = store_.read_manifest(id).value();
  fs_.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
    if (op == FsOp::open_write && path.filename() == "level1.pak") return Error::os(ENOSPC);
    return std::nullopt;
  });
  Progress progress;
  auto status = write_manifest_files(store_, temp_ / "out", manifest, progress);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is_os(ENOSPC));
}

TEST_F(CheckoutTest, WritingProgressNeverPassesItsTotal) {
  auto id = commit(build_a_, "a");
  auto manifest = store_.read_manifest(id).value();
  Progress progress;
  progress.done = 1'000'000'000;  // left over from the download phase
  progress.total = 5;
  std::atomic<bool> over{false};
  fs_.set_hook([&](FsOp op, const fs::Path&) -> std::optional<Error> {
    if (op == FsOp::append && progress.done.load() > progress.total.load()) over = true;
    return std::nullopt;
  });
  ASSERT_TRUE(write_manifest_files(store_, temp_ / "out", manifest, progress));
  fs_.set_hook({});
  EXPECT_FALSE(over.load());
  EXPECT_EQ(progress.done.load(), progress.total.load());
  EXPECT_EQ(testing::tree_of(temp_ / "out"), build_a_);
}

// Someone who can write beside the checkout swaps a name for a link to a
// folder of theirs at one step of the checkout. Nothing may be written into
// or removed from that folder, and the target must never become a link.
TEST_F(CheckoutTest, NamesSwappedForLinksNeverLeadOutside) {
  struct Case {
    const char* name;
    FsOp call;
    stdfs::path component;  // the call's path holds this component
    void (*swap)(const stdfs::path& staging, const stdfs::path& victim);
  };
  const Case cases[] = {
      {"the staging folder, whenever it is about to be named", FsOp::rename, "nightly.kovra-staging",
       [](const stdfs::path& staging, const stdfs::path& victim) {
         std::error_code ec;
         if (!stdfs::exists(stdfs::symlink_status(staging))) stdfs::create_directory_symlink(victim, staging, ec);
       }},
      {"the staging folder, once files are being written", FsOp::open_write, "nightly.kovra-staging",
       [](const stdfs::path& staging, const stdfs::path& victim) {
         if (stdfs::is_symlink(staging)) return;
         stdfs::rename(staging, staging.string() + ".moved");
         stdfs::create_directory_symlink(victim, staging);
       }},
      {"a folder inside the staging folder", FsOp::open_write, "data",
       [](const stdfs::path& staging, const stdfs::path& victim) {
         if (stdfs::is_symlink(staging / "data")) return;
         stdfs::rename(staging / "data", staging.parent_path() / "data.moved");
         stdfs::create_directory_symlink(victim, staging / "data");
       }},
  };
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* left : {"nightly", "nightly.kovra-staging", "nightly.kovra-staging.moved", "data.moved"})
      stdfs::remove_all(temp_ / "root" / "game" / left);
    stdfs::path victim = temp_ / "victim";
    stdfs::remove_all(victim);
    write_file(victim / "game.exe", "theirs");
    write_file(victim / "level1.pak", "theirs too");
    const Tree victim_before = testing::tree_of(victim);
    ASSERT_TRUE(checkout(a, marker_for(a), target_));

    std::mutex swapping;  // files are written by several threads at once
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      std::lock_guard lock(swapping);
      if (call == c.call && testing::has_component(path, c.component)) c.swap(staging_, victim);
      return std::nullopt;
    });
    auto result = checkout(a, marker_for(a), target_);
    fs_.set_hook({});
    EXPECT_EQ(testing::tree_of(victim), victim_before);
    EXPECT_FALSE(stdfs::is_symlink(target_));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging_)));
    // Refused or not, the target holds the build as it was.
    EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(a)));
    // The old checkout goes through the same removal when a link sits in it.
    stdfs::create_directory_symlink(victim, target_ / "link-to-theirs");
    ASSERT_TRUE(checkout(b, marker_for(b), target_));
    EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
    EXPECT_EQ(testing::tree_of(victim), victim_before);
  }
}

// A folder that does not carry this destination's own marker, as a regular
// file, is never removed: neither one that took the target's place while
// the build was written, nor one whose marker is a link to a marker
// elsewhere.
TEST_F(CheckoutTest, OnlyItsOwnCheckoutIsEverRemoved) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  const stdfs::path decoy = temp_ / "decoy";
  struct Case {
    const char* name;
    bool checked_out_before;
    std::function<void()> arrange;    // before the checkout starts
    std::function<void()> meanwhile;  // when the first file is being written
    std::string message;
  };
  auto put_theirs = [&] {
    stdfs::create_directories(target_);
    write_file(target_ / "theirs.txt", "mine");
  };
  const Case cases[] = {
      {"a folder swapped in for the old checkout", true, [] {},
       [&] {
         stdfs::rename(target_, temp_ / "moved");
         put_theirs();
       },
       "target " + target_.string() + " changed during the checkout"},
      {"a folder made where there was none", false, [] {}, put_theirs,
       "target " + target_.string() + " changed during the checkout"},
      {"a marker that is a link", false,
       [&] {
         put_theirs();
         ASSERT_TRUE(write_marker(decoy, marker_for(b)));
         stdfs::create_symlink(decoy / kMarkerFileName, target_ / kMarkerFileName);
       },
       [] {}, "output dir " + target_.string() + " is not empty; choose an empty folder for the first fetch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const stdfs::path& left : {target_, staging_, temp_ / "moved", decoy}) stdfs::remove_all(left);
    if (c.checked_out_before) {
      ASSERT_TRUE(checkout(a, marker_for(a), target_));
    }
    c.arrange();
    Tree theirs = stdfs::exists(target_) ? testing::tree_of(target_) : Tree{};
    std::once_flag once;
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      if (call == FsOp::open_write && testing::has_component(path, staging_.filename()))
        std::call_once(once, [&] {
          c.meanwhile();
          theirs = testing::tree_of(target_);
        });
      return std::nullopt;
    });
    auto result = checkout(b, marker_for(b), target_);
    fs_.set_hook({});
    EXPECT_EQ(result ? "checked out" : result.error().message, c.message);
    EXPECT_TRUE(theirs.contains("theirs.txt"));
    EXPECT_EQ(testing::tree_of(target_), theirs);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging_)));
  }
}

// On the file systems that number a folder anew once the kernel forgets
// it (FUSE ones: exFAT, sshfs), the old checkout keeps its number for the
// whole update, held open from the check to the swap; a folder put in its
// place meanwhile is still told apart.
TEST_F(CheckoutTest, AnUpdateHoldsWhereForgottenFoldersAreNumberedAnew) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // when the first file is being written
    std::string message;              // empty: it checks out
  };
  const Case cases[] = {
      {"nothing else changes", [] {}, ""},
      {"a folder swapped in for the old checkout",
       [&] {
         stdfs::rename(target_, temp_ / "moved");
         write_file(target_ / "theirs.txt", "mine");
       },
       "target " + target_.string() + " changed during the checkout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const stdfs::path& left : {target_, staging_, temp_ / "moved"}) stdfs::remove_all(left);
    ASSERT_TRUE(checkout(a, marker_for(a), target_));
    std::once_flag once;
    fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
      if (call == FsOp::open_write && testing::has_component(path, staging_.filename()))
        std::call_once(once, [&] {
          c.meanwhile();
          fs_.forget_unheld_folders();
        });
      return std::nullopt;
    });
    auto result = checkout(b, marker_for(b), target_);
    fs_.set_hook({});
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(staging_)));
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_EQ(testing::tree_of(target_), with_marker(build_b_, marker_for(b)));
    } else {
      EXPECT_EQ(result ? "checked out" : result.error().message, c.message);
      EXPECT_EQ(testing::tree_of(target_), (Tree{{"theirs.txt", "mine"}}));
    }
  }
}

// A file system that folds case (exFAT, NTFS mounted so) holds one of two
// names that differ only in case: the second finds its name taken, and the
// error names both. The old checkout stays as it was.
TEST_F(CheckoutTest, NamesThatDifferOnlyInCaseAreNamedBothWhereCaseFolds) {
  const Tree folded_apart = {{"Data/Level.pak", "upper"}, {"data/level.pak", "lower"}, {"readme.txt", "r"}};
  auto a = commit(build_a_, "a");
  auto b = commit(folded_apart, "b");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  // The second of the two to be made finds the first one's name taken.
  std::mutex making;
  bool made_one = false;
  fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
    if (call != FsOp::open_write || !testing::has_component(path, staging_.filename()) ||
        path.filename() == "readme.txt" || path.filename() == kMarkerFileName)
      return std::nullopt;
    std::lock_guard lock(making);
    if (!std::exchange(made_one, true)) return std::nullopt;
    return fs::os_error(EEXIST, path);
  });
  auto result = checkout(b, marker_for(b), target_);
  fs_.set_hook({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_os(EEXIST));
  EXPECT_TRUE(result.error().message.starts_with("the build holds "));
  for (const char* named : {"Data/Level.pak", "data/level.pak", "differ only in case", "File exists: "})
    EXPECT_NE(result.error().message.find(named), std::string::npos) << named << " in " << result.error().message;
  EXPECT_EQ(testing::tree_of(target_), with_marker(build_a_, marker_for(a)));
  EXPECT_FALSE(stdfs::exists(staging_));
}

// Below a build root: the root may be a link, every folder below it is
// made and opened without following one, so a link there cannot send the
// checkout elsewhere, and the target is named by plain names only.
class CheckoutBelowTest : public CheckoutTest {
 protected:
  Result<manifest::Manifest> below(const stdfs::path& root, const std::vector<std::string>& names,
                                   const chunker::ChunkHash& id, const std::string& name = "nightly") {
    Progress progress;
    return replace_checkout_below(store_, id, root, names, marker_for(id, name), progress);
  }
  const stdfs::path root_ = temp_ / "root";
  const stdfs::path victim_ = temp_ / "victim";
};

TEST_F(CheckoutBelowTest, WritesBelowARootThatIsALink) {
  auto a = commit(build_a_, "a");
  stdfs::create_directories(temp_ / "chosen");
  stdfs::create_directory_symlink(temp_ / "chosen", temp_ / "root-link");
  ASSERT_TRUE(below(temp_ / "root-link", {"game", "win64", "nightly"}, a));
  EXPECT_EQ(testing::tree_of(temp_ / "chosen/game/win64/nightly"), with_marker(build_a_, marker_for(a)));
  // A second time, the same folders are found and the checkout replaced.
  auto b = commit(build_b_, "b");
  ASSERT_TRUE(below(temp_ / "root-link", {"game", "win64", "nightly"}, b));
  EXPECT_EQ(testing::tree_of(temp_ / "chosen/game/win64/nightly"), with_marker(build_b_, marker_for(b)));
}

TEST_F(CheckoutBelowTest, NoLinkBelowTheRootIsFollowed) {
  auto a = commit(build_a_, "a");
  auto b = commit(build_b_, "b");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    stdfs::path link;
  };
  const Case cases[] = {
      {"a folder on the way",
       [&] {
         stdfs::create_directories(root_ / "game");
         stdfs::create_directory_symlink(victim_, root_ / "game/win64");
       },
       root_ / "game/win64"},
      {"a folder on the way holding a checkout of this destination",
       [&] {
         ASSERT_TRUE(below(root_, {"game", "win64", "nightly"}, a));
         stdfs::rename(root_ / "game/win64/nightly", victim_ / "nightly");
         stdfs::create_directory_symlink(victim_, root_ / "game/win64-link");
         stdfs::remove_all(root_ / "game/win64");
         stdfs::rename(root_ / "game/win64-link", root_ / "game/win64");
       },
       root_ / "game/win64"},
      {"the checkout folder itself",
       [&] {
         ASSERT_TRUE(below(root_, {"game", "win64", "nightly"}, a));
         stdfs::rename(root_ / "game/win64/nightly", victim_ / "nightly");
         stdfs::create_directory_symlink(victim_ / "nightly", root_ / "game/win64/nightly");
       },
       root_ / "game/win64/nightly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(root_);
    stdfs::remove_all(victim_);
    write_file(victim_ / "theirs.txt", "theirs");
    c.arrange();
    const Tree victim_before = testing::tree_of(victim_);
    auto result = below(root_, {"game", "win64", "nightly"}, b);
    EXPECT_EQ(result ? "checked out" : result.error().message,
              "refusing to write a checkout through the symbolic link " + c.link.string());
    EXPECT_EQ(testing::tree_of(victim_), victim_before);
    EXPECT_TRUE(stdfs::is_symlink(c.link));
  }
}

TEST_F(CheckoutBelowTest, TakesPlainNamesOnly) {
  auto a = commit(build_a_, "a");
  const std::vector<std::string> refused[] = {{},
                                              {""},
                                              {"."},
                                              {".."},
                                              {"game", ".."},
                                              {"game", "..", "nightly"},
                                              {"game", "", "nightly"},
                                              {"game", "nightly", ""},
                                              {"game", ".", "nightly"},
                                              {"game/nightly"},
                                              {"/nightly"},
                                              {"game", std::string("night\0ly", 8)}};
  for (const std::vector<std::string>& names : refused) {
    SCOPED_TRACE(::testing::PrintToString(names));
    auto result = below(root_ / "inner", names, a);
    EXPECT_EQ(result ? "checked out" : result.error().message, "invalid checkout path");
    EXPECT_FALSE(stdfs::exists(root_));
    stdfs::remove_all(root_);
  }
}

// Manifests that no checkout can write faithfully are refused before
// anything is written, naming the path (and the chunk).
TEST_F(CheckoutTest, HostileManifestsAreRefusedBeforeAnythingIsWritten) {
  auto a = commit(build_a_, "a");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  const Tree before = testing::tree_of(target_);
  // Three stored chunks of known lengths.
  auto put = [&](std::size_t size, std::uint64_t seed) {
    Bytes bytes = testing::random_bytes(size, seed << 40);
    auto hash = chunker::ChunkHash::of(bytes);
    EXPECT_TRUE(store_.put_chunk(hash, bytes));
    return manifest::ChunkRef{hash, static_cast<std::uint32_t>(size)};
  };
  const manifest::ChunkRef x = put(1'000, 1), y = put(2'000, 2), z = put(3'000, 3);
  auto longer = [](manifest::ChunkRef ref) { return manifest::ChunkRef{ref.hash, ref.len + 1}; };
  auto shorter = [](manifest::ChunkRef ref) { return manifest::ChunkRef{ref.hash, ref.len - 1}; };
  auto length_message = [](const manifest::ChunkRef& ref, const char* path, std::uint32_t stored) {
    return "chunk " + ref.hash.fmt() + " of " + path + ": the manifest gives " + std::to_string(ref.len) +
           " bytes, the stored chunk has " + std::to_string(stored);
  };
  struct Case {
    const char* name;
    manifest::Manifest manifest;
    std::string message;
    const char* unwritten;  // a file of the manifest that must not appear
  };
  const Case cases[] = {
      {"one path twice",
       {{{"ok.bin", {x}}, {"twice.bin", {y}}, {"twice.bin", {z}}}},
       "manifest lists twice.bin twice",
       "ok.bin"},
      {"a file that is also a folder",
       {{{"a", {x}}, {"a/b", {y}}}},
       "manifest lists a both as a file and as a folder",
       "a"},
      {"a deeper file that is also a folder",
       {{{"d/e", {x, y}}, {"ok.bin", {z}}, {"d/e/f/g", {z}}}},
       "manifest lists d/e both as a file and as a folder",
       "ok.bin"},
      {"the one chunk of a file longer",
       {{{"one.bin", {longer(x)}}}},
       length_message(longer(x), "one.bin", 1'000),
       "one.bin"},
      {"a later chunk of a file shorter",
       {{{"many.bin", {x, shorter(y), z}}}},
       length_message(shorter(y), "many.bin", 2'000),
       "many.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = store_.put_manifest(c.manifest).value();
    auto result = checkout(id, marker_for(id), target_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(testing::tree_of(target_), before);
    EXPECT_FALSE(stdfs::exists(staging_));

    stdfs::path out = temp_ / "out";
    stdfs::remove_all(out);
    Progress progress;
    auto written = write_manifest_files(store_, out, c.manifest, progress);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_FALSE(stdfs::exists(out / c.unwritten));
  }
}

// A file of many chunks is written by several tasks at their offsets; the
// result is the same file, and the first failure among its chunks stops it.
TEST_F(CheckoutTest, FileOfManyChunksComesOutWhole) {
  const Tree big{{"big.pak", testing::random_text(2'000'000, 20)}, {"small.txt", "s"}};
  auto id = commit(big, "big");
  auto manifest = store_.read_manifest(id).value();
  ASSERT_GT(manifest.files.front().chunks.size(), 20u);
  ASSERT_TRUE(checkout(id, marker_for(id), target_));
  EXPECT_EQ(testing::tree_of(target_), with_marker(big, marker_for(id)));

  const auto& refs = manifest.files.front().chunks;
  stdfs::remove(store_.chunk_path(refs[refs.size() / 2].hash));
  stdfs::path other = temp_ / "root" / "game" / "other";
  auto failed = checkout(id, marker_for(id, "other"), other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "chunk " + refs[refs.size() / 2].hash.fmt() + ": " +
                                        fs::os_error(ENOENT, store_.chunk_path(refs[refs.size() / 2].hash)).message);
  EXPECT_FALSE(stdfs::exists(other));
  EXPECT_FALSE(stdfs::exists(temp_ / "root" / "game" / "other.kovra-staging"));
}

// Chunks longer than what is read at once are written piece by piece before
// they are verified; a chunk that then fails verification fails the
// checkout, and nothing written of it is left behind.
TEST_F(CheckoutTest, LargeChunksComeOutWholeAndADamagedOneLeavesNothing) {
  auto a = commit(build_a_, "a");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  const Tree before = testing::tree_of(target_);
  auto put = [&](std::size_t size, std::uint64_t seed) {
    std::string text = testing::random_text(size, seed);
    auto hash = chunker::ChunkHash::of(as_bytes(text));
    EXPECT_TRUE(store_.put_chunk(hash, as_bytes(text)));
    return std::pair{manifest::ChunkRef{hash, static_cast<std::uint32_t>(size)}, text};
  };
  const auto [x, x_text] = put(700'000, 31);
  const auto [y, y_text] = put(300'001, 32);
  const auto [z, z_text] = put(5, 33);
  const manifest::Manifest manifest{{{"big.bin", {x, y, z, x}}, {"data/one.bin", {x}}, {"small.bin", {z}}}};
  const Tree expected{{"big.bin", x_text + y_text + z_text + x_text}, {"data/one.bin", x_text}, {"small.bin", z_text}};
  auto id = store_.put_manifest(manifest).value();
  stdfs::path other = temp_ / "root" / "game" / "large";
  ASSERT_TRUE(checkout(id, marker_for(id, "large"), other));
  EXPECT_EQ(testing::tree_of(other), with_marker(expected, marker_for(id, "large")));

  // Damaged in place, its length kept, so that only the hash can tell.
  write_file(store_.chunk_path(y.hash), testing::random_text(y.len, 34));
  auto failed = checkout(id, marker_for(id), target_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "corrupt chunk object " + store_.chunk_path(y.hash).string());
  EXPECT_EQ(testing::tree_of(target_), before);
  EXPECT_FALSE(stdfs::exists(staging_));
  EXPECT_FALSE(store_.has_chunk(y.hash));
}

// The chunks of a file are written side by side, so a cancel raised during
// the write of the file's last chunk finds no chunk left to stop; the
// checkout is still stopped before it is swapped in.
TEST_F(CheckoutTest, CancelDuringTheLastChunkOfAFileStopsTheCheckout) {
  auto a = commit(build_a_, "a");
  ASSERT_TRUE(checkout(a, marker_for(a), target_));
  const Tree before = testing::tree_of(target_);
  auto id = commit({{"big.pak", testing::random_text(2'000'000, 21)}}, "big");
  const std::size_t chunks = store_.read_manifest(id).value().files.front().chunks.size();
  ASSERT_GT(chunks, 2u);
  Progress progress;
  std::atomic<std::size_t> writes{0};
  fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
    if (call == FsOp::append && path.filename() == "big.pak" && ++writes == chunks) progress.cancel();
    return std::nullopt;
  });
  auto result = replace_checkout(store_, id, target_, marker_for(id), progress);
  fs_.set_hook({});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "fetch cancelled");
  EXPECT_EQ(testing::tree_of(target_), before);
  EXPECT_FALSE(stdfs::exists(staging_));
}

}  // namespace
}  // namespace kovra
