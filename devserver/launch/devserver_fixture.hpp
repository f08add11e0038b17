// A development build server in a folder of its own, for tests that talk
// to a real server over loopback: started on a free port, with one user
// whose fresh random token reaches the server through an accounts file.
//
// Threads: a DevServer belongs to the test's thread, like the
// RunningServer inside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver_launch.hpp"
#include "support/temp_dir.hpp"

namespace kovra::testing {

class DevServer {
 public:
  // Starts `binary` with `--port 0`, its data folder, its accounts file and
  // `args`. A server that does not start fails the test and leaves
  // running() false.
  explicit DevServer(std::filesystem::path binary, std::vector<std::string> args = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Stops the server and starts it again on the same data with `args`
  // (fault flags, for one) in place of the previous ones.
  void restart(std::vector<std::string> args);
  // SIGTERM, then waits for the end: requests in flight are answered first.
  void stop();

  bool running() const { return server_.has_value(); }
  std::string url() const;  // "http://127.0.0.1:{port}"
  const std::string& token() const { return token_; }
  const std::filesystem::path& data() const { return data_; }

  // What the server wrote on standard error since it was last started.
  std::string log() const;
  // Lines of `log()` (written with --log: "METHOD TARGET STATUS") whose
  // method is `method` and whose target starts with `target_prefix`.
  std::size_t logged_requests(std::string_view method, std::string_view target_prefix) const;

 private:
  void start(std::vector<std::string> args);

  TempDir dir_;
  std::filesystem::path binary_;
  std::filesystem::path data_;
  std::filesystem::path log_path_;
  std::string token_;
  std::optional<devserver::RunningServer> server_;
  int port_ = 0;  // kept after a stop
};

}  // namespace kovra::testing
