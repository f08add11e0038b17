// A checkout that is there: opened below its root, its marker read, its
// size measured and the folder removed, never through a link.
#include "kovra/checkout_folder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/faulty_fs.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace stdfs = std::filesystem;
using testing::FaultyFs;
using testing::FsOp;
using testing::TempDir;
using testing::tree_of;
using testing::write_file;

const CheckoutMarker kMarker{"https://builds.example", "Game", "Windows", "nightly",
                             "0123456789abcdef0123456789abcdef"};

class CheckoutFolderTest : public ::testing::Test {
 protected:
  stdfs::path root() const { return temp_ / "root"; }
  stdfs::path checkout() const { return root() / "game/nightly"; }

  // A checkout as a fetch leaves it: files at several depths, a hidden one
  // and the marker.
  void put_checkout() {
    write_file(checkout() / "game.exe", "0123456789");
    write_file(checkout() / ".hidden", "01234");
    write_file(checkout() / "data/a.pak", "abc");
    write_file(checkout() / "data/levels/b.pak", "de");
    write_file(checkout() / "data/levels/c.pak", "f");
    ASSERT_TRUE(write_marker(checkout(), kMarker));
  }
  std::uint64_t put_size() const { return 10 + 5 + 3 + 2 + 1 + stdfs::file_size(checkout() / kMarkerFileName); }

  Result<CheckoutFolder> open(fs::Path* link = nullptr) {
    return open_checkout_below(fs_, root(), {"game", "nightly"}, link);
  }

  TempDir temp_;
  FaultyFs fs_;
};

// The folders beside the checkout that its removal moved it to.
std::vector<stdfs::path> aside_of(const stdfs::path& checkout) {
  std::vector<stdfs::path> found;
  const std::string prefix = checkout.filename().string() + ".kovra-staging.";
  for (const auto& entry : stdfs::directory_iterator(checkout.parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  return found;
}

TEST_F(CheckoutFolderTest, MeasuresAndRemovesTheWholeFolder) {
  put_checkout();
  write_file(root() / "game/live/kept", "kept");
  auto folder = open();
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(read_marker(*folder->folder).value(), kMarker);
  EXPECT_EQ(folder_bytes(*folder->folder).value(), put_size());
  ASSERT_TRUE(remove_checkout(std::move(*folder)));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(checkout())));
  EXPECT_EQ(tree_of(root()), (std::map<std::string, std::string>{{"game/live/kept", "kept"}}));
  EXPECT_TRUE(aside_of(checkout()).empty());
}

// The folder leaves its name before anything of it goes: a removal that
// fails at any one step inside it leaves nothing under its name, and what
// is left lies aside, its marker still in it, for the next checkout of the
// target to remove.
TEST_F(CheckoutFolderTest, ARemovalCutShortLeavesNothingUnderItsName) {
  for (FsOp op : {FsOp::remove_file, FsOp::remove_all}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << (op == FsOp::remove_file ? "file" : "folder") << " removal " << n);
      stdfs::remove_all(root());
      put_checkout();
      auto folder = open();
      ASSERT_TRUE(folder) << folder.error().message;
      int seen = 0;
      fs_.set_hook([&](FsOp call, const fs::Path& path) -> std::optional<Error> {
        // The folder's own removal comes once it is empty, marker and all.
        if (call != op || path.parent_path() == checkout().parent_path() || ++seen != n) return std::nullopt;
        return Error::os(EACCES);
      });
      Status removed = remove_checkout(std::move(*folder));
      fs_.set_hook({});
      if (removed) {
        EXPECT_GT(n, 1) << "no removal of this kind was made";
        break;
      }
      EXPECT_TRUE(removed.error().is_os(EACCES)) << removed.error().message;
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(checkout())));
      const auto aside = aside_of(checkout());
      ASSERT_EQ(aside.size(), 1u);
      auto held = fs::real().open_folder(aside.front());
      ASSERT_TRUE(held);
      auto marker = read_marker(**held);
      ASSERT_TRUE(marker) << marker.error().message;
      EXPECT_EQ(*marker, kMarker);
    }
  }
}

// A failure anywhere in the walk, at the top or in a folder below, is the
// answer, not a smaller count.
TEST_F(CheckoutFolderTest, AFailedStepOfTheMeasureIsItsAnswer) {
  put_checkout();
  for (FsOp op : {FsOp::list_dir, FsOp::lstat, FsOp::open_folder}) {
    for (int n = 1; n <= 2; ++n) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(op) << " call " << n);
      auto folder = open();
      ASSERT_TRUE(folder) << folder.error().message;
      fs_.fail_nth(op, n, EACCES);
      auto bytes = folder_bytes(*folder->folder);
      ASSERT_FALSE(bytes) << *bytes;
      EXPECT_TRUE(bytes.error().is_os(EACCES)) << bytes.error().message;
    }
  }
}

