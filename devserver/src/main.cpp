// devserver: the development build server. See --help.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "catalog.hpp"
#include "connection.hpp"
#include "content.hpp"
#include "demo.hpp"
#include "faults.hpp"
#include "http_server.hpp"
#include "options.hpp"
#include "routes.hpp"

namespace {

using namespace kovra::devserver;

constexpr time_t kKeepAliveSeconds = 60;  // longer than clients keep idle connections

int fail_start(std::string_view message) {
  fmt::print(stderr, "devserver: {}\n", message);
  return 1;
}

ServerLimits limits_of(const Options& options) {
  ServerLimits limits;
  limits.workers = options.threads;
  limits.idle_timeout = std::chrono::seconds(kKeepAliveSeconds);
  limits.body_cap = body_cap;
  return limits;
}

void configure(httplib::Server& server, const Options& options, int& listen_fd) {
  server.set_keep_alive_max_count(1'000'000);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // Every body is held to its own, smaller limit (body_cap) as it arrives.
  server.set_payload_max_length(std::size_t{256} << 20);
  server.set_tcp_nodelay(true);
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = sock;
  });
  if (options.log) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      fmt::print(stderr, "{} {} {}\n", req.method, req.target, res.status);
    });
  }
}

// SIGINT and SIGTERM stop the server from a thread of their own, so that
// stopping happens outside any signal handler.
// A signal can arrive before the accept loop runs, when stop() would do
// nothing: wait for the loop (or for its end) before stopping it.
std::thread start_signal_watch(httplib::Server& server, const sigset_t& signals, int port,
                               const std::atomic<bool>& finished) {
  return std::thread([&server, signals, port, &finished] {
    int received = 0;
    sigwait(&signals, &received);
    while (!server.is_running() && !finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
    end_reads(port);
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_options(args);
  if (!options) {
    fmt::print(stderr, "devserver: {}\nTry devserver --help.\n", options.error().message);
    return 2;
  }
  if (options->help) {
    fmt::print("{}", help_text());
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the watcher receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto content = ContentStore::open(options->data);
  if (!content)
    return fail_start(fmt::format("cannot open the store in {}: {}", options->data.string(), content.error().message));
  auto catalog = Catalog::open(options->data / "devserver.db");
  if (!catalog) return fail_start(catalog.error().message);
  for (const auto& game : options->games) {
    if (auto added = (*catalog)->add_game(game); !added) return fail_start(added.error().message);
  }
  if (options->demo) {
    if (auto seeded = seed_demo(**content, **catalog, std::time(nullptr)); !seeded) {
      return fail_start(fmt::format("cannot seed the demo data: {}", seeded.error().message));
    }
  }

  Faults faults(options->faults);
  ServerContext context{**content, **catalog, options->accounts, faults};
  HttpServer server(limits_of(*options));
  int listen_fd = -1;
  configure(server, *options, listen_fd);
  install_routes(server, context);

  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port(options->host);
    if (port < 0) return fail_start(fmt::format("cannot listen on {}", options->host));
  } else if (!server.bind_to_port(options->host, port)) {
    return fail_start(fmt::format("cannot listen on {}:{}", options->host, port));
  }
  // The library listens with a backlog of 5; eight transfer connections
  // opened at once would overflow it.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);

  std::atomic<bool> finished{false};
  std::thread watcher = start_signal_watch(server, signals, port, finished);
  fmt::print("listening on {}:{}\n", options->host, port);
  std::fflush(stdout);

  bool served = server.listen_after_bind();
  finished = true;
  if (!served && server.is_running()) server.stop();
  // Wake the watcher if the server ended on its own.
  if (watcher.joinable()) {
    kill(getpid(), SIGTERM);
    watcher.join();
  }
  return served ? 0 : 1;
}
