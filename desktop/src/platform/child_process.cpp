#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace kovra_desktop {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

namespace {

using kovra::Error;
using kovra::Result;

// The server token authorises the desktop's own requests only; no tool the
// desktop starts has any use for it.
bool withheld(std::string_view name) { return name == "KOVRA_TOKEN"; }

std::vector<std::string> child_environment(const std::vector<std::string>& env_set) {
  std::set<std::string_view> replaced;
  for (const std::string& entry : env_set) replaced.insert(variable_name(entry));
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view name = variable_name(*entry);
    if (!withheld(name) && !replaced.contains(name)) env.emplace_back(*entry);
  }
  for (const std::string& entry : env_set)
    if (!withheld(variable_name(entry))) env.push_back(entry);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

void place_stream(posix_spawn_file_actions_t& actions, const ChildStream& stream, int target) {
  switch (stream.kind) {
    case ChildStream::Kind::inherit: break;
    case ChildStream::Kind::null_device:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      break;
    case ChildStream::Kind::descriptor: posix_spawn_file_actions_adddup2(&actions, stream.fd, target); break;
  }
}

}  // namespace

Result<Child> start_child(const ChildLaunch& launch) {
  std::vector<std::string> argv_text{launch.program};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_text = child_environment(launch.env_set);
  std::vector<char*> argv = pointers(argv_text), envp = pointers(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  place_stream(actions, launch.in, STDIN_FILENO);
  place_stream(actions, launch.out, STDOUT_FILENO);
  place_stream(actions, launch.err, STDERR_FILENO);
  // A signal blocked in the starting thread would stay blocked across exec:
  // a tool started with SIGTERM blocked could not be ended the usual way.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (launch.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv_text.front().c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return kovra::fail(Error::os(started));
  return Child{pid, launch.own_process_group};
}

std::optional<int> child_ended(const Child& child) {
  int status = 0;
  if (::waitpid(child.pid, &status, WNOHANG) == child.pid) return status;
  return std::nullopt;
}

int wait_child(const Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void kill_child(const Child& child) {
  if (child.own_process_group) ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
}

void reap_child_later(const Child& child) {
  try {
    std::thread([child] { wait_child(child); }).detach();
  } catch (const std::system_error&) {
    wait_child(child);  // no thread to spare: wait here rather than leave a zombie
  }
}

}  // namespace kovra_desktop
