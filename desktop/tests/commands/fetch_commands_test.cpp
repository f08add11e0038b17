// fetch through the dispatcher against the development server on
// loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "build_files.hpp"
#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/transfer.hpp"
#include "kovra_desktop/app.hpp"
#include "model/prefs.hpp"
#include "model/records.hpp"
#include "model/start_session.hpp"
#include "server_fixture.hpp"
#include "support/faulty_fs.hpp"

namespace kovra_desktop::testing {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::entry_names;
using kovra::testing::random_bytes;
using kovra::testing::read_file;
using kovra::testing::write_file;
std::uint64_t size_of(const Files& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.second.size();
  return total;
}

// The tree a checkout of `files` holds, as tree_of shows it: the files and
// the marker.
Files with_marker(const Files& files, const kovra::CheckoutMarker& marker) {
  Files tree;
  for (const auto& [path, content] : files) tree.emplace_back(path, digest(content));
  tree.emplace_back(".kovra-checkout.json", digest(marker.serialize() + "\n"));
  std::ranges::sort(tree);
  return tree;
}

std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::vector<LocalTarget> saved_targets(const TestHome& home) {
  auto prefs = read_prefs(read_file(home.prefs_file()));
  EXPECT_TRUE(prefs) << prefs.error().message;
  return prefs ? prefs->targets : std::vector<LocalTarget>{};
}

bool staging_left(const stdfs::path& platform_folder) {
  for (const auto& entry : stdfs::directory_iterator(platform_folder))
    if (entry.path().filename().native().ends_with(".kovra-staging")) return true;
  return false;
}

class FetchCommand : public ServerCommands {};

TEST_F(FetchCommand, FetchesAStreamAndReplacesItInPlace) {
  Files first = make_build(dir_ / "first", 1);
  Files second = make_build(dir_ / "second", 2, 1 << 20);
  std::string first_id = push_build(dir_ / "first");
  std::string second_id = push_build(dir_ / "second");
  const std::string server = server_.url();
  const stdfs::path nightly = checkout("nightly");

  struct Step {
    std::string id;
    const Files& files;
  };
  for (const Step& step : {Step{first_id, first}, Step{second_id, second}}) {
    EXPECT_EQ(show(host_.call("fetch", fetch_args(step.id, "win64", "nightly"))),
              show(text_answer(
                  fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(step.files)), nightly.native()))));
    EXPECT_EQ(tree_of(nightly), with_marker(step.files, {server, std::string(kGame), "win64", "nightly", step.id}));
    const std::vector<LocalTarget> expected{{std::string(kGame), "win64", "nightly", nightly.native(), step.id}};
    EXPECT_EQ(targets(), expected);
    EXPECT_EQ(saved_targets(home_), expected);
    EXPECT_FALSE(staging_left(nightly.parent_path()));
  }
}

TEST_F(FetchCommand, FetchesAPinnedCopyByAnUpperCaseId) {
  Files files = make_build(dir_ / "build", 3);
  std::string id = push_build(dir_ / "build");
  const std::string typed = upper(id);
  const stdfs::path pinned = checkout("builds") / id.substr(0, 8);
  const std::string name = "build:" + id;
  EXPECT_EQ(show(host_.call("destination", fmt::format(R"({{"platform":"win64","name":"build:{}"}})", typed))),
            show(text_answer(pinned.native())));

  // The folder, the marker and the record carry the id as parsed, so the
  // build has one folder and one record however its id is typed, and later
  // fetches and deletions compare equal.
  const std::vector<LocalTarget> expected{{std::string(kGame), "win64", name, pinned.native(), id}};
  for (const std::string& given : {typed, id}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(show(host_.call("fetch", fetch_args(given, "win64", ""))),
              show(text_answer(
                  fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(files)), pinned.native()))));
    EXPECT_EQ(tree_of(pinned), with_marker(files, {server_.url(), std::string(kGame), "win64", name, id}));
    EXPECT_EQ(targets(), expected);
    EXPECT_EQ(saved_targets(home_), expected);
  }
  EXPECT_EQ(show(host_.call("delete_checkout", fmt::format(R"({{"path":{}}})", kovra::json::quote(pinned.native()))))
                .substr(0, 8),
            "answer: ");
  EXPECT_FALSE(stdfs::exists(pinned));
}

