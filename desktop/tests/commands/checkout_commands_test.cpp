// destination, open_checkout and delete_checkout through the dispatcher,
// and clear_cache refused while an operation runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kovra/checkout.hpp"
#include "kovra/checkout_folder.hpp"
#include "kovra/commit.hpp"
#include "model/checkout_folders.hpp"
#include "model/prefs.hpp"
#include "model/records.hpp"
#include "server_fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra_desktop::testing {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::FaultyFs;
using kovra::testing::FsOp;
using kovra::testing::read_file;
using kovra::testing::TempDir;
using kovra::testing::write_file;

// A 32-character build id. The destination test expects the name "build:" followed by this id to
// map to "builds/" and the id's first eight characters.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Builds {"path":"..."} with the path quoted as JSON; the doubled braces are fmt's escape for
// literal braces.
std::string path_args(const stdfs::path& path) {
  return fmt::format(R"({{"path":{}}})", kovra::json::quote(path.native()));
}

// A state with a build root, a selected game and no server.
class CheckoutCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ and home_ exist before store_env_ and state_
  // use them. KOVRA_STORE points into the temporary folder for the fixture's lifetime. The session
  // has no server or token, its build root under dir_, and the game "Space Game".
  CheckoutCommands()
      : store_env_("KOVRA_STORE", (dir_ / "store").native()),
        state_(Session{"", "", root().native(), "Space Game", {}}, home_.options()),
        host_(state_) {
    // Every file operation of the commands goes through faulty_, whose hook stays empty until
    // fail_below sets one.
    state_.files.fs = &faulty_;
  }

  stdfs::path root() const { return dir_ / "root"; }
  // The game "Space Game" becomes the folder "Space_Game", as DestinationFollowsTheFolderRule also
  // expects.
  stdfs::path place(std::string_view name) const { return root() / "Space_Game" / "win64" / name; }

  // A checkout on disk as a fetch leaves it, recorded and saved.
  LocalTarget add_checkout(std::string name, const stdfs::path& folder, std::string build_id = kId) {
    // The two files hold 10 and 1000 bytes; the delete test's expected answer adds these to the
    // marker's size.
    LocalTarget target{"Space Game", "win64", std::move(name), folder.native(), std::move(build_id)};
    write_file(folder / "bin/game.exe", "0123456789");
    write_file(folder / "data/a.pak", std::string(1000, 'a'));
    EXPECT_TRUE(kovra::write_marker(folder, marker_of(target)));
    record(target);
    return target;
  }
  static kovra::CheckoutMarker marker_of(const LocalTarget& t) {
    return {"https://builds", t.game, t.platform, t.name, t.build_id};
  }
  void record(const LocalTarget& target) {
    // The target is added to the session under its lock and saved at once, so the prefs file and
    // the session agree before any command runs.
    auto session = state_.session.lock();
    (*session)->targets.push_back(target);
    ASSERT_TRUE(save_prefs(**session, state_.files));
  }
  // Returns a copy taken under the lock, so callers compare without holding the session.
  std::vector<LocalTarget> targets() { return (*state_.session.lock())->targets; }

  // Fails the nth call of `op` on `below` or a path below it, through the
  // file system the commands work on.
  void fail_below(const stdfs::path& below, FsOp op, int n) {
    // The counter is shared between copies of the hook and atomic, because commands run as tasks
    // may call the hook from another thread.
    auto seen = std::make_shared<std::atomic<int>>(0);
    faulty_.set_hook([=](FsOp call, const kovra::fs::Path& path) -> std::optional<kovra::Error> {
      if (call != op || !path.native().starts_with(below.native())) return std::nullopt;
      // The folder's own removal, under its name or the one it was moved
      // aside to, comes once it is empty, marker and all.
      if (call == FsOp::remove_all && path.parent_path() == below.parent_path()) return std::nullopt;
      // Only the nth matching call fails, with EACCES; the calls before and after it pass. For
      // example, n = 3 lets two reads succeed and fails the third.
      if (++*seen != n) return std::nullopt;
      return kovra::Error::os(EACCES);
    });
  }

  // The declaration order is needed by the constructor: state_ uses root(), which depends on dir_,
  // and host_ wraps state_.
  TempDir dir_;
  TestHome home_;
  kovra::testing::ScopedEnv store_env_;
  FaultyFs faulty_;
  AppState state_;
  TestHost host_;
};

