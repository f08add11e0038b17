// Two processes checking out one target at the same moment: whichever
// claims the staging folder first writes the build, the other fails and
// leaves it alone, so no run ever reports a checkout with files missing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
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
// waits until `start` is closed.
Child spawn_checkout(const stdfs::path& store, const std::string& build, const stdfs::path& root) {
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
  char* argv[] = {program.data(), store_arg.data(), build_arg.data(), root_arg.data(), relative.data(), nullptr};
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.start = in[1];
  child.output = out[0];
  return child;
}

// The child's line and whether it exited 0.
std::pair<std::string, bool> finish(Child& child) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(child.output);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {text, WIFEXITED(status) && WEXITSTATUS(status) == 0};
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
    std::set<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(target.parent_path()))
      left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"nightly"});
  }
}

}  // namespace
}  // namespace kovra