// Nested until the path is longer than the system resolves: the walk goes
// by open folders, so the depth does not matter.
TEST_F(CheckoutFolderTest, ANestingPastTheLongestPathIsMeasuredAndRemoved) {
  put_checkout();
  const std::string name(200, 'd');
  auto level = fs::real().open_folder(checkout());
  ASSERT_TRUE(level);
  std::size_t depth = 0;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE((*level)->make_folder(name));
    auto next = (*level)->open_folder(name);
    ASSERT_TRUE(next);
    level = std::move(next);
    depth += name.size() + 1;
  }
  ASSERT_GT(depth, 4096u);
  auto file = (*level)->create_file("deepest");
  ASSERT_TRUE(file && (*file)->write_at(0, as_bytes("1234567")) && (*file)->close());
  level->reset();

  auto folder = open();
  ASSERT_TRUE(folder) << folder.error().message;
  auto bytes = folder_bytes(*folder->folder);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, put_size() + 7);
  Status removed = remove_checkout(std::move(*folder));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(stdfs::exists(checkout()));
}

// What is not a regular file is neither counted nor followed, and a link is
// removed itself, never what it points to.
TEST_F(CheckoutFolderTest, LinksAreNeitherCountedNorFollowed) {
  const stdfs::path victim = temp_ / "victim";
  write_file(victim / "keep", std::string(1000, 'k'));
  write_file(victim / "folder/keep", "kept");
  const auto victim_before = tree_of(victim);
  struct Case {
    const char* what;
    std::function<void(const stdfs::path& checkout)> put;
  };
  const Case cases[] = {
      {"a link to a file", [&](const stdfs::path& c) { stdfs::create_symlink(victim / "keep", c / "linked-file"); }},
      {"a link to a folder",
       [&](const stdfs::path& c) { stdfs::create_directory_symlink(victim, c / "data/linked-folder"); }},
      {"a link to the checkout itself",
       [&](const stdfs::path& c) { stdfs::create_directory_symlink(c, c / "data/levels/loop"); }},
      {"a dangling link", [&](const stdfs::path& c) { stdfs::create_symlink(temp_ / "nothing", c / "dangling"); }},
      {"a pipe", [&](const stdfs::path& c) { ASSERT_EQ(::mkfifo((c / "data/pipe").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(root());
    put_checkout();
    c.put(checkout());
    auto folder = open();
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder_bytes(*folder->folder).value(), put_size());
    Status removed = remove_checkout(std::move(*folder));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(checkout())));
    EXPECT_EQ(tree_of(victim), victim_before);
  }
}

// Someone who can write in the checkout swaps a folder of it for a link to
// a folder of theirs just as the removal comes to it: the link goes, their
// folder stays whole.
TEST_F(CheckoutFolderTest, AFolderSwappedForALinkDuringTheRemovalIsRemovedAsALink) {
  const stdfs::path victim = temp_ / "victim";
  write_file(victim / "keep", "theirs");
  put_checkout();
  auto folder = open();
  ASSERT_TRUE(folder);
  bool swapped = false;
  fs_.set_hook([&](FsOp op, const fs::Path& path) -> std::optional<Error> {
    // Where the folder is by then: it leaves its name first.
    if (op == FsOp::open_folder && path == checkout() / "data/levels" && !swapped) {
      const auto aside = aside_of(checkout());
      const stdfs::path levels = (aside.empty() ? checkout() : aside.front()) / "data/levels";
      stdfs::rename(levels, temp_ / "moved");
      stdfs::create_directory_symlink(victim, levels);
      swapped = true;
    }
    return std::nullopt;
  });
  Status removed = remove_checkout(std::move(*folder));
  fs_.set_hook({});
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(checkout())));
  EXPECT_TRUE(aside_of(checkout()).empty());
  EXPECT_EQ(tree_of(victim), (std::map<std::string, std::string>{{"keep", "theirs"}}));
}

// The folder is held open: a link put in its place after it was opened is
// not followed, and the folder that was opened is the one emptied.
TEST_F(CheckoutFolderTest, ALinkPutInItsPlaceIsNotFollowed) {
  const stdfs::path victim = temp_ / "victim";
  write_file(victim / "keep", "theirs");
  put_checkout();
  auto folder = open();
  ASSERT_TRUE(folder);
  stdfs::rename(checkout(), temp_ / "moved");
  stdfs::create_directory_symlink(victim, checkout());

  Status removed = remove_checkout(std::move(*folder));
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is_os(ENOTDIR)) << removed.error().message;
  EXPECT_TRUE(stdfs::is_symlink(checkout()));
  EXPECT_EQ(tree_of(victim), (std::map<std::string, std::string>{{"keep", "theirs"}}));
  EXPECT_TRUE(stdfs::is_empty(temp_ / "moved"));
}