// The name's space becomes an underscore, and "build:" plus the id becomes builds/01234567. An
// empty game falls back to "unnamed". A build root of one space counts as no root and is refused.
TEST_F(CheckoutCommands, DestinationFollowsTheFolderRule) {
  EXPECT_EQ(show(host_.call("destination", R"({"platform":"win64","name":"Nightly Build"})")),
            show(text_answer(place("Nightly_Build").native())));
  EXPECT_EQ(show(host_.call("destination", fmt::format(R"({{"platform":"win64","name":"build:{}"}})", kId))),
            show(text_answer(place("builds/01234567").native())));
  (*state_.session.lock())->game = "";
  EXPECT_EQ(show(host_.call("destination", R"({"platform":"win64","name":"live"})")),
            show(text_answer((root() / "unnamed/win64/live").native())));
  (*state_.session.lock())->build_root = " ";
  EXPECT_EQ(show(host_.call("destination", R"({"platform":"win64","name":"live"})")),
            show(error_answer("choose a build root first")));
}

TEST_F(CheckoutCommands, DeleteRemovesTheCheckoutAndForgetsIt) {
  LocalTarget kept = add_checkout("live", place("live"));
  LocalTarget target = add_checkout("nightly", place("nightly"));
  write_file(dir_ / "elsewhere/keep", "precious");
  stdfs::create_directory_symlink(dir_ / "elsewhere", place("nightly") / "data/linked");
  stdfs::create_symlink(dir_ / "elsewhere/keep", place("nightly") / "linked-file");
  // The expected answer counts the bytes of the regular files only: 10 + 1000 + the marker. The
  // linked folder and linked file add nothing.
  const std::uint64_t size = 10 + 1000 + stdfs::file_size(place("nightly") / kovra::kMarkerFileName);

  EXPECT_EQ(show(host_.call("delete_checkout", path_args(place("nightly")))), show(Answer(fmt::format("{}", size))));
  // symlink_status is used so that a leftover link in the folder's place would still count as
  // existing.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(place("nightly"))));
  // Removing the links leaves their targets alone.
  EXPECT_EQ(read_file(dir_ / "elsewhere/keep"), "precious");
  EXPECT_EQ(targets(), std::vector<LocalTarget>{kept});
  EXPECT_EQ(read_prefs(read_file(home_.prefs_file()))->targets, std::vector<LocalTarget>{kept});
  EXPECT_TRUE(stdfs::exists(place("live/bin/game.exe")));
}

// With the folder already gone, the answer is 0 bytes, and the record is still dropped from the
// session and the prefs file.
TEST_F(CheckoutCommands, DeleteOfAFolderRemovedByHandOnlyForgetsIt) {
  add_checkout("nightly", place("nightly"));
  stdfs::remove_all(place("nightly"));
  EXPECT_EQ(show(host_.call("delete_checkout", path_args(place("nightly")))), show(Answer("0")));
  EXPECT_TRUE(targets().empty());
  EXPECT_TRUE(read_prefs(read_file(home_.prefs_file()))->targets.empty());
}