// Game, platform and stream names come from whoever can publish a build.
// Whatever they are, the checkout lies below the build root, never is the
// root, and removes nothing but its own folder.
TEST_F(FetchCommand, NamesFromTheServerNeverLeaveTheBuildRoot) {
  // Two levels down, so that what "{root}/../../bin" would name lies in the
  // test's own folder.
  const stdfs::path root = dir_ / "a/b/root";
  (*state_.session.lock())->build_root = root.native();
  (*state_.session.lock())->game = "_.._";
  Files files = make_build(dir_ / "build", 30);
  std::string id = push_build(dir_ / "build");
  const stdfs::path folder = root / "unnamed/unnamed/bin";

  EXPECT_EQ(show(host_.call("destination", R"({"platform":"_.._","name":"bin"})")), show(text_answer(folder.native())));
  EXPECT_EQ(
      show(host_.call("fetch", fetch_args(id, "_.._", "bin"))),
      show(text_answer(fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(files)), folder.native()))));
  EXPECT_EQ(tree_of(folder), with_marker(files, {server_.url(), "_.._", "_.._", "bin", id}));
  // Nothing beside the root.
  EXPECT_EQ(entry_names(dir_ / "a"), std::vector<std::string>{"b"});
  EXPECT_EQ(entry_names(dir_ / "a/b"), std::vector<std::string>{"root"});
}

