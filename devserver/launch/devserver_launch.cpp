/*
 * Launches the server as a child process whose standard output is a pipe. The first line on that
 * pipe gives the port, and one HTTP request then proves the server is serving. A RunningServer
 * owns the child's pid until stop() reaps it. stop() sends SIGTERM, then polls for the exit and
 * falls back to SIGKILL at the deadline. Moves hand the pid over, so only one object ever signals
 * a given child.
 */
#include "devserver_launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace kovra::devserver {
namespace {

constexpr std::string_view kListening = "listening on 127.0.0.1:";

// The first line `fd` gives, waiting at most `limit`.
std::string first_line(int fd, std::chrono::seconds limit) {
  // Whatever has been read is returned when the deadline passes, the poll fails or the pipe ends.
  // An empty result means nothing arrived, and bytes after the first newline are dropped.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

// Whether the server on `port` answers one request.
bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    constexpr std::string_view probe = "GET /games HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // Any status line counts, so an error answer such as a 404 still shows the accept loop is
    // running.
    if (::write(fd, probe.data(), probe.size()) == static_cast<ssize_t>(probe.size()))
      answered = first_line(fd, std::chrono::seconds(10)).starts_with("HTTP/1.1 ");
  }
  ::close(fd);
  return answered;
}

Result<pid_t> spawn(const Launch& launch, int out[2]) {
  std::vector<std::string> all{launch.binary.string(), "--port", "0"};
  all.insert(all.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 gives the child a standard output without the pipe's close-on-exec flag, while both
  // original pipe descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (launch.stderr_path)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, launch.stderr_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  pid_t pid = -1;
  // argv[0] is used as the path, so the binary is not looked up on PATH.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail_general(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

}  // namespace

Result<RunningServer> RunningServer::start(const Launch& launch) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail_general(fmt::format("pipe: {}", std::strerror(errno)));
  auto pid = spawn(launch, out);
  ::close(out[1]);
  if (!pid) {
    ::close(out[0]);
    return fail(std::move(pid).error());
  }
  const std::string line = first_line(out[0], std::chrono::seconds(60));
  ::close(out[0]);
  // The object is built before the checks, so each failure path below can stop and reap the child.
  RunningServer server(*pid, 0);
  if (!line.starts_with(kListening)) {
    server.stop();
    return fail_general(fmt::format("the development server did not start: {}", line));
  }
  server.port_ = std::stoi(line.substr(kListening.size()));
  if (!answers(server.port_)) {
    server.stop();
    return fail_general(fmt::format("the development server does not answer on port {}", server.port_));
  }
  return server;
}

RunningServer::RunningServer(RunningServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_), stopped_(other.stopped_) {}

RunningServer& RunningServer::operator=(RunningServer&& other) noexcept {
  if (this != &other) {
    // The server this object already holds is stopped before it takes over the other's.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
    stopped_ = other.stopped_;
  }
  return *this;
}

RunningServer::~RunningServer() { stop(); }

Stopped RunningServer::stop(std::chrono::seconds limit) {
  if (pid_ <= 0) return stopped_;
  // pid_ is cleared before signalling, so a later call returns the saved stopped_ without
  // signalling again.
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  int status = 0;
  bool in_time = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // Past the deadline the child is killed and reaped with a blocking wait, and in_time is false.
    if (std::chrono::steady_clock::now() > deadline) {
      in_time = false;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopped_ = Stopped{WIFEXITED(status) ? WEXITSTATUS(status) : -1, in_time};
  return stopped_;
}

std::string RunningServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace kovra::devserver
