#include "platform/open_tool.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kovra_desktop {

using kovra::Error;
using kovra::Status;
namespace fs = kovra::fs;

Status start_open_tool(const fs::Path& folder) {
  std::string argument = folder.native();
  if (!folder.is_absolute()) argument.insert(0, "./");

  std::vector<char*> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!std::string_view(*entry).starts_with("KOVRA_TOKEN=")) environment.push_back(*entry);
  environment.push_back(nullptr);

  char program[] = "xdg-open";
  char* argv[] = {program, argument.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program, nullptr, &attributes, argv, environment.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return kovra::fail(Error::os(rc));

  auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    reap();  // no thread to spare: wait here rather than leave a zombie
  }
  return {};
}

}  // namespace kovra_desktop
