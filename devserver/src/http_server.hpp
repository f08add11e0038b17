// The server's HTTP connections. The library parses requests and calls the
// handlers; this file owns the connections around it, so that a client
// costs a worker only from the moment its whole request head has arrived:
// heads are gathered for every connection by one waiting thread, within a
// deadline and size limits, and only complete ones are handed to the pool.
//
// Threads: ServerLimits is a plain value; its body_cap is called on the
// workers. In an HttpServer the library's accept loop runs on the thread
// that listens and only hands connections on; one waiting thread owns every
// connection between requests; `workers` threads parse requests and run the
// handlers. A mutex guards the connections handed to the waiting thread and
// the stop flag. stop() may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <httplib.h>

namespace kovra::devserver {

struct ServerLimits {
  std::size_t workers = 64;                            // requests handled at once
  std::size_t max_connections = 512;                   // open at once; more are closed on arrival
  std::size_t max_head_bytes = std::size_t{64} << 10;  // request line and headers together
  std::size_t max_line_bytes = std::size_t{8} << 10;   // any one line of the head
  std::size_t max_headers = 100;
  // From the first byte of a request head to its blank line.
  std::chrono::milliseconds head_deadline{10'000};
  // From the end of one response to the first byte of the next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Any one wait for a body's bytes or for room to write a response.
  std::chrono::milliseconds io_timeout{60'000};
  // The most body bytes a request may carry (0: none), by method and raw
  // path. Chunked framing is allowed a little more on the wire; the
  // handlers hold the body itself to the limit.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_cap;
};

class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(ServerLimits limits);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

 private:
  class Dispatcher;
  friend class Dispatcher;

  // Called by the library's accept loop for each new connection; hands the
  // connection to the waiting thread and returns at once.
  bool process_and_close_socket(socket_t sock) override;

  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace kovra::devserver