TEST_F(FetchCommand, NamesFromTheServerNeverMakeTheBuildRootACheckout) {
  Files first = make_build(dir_ / "first", 31);
  Files second = make_build(dir_ / "second", 32, 1 << 20);
  std::string first_id = push_build(dir_ / "first");
  std::string second_id = push_build(dir_ / "second");
  auto select = [&](std::string game) { (*state_.session.lock())->game = std::move(game); };
  const stdfs::path dots = root() / "unnamed/unnamed/unnamed";

  select("_._");
  ASSERT_EQ(show(host_.call("fetch", fetch_args(first_id, "_._", "_._"))).substr(0, 8), "answer: ");
  EXPECT_FALSE(stdfs::exists(root() / kovra::kMarkerFileName));
  // Another checkout and a file of the user's own in the root, then the
  // first stream updated.
  select(std::string(kGame));
  ASSERT_TRUE(host_.call("fetch", fetch_args(first_id, "win64", "nightly")));
  write_file(root() / "notes.txt", "mine");
  select("_._");
  EXPECT_EQ(
      show(host_.call("fetch", fetch_args(second_id, "_._", "_._"))),
      show(text_answer(fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(second)), dots.native()))));

  EXPECT_EQ(tree_of(dots), with_marker(second, {server_.url(), "_._", "_._", "_._", second_id}));
  EXPECT_EQ(tree_of(checkout("nightly")),
            with_marker(first, {server_.url(), std::string(kGame), "win64", "nightly", first_id}));
  EXPECT_EQ(read_file(root() / "notes.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(root() / kovra::kMarkerFileName));
  EXPECT_EQ(targets().size(), 2u);
}

// The platform folder moved elsewhere by someone and a link left in its
// place: nothing acts through the link, and what lies at its far end stays.
TEST_F(FetchCommand, APlatformFolderReplacedByALinkLeadsNowhere) {
  Files files = make_build(dir_ / "first", 33);
  make_build(dir_ / "second", 34, 1 << 20);
  std::string first_id = push_build(dir_ / "first");
  std::string second_id = push_build(dir_ / "second");
  ASSERT_TRUE(host_.call("fetch", fetch_args(first_id, "win64", "nightly")));
  const stdfs::path link = root() / "Space_Game/win64";
  const stdfs::path elsewhere = dir_ / "elsewhere";
  stdfs::rename(link, elsewhere);
  stdfs::create_directory_symlink(elsewhere, link);
  const Files theirs = tree_of(elsewhere);
  ASSERT_FALSE(theirs.empty());

  EXPECT_EQ(show(host_.call("delete_checkout",
                            fmt::format(R"({{"path":{}}})", kovra::json::quote(checkout("nightly").native())))),
            show(error_answer("refusing to delete a checkout reached through the symbolic link " + link.native())));
  EXPECT_EQ(targets().size(), 1u);
  for (const char* stream : {"nightly", "live"}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(show(host_.call("fetch", fetch_args(second_id, "win64", stream))),
              show(error_answer("refusing to write a checkout through the symbolic link " + link.native())));
  }
  auto storage = host_.call("storage");
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_NE(storage->find(R"("bytes":0,"exists":false)"), std::string::npos) << *storage;
  EXPECT_EQ(tree_of(elsewhere), theirs);
  EXPECT_EQ(tree_of(root()), Files{});
  ASSERT_EQ(targets().size(), 1u);
  EXPECT_EQ(targets()[0].build_id, first_id);
}

TEST_F(FetchCommand, RefusesBadRequests) {
  struct Case {
    std::string build_root, build_id, answer;
  };
  const std::string unknown(32, 'a');
  const Case cases[] = {
      {root().native(), std::string(31, 'a'), "invalid build ID: expected 32 hex chars, got 31"},
      {"  ", unknown, "choose a build root first"},
      {root().native(), unknown, fmt::format("http 404: unknown manifest {}", unknown)},
  };
  for (const Case& c : cases) {
    (*state_.session.lock())->build_root = c.build_root;
    auto answer = host_.call("fetch", fetch_args(c.build_id, "win64", "nightly"));
    ASSERT_FALSE(answer) << c.build_id;
    EXPECT_EQ(answer.error().substr(0, c.answer.size()), c.answer);
    EXPECT_TRUE(targets().empty());
  }
  EXPECT_FALSE(stdfs::exists(root()));
}

// With the per-user folder full, the new build stands in its folder but its
// record cannot be saved: the fetch says both, and the record follows the
// folder's marker when the file is read back at the next start and when the
// dashboard is read.
TEST_F(FetchCommand, SaysSoWhenOnlyItsRecordCannotBeSaved) {
  Files first = make_build(dir_ / "first", 20);
  Files second = make_build(dir_ / "second", 21);
  const std::string first_id = push_build(dir_ / "first");
  const std::string second_id = push_build(dir_ / "second");
  const stdfs::path nightly = checkout("nightly");
  ASSERT_TRUE(host_.call("fetch", fetch_args(first_id, "win64", "nightly")));

  kovra::testing::FaultyFs faulty(
      [&](kovra::testing::FsOp op, const kovra::fs::Path& path) -> std::optional<kovra::Error> {
        if (op == kovra::testing::FsOp::open_write && path.parent_path() == home_.kovra_dir())
          return kovra::Error::os(ENOSPC);
        return std::nullopt;
      });
  state_.files.fs = &faulty;
  const std::string fetched =
      fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(second)), nightly.native());
  auto answer = host_.call("fetch", fetch_args(second_id, "win64", "nightly"));
  ASSERT_TRUE(answer) << show(answer);
  const std::string text = show(answer);
  const std::string unsaved =
      fmt::format("{}, but its record could not be saved to {}: ", fetched, home_.prefs_file().native());
  EXPECT_NE(text.find(unsaved), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  EXPECT_EQ(tree_of(nightly), with_marker(second, {server_.url(), std::string(kGame), "win64", "nightly", second_id}));
  EXPECT_EQ(targets()[0].build_id, second_id);
  ASSERT_EQ(saved_targets(home_).size(), 1u);
  EXPECT_EQ(saved_targets(home_)[0].build_id, first_id);

  // The next start reads the old id from the file; the marker wins.
  state_.files.fs = nullptr;
  const Session next = load_start_session(state_.files);
  ASSERT_EQ(next.targets.size(), 1u);
  EXPECT_EQ(next.targets[0].build_id, second_id);

  // So does the dashboard, for a record that went back to the file's id.
  {
    auto live = state_.session.lock();
    ASSERT_TRUE(live);
    (*live)->targets[0].build_id = first_id;
  }
  ASSERT_TRUE(host_.call("refresh", "{}"));
  EXPECT_EQ(targets()[0].build_id, second_id);
}

class CancelledFetch : public ServerCommands {
 protected:
  // Slow chunks throughout: a restart would move the server to another
  // address, and the old checkout's marker names this one.
  CancelledFetch() : ServerCommands({"--log", "--fault-delay-ms", "200"}) {}

  // The old checkout that a cancelled fetch must leave as it was.
  void SetUp() override {
    old_files_ = make_build(dir_ / "old", 10);
    old_id_ = push_build(dir_ / "old");
    ASSERT_TRUE(host_.call("fetch", fetch_args(old_id_, "win64", "nightly")));
    old_tree_ = tree_of(checkout("nightly"));
  }

