// The development server's memory under hostile request bodies, against
// ordinary uploads as the reference. Each benchmark starts its own server,
// sends its bodies from 16 connections at once, and reports the server's
// resident memory: at rest after start (rest_MiB) and its peak over the
// run (peak_MiB, the kernel's high-water mark).
//
//   Reference          16 valid 8 MiB chunk uploads with a token
//   UnknownTokenBody   16 chunked 32 MiB manifest uploads without a token
//   ChunkPastLimit     16 chunked 32 MiB chunk uploads with a token
//   CompressedJson     16 gzip bodies of about 0.3 MiB that unpack to 256 MiB
//
// The server binary is the one of this build tree (../devserver/devserver
// beside this program) or the one named by KOVRA_DEVSERVER.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devserver_launch.hpp"
#include "kovra/chunker.hpp"

namespace {

namespace stdfs = std::filesystem;
using kovra::chunker::ChunkHash;

constexpr int kConnections = 16;
const std::string kToken = "bench-token";

stdfs::path server_binary() {
  if (const char* named = std::getenv("KOVRA_DEVSERVER")) return named;
  return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "devserver" / "devserver";
}

// One server in a temporary folder, for one benchmark.
class Server {
 public:
  Server() {
    char pattern[] = "/tmp/kovra-hostile-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto started = kovra::devserver::RunningServer::start(
        {server_binary(), {"--data", (dir_ / "data").string(), "--token", "bench=" + kToken}, std::nullopt});
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
      return;
    }
    process_.emplace(std::move(*started));
    port_ = process_->port();
  }

  ~Server() {
    process_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  int port() const { return port_; }

  // A line of /proc/{pid}/status ("VmRSS", "VmHWM") in MiB.
  double memory_mib(const std::string& key) const {
    std::ifstream status(fmt::format("/proc/{}/status", process_ ? process_->pid() : 0));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
    return 0;
  }

 private:
  stdfs::path dir_;
  std::optional<kovra::devserver::RunningServer> process_;
  int port_ = 0;
};

// Sends `head` and then `body_size` bytes, in the blocks `block_at` gives, on
// a fresh connection, and answers the response's status (0 for none).
int send_request(int port, const std::string& head, std::size_t body_size,
                 const std::function<std::string_view(std::size_t offset)>& block_at) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    auto send_all = [fd](std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    };
    bool open = send_all(head);
    for (std::size_t offset = 0; open && offset < body_size;) {
      std::string_view block = block_at(offset);
      open = send_all(block);
      offset += block.size();
    }
    std::string response;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (response.find("\r\n") == std::string::npos && poll(&p, 1, 30'000) > 0) {
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      response.append(buffer, static_cast<std::size_t>(got));
    }
    if (response.starts_with("HTTP/1.1 ")) status = std::atoi(response.c_str() + 9);
  }
  close(fd);
  return status;
}

struct Scenario {
  std::string head;
  std::size_t body_size;
  std::function<std::string_view(std::size_t)> block_at;
  int expected;  // the status every request is answered with
};

// Runs the scenario from kConnections threads at once per iteration and
// reports the server's memory.
void run(benchmark::State& state, const std::function<Scenario(int connection)>& make) {
  Server server;
  if (server.port() == 0) return state.SkipWithError("the development server did not start");
  std::vector<Scenario> scenarios;
  for (int i = 0; i < kConnections; ++i) scenarios.push_back(make(i));
  const double rest = server.memory_mib("VmRSS");
  int unexpected = 0;
  for (auto _ : state) {
    std::vector<int> statuses(kConnections, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        const Scenario& s = scenarios[static_cast<std::size_t>(i)];
        statuses[static_cast<std::size_t>(i)] = send_request(server.port(), s.head, s.body_size, s.block_at);
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kConnections; ++i) {
      if (statuses[static_cast<std::size_t>(i)] != scenarios[static_cast<std::size_t>(i)].expected) ++unexpected;
    }
  }
  // Answers other than the expected refusal (none, or a reset that cut it off).
  state.counters["unexpected"] = static_cast<double>(unexpected);
  state.counters["rest_MiB"] = rest;
  state.counters["peak_MiB"] = server.memory_mib("VmHWM");
}

std::string random_block(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 generator(seed);
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// A chunked body of 64 KiB pieces.
const std::string& chunked_piece() {
  static const std::string piece = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, 'x'));
  return piece;
}

// About 0.3 MiB of gzip that unpacks to 256 MiB of zeros.
const std::string& gzip_bomb() {
  static const std::string bomb = [] {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(1 << 20, '\0');
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    for (int i = 0; i < 256; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      int flush = i == 255 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        deflate(&z, flush);
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

void BM_Reference(benchmark::State& state) {
  constexpr std::size_t kSize = 8 << 20;
  std::vector<std::string> chunks;
  for (int i = 0; i < kConnections; ++i) chunks.push_back(random_block(kSize, static_cast<std::uint64_t>(i)));
  run(state, [&](int i) {
    const std::string& chunk = chunks[static_cast<std::size_t>(i)];
    std::string hash =
        ChunkHash::of(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())).fmt();
    return Scenario{fmt::format("PUT /chunks/{} HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                                hash, kToken, kSize),
                    kSize, [&chunk](std::size_t offset) { return std::string_view(chunk).substr(offset, 1 << 16); },
                    200};
  });
}
BENCHMARK(BM_Reference)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UnknownTokenBody(benchmark::State& state) {
  run(state, [](int) {
    std::string id = ChunkHash::of({}).fmt();
    return Scenario{
        fmt::format("PUT /manifests/{}?game=g&platform=p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", id),
        std::size_t{32} << 20, [](std::size_t) { return std::string_view(chunked_piece()); }, 401};
  });
}
BENCHMARK(BM_UnknownTokenBody)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChunkPastLimit(benchmark::State& state) {
  run(state, [](int) {
    std::string hash = ChunkHash::of({}).fmt();
    return Scenario{
        fmt::format("PUT /chunks/{} HTTP/1.1\r\nAuthorization: Bearer {}\r\nTransfer-Encoding: chunked\r\n\r\n", hash,
                    kToken),
        std::size_t{32} << 20, [](std::size_t) { return std::string_view(chunked_piece()); }, 413};
  });
}
BENCHMARK(BM_ChunkPastLimit)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CompressedJson(benchmark::State& state) {
  run(state, [](int) {
    const std::string& bomb = gzip_bomb();
    return Scenario{fmt::format("PATCH /streams/s HTTP/1.1\r\nContent-Type: application/json\r\n"
                                "Content-Encoding: gzip\r\nContent-Length: {}\r\n\r\n",
                                bomb.size()),
                    bomb.size(), [&bomb](std::size_t offset) { return std::string_view(bomb).substr(offset, 1 << 16); },
                    415};
  });
}
BENCHMARK(BM_CompressedJson)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
