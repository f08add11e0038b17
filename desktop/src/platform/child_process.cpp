#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "kovra/unique_fd.hpp"

extern char** environ;

namespace kovra_desktop {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

namespace {

using Clock = std::chrono::steady_clock;
using kovra::Error;
using kovra::Result;
using kovra::UniqueFd;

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

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Keeps the first `cap` bytes of a stream in `into`.
void keep(ChildOutput& into, std::size_t cap, const char* data, std::size_t size) {
  const std::size_t room = cap - std::min(cap, into.text.size());
  into.text.append(data, std::min(room, size));
  if (size > room) into.cut = true;
}

// Reads both pipes until they close and the child has exited, or until the
// deadline: then the child (and its process group) is killed.
ChildRun collect(const Child& child, UniqueFd out, UniqueFd err, const ChildRunLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  ChildRun finished;
  std::array<UniqueFd*, 2> fds{&out, &err};
  std::array<ChildOutput*, 2> sinks{&finished.out, &finished.err};
  const std::array<std::size_t, 2> caps{limits.out_kept, limits.err_kept};
  bool exited = false;
  for (;;) {
    if (!exited) {
      if (const auto status = child_ended(child)) {
        exited = true;
        finished.status = *status;
      }
    }
    const bool reading = out.is_open() || err.is_open();
    if (exited && !reading) return finished;
    // Rounded up, so that a run is stopped at its deadline, not up to a
    // millisecond before it.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!reading) {
      // The pipes are closed but the child lives on: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      continue;
    }
    std::array<pollfd, 2> polled{};
    nfds_t count = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i]->is_open()) continue;
      polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
      which[count++] = i;
    }
    // A child that exits while its pipes stay open (held by a child of its
    // own) is noticed within this wait.
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), exited ? left.count() : 50));
    const int ready = ::poll(polled.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (polled[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
      if (got > 0) keep(*sinks[which[k]], caps[which[k]], buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fds[which[k]]->reset();
    }
  }
  kill_child(child);
  if (!exited) wait_child(child);
  finished.stopped = true;
  return finished;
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

Result<ChildRun> run_child(ChildLaunch launch, const ChildRunLimits& limits) {
  auto out = make_pipe();
  if (!out) return kovra::fail(std::move(out).error());
  auto err = make_pipe();
  if (!err) return kovra::fail(std::move(err).error());
  launch.out = {ChildStream::Kind::descriptor, out->write.get()};
  launch.err = {ChildStream::Kind::descriptor, err->write.get()};
  const auto child = start_child(launch);
  if (!child) return kovra::fail(child.error());
  out->write.reset();
  err->write.reset();
  return collect(*child, std::move(out->read), std::move(err->read), limits);
}

}  // namespace kovra_desktop
