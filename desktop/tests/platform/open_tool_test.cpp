#include "platform/open_tool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace kovra_desktop {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::read_file;
using kovra::testing::TempDir;

// Children of this process, all of them or only those that have ended but
// were not reaped.
int children(bool only_zombies) {
  int found = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        (!only_zombies || state == 'Z'))
      ++found;
  }
  return found;
}

int zombie_children() { return children(true); }

class OpenTool : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir_ / "bin");
    std::ofstream script(dir_ / "bin/xdg-open");
    script << "#!/bin/sh\n"
           << "out=" << (dir_ / "calls").native() << "\n"
           << "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
           << "echo \"token=${KOVRA_TOKEN-unset}\"; echo \"home=${HOME-unset}\"; } > \"$out.tmp\"\n"
           << "mv \"$out.tmp\" \"$out\"\n";
    script.close();
    stdfs::permissions(dir_ / "bin/xdg-open", stdfs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").native() + ":" + old_path_).c_str(), 1);
    setenv("KOVRA_TOKEN", "secret-token", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("KOVRA_TOKEN");
  }

  // What the fake tool recorded, once it has run and been reaped.
  std::string wait_for_call() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      // The tool may still be running after it wrote its file: wait until no
      // child is left at all, so a zombie afterwards is one nobody reaps.
      if (stdfs::exists(dir_ / "calls") && children(false) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string calls = read_file(dir_ / "calls");
    stdfs::remove(dir_ / "calls");
    return calls;
  }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(OpenTool, PassesOnePathThatCannotReadAsAnOption) {
  struct Case {
    std::string folder, argument;
  };
  const Case cases[] = {
      {"/abs/olute path", "/abs/olute path"},
      {"-rf/g/p/s", "./-rf/g/p/s"},
      {"rel/g/p/s", "./rel/g/p/s"},
  };
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "unset";
  for (const Case& c : cases) {
    ASSERT_TRUE(start_open_tool(c.folder));
    std::string calls = wait_for_call();
    EXPECT_EQ(calls, "argc=1\narg=" + c.argument + "\ntoken=unset\nhome=" + home + "\n") << c.folder;
    EXPECT_EQ(zombie_children(), 0);
  }
}

TEST_F(OpenTool, AToolThatCannotStartIsTheError) {
  setenv("PATH", "/nonexistent", 1);
  auto started = start_open_tool("/r/g/p/s");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "No such file or directory");
}

}  // namespace
}  // namespace kovra_desktop
