// Runs the devserver binary for a test: on port 0 in a data folder of the
// test's, reading the port from its first line of output.
//
// Threads: RunResult is a plain value; a ServerProcess belongs to the
// thread that started it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "devserver_launch.hpp"

namespace kovra::devserver::testing {

// The test accounts: tokens and tickets live only in the test.
inline const std::string kAliceToken = "alice-test-token";
inline const std::string kBobToken = "bob-test-token";
inline const std::string kAliceTicket = "alice-p4-ticket";

// --token and --p4-ticket flags for the accounts above.
std::vector<std::string> account_args();

class ServerProcess {
 public:
  // Starts the server with `--port 0 --data data` and `args`; fails the
  // test (and leaves port() at 0) when it does not start.
  ServerProcess(const std::filesystem::path& data, std::vector<std::string> args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // SIGTERM, then waits; the exit status (-1 when it ended by a signal).
  // A server that has not stopped after 20 s fails the test and is killed.
  int stop();
  // A client that sends paths exactly as given (the test encodes them).
  std::unique_ptr<httplib::Client> client() const;

 private:
  std::optional<RunningServer> server_;
  int port_ = 0;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary to its end with `args` (for --help and refused options).
RunResult run_devserver(const std::vector<std::string>& args);

// The client's query rule: every byte outside A-Z a-z 0-9 !()*-._~ as %XX.
std::string encode(std::string_view text);

httplib::Headers bearer(const std::string& token);

}  // namespace kovra::devserver::testing
