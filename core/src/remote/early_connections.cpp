/*
 * Starts non-blocking TCP connects ahead of time and later hands one over to a caller whose target
 * address matches it exactly. open spawns a jthread that runs start; start resolves the name, uses
 * only the first address, and records each started socket with a copy of its peer in opened_ under
 * the mutex. take claims a matching entry under the lock, then waits outside it for the connect to
 * finish, closing the socket if it failed or was closed by the peer. The destructor joins the
 * openers before closing what was never taken, so no opener can still be adding sockets while they
 * are closed.
 */
#include "early_connections.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kovra::remote {
namespace {

// Compares family, port and address, plus the scope id for IPv6; any other family never matches,
// so its socket is never handed out.
bool same_address(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    const auto& x = *reinterpret_cast<const sockaddr_in*>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    const auto& x = *reinterpret_cast<const sockaddr_in6*>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// Waits for a connect under way to end; true when it ended connected.
bool wait_connected(int fd, std::chrono::milliseconds most, const std::stop_token& stop) {
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    pollfd out{fd, POLLOUT, 0};
    // Polls in 100 ms slices so that a stop request is noticed within about that long, not only at
    // the deadline; EINTR just loops again.
    const int ready = ::poll(&out, 1, 100);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return false;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= until) return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // SO_ERROR holds the outcome of the non-blocking connect; a nonzero value means it was refused
  // or unreachable.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  // Before any request a byte to read, or the end, means the server has
  // given the connection up.
  pollfd in{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&in, 1, 0) == 0;
}

}  // namespace

EarlyConnections::~EarlyConnections() {
  openers_.clear();  // joins them
  for (const Opened& opened : opened_) ::close(opened.fd);
}

void EarlyConnections::open(std::string host, std::string port, std::size_t count) {
  // The lambda captures `this`, so the thread must end before the object does; the destructor's
  // clear of openers_ ensures that.
  std::jthread opener([this, host = std::move(host), port = std::move(port), count] { start(host, port, count); });
  std::lock_guard lock(mutex_);
  openers_.push_back(std::move(opener));
}

void EarlyConnections::start(const std::string& host, const std::string& port, std::size_t count) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup leaves nothing in opened_, so every later take returns -1 and curl connects as
  // usual.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return;
  const addrinfo& first = *found;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(first.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, first.ai_protocol);
    if (fd < 0) break;
    // EINPROGRESS is the normal reply for a non-blocking socket; any other failure also gives up
    // the rest of `count`.
    if (::connect(fd, first.ai_addr, first.ai_addrlen) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      break;
    }
    Opened opened{fd, {}, static_cast<socklen_t>(first.ai_addrlen)};
    std::memcpy(&opened.peer, first.ai_addr, std::min<std::size_t>(first.ai_addrlen, sizeof opened.peer));
    // Locked per socket, so take can claim the first ones while later ones are still being
    // started.
    std::lock_guard lock(mutex_);
    opened_.push_back(opened);
  }
  ::freeaddrinfo(found);
}

std::size_t EarlyConnections::waiting() {
  std::lock_guard lock(mutex_);
  return opened_.size();
}

int EarlyConnections::take(const sockaddr* address, socklen_t length, std::chrono::milliseconds most,
                           std::stop_token stop) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(opened_.begin(), opened_.end(), [&](const Opened& opened) {
      return length >= opened.length && same_address(address, opened.peer);
    });
    // The entry is erased under the lock before waiting, so no two callers ever get the same
    // descriptor.
    if (it == opened_.end()) return -1;
    fd = it->fd;
    opened_.erase(it);
  }
  if (wait_connected(fd, most, stop)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace kovra::remote
