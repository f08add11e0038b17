#include "support/http_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "kovra/text.hpp"

namespace kovra::testing {

// One accepted socket. Its fd is closed only under the lock, so that the
// fixture's shutdown never touches a number the system has reused.
struct HttpSocket {
  std::mutex mutex;
  int fd = -1;
  // Set by reset and close before the fd is closed, so is_open turns false and serve's loop ends
  // once the handler returns.
  bool closed = false;  // the handler ended the connection

  void shutdown_both() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void close_fd() {
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

// Only spaces and tabs count; used on header values, so "Host:  a b\t" yields "a b".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An unlisted status still gives a well-formed status line: 418 yields "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may accept fewer bytes than asked. MSG_NOSIGNAL turns a write to a gone peer
// into an error return instead of SIGPIPE, so it ends as false; EINTR retries.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false at the end of the stream.
bool read_more(int fd, std::string& buffer) {
  char chunk[65536];
  for (;;) {
    // One recv per call, appending whatever arrived; 0 (the peer closed) or an error other than
    // EINTR gives false, and callers then stop serving the connection.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// The target lies between the first and last space of the request line, so "GET /a?b HTTP/1.1"
// gives "/a?b", and a line with one space yields nullopt. Lines without a colon are skipped. Names
// are lowercased and values trimmed, with order and duplicates kept.
std::optional<HttpRequest> parse_head(std::string_view head) {
  HttpRequest request;
  request.head = head;
  auto line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(kovra::ascii_lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

}  // namespace

// Compares against lowercased names, so with duplicate headers the earliest one wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  const std::string wanted = kovra::ascii_lower(name);
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

// Without '?', find gives npos and substr keeps the whole target: "/x?y" yields "/x", "/x" yields
// "/x".
std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

std::string HttpRequest::query() const {
  const auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// content-length always comes from the body, so an empty body sends "content-length: 0"; the lone
// "\r\n" after extra_headers ends the head.
std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

HttpConnection::HttpConnection(HttpFixture& fixture, std::shared_ptr<HttpSocket> socket, std::size_t index)
    : fixture_(fixture), socket_(std::move(socket)), index_(index) {}

bool HttpConnection::is_open() const { return socket_->fd >= 0 && !socket_->closed; }
int HttpConnection::fd() const { return socket_->fd; }

// A write after reset or close returns false without touching the socket.
bool HttpConnection::write(std::string_view bytes) { return is_open() && write_all(socket_->fd, bytes); }

bool HttpConnection::reply(int status, std::string_view body, std::string_view extra_headers) {
  return write(http_response(status, body, extra_headers));
}

// SO_LINGER on with a zero timeout makes close send RST instead of FIN, so the client sees a
// connection reset rather than a clean end.
void HttpConnection::reset() {
  const linger hard{1, 0};
  ::setsockopt(socket_->fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  socket_->closed = true;
  socket_->close_fd();
}

void HttpConnection::close() {
  socket_->closed = true;
  socket_->close_fd();
}

// Holds the handler's thread on stop_cv_ until the destructor's notify_all; the fixture then shuts
// the socket down.
void HttpConnection::stall() { fixture_.wait_for_stop(); }

HttpFixture::HttpFixture(HttpHandler handler, HttpFixtureOptions options)
    : handler_(std::move(handler)), options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The zeroed port asks the kernel for a free one; getsockname then reads the chosen port back
  // into port_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, so accept_loop never sees a half-set listener or port.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Setting stopping_ under mutex_ keeps wait_for_stop from missing the notify. Shutting the
// listener makes accept4 fail, and joining the acceptor stops new threads. Shutting each socket
// ends blocked recv and poll calls in serve and tunnel. The fds close only after every thread is
// joined.
HttpFixture::~HttpFixture() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& socket : sockets_) socket->shutdown_both();
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
  // No lock needed here: every thread that touched sockets_ has been joined.
  for (auto& socket : sockets_) socket->close_fd();
  ::close(listen_fd_);
}

std::string HttpFixture::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

HttpRequest HttpFixture::last_request() const {
  std::lock_guard lock(mutex_);
  return requests_.empty() ? HttpRequest{} : requests_.back();
}

void HttpFixture::wait_for_stop() {
  std::unique_lock lock(mutex_);
  stop_cv_.wait(lock, [this] { return stopping(); });
}

// EINTR and ECONNABORTED retry. Any other failure, including the one the destructor's shutdown
// causes, ends the loop. Checking stopping under mutex_ closes a socket accepted after stop began
// instead of giving it a thread.
void HttpFixture::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    if (stopping()) {
      ::close(fd);
      return;
    }
    auto socket = std::make_shared<HttpSocket>();
    socket->fd = fd;
    sockets_.push_back(socket);
    // Indexes come from accepted_, so connections() counts every socket handed a thread, and
    // index() starts at 0.
    const std::size_t index = accepted_++;
    threads_.emplace_back([this, socket, index] { serve(socket, index); });
  }
}

void HttpFixture::serve(std::shared_ptr<HttpSocket> socket, std::size_t index) {
  // Runs on every exit from serve, including early returns on end of stream or a bad head, so
  // ended() counts each one.
  struct CountEnd {
    std::atomic<std::size_t>& ended;
    ~CountEnd() { ++ended; }
  } count_end{ended_};
  HttpConnection conn(*this, socket, index);
  std::string buffer;
  // Keep-alive: bytes after one request stay in buffer, so a pipelined next request is parsed
  // without another read.
  while (conn.is_open() && !stopping()) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(socket->fd, buffer)) return;
    // The head keeps its last "\r\n" but not the blank line; the erase removes both, 4 bytes past
    // head_end.
    auto request = parse_head(std::string_view(buffer).substr(0, head_end + 2));
    buffer.erase(0, head_end + 4);
    if (!request) return;
    if (options_.read_bodies) {
      // A missing or non-numeric content-length counts as 0. With read_bodies off, body bytes stay
      // in buffer and are read as the start of the next head.
      const std::size_t length = std::strtoull(request->header("content-length").value_or("0").c_str(), nullptr, 10);
      while (buffer.size() < length)
        if (!read_more(socket->fd, buffer)) return;
      request->body = buffer.substr(0, length);
      buffer.erase(0, length);
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so requests() shows it even when the handler stalls or
      // resets.
      requests_.push_back(*request);
    }
    handler_(*request, conn);
  }
}

ConnectProxy::ConnectProxy(int refuse_status)
    : server_([refuse_status](const HttpRequest& request, HttpConnection& conn) {
        tunnel(request, conn, refuse_status);
      }) {}

// Lists every recorded request, including refused and non-CONNECT ones.
std::vector<std::string> ConnectProxy::targets() const {
  std::vector<std::string> out;
  for (const auto& request : server_.requests()) out.push_back(request.target);
  return out;
}

void ConnectProxy::tunnel(const HttpRequest& request, HttpConnection& conn, int refuse_status) {
  // A non-zero refuse_status answers every request with it, and a non-CONNECT method gets 400;
  // both then close.
  if (request.method != "CONNECT" || refuse_status != 0) {
    conn.reply(refuse_status != 0 ? refuse_status : 400, "");
    conn.close();
    return;
  }
  // Only loopback targets: the tests never reach out.
  const auto colon = request.target.rfind(':');
  // The port after the last colon, so "host:8443" gives 8443; the host part is ignored.
  const int port = std::atoi(request.target.substr(colon + 1).c_str());
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    // An upstream that refuses the connection gets the client a 502 and a closed connection.
    conn.reply(502, "");
    conn.close();
    return;
  }
  conn.write("HTTP/1.1 200 Connection established\r\n\r\n");
  // Each wakeup reads whichever side is ready and writes to the other (1 - i). Waking on POLLHUP
  // and POLLERR makes a closed side's recv return 0 or fail, which ends the tunnel, as does a
  // failed write.
  pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
  char chunk[65536];
  for (;;) {
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, chunk, sizeof chunk, 0);
      done = n <= 0 || !write_all(fds[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    if (done) break;
    // The fixture shutting down ends the client side's poll with POLLHUP.
  }
  ::close(upstream);
  // Once either side ends, both are closed.
  conn.close();
}

}  // namespace kovra::testing
