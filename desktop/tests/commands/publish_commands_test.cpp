// stage and publish through the dispatcher against the development server
// on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>

#include "build_files.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/transfer.hpp"
#include "kovra_desktop/app.hpp"
#include "model/records.hpp"
#include "server_fixture.hpp"

namespace kovra_desktop::testing {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::read_file;
using kovra::testing::write_file;

// Helpers that work out, apart from the dispatcher, what the stage command must answer, and that
// build its JSON arguments. Members such as dir_, host_, state_ and client() come from
// ServerCommands.
class StageAndPublish : public ServerCommands {
 protected:
  StageAndPublish(std::vector<std::string> args = {}) : ServerCommands(std::move(args)) {}

  // What staging `folder` must answer, from a commit of the same folder in
  // a store of its own.
  Staged expected_stage(const stdfs::path& folder) {
    // The scratch store lives in its own folder, so this commit never touches the store the
    // dispatcher stages into. The test relies on the commit id depending only on the folder's
    // content, so that the ids match.
    auto scratch = kovra::store::LocalStore::open(dir_ / "scratch");
    kovra::Progress progress;
    auto summary = kovra::commit_dir(*scratch, folder, kovra::chunker::FastCdc(), progress);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(summary);
    // Planned against the server through client(), so missing_chunks and missing_bytes say what a
    // publish would have to upload.
    auto plan = kovra::remote::plan_push(*scratch, client(), summary->id);
    EXPECT_TRUE(plan);
    return Staged{summary->id.fmt(), summary->files, summary->bytes, summary->chunks, *plan};
  }

