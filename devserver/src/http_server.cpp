#include "http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kovra/text.hpp"

namespace kovra::devserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBlock = std::size_t{16} << 10;
// How long a refused connection is read and discarded before it is closed,
// so that the refusal reaches a client still sending instead of being
// lost to the reset that closing on unread bytes would cause.
constexpr std::chrono::milliseconds kDrainTime{2'000};

// Sizes, extensions and trailers of a chunked body may add this much to the
// body's own limit on the wire.
std::size_t with_framing(std::size_t cap) { return cap + cap / 8 + 4096; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

enum class HeadState { partial, complete, target_too_long, headers_too_large };

struct Connection {
  Connection(int descriptor, std::atomic<std::size_t>& open_count) : fd(descriptor), open(open_count) {}
  ~Connection() {
    ::close(fd);
    open.fetch_sub(1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Drops what the last request consumed and starts scanning the next head.
  void next_request(std::size_t consumed) {
    buffer.erase(0, consumed);
    scanned = line_start = lines = head_end = 0;
  }

  int fd;
  std::atomic<std::size_t>& open;
  std::string buffer;       // received and not yet consumed by a request
  std::size_t scanned = 0;  // how far the head has been looked at
  std::size_t line_start = 0;
  std::size_t lines = 0;     // complete lines of the head so far
  std::size_t head_end = 0;  // once complete: the head's length, blank line included
  Clock::time_point deadline;
  std::size_t requests = 0;
  bool draining = false;  // refused: read and discarded until it closes
};

// Scans the bytes received since the last call.
HeadState scan(Connection& c, const ServerLimits& limits) {
  auto too_long = [&c] { return c.lines == 0 ? HeadState::target_too_long : HeadState::headers_too_large; };
  for (; c.scanned < c.buffer.size(); ++c.scanned) {
    if (c.buffer[c.scanned] != '\n') continue;
    std::size_t length = c.scanned - c.line_start;  // its '\r' included
    if (length == 1 && c.buffer[c.line_start] == '\r' && c.lines > 0) {
      c.head_end = c.scanned + 1;
      return c.head_end > limits.max_head_bytes ? HeadState::headers_too_large : HeadState::complete;
    }
    if (length > limits.max_line_bytes + 1) return too_long();
    if (++c.lines > limits.max_headers + 1) return HeadState::headers_too_large;
    c.line_start = c.scanned + 1;
  }
  if (c.buffer.size() - c.line_start > limits.max_line_bytes + 1) return too_long();
  if (c.buffer.size() > limits.max_head_bytes) return HeadState::headers_too_large;
  return HeadState::partial;
}

// How the body of a request is framed, from its head.
struct BodyFraming {
  // How many body bytes the library may read: what Content-Length announces
  // (never more than the cap), the cap plus framing for a chunked body, and
  // none otherwise.
  std::size_t allowance = 0;
  bool chunked = false;
};

BodyFraming framing_of(std::string_view head, const ServerLimits& limits) {
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::string_view method = request_line.substr(0, request_line.find(' '));
  std::string_view target = request_line.substr(std::min(request_line.size(), method.size() + 1));
  target = target.substr(0, target.find(' '));
  std::string_view path = target.substr(0, target.find('?'));
  std::size_t cap = limits.body_cap ? limits.body_cap(method, path) : 0;

  BodyFraming framing;
  std::optional<std::uint64_t> length;
  for (std::size_t at = line_end + 2; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (ascii_iequals(name, "Transfer-Encoding")) framing.chunked = true;
    if (ascii_iequals(name, "Content-Length") && !length) {
      std::uint64_t parsed = 0;
      auto [end_of_number, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      length = (ec == std::errc() && end_of_number == value.data() + value.size()) ? parsed : 0;
    }
  }
  if (framing.chunked) framing.allowance = with_framing(cap);
  else if (length) framing.allowance = static_cast<std::size_t>(std::min<std::uint64_t>(*length, cap));
  return framing;
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

void address_of(int fd, int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  std::string_view digits(service);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
}

// One request's view of its connection for the library: the head from the
// bytes gathered, then at most the body's allowance, then the end.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(Connection& c, BodyFraming framing, std::chrono::milliseconds io_timeout)
      : c_(c), body_left_(framing.allowance), chunked_(framing.chunked), io_timeout_(io_timeout) {}

  bool is_readable() const override { return taken_ < c_.buffer.size() || wait_for(c_.fd, POLLIN, io_timeout_); }
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, io_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < c_.head_end) return take_buffered(ptr, std::min(size, c_.head_end - taken_));
    if (body_left_ == 0) return 0;
    size = std::min(size, body_left_);
    ssize_t got = 0;
    if (taken_ < c_.buffer.size()) {
      got = take_buffered(ptr, size);
    } else {
      if (!wait_for(c_.fd, POLLIN, io_timeout_)) return -1;
      do got = ::recv(c_.fd, ptr, size, 0);
      while (got < 0 && errno == EINTR);
      if (got <= 0) return got < 0 ? -1 : 0;
    }
    body_left_ -= static_cast<std::size_t>(got);
    return got;
  }

  ssize_t write(const char* ptr, size_t size) override {
    note_response(std::string_view(ptr, size));
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t sent = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, getsockname, ip, port); }
  socket_t socket() const override { return c_.fd; }

  // Bytes of the connection's buffer the request used.
  std::size_t consumed() const { return taken_; }
  // Whether the next request can follow on this connection: the library
  // took the whole head, no announced body byte is left unread and the
  // response did not end the connection. Where a chunked body ends only the
  // library knows; an error answer to one ends the connection (the routes'
  // error handler says so in the response).
  bool may_continue() const { return taken_ >= c_.head_end && (body_left_ == 0 || chunked_) && head_done_ && !closes_; }

 private:
  ssize_t take_buffered(char* ptr, std::size_t size) {
    std::size_t n = std::min(size, c_.buffer.size() - taken_);
    std::memcpy(ptr, c_.buffer.data() + taken_, n);
    taken_ += n;
    return static_cast<ssize_t>(n);
  }

  // Watches the response head for "Connection: close", skipping interim
  // (1xx) responses.
  void note_response(std::string_view bytes) {
    if (head_done_) return;
    response_.append(
        bytes.substr(0, std::min(bytes.size(), kReceiveBlock - std::min(kReceiveBlock, response_.size()))));
    std::size_t end = response_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string_view head(response_.data(), end + 2);
    if (head.starts_with("HTTP/1.1 1")) {
      response_.erase(0, end + 4);
      return note_response({});
    }
    head_done_ = true;
    closes_ = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
  }

  Connection& c_;
  std::size_t taken_ = 0;
  std::size_t body_left_;
  bool chunked_;
  std::chrono::milliseconds io_timeout_;
  std::string response_;
  bool head_done_ = false;
  bool closes_ = false;
};

void send_refusal(int fd, int status, std::string_view reason, std::string_view text) {
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\n\r\n{}\n",
      status, reason, text.size() + 1, text);
  (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Runs each new connection's job where the library hands it over: the job
// only passes the connection on.
class HandOver final : public httplib::TaskQueue {
 public:
  explicit HandOver(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  void enqueue(std::function<void()> job) override { job(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

}  // namespace

class HttpServer::Dispatcher {
 public:
  Dispatcher(HttpServer& server, ServerLimits limits)
      : server_(server), limits_(std::move(limits)), pool_(limits_.workers) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
    waiter_ = std::thread([this] { wait_loop(); });
  }

  ~Dispatcher() {
    shutdown();
    ::close(wake_fd_);
    ::close(epoll_fd_);
  }

  // From the library's accept loop.
  void accept(int fd) {
    if (open_.fetch_add(1) >= limits_.max_connections) {
      open_.fetch_sub(1);
      ::close(fd);
      return;
    }
    auto connection = std::make_shared<Connection>(fd, open_);
    connection->deadline = Clock::now() + limits_.head_deadline;
    hand_to_waiter(std::move(connection));
  }

  // Closes every waiting connection, then lets the workers finish theirs.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    waiter_.join();
    pool_.shutdown();
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  void hand_to_waiter(std::shared_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      arriving_.push_back(std::move(connection));
    }
    wake();
  }

  // ---- The waiting thread ------------------------------------------------

  void wait_loop() {
    std::vector<epoll_event> events(64);
    for (;;) {
      int ready = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms());
      if (ready < 0 && errno != EINTR) break;
      for (int i = 0; i < ready; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_fd_) {
          if (!take_arrivals()) return close_all();
          continue;
        }
        auto found = waiting_.find(fd);
        // A copy: receiving may remove the connection from the map.
        if (found != waiting_.end()) receive(std::shared_ptr<Connection>(found->second));
      }
      expire(Clock::now());
    }
    close_all();
  }

  int wait_ms() const {
    auto earliest = Clock::now() + std::chrono::seconds(1);
    for (const auto& [fd, c] : waiting_) earliest = std::min(earliest, c->deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(left, 0) + 1);
  }

  // False once the server is stopping.
  bool take_arrivals() {
    std::uint64_t count = 0;
    (void)::read(wake_fd_, &count, sizeof count);
    std::vector<std::shared_ptr<Connection>> arrivals;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      arrivals.swap(arriving_);
    }
    for (auto& connection : arrivals) arm(std::move(connection));
    return true;
  }

  void close_all() {
    for (auto& [fd, c] : waiting_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.clear();
    std::lock_guard lock(mutex_);
    arriving_.clear();
  }

  // Waits for the connection's next head, unless its buffer holds it already.
  void arm(std::shared_ptr<Connection> c) {
    if (!c->draining && !c->buffer.empty() && !settle(c)) return;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = c->fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &event) != 0) return;
    waiting_.emplace(c->fd, std::move(c));
  }

  // Acts on a scanned head: true while it is still partial.
  bool settle(const std::shared_ptr<Connection>& c) {
    switch (scan(*c, limits_)) {
      case HeadState::partial: return true;
      case HeadState::complete: dispatch(c); return false;
      case HeadState::target_too_long: refuse(*c, 414, "URI Too Long", "request target too long"); return true;
      case HeadState::headers_too_large:
        refuse(*c, 431, "Request Header Fields Too Large", "request header fields too large");
        return true;
    }
    return true;
  }

  void refuse(Connection& c, int status, std::string_view reason, std::string_view text) {
    send_refusal(c.fd, status, reason, text);
    start_draining(c);
  }

  void start_draining(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.buffer.clear();
    c.deadline = Clock::now() + kDrainTime;
  }

  void receive(const std::shared_ptr<Connection>& c) {
    char block[kReceiveBlock];
    for (;;) {
      ssize_t got = ::recv(c->fd, block, sizeof block, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) return forget(c->fd);
      if (c->draining) continue;
      if (c->buffer.empty()) c->deadline = Clock::now() + limits_.head_deadline;
      c->buffer.append(block, static_cast<std::size_t>(got));
      bool partial = settle(c);
      if (c->draining) continue;
      if (!partial) return;  // handed to a worker (and forgotten here)
    }
  }

  void dispatch(const std::shared_ptr<Connection>& c) {
    if (waiting_.contains(c->fd)) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    }
    std::shared_ptr<Connection> keep = c;
    waiting_.erase(c->fd);
    pool_.enqueue([this, keep] { serve(keep); });
  }

  void forget(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
  }

  void expire(Clock::time_point now) {
    std::vector<int> expired;
    for (auto& [fd, c] : waiting_) {
      if (c->deadline > now) continue;
      if (!c->draining && !c->buffer.empty()) {
        refuse(*c, 408, "Request Timeout", "request head not received in time");
        continue;
      }
      expired.push_back(fd);
    }
    for (int fd : expired) forget(fd);
  }

  // ---- The workers -------------------------------------------------------

  void serve(const std::shared_ptr<Connection>& c) {
    bool keep = false;
    std::size_t consumed = 0;
    {
      std::string_view head(c->buffer.data(), c->head_end);
      RequestStream stream(*c, framing_of(head, limits_), limits_.io_timeout);
      bool last = ++c->requests >= server_.keep_alive_max_count_ || server_.svr_sock_ == INVALID_SOCKET;
      bool closed = false;
      bool ok = server_.process_request(stream, last, closed, nullptr);
      keep = ok && !closed && !last && stream.may_continue();
      consumed = stream.consumed();
    }
    if (keep) {
      c->next_request(consumed);
      c->deadline = Clock::now() + (c->buffer.empty() ? limits_.idle_timeout : limits_.head_deadline);
    } else {
      start_draining(*c);
    }
    hand_to_waiter(c);
  }

  HttpServer& server_;
  ServerLimits limits_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<std::size_t> open_{0};

  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> arriving_;

  // The waiting thread's own.
  std::unordered_map<int, std::shared_ptr<Connection>> waiting_;

  httplib::ThreadPool pool_;
  std::thread waiter_;
};

HttpServer::HttpServer(ServerLimits limits) : dispatcher_(std::make_unique<Dispatcher>(*this, std::move(limits))) {
  new_task_queue = [this] { return new HandOver([this] { dispatcher_->shutdown(); }); };
}

HttpServer::~HttpServer() { dispatcher_.reset(); }

bool HttpServer::process_and_close_socket(socket_t sock) {
  dispatcher_->accept(sock);
  return true;
}

}  // namespace kovra::devserver
