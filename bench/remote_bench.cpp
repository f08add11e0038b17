// Small GET requests on one Remote from several threads against a loopback
// keep-alive server: requests per second, and how many connections the
// server accepted (kept-alive connections are reused, so at most one per
// thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/remote.hpp"

namespace {

// Answers every request on every connection with a small JSON list.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 128);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([fd] { serve(fd); });
    }
  }

  static void serve(int fd) {
    static const std::string body = R"(["alpha","beta","gamma"])";
    static const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      buffer.erase(0, end + 4);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

void BM_SmallGets(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 200;
  LoopbackServer server;
  const auto remote = kovra::remote::Remote::create(server.url(), "bench-token");
  const kovra::remote::Request request{"GET", server.url() + "/games", std::nullopt, {}, false, false};
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i)
          if (!remote.send(request)) ++failures;
      });
    for (auto& thread : pool) thread.join();
  }
  if (failures.load() != 0) state.SkipWithError("a request failed");
  state.SetItemsProcessed(state.iterations() * threads * kPerThread);
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * threads * kPerThread), benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(server.accepted());
}
BENCHMARK(BM_SmallGets)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same through an endpoint method, the reply read as JSON.
void BM_ListGames8Threads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  LoopbackServer server;
  const auto remote = kovra::remote::Remote::create(server.url(), std::nullopt);
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
      pool.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i)
          if (!remote.list_games()) ++failures;
      });
    for (auto& thread : pool) thread.join();
  }
  if (failures.load() != 0) state.SkipWithError("a request failed");
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kThreads * kPerThread), benchmark::Counter::kIsRate);
  state.counters["connections"] = static_cast<double>(server.accepted());
}
BENCHMARK(BM_ListGames8Threads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
