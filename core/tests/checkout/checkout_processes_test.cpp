// Checkouts in child processes: two checking out one target at the same
// moment, where whichever claims the staging folder first writes the build
// and the other fails and leaves it alone, so no run ever reports a
// checkout with files missing; and an update killed at many moments, which
// always leaves the old build, the new one or nothing, never a marker over
// part of a build.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kovra {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

struct Child {
  pid_t pid = -1;
  int start = -1;   // closing it starts the child
  int output = -1;  // what the child prints
};

// Starts the child checking out `build` as "game/nightly" below `root`; it
// waits until `start` is closed. With `kill_at`, it kills itself as that
// file-system call of its begins (0: it counts them).
Child spawn_checkout(const stdfs::path& store, const std::string& build, const stdfs::path& root,
                     std::optional<long> kill_at = std::nullopt) {
  // Closed on exec, so that no child holds another's start open.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = KOVRA_CHECKOUT_CHILD_PATH, store_arg = store.string(), build_arg = build,
              root_arg = root.string(), relative = "game/nightly";
  std::string kill_arg = kill_at ? std::to_string(*kill_at) : "";
  char* argv[] = {program.data(),  store_arg.data(), build_arg.data(),
                  root_arg.data(), relative.data(),  kill_at ? kill_arg.data() : nullptr,
                  nullptr};
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.start = in[1];
  child.output = out[0];
  return child;
}

// How a child ended: its line, whether it exited 0, whether it was killed.
struct Ending {
  std::string line;
  bool ok = false;
  bool killed = false;
};

Ending wait_for(Child& child) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {text, WIFEXITED(status) && WEXITSTATUS(status) == 0, WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL};
}

// The child's line and whether it exited 0.
std::pair<std::string, bool> finish(Child& child) {
  Ending ending = wait_for(child);
  return {ending.line, ending.ok};
}

std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(CheckoutProcesses, TwoRunsOnOneTargetNeverReportAPartialCheckout) {
  TempDir temp;
  const stdfs::path tree = temp / "tree";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i)
    files["data/part" + std::to_string(i) + ".pak"] = testing::random_text(200'000 + 997 * i, i + 1);
  for (const auto& [path, content] : files) testing::write_file(tree / path, content);
  auto store = testing::open_store(temp / "store");
  Progress progress;
  auto summary = commit_dir(store, tree, chunker::FastCdc(), progress);
  ASSERT_TRUE(summary) << summary.error().message;
  const std::string build = summary->id.fmt();
  const CheckoutMarker marker{"https://builds.example", "Game", "Windows", "nightly", build};
  auto expected = files;
  expected[".kovra-checkout.json"] = marker.serialize() + "\n";

  const stdfs::path root = temp / "root";
  const stdfs::path target = root / "game" / "nightly";
  const std::set<std::string> refusals = {"another checkout into " + target.string() + " is running",
                                          "target " + target.string() + " changed during the checkout"};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round starts over; the others update the checkout there.
    if (round % 2 == 0) stdfs::remove_all(root);
    std::array<Child, 2> children;
    for (Child& child : children) {
      child = spawn_checkout(temp / "store", build, root);
      ASSERT_GT(child.pid, 0);
    }
    for (Child& child : children) ::close(child.start);
    int succeeded = 0;
    for (Child& child : children) {
      auto [line, ok] = finish(child);
      if (ok) {
        EXPECT_EQ(line, "ok");
        ++succeeded;
      } else {
        EXPECT_TRUE(refusals.contains(line)) << line;
      }
    }
    EXPECT_GE(succeeded, 1);
    // Compared whole, shown by names: the files are large.
    const auto found = testing::tree_of(target);
    std::set<std::string> names;
    for (const auto& [path, content] : found) names.insert(path);
    EXPECT_TRUE(found == expected) << names.size() << " of " << expected.size() << " files there";
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"nightly"});
  }
}

// An update of a checkout of many files, killed at moments spread over all
// its file-system calls: the target is always the whole old build, the
// whole new one or absent, and the next checkout of the target leaves
// nothing beside it.
TEST(CheckoutProcesses, AnUpdateKilledAtAnyMomentLeavesTheOldBuildOrTheNew) {
  TempDir temp;
  auto store = testing::open_store(temp / "store");
  using Tree = std::map<std::string, std::string>;
  // Two builds of 300 small files in 10 folders, half their names shared.
  auto commit = [&](const std::string& name, std::uint64_t seed) {
    Tree files;
    for (int i = 0; i < 300; ++i)
      files[fmt::format("data/d{}/f{}.bin", i % 10, i + (seed % 2) * 150)] =
          testing::random_text(512 + i, seed * 1000 + i);
    for (const auto& [path, content] : files) testing::write_file(temp / name / path, content);
    Progress progress;
    auto summary = commit_dir(store, temp / name, chunker::FastCdc(), progress);
    EXPECT_TRUE(summary) << summary.error().message;
    CheckoutMarker marker{"https://builds.example", "Game", "Windows", "nightly", summary->id.fmt()};
    files[".kovra-checkout.json"] = marker.serialize() + "\n";
    return std::pair{marker, files};
  };
  const auto [old_marker, old_tree] = commit("old", 1);
  const auto [new_marker, new_tree] = commit("new", 2);
  const stdfs::path root = temp / "root";
  const stdfs::path target = root / "game" / "nightly";
  auto put_old = [&] {
    Progress progress;
    auto id = chunker::ChunkHash::from_str(old_marker.build_id).value();
    auto done = replace_checkout_below(store, id, root, {"game", "nightly"}, old_marker, progress);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(testing::tree_of(target), old_tree);
  };

  put_old();
  Child counted = spawn_checkout(temp / "store", new_marker.build_id, root, 0);
  ASSERT_GT(counted.pid, 0);
  ::close(counted.start);
  Ending full = wait_for(counted);
  ASSERT_TRUE(full.ok) << full.line;
  const long calls = std::stol(full.line.substr(full.line.find(' ') + 1));
  ASSERT_GT(calls, 1000);

  constexpr int kRounds = 40;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const long kill_at = 1 + calls * round / kRounds;
    SCOPED_TRACE(fmt::format("killed at call {} of {}", kill_at, calls));
    // Over what the last run left: the staging folders of a killed run go.
    put_old();
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"nightly"});
    Child child = spawn_checkout(temp / "store", new_marker.build_id, root, kill_at);
    ASSERT_GT(child.pid, 0);
    ::close(child.start);
    Ending ending = wait_for(child);
    EXPECT_TRUE(ending.killed || ending.ok) << ending.line;
    killed += ending.killed;
    if (!stdfs::exists(stdfs::symlink_status(target))) continue;
    const Tree found = testing::tree_of(target);
    EXPECT_TRUE(found == old_tree || found == new_tree)
        << found.size() << " files there, marker " << (found.contains(".kovra-checkout.json") ? "present" : "absent");
  }
  EXPECT_GT(killed, kRounds / 2);
  put_old();
  EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"nightly"});
}

}  // namespace
}  // namespace kovra
