/*
 * Runs a development server binary as a child process for tests. The constructor writes an
 * accounts file under dir_ that gives user "tester" a random token. start spawns the binary with
 * port 0, that file and a data folder, takes the chosen port from the child's first output line,
 * and checks that it answers a request. stop sends SIGTERM and falls back to SIGKILL; the
 * destructor and restart call it.
 */
#include "support/devserver_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kovra::testing {
namespace {

// Four random_device draws, each zero-padded to at least eight hex digits, give a 32-character
// token where unsigned int is 32 bits.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// The first line `fd` gives, waiting at most `limit`.
std::string first_line(int fd, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each pass recomputes the time left for poll. A timeout, poll error, end of file or read error
  // stops early, and all text read so far is then returned, because find answers npos and substr
  // keeps the whole.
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

// Whether the server on `port` answers one request. The server prints its
// port before its accept loop runs, and a stop signal that arrives in
// between is lost; once a request has been answered, the loop runs.
bool answers(int port) {
  // Close-on-exec, so a child spawned meanwhile does not keep this socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Only the status line is read; Connection: close lets the server end the connection after
    // answering.
    constexpr std::string_view probe = "GET /games HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, probe.data(), probe.size()) == static_cast<ssize_t>(probe.size()))
      answered = first_line(fd, std::chrono::seconds(10)).starts_with("HTTP/1.1 ");
  }
  ::close(fd);
  return answered;
}

}  // namespace

DevServer::DevServer(std::filesystem::path binary, std::vector<std::string> args)
    : binary_(std::move(binary)), data_(dir_ / "data"), log_path_(dir_ / "server.log"), token_(random_token()) {
  // Written before start, because the server is given this file's path; doubled braces are literal
  // braces in fmt.
  write_file(dir_ / "accounts.json", fmt::format(R"({{"users": [{{"name": "tester", "token": "{}"}}]}})", token_));
  start(std::move(args));
}

DevServer::~DevServer() { stop(); }

void DevServer::restart(std::vector<std::string> args) {
  stop();
  start(std::move(args));
}

void DevServer::start(std::vector<std::string> args) {
  // Port 0 lets the server pick its port, which is read back from its first line below; extra args
  // follow the defaults.
  std::vector<std::string> all{binary_.string(), "--port", "0", "--data", data_.string(),
                               "--accounts", (dir_ / "accounts.json").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into all, which stays alive until posix_spawn returns.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The log is truncated on each start, so log and logged_requests see only the current run.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is already closed, so a child that exits gives first_line end of file
  // instead of a 60-second wait.
  if (rc != 0) {
    // A pid_ of -1 makes stop do nothing.
    pid_ = -1;
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return;
  }
  const std::string line = first_line(out[0], std::chrono::seconds(60));
  ::close(out[0]);
  constexpr std::string_view prefix = "listening on 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ADD_FAILURE() << "the development server did not start: " << line << "\n" << log();
    stop();
    return;
  }
  port_ = std::stoi(line.substr(prefix.size()));
  if (!answers(port_)) {
    ADD_FAILURE() << "the development server does not answer on port " << port_;
    stop();
  }
}

void DevServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A server that ignores the request to stop must not hang the tests.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // waitpid with WNOHANG answers 0 while the child still runs; a collected exit or an error ends
  // the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the development server did not stop on SIGTERM";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reset so later stop calls, the destructor's included, do nothing.
  pid_ = -1;
}

std::string DevServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string DevServer::log() const { return read_file(log_path_); }

// Counts log lines with the method, one space, then a target starting with target_prefix: for GET
// and /games, "GET /games/7" counts, while "GETX /games" and "POST /games" do not.
std::size_t DevServer::logged_requests(std::string_view method, std::string_view target_prefix) const {
  std::istringstream lines(log());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest(line);
    if (!rest.starts_with(method) || rest.substr(method.size(), 1) != " ") continue;
    if (rest.substr(method.size() + 1).starts_with(target_prefix)) ++count;
  }
  return count;
}

}  // namespace kovra::testing
