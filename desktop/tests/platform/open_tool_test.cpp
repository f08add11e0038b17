#include "platform/open_tool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kovra_desktop {
namespace {

namespace stdfs = std::filesystem;
using kovra::testing::read_file;
using kovra::testing::ScopedEnv;
using kovra::testing::TempDir;

// GLib reads the desktop's folders once per process, so every case runs in
// a process of its own (a death test re-run in the "threadsafe" style) with
// the desktop set up here: no session bus, and only the applications this
// fixture writes. The re-run test finds the folder of the first run through
// the environment.
class DesktopFolderOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* first = std::getenv("KOVRA_TEST_OPENER_DIR")) dir_ = first;
    else env_.emplace_back("KOVRA_TEST_OPENER_DIR", (dir_ = made_.emplace().path()).native());
    stdfs::create_directories(dir_ / "share/applications");
    stdfs::create_directories(dir_ / "config");
    stdfs::create_directories(dir_ / "empty");
    stdfs::create_directories(dir_ / "run");
    for (auto [name, value] : {std::pair{"XDG_DATA_HOME", "share"},
                               {"XDG_DATA_DIRS", "empty"},
                               {"XDG_CONFIG_HOME", "config"},
                               {"XDG_CONFIG_DIRS", "empty"},
                               {"XDG_RUNTIME_DIR", "run"}})
      env_.emplace_back(name, (dir_ / value).native());
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.emplace_back("KOVRA_TOKEN", "secret-token");
  }

  // The default application for folders, which runs `program` with the
  // folder's path.
  void install_application(const stdfs::path& program, const std::string& script) {
    std::ofstream(program) << script;
    stdfs::permissions(program, stdfs::perms::owner_all);
    std::ofstream(dir_ / "share/applications/kovra-test-files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Files\nExec=" << program.native()
        << " %f\nMimeType=inode/directory;\n";
    std::ofstream(dir_ / "config/mimeapps.list")
        << "[Default Applications]\ninode/directory=kovra-test-files.desktop\n";
  }

  std::optional<TempDir> made_;  // only in the first run
  stdfs::path dir_;
  std::list<ScopedEnv> env_;
};

// Shows the folder and prints what came of it, in the process of its own.
void show_and_report(const stdfs::path& folder) {
  auto shown = desktop_folder_opener().show_folder(folder);
  std::fprintf(stderr, "[%s]\n", shown ? "shown" : shown.error().message.c_str());
  std::fflush(stderr);
  _exit(0);
}

TEST_F(DesktopFolderOpener, StartsTheApplicationForFoldersWithoutTheToken) {
  const std::string calls = (dir_ / "calls").native();
  install_application(dir_ / "files",
                      "#!/bin/sh\n{ printf 'arg=%s\\n' \"$@\"; echo \"token=${KOVRA_TOKEN-unset}\"; } > " + calls +
                          ".tmp\nmv " + calls + ".tmp " + calls + "\n");
  const stdfs::path folder = dir_ / "a checkout";
  stdfs::create_directory(folder);

  EXPECT_EXIT(show_and_report(folder), ::testing::ExitedWithCode(0), "\\[shown\\]");
  for (int i = 0; i < 2000 && !stdfs::exists(dir_ / "calls"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(dir_ / "calls"), "arg=" + folder.native() + "\ntoken=unset\n");
}

TEST_F(DesktopFolderOpener, SaysSoWhenNothingCanShowTheFolder) {
  const std::string folder = (dir_ / "missing-app").native();
  EXPECT_EXIT(show_and_report(folder), ::testing::ExitedWithCode(0),
              "\\[no file manager is available to show " + folder + "\\]");
  // A default left behind by a file manager that was removed.
  install_application(dir_ / "files", "#!/bin/sh\n");
  stdfs::remove(dir_ / "files");
  EXPECT_EXIT(show_and_report(folder), ::testing::ExitedWithCode(0),
              "\\[no file manager is available to show " + folder + "\\]");
}

}  // namespace
}  // namespace kovra_desktop