// A deletion that fails at any one step answers the failure and keeps the
// record. The folder still reads as the checkout: under its name, or, once
// it has left its name to be removed, aside with its marker, where the next
// checkout of the target removes it.
TEST_F(CheckoutCommands, ADeletionFailedAtAnyStepKeepsTheMarkedFolderAndItsRecord) {
  // For each kind of operation, the rounds fail its 1st, 2nd, 3rd call and so on, until a round's
  // deletion succeeds. That happens once the deletion makes fewer than n calls of that kind.
  const FsOp ops[] = {FsOp::stat,      FsOp::lstat, FsOp::open_folder, FsOp::list_dir,
                      FsOp::open_read, FsOp::read,  FsOp::remove_file, FsOp::remove_all};
  for (FsOp op : ops) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(op) << " call " << n);
      // Each round starts from a fresh checkout with an added empty folder, so listing and
      // removing an empty directory are also reached.
      stdfs::remove_all(root());
      (*state_.session.lock())->targets.clear();
      LocalTarget target = add_checkout("nightly", place("nightly"));
      stdfs::create_directories(place("nightly") / "data/empty");
      fail_below(place("nightly"), op, n);
      auto answer = host_.call("delete_checkout", path_args(place("nightly")));
      // The hook is cleared at once, so nothing after the call, including the next round's setup,
      // is failed by it.
      faulty_.set_hook({});
      if (answer) {
        // A success on the first round would mean this operation was never called, so the round
        // tested nothing.
        EXPECT_GT(n, 1) << "no call of this kind was made";
        EXPECT_FALSE(stdfs::exists(place("nightly")));
        break;
      }
      std::vector<std::string> names{"Space_Game", "win64", "nightly"};
      // When the folder has left its name, it must be found aside under a name starting
      // "nightly.kovra-staging.", and that name is then opened instead.
      if (!stdfs::exists(place("nightly"))) {
        for (const auto& entry : stdfs::directory_iterator(place("nightly").parent_path()))
          if (entry.path().filename().string().starts_with("nightly.kovra-staging."))
            names.back() = entry.path().filename();
        ASSERT_NE(names.back(), "nightly") << answer.error();
      }
      // The folder is opened through the real file system, below the build root one name at a
      // time, and must still hold the target's own marker.
      auto folder = kovra::open_checkout_below(kovra::fs::real(), root(), names);
      ASSERT_TRUE(folder) << answer.error();
      auto marker = kovra::read_marker(*folder->folder);
      ASSERT_TRUE(marker) << answer.error();
      EXPECT_EQ(*marker, marker_of(target));
      EXPECT_EQ(targets(), std::vector<LocalTarget>{target});
      EXPECT_EQ(read_prefs(read_file(home_.prefs_file()))->targets, std::vector<LocalTarget>{target});
    }
  }
}

