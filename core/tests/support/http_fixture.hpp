// Loopback HTTP/1.1 servers for the client's tests: they answer whatever a
// test's handler writes (any status, a reset mid-body, a stall, an
// oversized head or body), keep connections alive, count the connections
// they accepted and record every request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::testing {

struct HttpRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string body;
  std::string head;  // the request line and header lines as received

  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;   // the target before '?'
  std::string query() const;  // the target after '?', "" without one
};

// "HTTP/1.1 {status} {reason}", content-length, `extra_headers` (each line
// ending in "\r\n"), then `body`.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = {});

class HttpFixture;
struct HttpSocket;

// The server side of one accepted connection, handed to the handler.
class HttpConnection {
 public:
  HttpConnection(HttpFixture& fixture, std::shared_ptr<HttpSocket> socket, std::size_t index);

  // Writes every byte; false once the peer is gone.
  bool write(std::string_view bytes);
  bool reply(int status, std::string_view body, std::string_view extra_headers = {});
  // Ends the connection with a TCP reset.
  void reset();
  // Ends the connection cleanly.
  void close();
  // Blocks until the fixture stops: a server that never answers.
  void stall();
  bool is_open() const;
  int fd() const;
  std::size_t index() const { return index_; }  // which accepted connection, from 0

 private:
  HttpFixture& fixture_;
  std::shared_ptr<HttpSocket> socket_;
  std::size_t index_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

struct HttpFixtureOptions {
  // Read request bodies before calling the handler; off for a server that
  // takes the head and never reads the body.
  bool read_bodies = true;
};

class HttpFixture {
 public:
  explicit HttpFixture(HttpHandler handler, HttpFixtureOptions options = {});
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}"
  std::size_t connections() const { return accepted_.load(); }
  // Connections that ended (the peer closed, or the handler ended them).
  std::size_t ended() const { return ended_.load(); }
  std::vector<HttpRequest> requests() const;
  HttpRequest last_request() const;  // empty when none came

 private:
  friend class HttpConnection;

  void accept_loop();
  void serve(std::shared_ptr<HttpSocket> socket, std::size_t index);
  bool stopping() const { return stopping_.load(); }
  void wait_for_stop();

  HttpHandler handler_;
  HttpFixtureOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> ended_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::shared_ptr<HttpSocket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// An HTTP CONNECT proxy on loopback: tunnels each CONNECT to its target, or
// answers `refuse_status` when that is not 0.
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuse_status = 0);
  std::string url() const { return server_.url(); }
  // The targets ("host:port") of the CONNECT requests, in order.
  std::vector<std::string> targets() const;

 private:
  static void tunnel(const HttpRequest& request, HttpConnection& conn, int refuse_status);
  HttpFixture server_;
};

}  // namespace kovra::testing
