// Connections opened before the requests that will use them: a transfer
// opens its eight while the manifest is on its way, so that the first
// chunk requests go out without a round trip of set-up each.
//
// The name is looked up and the connects started on a thread of their own,
// so that the caller never waits for them. A request takes one only when it
// is connected to exactly the address curl chose for it; one whose connect
// failed or whose peer has closed it is dropped, and curl connects as it
// would have.
//
// Threads: every method may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kovra::remote {

class EarlyConnections {
 public:
  EarlyConnections() = default;
  ~EarlyConnections();  // closes those never taken
  EarlyConnections(const EarlyConnections&) = delete;
  EarlyConnections& operator=(const EarlyConnections&) = delete;

  // Starts `count` TCP connects to the first address of `host`:`port`.
  void open(std::string host, std::string port, std::size_t count);

  // A socket connected to `address`, or -1. A connect still under way is
  // waited for up to `most`, or until `stop` is requested.
  int take(const sockaddr* address, socklen_t length, std::chrono::milliseconds most, std::stop_token stop);

  // Connections started and not taken yet.
  std::size_t waiting();

 private:
  struct Opened {
    int fd;
    sockaddr_storage peer;
    socklen_t length;
  };

  void start(const std::string& host, const std::string& port, std::size_t count);

  std::mutex mutex_;
  std::vector<Opened> opened_;
  std::vector<std::jthread> openers_;
};

}  // namespace kovra::remote