// Each case arranges a refusal. The disk tree, the session's targets and the prefs file are
// snapshotted first, and a refused deletion must leave all three unchanged.
TEST_F(CheckoutCommands, DeleteRefusals) {
  struct Case {
    std::string what;
    std::function<stdfs::path()> arrange;  // answers the path to delete
    std::string answer;
  };
  const Case cases[] = {
      {"not recorded",
       [&] {
         // The recorded checkout exists, but the path asked for is a different one in the same
         // platform folder.
         add_checkout("nightly", place("nightly"));
         return place("other");
       },
       "unknown managed checkout"},
      {"outside the build root",
       [&] {
         // The checkout is recorded, but it lies under a root other than the session's build root.
         auto old = dir_ / "old-root/Space_Game/win64/nightly";
         add_checkout("nightly", old);
         return old;
       },
       "refusing to delete a checkout outside the current build root"},
      {"no marker",
       [&] {
         add_checkout("nightly", place("nightly"));
         stdfs::remove(place("nightly") / kovra::kMarkerFileName);
         return place("nightly");
       },
       "refusing to delete a checkout without its kovra marker"},
      {"a marker that is a link",
       [&] {
         auto target = add_checkout("nightly", place("nightly"));
         // The decoy holds a valid marker for this target. The link to it is still answered as
         // "without its kovra marker", so the marker must be a regular file in the folder.
         EXPECT_TRUE(kovra::write_marker(dir_ / "decoy", marker_of(target)));
         stdfs::remove(place("nightly") / kovra::kMarkerFileName);
         stdfs::create_symlink(dir_ / "decoy" / kovra::kMarkerFileName, place("nightly") / kovra::kMarkerFileName);
         return place("nightly");
       },
       "refusing to delete a checkout without its kovra marker"},
      {"a link in the folder's place",
       [&] {
         // The real folder lies outside the root, and the record is changed to point at a link to
         // it inside the root.
         auto target = add_checkout("nightly", dir_ / "real");
         stdfs::create_directories(place("nightly").parent_path());
         stdfs::create_directory_symlink(dir_ / "real", place("nightly"));
         auto session = state_.session.lock();
         (*session)->targets.back().path = place("nightly").native();
         EXPECT_TRUE(save_prefs(**session, state_.files));
         return place("nightly");
       },
       "refusing to delete a checkout without its kovra marker"},
      {"an invalid marker",
       [&] {
         add_checkout("nightly", place("nightly"));
         // The marker is cut off partway through its JSON, so it cannot be read.
         write_file(place("nightly") / kovra::kMarkerFileName, "{\"server\":");
         return place("nightly");
       },
       "refusing to delete a checkout with an invalid kovra marker"},
      {"another checkout's marker",
       [&] {
         auto target = add_checkout("nightly", place("nightly"));
         // The marker names the checkout "live", while the record names it "nightly".
         target.name = "live";
         write_file(place("nightly") / kovra::kMarkerFileName, marker_of(target).serialize());
         return place("nightly");
       },
       "refusing to delete a checkout whose marker does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases share one fixture, so every folder that a case may create is removed, and the targets
    // are cleared, before the next case.
    stdfs::remove_all(dir_ / "root");
    stdfs::remove_all(dir_ / "old-root");
    stdfs::remove_all(dir_ / "real");
    (*state_.session.lock())->targets.clear();
    stdfs::path path = c.arrange();
    // The snapshot covers the whole temporary folder, including the store and the home folder, not
    // only the build root.
    auto disk = tree_of(dir_.path());
    auto session = targets();
    auto prefs = read_file(home_.prefs_file());

    EXPECT_EQ(show(host_.call("delete_checkout", path_args(path))), show(error_answer(c.answer)));
    EXPECT_EQ(tree_of(dir_.path()), disk);
    EXPECT_EQ(targets(), session);
    EXPECT_EQ(read_file(home_.prefs_file()), prefs);
  }
}

TEST_F(CheckoutCommands, SlotHoldersRefuseWhileAnOperationRuns) {
  add_checkout("nightly", place("nightly"));
  **state_.op.lock() = std::make_shared<kovra::Progress>();
  EXPECT_EQ(show(host_.call("delete_checkout", path_args(place("nightly")))),
            show(error_answer("wait for the current fetch to finish before deleting a checkout")));
  EXPECT_EQ(show(host_.call("clear_cache")),
            show(error_answer("wait for the current fetch to finish before clearing the cache")));
  // Both refusals leave the checkout on disk and its record in place.
  EXPECT_TRUE(stdfs::exists(place("nightly/bin/game.exe")));
  EXPECT_EQ(targets().size(), 1u);
}

// A large deletion holds the operation slot, so no fetch can write into the
// folder meanwhile, but not the session lock, so quick commands answer.
TEST_F(CheckoutCommands, DeleteHoldsTheSlotButNotTheSession) {
  add_checkout("nightly", place("nightly"));
  // 20000 one-byte files in 100 subfolders (f/000 to f/099) make the removal last long enough to
  // be observed while it runs.
  for (int i = 0; i < 20000; ++i) write_file(place("nightly") / fmt::format("f/{:03}/{}", i % 100, i), "x");

  auto deletion = host_.start("delete_checkout", path_args(place("nightly")));
  while (!**state_.op.lock() && !deletion.answer.ready()) std::this_thread::yield();
  ASSERT_FALSE(deletion.answer.ready()) << "the deletion ended before it could be watched";
  // session_info answers while the deletion runs, so the deletion is not holding the session lock.
  ASSERT_TRUE(host_.call("session_info"));
  EXPECT_TRUE(stdfs::exists(place("nightly")));  // the removal still runs
  // A fetch is refused because the deletion holds the operation slot.
  EXPECT_EQ(show(host_.call("fetch", fetch_args(kId, "win64", "nightly"))),
            show(error_answer("another operation is already running")));

  // A bound, not a timing: the removal takes long on a loaded machine, and
  // the state must outlive the task.
  auto answer = deletion.answer.wait(std::chrono::minutes(10));
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  EXPECT_FALSE(stdfs::exists(place("nightly")));
  // The slot is empty again once the deletion has answered.
  EXPECT_FALSE(**state_.op.lock());
}

// Records every folder it is asked to show; fails with `refusal` when set.
class RecordingOpener final : public FolderOpener {
 public:
  kovra::Status show_folder(const kovra::fs::Path& folder) override {
    // While refusal is set, nothing is recorded, and the text becomes the failure.
    if (refusal) return kovra::fail_general(*refusal);
    shown.push_back(folder.native());
    return {};
  }
  std::vector<std::string> shown;
  std::optional<std::string> refusal;
};

class OpenCheckout : public CheckoutCommands {
 protected:
  // Installs the recording opener, so open_checkout shows folders through it.
  void SetUp() override { state_.folders = &opener_; }
  RecordingOpener opener_;
};

TEST_F(OpenCheckout, OpensOnlyARecordedRealFolderInItsPlace) {
  add_checkout("nightly", place("nightly"));
  // A recorded folder that is opened successfully answers null.
  EXPECT_EQ(show(host_.call("open_checkout", path_args(place("nightly")))), show(Answer("null")));
  // A checkout of an earlier build root is opened where it was fetched.
  const stdfs::path old_root = dir_ / "old-root";
  add_checkout("live", old_root / "Space_Game/win64/live");
  EXPECT_EQ(show(host_.call("open_checkout", path_args(old_root / "Space_Game/win64/live"))), show(Answer("null")));
  const std::vector<std::string> both = {place("nightly").native(), (old_root / "Space_Game/win64/live").native()};
  // The list is checked again after the refusals below; it must not change, so a refused open
  // shows nothing.
  EXPECT_EQ(opener_.shown, both);

  struct Case {
    std::string what;
    std::function<stdfs::path()> arrange;
    std::string answer;
  };
  const Case cases[] = {
      {"not recorded", [&] { return place("nightly2"); }, "unknown managed checkout"},
      {"of an earlier root, removed by hand",
       [&] {
         add_checkout("old", old_root / "Space_Game/win64/old");
         stdfs::remove_all(old_root / "Space_Game/win64/old");
         return old_root / "Space_Game/win64/old";
       },
       fmt::format("no checkout folder at {}", (old_root / "Space_Game/win64/old").native())},
      {"of an earlier root, a link in the folder's place",
       [&] {
         // Only the session's record is moved to the link; the prefs file is not saved again.
         add_checkout("dev", dir_ / "real-dev");
         stdfs::create_directory_symlink(dir_ / "real-dev", old_root / "Space_Game/win64/dev");
         auto session = state_.session.lock();
         (*session)->targets.back().path = (old_root / "Space_Game/win64/dev").native();
         return old_root / "Space_Game/win64/dev";
       },
       "refusing to open a checkout that is not a folder"},
      {"a path that leaves its folder",
       [&] {
         add_checkout("up", place("up"));
         auto session = state_.session.lock();
         (*session)->targets.back().path = (place("up") / "../up").native();
         return place("up") / "../up";
       },
       "refusing to open a checkout that is not a folder"},
      {"removed by hand",
       [&] {
         add_checkout("beta", place("beta"));
         stdfs::remove_all(place("beta"));
         return place("beta");
       },
       fmt::format("no checkout folder at {}", place("beta").native())},
      {"a link in the folder's place",
       [&] {
         add_checkout("qa", place("qa"));
         stdfs::rename(place("qa"), dir_ / "real-qa");
         stdfs::create_directory_symlink(dir_ / "real-qa", place("qa"));
         return place("qa");
       },
       "refusing to open a checkout that is not a folder"},
      // Last: it moves the platform folder of every case before it.
      {"a link in place of the platform folder",
       [&] {
         add_checkout("rc", place("rc"));
         stdfs::rename(place("rc").parent_path(), dir_ / "moved-platform");
         stdfs::create_directory_symlink(dir_ / "moved-platform", place("rc").parent_path());
         return place("rc");
       },
       "refusing to open a checkout reached through the symbolic link " + place("rc").parent_path().native()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(host_.call("open_checkout", path_args(c.arrange()))), show(error_answer(c.answer)));
  }
  EXPECT_EQ(opener_.shown, both);
}

TEST_F(OpenCheckout, AFolderNothingCanShowIsTheAnswer) {
  add_checkout("nightly", place("nightly"));
  opener_.refusal = "no file manager is available to show " + place("nightly").native();
  // The opener's failure text is passed to the page unchanged as the error answer.
  EXPECT_EQ(show(host_.call("open_checkout", path_args(place("nightly")))), show(error_answer(*opener_.refusal)));
}

}  // namespace
}  // namespace kovra_desktop::testing
