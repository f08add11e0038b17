#include "connection.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <string>

#include <httplib.h>

namespace kovra::devserver {
namespace {

struct Endpoint {
  std::string host;
  int port = -1;
  bool operator==(const Endpoint&) const = default;
};

template <typename Query>
Endpoint endpoint_of(int fd, Query query) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  Endpoint endpoint{host, -1};
  std::string_view digits(port);
  std::from_chars(digits.data(), digits.data() + digits.size(), endpoint.port);
  return endpoint;
}

// Calls `visit(fd)` for every open descriptor of this process until it
// answers true; answers that descriptor, or -1.
template <typename Visit>
int find_descriptor(Visit visit) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    if (visit(fd)) return fd;
  }
  return -1;
}

// The library hands handlers no socket; the request's two addresses name its
// connection uniquely among this process's sockets.
int find_socket(const httplib::Request& request) {
  Endpoint peer{request.remote_addr, request.remote_port};
  Endpoint local{request.local_addr, request.local_port};
  return find_descriptor(
      [&](int fd) { return endpoint_of(fd, getpeername) == peer && endpoint_of(fd, getsockname) == local; });
}

}  // namespace

bool reset_connection(const httplib::Request& request) {
  int fd = find_socket(request);
  if (fd < 0) return false;
  // Disconnecting a TCP socket by connecting it to AF_UNSPEC aborts the
  // connection with a reset and leaves the descriptor itself open.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return connect(fd, &unspecified, sizeof unspecified) == 0;
}

void end_reads(int port) {
  find_descriptor([port](int fd) {
    if (endpoint_of(fd, getsockname).port == port && endpoint_of(fd, getpeername).port >= 0) shutdown(fd, SHUT_RD);
    return false;
  });
}

}  // namespace kovra::devserver