  void expect_old_checkout_whole() {
    EXPECT_EQ(tree_of(checkout("nightly")), old_tree_);
    EXPECT_FALSE(staging_left(checkout("nightly").parent_path()));
    ASSERT_EQ(targets().size(), 1u);
    EXPECT_EQ(targets()[0].build_id, old_id_);
  }

  Files old_files_;
  std::string old_id_;
  Files old_tree_;
};

TEST_F(CancelledFetch, DuringTheDownloadKeepsWhatArrived) {
  make_build(dir_ / "new", 11, 48 << 20);
  std::string id = push_build(dir_ / "new");

  const std::size_t seen = host_.app().count();
  auto started = host_.start("fetch", fetch_args(id, "win64", "nightly"));
  ASSERT_TRUE(started.handled);
  ASSERT_TRUE(wait_for_event(host_.app(), seen, [](const std::string& p) {
    return p.find(R"("phase":"download")") != std::string::npos && p.find(R"("done":0,)") == std::string::npos;
  }));
  EXPECT_EQ(show(host_.call("cancel_op")), show(Answer("null")));
  EXPECT_EQ(show(started.answer.wait()), show(error_answer("fetch cancelled")));
  expect_old_checkout_whole();

  // What arrived stays: the fetch done again downloads only the rest.
  auto id_hash = kovra::chunker::ChunkHash::from_str(id);
  auto plan = kovra::remote::plan_pull(local_store(), client(), *id_hash);
  ASSERT_TRUE(plan);
  EXPECT_GT(plan->missing_chunks, 0u);
  EXPECT_LT(plan->missing_chunks, plan->total_chunks);
  const std::size_t before = server_.logged_requests("GET", "/chunks/");
  ASSERT_TRUE(host_.call("fetch", fetch_args(id, "win64", "nightly")));
  EXPECT_EQ(server_.logged_requests("GET", "/chunks/") - before, plan->missing_chunks);
}

