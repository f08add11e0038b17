/*
 * Helpers for tests that run the devserver binary. ServerProcess wraps a RunningServer started
 * with `--data` followed by the caller's flags, and keeps its port for building clients.
 * run_devserver spawns the binary, runs it to its end, and collects its standard output, standard
 * error and exit code through two pipes. encode and bearer build the query text and Authorization
 * header that a test sends through such a client. A ServerProcess stops its server when destroyed
 * unless stop has already done so.
 */
#include "server_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kovra::devserver::testing {
namespace {

// Builds the null-terminated argv that posix_spawn needs. Each entry points into a string of
// `args`, so those strings must outlive the result and must not be resized while it is in use.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

// Reads what `fd` gives until `done` says so, the end of the stream or the
// deadline.
template <typename Done>
std::string read_until(int fd, std::chrono::seconds limit, Done done) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(text)) {
    // The limit is one deadline for the whole read, not one per read: each poll waits only for the
    // milliseconds still left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout (0) or a poll error ends the read and keeps the text gathered so far.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    // A read of 0 means end of stream: every write end of the pipe has been closed.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// A child ended by a signal has no exit status, so it reports -1, which is also RunResult's
// default.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::vector<std::string> account_args() {
  return {"--token", "alice=" + kAliceToken, "--token", "bob=" + kBobToken, "--p4-ticket", "alice=" + kAliceTicket};
}

ServerProcess::ServerProcess(const std::filesystem::path& data, std::vector<std::string> args) {
  std::vector<std::string> all{"--data", data.string()};
  all.insert(all.end(), args.begin(), args.end());
  // If start fails, the error becomes a non-fatal test failure and server_ stays empty, so port()
  // stays 0 and stop() returns -1.
  auto server = RunningServer::start({KOVRA_DEVSERVER_PATH, std::move(all), std::nullopt});
  if (!server) {
    ADD_FAILURE() << server.error().message;
    return;
  }
  // The port is read before the server is moved into server_.
  port_ = server->port();
  server_.emplace(std::move(*server));
}

ServerProcess::~ServerProcess() { stop(); }

int ServerProcess::stop() {
  if (!server_) return -1;
  const Stopped stopped = server_->stop();
  // Reset after stopping, so a second call (the destructor's included) returns -1 without stopping
  // again.
  server_.reset();
  if (!stopped.in_time) ADD_FAILURE() << "the development server did not stop on SIGTERM";
  return stopped.exit_code;
}

std::unique_ptr<httplib::Client> ServerProcess::client() const {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
  // Encoding is off so that paths go out exactly as written; tests pass query text through encode
  // themselves.
  client->set_url_encode(false);
  client->set_keep_alive(true);
  client->set_read_timeout(60);
  return client;
}

RunResult run_devserver(const std::vector<std::string>& args) {
  std::vector<std::string> all{KOVRA_DEVSERVER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  int out[2];
  int err[2];
  // If a pipe cannot be made, the result is a default RunResult: exit code -1 and empty output.
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child keeps only the write ends, as its stdout and stderr. Closing the read ends in the
  // child leaves the parent as their only reader.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  auto argv = argv_of(all);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the write ends. Otherwise a read would never see end of stream
  // and would wait out the full 60 s.
  close(out[1]);
  close(err[1]);
  RunResult result;
  if (rc == 0) {
    // The predicate never stops the read early, so each pipe is read until end of stream or the
    // deadline.
    auto never = [](const std::string&) { return false; };
    // Small outputs: reading one pipe to its end cannot block the other.
    result.out = read_until(out[0], std::chrono::seconds(60), never);
    result.err = read_until(err[0], std::chrono::seconds(60), never);
    int status = 0;
    // The child is reaped only after both pipes have reached their end or timed out.
    waitpid(pid, &status, 0);
    result.exit_code = exit_code_of(status);
  }
  close(out[0]);
  close(err[0]);
  return result;
}

// Each byte is encoded on its own, in upper-case hex. For example, "a b/é" becomes
// "a%20b%2F%C3%A9", because é is the two UTF-8 bytes C3 A9.
std::string encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("!()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The token is sent unchanged after "Bearer ".
httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace kovra::devserver::testing
