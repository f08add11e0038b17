// Starting the development server binary from tests and benchmarks: on a
// free port, waiting until it serves, and stopping it within a time limit.
//
// Threads: a RunningServer belongs to the thread that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kovra/error.hpp"

namespace kovra::devserver {

struct Launch {
  std::filesystem::path binary;
  std::vector<std::string> args;  // after `--port 0`
  // Where the server's standard error goes (created or truncated); none
  // leaves it on this program's.
  std::optional<std::filesystem::path> stderr_path;
};

struct Stopped {
  int exit_code = -1;   // -1 when it ended by a signal
  bool in_time = true;  // false when it had to be killed
};

class RunningServer {
 public:
  // Starts the binary with `--port 0` and the launch's arguments, reads the
  // port from its first line ("listening on 127.0.0.1:{port}") and waits
  // until one request has been answered: the port is printed before the
  // accept loop runs, and a stop signal in between would be lost.
  // Fails with what went wrong (the server's first line included).
  static Result<RunningServer> start(const Launch& launch);

  RunningServer(RunningServer&& other) noexcept;
  RunningServer& operator=(RunningServer&& other) noexcept;
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  ~RunningServer();  // stops it

  // SIGTERM, then waits at most `limit` (requests in flight are answered
  // first) before SIGKILL. Once stopped, further calls answer the same.
  Stopped stop(std::chrono::seconds limit = std::chrono::seconds(20));

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"

 private:
  RunningServer(pid_t pid, int port) : pid_(pid), port_(port) {}

  pid_t pid_ = -1;
  int port_ = 0;
  Stopped stopped_;
};

}  // namespace kovra::devserver
