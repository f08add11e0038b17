#include "helpers.hpp"
#include "remote/client_limits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kovra::remote::test {
namespace {

// No test may reach a proxy of the machine it runs on: the proxy variables
// are cleared before any test starts. Tests that need them set their own.
class ClearProxyVariables : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
  }
};

[[maybe_unused]] ::testing::Environment* const kClearProxies =
    ::testing::AddGlobalTestEnvironment(new ClearProxyVariables);

}  // namespace

std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);  // bound but never listening: the port refuses connections
  return ntohs(address.sin_port);
}

Remote quick_remote(const std::string& server, std::optional<std::string> token, std::chrono::milliseconds deadline,
                    std::chrono::milliseconds send_body) {
  internal::ClientLimits limits;
  limits.deadline = deadline;
  limits.send_body = send_body;
  return internal::create_remote(server, std::move(token), limits);
}

testing::HttpHandler answer(int status, std::string body, std::string extra_headers) {
  return [=](const testing::HttpRequest&, testing::HttpConnection& conn) { conn.reply(status, body, extra_headers); };
}

}  // namespace kovra::remote::test