TEST_F(CheckoutFolderTest, OnlyARegularFileIsAMarker) {
  const stdfs::path marker = checkout() / kMarkerFileName;
  struct Case {
    const char* what;
    std::function<void()> put;
    std::optional<int> os_error;  // none: the reader's message
  };
  const Case cases[] = {
      {"a link to a marker elsewhere",
       [&] {
         ASSERT_TRUE(write_marker(temp_ / "decoy", kMarker));
         stdfs::create_symlink(temp_ / "decoy" / kMarkerFileName, marker);
       },
       ELOOP},
      // Answered at once, not waited on for a writer.
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }, EINVAL},
      {"a folder", [&] { write_file(marker / "inside", "x"); }, EINVAL},
      {"nothing", [] {}, ENOENT},
      {"a text that is no marker", [&] { write_file(marker, "{\"server\": "); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(root());
    stdfs::create_directories(checkout());
    c.put();
    auto folder = open();
    ASSERT_TRUE(folder) << folder.error().message;
    auto read = read_marker(*folder->folder);
    ASSERT_FALSE(read);
    if (c.os_error) {
      EXPECT_TRUE(read.error().is_os(*c.os_error)) << read.error().message;
    } else {
      EXPECT_EQ(read.error().kind, ErrorKind::general);
      EXPECT_EQ(read.error().message, CheckoutMarker::deserialize("{\"server\": ").error().message);
    }
  }
}

// The root may be a link, the user's choice; below it no link is followed,
// and a link on the way is named.
TEST_F(CheckoutFolderTest, OpensBelowTheRootWithoutFollowingALink) {
  const stdfs::path victim = temp_ / "victim";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> names;
    std::optional<int> os_error;  // none: it opens
    stdfs::path link;             // where the walk met a link
  };
  const Case cases[] = {
      {"a root that is a link",
       [&] {
         write_file(victim / "game/nightly/f", "x");
         stdfs::create_directory_symlink(victim, root());
       },
       {"game", "nightly"},
       std::nullopt,
       {}},
      {"a folder on the way that is a link",
       [&] {
         write_file(victim / "nightly/f", "x");
         stdfs::create_directories(root());
         stdfs::create_directory_symlink(victim, root() / "game");
       },
       {"game", "nightly"},
       ELOOP,
       root() / "game"},
      {"a checkout that is a link",
       [&] {
         write_file(victim / "f", "x");
         stdfs::create_directories(root() / "game");
         stdfs::create_directory_symlink(victim, checkout());
       },
       {"game", "nightly"},
       ELOOP,
       {}},
      {"a checkout that is a file", [&] { write_file(checkout(), "x"); }, {"game", "nightly"}, ENOTDIR, {}},
      {"a missing checkout", [&] { stdfs::create_directories(root() / "game"); }, {"game", "nightly"}, ENOENT, {}},
      {"a missing folder on the way", [&] { stdfs::create_directories(root()); }, {"game", "nightly"}, ENOENT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(victim);
    stdfs::remove_all(root());
    c.arrange();
    fs::Path link;
    auto folder = open_checkout_below(fs_, root(), c.names, &link);
    EXPECT_EQ(link, c.link);
    if (!c.os_error) {
      ASSERT_TRUE(folder) << folder.error().message;
      EXPECT_EQ(folder->name, "nightly");
      EXPECT_EQ(folder_bytes(*folder->folder).value(), 1u);
      continue;
    }
    ASSERT_FALSE(folder);
    // A link in the checkout's place may read as either.
    bool either = *c.os_error == ELOOP && c.link.empty() && folder.error().is_os(ENOTDIR);
    EXPECT_TRUE(folder.error().is_os(*c.os_error) || either) << folder.error().message;
  }
  const std::vector<std::string> refused[] = {{},
                                              {""},
                                              {"."},
                                              {"game", ".."},
                                              {"game", "", "nightly"},
                                              {"game/nightly"},
                                              {"/game"},
                                              {"game", "nightly", ""},
                                              {"game", std::string("night\0ly", 8)}};
  for (const std::vector<std::string>& names : refused) {
    auto folder = open_checkout_below(fs_, root(), names);
    EXPECT_EQ(folder ? "opened" : folder.error().message, "invalid checkout path") << ::testing::PrintToString(names);
  }
}

}  // namespace
}  // namespace kovra
