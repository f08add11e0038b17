// fetch, stage and publish through the dispatcher against the development
// server on loopback.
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

#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/transfer.hpp"
#include "kovra_desktop/app.hpp"
#include "model/prefs.hpp"
#include "model/records.hpp"
#include "server_fixture.hpp"

namespace kovra_desktop::testing {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::entry_names;
using kovra::testing::random_bytes;
using kovra::testing::read_file;
using kovra::testing::write_file;
using Files = std::vector<std::pair<std::string, std::string>>;

std::string random_text(std::size_t size, std::uint64_t seed) {
  auto bytes = random_bytes(size, seed);
  return std::string(bytes.begin(), bytes.end());
}

// A small build: a few files of different sizes, one of them twice.
Files make_build(const stdfs::path& folder, std::uint64_t seed, std::size_t big = 3 << 20) {
  Files files = {
      {"bin/game.exe", random_text(100 << 10, seed)},
      {"data/level.pak", random_text(big, seed + 1)},
      {"data/level-copy.pak", ""},
      {"readme.txt", fmt::format("build {}\n", seed)},
  };
  files[2].second = files[1].second;
  for (const auto& [path, content] : files) write_file(folder / path, content);
  std::ranges::sort(files);
  return files;
}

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

// Waits for an "op-progress" event, from the `from`th on, that satisfies
// `wanted`.
template <typename Pred>
bool wait_for_event(RecordingApp& app, std::size_t from, Pred wanted) {
  auto until = Clock::now() + std::chrono::seconds(60);
  for (std::size_t seen = from; Clock::now() < until;) {
    if (!app.wait_for(seen + 1, std::chrono::seconds(1))) continue;
    auto events = app.events();
    for (; seen < events.size(); ++seen)
      if (wanted(events[seen].payload)) return true;
  }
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
    EXPECT_EQ(show(host_.call("fetch", fetch_args(step.id, "win64", "nightly"))), show(text_answer(fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(step.files)), nightly.native()))));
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
  EXPECT_EQ(show(host_.call("destination", fmt::format(R"({{"platform":"win64","name":"build:{}"}})", typed))), show(text_answer(pinned.native())));

  // The folder, the marker and the record carry the id as parsed, so the
  // build has one folder and one record however its id is typed, and later
  // fetches and deletions compare equal.
  const std::vector<LocalTarget> expected{{std::string(kGame), "win64", name, pinned.native(), id}};
  for (const std::string& given : {typed, id}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(show(host_.call("fetch", fetch_args(given, "win64", ""))), show(text_answer(fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(files)), pinned.native()))));
    EXPECT_EQ(tree_of(pinned), with_marker(files, {server_.url(), std::string(kGame), "win64", name, id}));
    EXPECT_EQ(targets(), expected);
    EXPECT_EQ(saved_targets(home_), expected);
  }
  EXPECT_EQ(show(host_.call("delete_checkout", fmt::format(R"({{"path":{}}})", kovra::json::quote(pinned.native())))).substr(0, 8), "answer: ");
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
  EXPECT_EQ(show(host_.call("fetch", fetch_args(id, "_.._", "bin"))), show(text_answer(fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(files)), folder.native()))));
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
  EXPECT_EQ(show(host_.call("fetch", fetch_args(second_id, "_._", "_._"))), show(text_answer(fmt::format("Fetched 4 files ({}) to {}", kovra::fmt_bytes(size_of(second)), dots.native()))));

  EXPECT_EQ(tree_of(dots), with_marker(second, {server_.url(), "_._", "_._", "_._", second_id}));
  EXPECT_EQ(tree_of(checkout("nightly")), with_marker(first, {server_.url(), std::string(kGame), "win64", "nightly", first_id}));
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

  EXPECT_EQ(show(host_.call("delete_checkout", fmt::format(R"({{"path":{}}})", kovra::json::quote(checkout("nightly").native())))),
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
  ASSERT_TRUE(wait_for_event(host_.app(), seen, [](const std::string& p) { return p.find(R"("phase":"install")") != std::string::npos; }));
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

class StageAndPublish : public ServerCommands {
 protected:
  StageAndPublish(std::vector<std::string> args = {}) : ServerCommands(std::move(args)) {}

  // What staging `folder` must answer, from a commit of the same folder in
  // a store of its own.
  Staged expected_stage(const stdfs::path& folder) {
    auto scratch = kovra::store::LocalStore::open(dir_ / "scratch");
    kovra::Progress progress;
    auto summary = kovra::commit_dir(*scratch, folder, kovra::chunker::FastCdc(), progress);
    EXPECT_TRUE(summary);
    auto plan = kovra::remote::plan_push(*scratch, client(), summary->id);
    EXPECT_TRUE(plan);
    return Staged{summary->id.fmt(), summary->files, summary->bytes, summary->chunks, *plan};
  }

  std::string stage_args(const stdfs::path& folder) { return fmt::format(R"({{"directory":{}}})", kovra::json::quote(folder.native())); }
};

TEST_F(StageAndPublish, PublishesWithNotePinAndStream) {
  make_build(dir_ / "build", 20);
  Staged expected = expected_stage(dir_ / "build");
  ASSERT_EQ(expected.plan.missing_chunks, expected.plan.total_chunks);
  EXPECT_EQ(show(host_.call("stage", stage_args(dir_ / "build"))), show(Answer(to_json(expected))));

  PublishArgs publish{.build_id = expected.build_id, .platform = " win64 ", .version = " 1.2 ", .rev = "  ",
                      .stream = " nightly ", .note = " first light ", .pinned = true};
  EXPECT_EQ(show(host_.call("publish", publish.json())), show(text_answer(fmt::format("Published {} \u2014 uploaded {}, advanced nightly", expected.build_id.substr(0, 10),
                                    kovra::fmt_bytes(expected.plan.missing_bytes)))));

  auto builds = client().list_builds({});
  ASSERT_TRUE(builds);
  ASSERT_EQ(builds->size(), 1u);
  EXPECT_EQ((*builds)[0].id, expected.build_id);
  EXPECT_EQ((*builds)[0].platform, "win64");
  EXPECT_EQ((*builds)[0].version, "1.2");
  EXPECT_EQ((*builds)[0].rev, std::nullopt);
  EXPECT_TRUE((*builds)[0].pinned);
  EXPECT_EQ((*builds)[0].note, "first light");
  auto streams = client().list_streams(std::string(kGame));
  ASSERT_TRUE(streams);
  ASSERT_EQ(streams->size(), 1u);
  EXPECT_EQ((*streams)[0].name, "nightly");
  EXPECT_EQ((*streams)[0].build_id, expected.build_id);

  // Published again, nothing is missing any more.
  PublishArgs again{.build_id = expected.build_id, .platform = "win64"};
  EXPECT_EQ(show(host_.call("publish", again.json())), show(text_answer(fmt::format("Published {} \u2014 uploaded 0 B", expected.build_id.substr(0, 10)))));
}

TEST_F(StageAndPublish, RefusesBeforeAnyOperationStarts) {
  make_build(dir_ / "build", 21);
  PublishArgs blank{.build_id = std::string(32, 'a'), .platform = " \t "};
  EXPECT_EQ(show(host_.call("publish", blank.json())), show(error_answer("game and platform are required")));
  // Cut at the NUL, the path would name the build folder itself.
  EXPECT_EQ(show(host_.call("stage", stage_args((dir_ / "build").native() + std::string("\0/elsewhere", 11)))),
            show(error_answer("folder path cannot contain a NUL character")));
  (*state_.session.lock())->game = "";
  EXPECT_EQ(show(host_.call("stage", stage_args(dir_ / "build"))), show(error_answer("select a game first")));
  PublishArgs no_game{.build_id = std::string(32, 'a')};
  EXPECT_EQ(show(host_.call("publish", no_game.json())), show(error_answer("game and platform are required")));
  EXPECT_EQ(host_.app().count(), 0u);
}

// In front of the server: every request passes through, but those with
// `method` whose path starts with `prefix` are answered 503.
class FaultProxy {
 public:
  FaultProxy(const kovra::testing::DevServer& server, std::string method, std::string prefix)
      : fixture_([&server, method, prefix](const kovra::testing::HttpRequest& request, kovra::testing::HttpConnection& conn) {
          if (request.method == method && request.path().starts_with(prefix)) {
            conn.reply(503, "maintenance");
            return;
          }
          kovra::remote::Request forward{
              request.method, server.url() + request.target, request.header("content-type"),
              std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()),
              request.method != "GET"};
          auto reply = kovra::remote::Remote::create(server.url(), server.token()).send(forward);
          if (!reply) return conn.reset();
          conn.reply(static_cast<int>(reply->status),
                     std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
        }) {}
  std::string url() const { return fixture_.url(); }

 private:
  kovra::testing::HttpFixture fixture_;
};

TEST_F(StageAndPublish, AFailedFlagOrStreamStepComesAfterTheUpload) {
  struct Case {
    std::string method, prefix;
    PublishArgs publish;
    std::string answer;
    std::size_t streams;  // moved on the server afterwards
  };
  make_build(dir_ / "build", 23);
  const std::string id = expected_stage(dir_ / "build").build_id;
  const Case cases[] = {
      {"PATCH", "/builds/", {.build_id = id, .stream = "nightly", .note = "qa", .pinned = false},
       "build uploaded, but flagging it failed: http 503: maintenance", 0},
      {"PATCH", "/builds/", {.build_id = id, .stream = "nightly", .pinned = true},
       "build uploaded, but flagging it failed: http 503: maintenance", 0},
      {"PUT", "/streams/", {.build_id = id, .stream = "nightly", .pinned = true},
       "build uploaded, but advancing nightly failed: http 503: maintenance", 0},
      // Unflagged, the stream step runs at once.
      {"PATCH", "/builds/", {.build_id = id, .stream = "nightly"}, "", 1},
  };
  auto staged = host_.call("stage", stage_args(dir_ / "build"));
  ASSERT_TRUE(staged) << staged.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.publish.json());
    FaultProxy proxy(server_, c.method, c.prefix);
    (*state_.session.lock())->server = proxy.url();
    auto answer = host_.call("publish", c.publish.json());
    if (c.answer.empty()) EXPECT_TRUE(answer) << answer.error();
    else EXPECT_EQ(show(answer), show(error_answer(c.answer)));
    auto builds = client().list_builds({});
    ASSERT_TRUE(builds);
    EXPECT_EQ(builds->size(), 1u);  // the upload itself went through
    auto streams = client().list_streams(std::string(kGame));
    ASSERT_TRUE(streams);
    EXPECT_EQ(streams->size(), c.streams);
  }
}

