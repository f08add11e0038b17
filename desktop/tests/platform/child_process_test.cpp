// The one way the desktop starts a child: its environment, its standard
// streams and its signal mask, seen from inside real children.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/env.hpp"

namespace kovra_desktop {
namespace {

using kovra::testing::ScopedEnv;

// Runs `program` with `args` as `launch` says otherwise, with its standard
// output to a pipe, and answers what it wrote. No shell stands between: one
// would tidy the environment and the signal mask it passes on.
std::string output_of(std::string program, std::vector<std::string> args, ChildLaunch launch = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  launch.program = std::move(program);
  launch.args = std::move(args);
  launch.out = {ChildStream::Kind::descriptor, fds[1]};
  auto child = start_child(launch);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  if (!child) return "not started: " + child.error().message;
  wait_child(*child);
  return out;
}

TEST(ChildProcess, EnvironmentIsTheDesktopsWithReplacementsAndNeverTheToken) {
  ScopedEnv token("KOVRA_TOKEN", "desktop-secret");
  ScopedEnv kept("KOVRA_TEST_KEPT", "kept");
  ScopedEnv swapped("KOVRA_TEST_SWAPPED", "old");
  ScopedEnv added("KOVRA_TEST_ADDED", std::nullopt);
  struct Case {
    std::vector<std::string> env_set;
    std::string seen;  // the child's KOVRA_ variables, sorted
  };
  const Case cases[] = {
      {{}, "KOVRA_TEST_KEPT=kept\nKOVRA_TEST_SWAPPED=old\n"},
      {{"KOVRA_TEST_SWAPPED=new"}, "KOVRA_TEST_KEPT=kept\nKOVRA_TEST_SWAPPED=new\n"},
      {{"KOVRA_TEST_ADDED=", "KOVRA_TEST_SWAPPED="}, "KOVRA_TEST_ADDED=\nKOVRA_TEST_KEPT=kept\nKOVRA_TEST_SWAPPED=\n"},
      {{"KOVRA_TOKEN=asked-for"}, "KOVRA_TEST_KEPT=kept\nKOVRA_TEST_SWAPPED=old\n"},
  };
  for (const Case& c : cases) {
    ChildLaunch launch;
    launch.env_set = c.env_set;
    std::istringstream lines(output_of("env", {}, launch));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("KOVRA_")) seen.push_back(line + "\n");
    std::ranges::sort(seen);
    std::string joined;
    for (const std::string& line : seen) joined += line;
    EXPECT_EQ(joined, c.seen) << ::testing::PrintToString(c.env_set);
  }
}

TEST(ChildProcess, NullDeviceStreamsReadEmptyAndTakeWrites) {
  ChildLaunch launch;
  launch.in.kind = ChildStream::Kind::null_device;
  launch.err.kind = ChildStream::Kind::null_device;
  const std::string script = "cat; echo \"cat=$?\"; echo noise >&2; echo \"noise=$?\"";
  EXPECT_EQ(output_of("sh", {"-c", script}, launch), "cat=0\nnoise=0\n");
}

TEST(ChildProcess, StartsWithNoSignalBlockedWhateverTheStartingThreadBlocks) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  const std::string status = output_of("grep", {"^SigBlk:", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace kovra_desktop