TEST_F(CancelledFetch, DuringTheInstallLeavesTheOldCheckout) {
  // Every chunk used once, so that one reader alone waits on the pipe below.
  write_file(dir_ / "new/big.pak", random_text(6 << 20, 12));
  write_file(dir_ / "new/small.txt", "small");
  std::string id = push_build(dir_ / "new");
  auto hash = kovra::chunker::ChunkHash::from_str(id);
  kovra::store::LocalStore store = local_store();
  kovra::Progress progress;
  ASSERT_TRUE(kovra::remote::pull(store, client(), *hash, progress));

  // The first chunk of the large file is held back in a pipe until the
  // cancel has been raised; the chunk after it then sees the cancel.
  auto manifest = store.read_manifest(*hash);
  ASSERT_TRUE(manifest);
  auto largest = std::ranges::max_element(manifest->files, {}, [](const auto& f) { return f.chunks.size(); });
  ASSERT_GT(largest->chunks.size(), 1u);
  const stdfs::path held = store.chunk_path(largest->chunks[0].hash);
  const std::string bytes = read_file(held);
  stdfs::remove(held);
  ASSERT_EQ(mkfifo(held.c_str(), 0600), 0);

  const std::size_t seen = host_.app().count();
  auto started = host_.start("fetch", fetch_args(id, "win64", "nightly"));
  ASSERT_TRUE(wait_for_event(host_.app(), seen,
                             [](const std::string& p) { return p.find(R"("phase":"install")") != std::string::npos; }));
  EXPECT_EQ(show(host_.call("cancel_op")), show(Answer("null")));
  // The large file's reader waits on the pipe, unless the install saw the
  // cancel before it reached that file: then no reader comes, and the
  // answer does.
  int pipe = -1;
  while ((pipe = open(held.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
         !started.answer.wait(std::chrono::milliseconds(10))) {
  }
  if (pipe >= 0) {
    ASSERT_EQ(fcntl(pipe, F_SETFL, 0), 0);
    ASSERT_EQ(write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(pipe);
  }

  EXPECT_EQ(show(started.answer.wait()), show(error_answer("fetch cancelled")));
  expect_old_checkout_whole();
}

// The window closes while a fetch waits on a server that holds every chunk
// three times as long as the end of a run waits for its commands (and no
// longer, so that the server can still stop in time when the test ends).
class FetchWhenTheWindowCloses : public ServerCommands {};

TEST_F(FetchWhenTheWindowCloses, EndsAtOnceAndLeavesTheOldCheckoutAndItsRecord) {
  make_build(dir_ / "old", 10);
  const std::string old_id = push_build(dir_ / "old");
  make_build(dir_ / "new", 11);
  const std::string new_id = push_build(dir_ / "new");
  restart_server({"--fault-delay-ms", "15000"});
  // The old build's chunks are in the local store already, so its fetch asks
  // the slow server for none.
  kovra::Progress progress;
  ASSERT_TRUE(kovra::commit_dir(local_store(), dir_ / "old", kovra::chunker::FastCdc(), progress));
  ASSERT_TRUE(host_.call("fetch", fetch_args(old_id, "win64", "nightly")));
  const Files old_tree = tree_of(checkout("nightly"));
  const std::string old_prefs = read_file(home_.prefs_file());

  const std::size_t seen = host_.app().count();
  auto started = host_.start("fetch", fetch_args(new_id, "win64", "nightly"));
  // The download has its total; a moment later its chunk requests are held
  // by the server.
  ASSERT_TRUE(wait_for_event(host_.app(), seen, [](const std::string& p) {
    return p.find(R"("phase":"download")") != std::string::npos && p.find(R"("total":0})") == std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const bool closed = close_down(state_);
  if (!closed) {
    // Let the held fetch fail before the state it uses goes away.
    server_.stop();
    started.answer.wait(std::chrono::seconds(120));
  }
  ASSERT_TRUE(closed) << "the fetch still runs after the window closed";
  ASSERT_TRUE(started.answer.ready());
  auto answer = started.answer.wait();
  ASSERT_FALSE(*answer);
  EXPECT_NE(answer->error().find("cancelled"), std::string::npos) << answer->error();
  EXPECT_EQ(tree_of(checkout("nightly")), old_tree);
  EXPECT_FALSE(staging_left(checkout("nightly").parent_path()));
  EXPECT_EQ(read_file(home_.prefs_file()), old_prefs);
}

// The window closes once the new build has been swapped in, while the old
// one is still being removed, and the run ends before that removal does:
// the record must already name the build the folder holds, or the next
// run could neither delete the checkout nor show which build it holds.
TEST_F(FetchWhenTheWindowCloses, AfterTheSwapFindsTheNewBuildRecorded) {
  make_build(dir_ / "old", 10);
  write_file(dir_ / "old/only-in-old.txt", "old");
  const std::string old_id = push_build(dir_ / "old");
  make_build(dir_ / "new", 11);
  const std::string new_id = push_build(dir_ / "new");
  ASSERT_TRUE(host_.call("fetch", fetch_args(old_id, "win64", "nightly")));

  kovra::testing::FaultyFs faulty;
  state_.files.fs = &faulty;
  // The removal of the old checkout is held at its first file.
  kovra::testing::HeldCall removing([](kovra::testing::FsOp op, const kovra::fs::Path& path) {
    return op == kovra::testing::FsOp::remove_file && path.filename() == "only-in-old.txt";
  });
  faulty.set_hook(removing.hook());

  auto started = host_.start("fetch", fetch_args(new_id, "win64", "nightly"));
  const bool reached = removing.wait_reached(std::chrono::seconds(60));
  const bool closed = reached && close_down(state_, std::chrono::milliseconds(200));
  // What the next run finds, had this one ended now.
  auto marker = kovra::CheckoutMarker::deserialize(read_file(checkout("nightly") / ".kovra-checkout.json"));
  const std::vector<LocalTarget> saved = saved_targets(home_);
  removing.release();
  const auto answer = started.answer.wait();
  ASSERT_TRUE(reached) << show(answer);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(answer && *answer) << show(answer);

  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(marker->build_id, new_id);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].build_id, new_id);
  EXPECT_EQ(targets()[0].build_id, new_id);
  EXPECT_EQ(saved_targets(home_)[0].build_id, new_id);
  EXPECT_FALSE(stdfs::exists(checkout("nightly") / "only-in-old.txt"));
  EXPECT_FALSE(staging_left(checkout("nightly").parent_path()));
}

}  // namespace
}  // namespace kovra_desktop::testing