TEST_F(StageAndPublish, CancelledStageAndPublish) {
  make_build(dir_ / "build", 24, 32 << 20);
  auto first_event = [](const std::string&) { return true; };

  auto stage = host_.start("stage", stage_args(dir_ / "build"));
  ASSERT_TRUE(wait_for_event(host_.app(), 0, first_event));
  EXPECT_EQ(show(host_.call("cancel_op")), show(Answer("null")));
  EXPECT_EQ(show(stage.answer.wait()), show(error_answer("operation cancelled")));
  auto manifests = local_store().manifests();
  ASSERT_TRUE(manifests);
  EXPECT_TRUE(manifests->empty());

  auto staged = host_.call("stage", stage_args(dir_ / "build"));
  ASSERT_TRUE(staged);
  std::string id = expected_stage(dir_ / "build").build_id;
  restart_server({"--fault-delay-ms", "300"});
  std::size_t seen = host_.app().count();
  auto publish = host_.start("publish", PublishArgs{.build_id = id, .stream = "nightly"}.json());
  ASSERT_TRUE(host_.app().wait_for(seen + 1));
  EXPECT_EQ(show(host_.call("cancel_op")), show(Answer("null")));
  EXPECT_EQ(show(publish.answer.wait()), show(error_answer("operation cancelled")));
  auto builds = client().list_builds({});
  ASSERT_TRUE(builds);
  EXPECT_TRUE(builds->empty());
}

}  // namespace
}  // namespace kovra_desktop::testing