  std::string stage_args(const stdfs::path& folder) {
    // The doubled braces are fmt's escape for literal braces, and quote() escapes the path. For
    // example, /tmp/b gives {"directory":"/tmp/b"}.
    return fmt::format(R"({{"directory":{}}})", kovra::json::quote(folder.native()));
  }
};

TEST_F(StageAndPublish, PublishesWithNotePinAndStream) {
  make_build(dir_ / "build", 20);
  Staged expected = expected_stage(dir_ / "build");
  // The server starts empty, so every chunk is missing. That makes missing_bytes the exact figure
  // the publish answer must report as uploaded.
  ASSERT_EQ(expected.plan.missing_chunks, expected.plan.total_chunks);
  EXPECT_EQ(show(host_.call("stage", stage_args(dir_ / "build"))), show(Answer(to_json(expected))));

  // Every text field is padded with spaces, and rev is only spaces. The checks below show the
  // server gets trimmed values, with a blank rev stored as null.
  PublishArgs publish{.build_id = expected.build_id,
                      .platform = " win64 ",
                      .version = " 1.2 ",
                      .rev = "  ",
                      .stream = " nightly ",
                      .note = " first light ",
                      .pinned = true};
  // The answer names the first 10 characters of the build id and the formatted upload size.
  // Because a stream was given, it ends with the stream it advanced.
  EXPECT_EQ(
      show(host_.call("publish", publish.json())),
      show(text_answer(fmt::format("Published {} \u2014 uploaded {}, advanced nightly", expected.build_id.substr(0, 10),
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

  // Published again as it stands on the server, nothing is missing any more.
  PublishArgs again{.build_id = expected.build_id, .platform = "win64", .version = "1.2"};
  EXPECT_EQ(show(host_.call("publish", again.json())),
            show(text_answer(fmt::format("Published {} \u2014 uploaded 0 B", expected.build_id.substr(0, 10)))));
}

TEST_F(StageAndPublish, RefusesBeforeAnyOperationStarts) {
  make_build(dir_ / "build", 21);
  // A platform of only spaces and tabs counts as blank once trimmed. The game is also missing from
  // these args, so the combined message is expected.
  PublishArgs blank{.build_id = std::string(32, 'a'), .platform = " \t "};
  EXPECT_EQ(show(host_.call("publish", blank.json())), show(error_answer("game and platform are required")));
  // Cut at the NUL, the path would name the build folder itself.
  EXPECT_EQ(show(host_.call("stage", stage_args((dir_ / "build").native() + std::string("\0/elsewhere", 11)))),
            show(error_answer("folder path cannot contain a NUL character")));
  (*state_.session.lock())->game = "";
  EXPECT_EQ(show(host_.call("stage", stage_args(dir_ / "build"))), show(error_answer("select a game first")));
  PublishArgs no_game{.build_id = std::string(32, 'a')};
  EXPECT_EQ(show(host_.call("publish", no_game.json())), show(error_answer("game and platform are required")));
  // None of the refusals above left anything in the app's count, so each was rejected before an
  // operation began.
  EXPECT_EQ(host_.app().count(), 0u);
}

// In front of the server: every request passes through, but those with
// `method` whose path starts with `prefix` are answered 503.
class FaultProxy {
 public:
  // The lambda holds server by reference, so the DevServer must outlive the proxy. method and
  // prefix are copied into it.
  FaultProxy(const kovra::testing::DevServer& server, std::string method, std::string prefix)
      : fixture_([&server, method, prefix](const kovra::testing::HttpRequest& request,
                                           kovra::testing::HttpConnection& conn) {
          // Matching is on the path without its query, so a prefix such as "/builds/" catches
          // every request for a single build.
          if (request.method == method && request.path().starts_with(prefix)) {
            conn.reply(503, "maintenance");
            return;
          }
          // Forwarded with the original target, query included, and only the content-type header.
          // A new Remote using the real server's token sends each request.
          kovra::remote::Request forward{
              request.method, server.url() + request.target, request.header("content-type"),
              std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()),
              request.method != "GET"};
          auto reply = kovra::remote::Remote::create(server.url(), server.token()).send(forward);
          // If the server cannot be reached, the connection is dropped rather than answered with a
          // made-up status.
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
  // The cases share one server, so the stream count carries over between them. The case that
  // advances the stream must stay last, or the earlier cases would find 1.
  const Case cases[] = {
      {"PATCH",
       "/builds/",
       {.build_id = id, .stream = "nightly", .note = "qa", .pinned = false},
       "build uploaded, but flagging it failed: http 503: maintenance",
       0},
      {"PATCH",
       "/builds/",
       {.build_id = id, .stream = "nightly", .pinned = true},
       "build uploaded, but flagging it failed: http 503: maintenance",
       0},
      {"PUT",
       "/streams/",
       {.build_id = id, .stream = "nightly", .pinned = true},
       "build uploaded, but advancing nightly failed: http 503: maintenance",
       0},
      // Unflagged, the stream step runs at once.
      {"PATCH", "/builds/", {.build_id = id, .stream = "nightly"}, "", 1},
  };
  // Staged once; every case publishes the same build, which is why exactly one build is listed
  // after each case.
  auto staged = host_.call("stage", stage_args(dir_ / "build"));
  ASSERT_TRUE(staged) << staged.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.publish.json());
    // Only the session's server is pointed at the proxy. Each case gets a fresh proxy, destroyed
    // at the end of its iteration.
    FaultProxy proxy(server_, c.method, c.prefix);
    (*state_.session.lock())->server = proxy.url();
    auto answer = host_.call("publish", c.publish.json());
    // An empty expected answer means the publish must succeed.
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
  // Accepts any event, so the wait ends at the first one the operation emits.
  auto first_event = [](const std::string&) { return true; };

  auto stage = host_.start("stage", stage_args(dir_ / "build"));
  // Waiting for event 0 ensures cancel_op reaches a stage that is already running.
  ASSERT_TRUE(wait_for_event(host_.app(), 0, first_event));
  // cancel_op answers null at once. The started stage then resolves with the cancellation error.
  EXPECT_EQ(show(host_.call("cancel_op")), show(Answer("null")));
  EXPECT_EQ(show(stage.answer.wait()), show(error_answer("operation cancelled")));
  // No manifest in the local store: the cancelled stage left no commit behind.
  auto manifests = local_store().manifests();
  ASSERT_TRUE(manifests);
  EXPECT_TRUE(manifests->empty());

  auto staged = host_.call("stage", stage_args(dir_ / "build"));
  ASSERT_TRUE(staged);
  std::string id = expected_stage(dir_ / "build").build_id;
  // Restarted with a delay flag so the publish is still in progress when cancel_op arrives.
  restart_server({"--fault-delay-ms", "300"});
  // Events are counted before the publish starts, so waiting for seen + 1 means the publish has
  // emitted its first event.
  std::size_t seen = host_.app().count();
  auto publish = host_.start("publish", PublishArgs{.build_id = id, .stream = "nightly"}.json());
  ASSERT_TRUE(host_.app().wait_for(seen + 1));
  EXPECT_EQ(show(host_.call("cancel_op")), show(Answer("null")));
  EXPECT_EQ(show(publish.answer.wait()), show(error_answer("operation cancelled")));
  auto builds = client().list_builds({});
  ASSERT_TRUE(builds);
  // The cancelled publish registered no build on the server.
  EXPECT_TRUE(builds->empty());
}

}  // namespace
}  // namespace kovra_desktop::testing
