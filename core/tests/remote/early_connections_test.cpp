/*
 * Tests EarlyConnections, which opens a number of connections to a host and port ahead of time,
 * reports how many are waiting, and hands one over through take for an address asked. The tests
 * expect take to return a descriptor only when the connection went to that exact address and is
 * still open, and otherwise -1. They also expect each connection to be handed over at most once.
 * Listener supplies a real loopback server whose port the tests read back.
 */
#include "remote/early_connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "helpers.hpp"

namespace kovra::remote {
namespace {

using namespace std::chrono_literals;

// A listening socket on loopback that accepts nothing by itself.
struct Listener {
  // Created in the member initializer, so the socket exists before the constructor body binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};

  // The port is left at zero, so bind takes any free loopback port; getsockname then writes the
  // chosen port back into address, which the tests later use as the address asked.
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  ~Listener() { ::close(fd); }
  // The port as decimal text, the form open takes.
  std::string port() const { return std::to_string(ntohs(address.sin_port)); }
};

TEST(EarlyConnections, HandsOverOnlyALiveConnectionToTheAddressAsked) {
  // In the gone case the listener is closed before open runs, so nothing accepts on the port.
  enum class Server { listening, closes_it, gone };
  const struct {
    const char* name;
    Server server;
    int port_offset;  // added to the address asked for
    bool handed;
  } cases[] = {
      {"connected to the address asked", Server::listening, 0, true},
      {"another port", Server::listening, 1, false},
      {"closed by the server before any request", Server::closes_it, 0, false},
      {"refused", Server::gone, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    const std::string port = listener.port();
    // Closes the listening socket and swaps in a fresh unbound one, so the destructor still closes
    // a descriptor that this test owns.
    if (c.server == Server::gone) ::close(std::exchange(listener.fd, ::socket(AF_INET, SOCK_STREAM, 0)));
    EarlyConnections early;
    early.open("127.0.0.1", port, 1);
    // Waits until early reports one waiting, so take never runs before open has finished its work.
    ASSERT_TRUE(test::eventually([&] { return early.waiting() == 1; }));
    if (c.server == Server::closes_it) {
      // Takes the queued connection off the listener and closes it, so the client's socket sees
      // the server end it.
      const int accepted = ::accept(listener.fd, nullptr, nullptr);
      ASSERT_GE(accepted, 0);
      ::close(accepted);
    }
    sockaddr_in asked = listener.address;
    // With offset 1 and a bound port of 40000, the address asked is port 40001, which no early
    // connection went to.
    asked.sin_port = htons(static_cast<std::uint16_t>(ntohs(asked.sin_port) + c.port_offset));
    if (c.server == Server::closes_it) std::this_thread::sleep_for(50ms);  // the end reaches this side
    const int fd = early.take(reinterpret_cast<sockaddr*>(&asked), sizeof asked, 2s, {});
    EXPECT_EQ(fd >= 0, c.handed);
    if (fd >= 0) ::close(fd);
  }
}

// Three connections are opened and each take gets a distinct one; a fourth take finds none and
// returns -1.
TEST(EarlyConnections, EachConnectionIsHandedOverOnce) {
  Listener listener;
  EarlyConnections early;
  early.open("127.0.0.1", listener.port(), 3);
  ASSERT_TRUE(test::eventually([&] { return early.waiting() == 3; }));
  for (int i = 0; i < 3; ++i) {
    const int fd = early.take(reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address, 2s, {});
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  EXPECT_EQ(early.take(reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address, 2s, {}), -1);
}

}  // namespace
}  // namespace kovra::remote
