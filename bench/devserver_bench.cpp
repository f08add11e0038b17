// The development server under the system's own client over loopback:
// 8 MiB chunk downloads and uploads from 8 threads on one Remote (as a
// transfer moves them), and one presence query of 100,000 hashes.
//
// The server binary is the one of this build tree (../devserver/devserver
// beside this program) or the one named by KOVRA_DEVSERVER.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devserver_launch.hpp"
#include "kovra/remote.hpp"

namespace {

namespace stdfs = std::filesystem;
using kovra::Bytes;
using kovra::chunker::ChunkHash;

// Measures the development server over loopback with the system's own client. One Server, started
// on first use, lives in a temporary folder and uploads kChunks random 8 MiB chunks while it is
// built. Each benchmark takes one Remote from it and uses on_threads to share the work among
// kThreads threads. If the start or any preload upload fails, ready() is false and every benchmark
// skips with an error. Throughput counters are iterations times chunks times kChunkSize, or
// iterations times hashes asked.
constexpr std::size_t kChunkSize = 8 << 20;
constexpr std::size_t kChunks = 32;
constexpr int kThreads = 8;

stdfs::path server_binary() {
  // KOVRA_DEVSERVER takes precedence. Otherwise the path comes from this program's directory as
  // read through /proc/self/exe, then its parent, then devserver/devserver.
  if (const char* named = std::getenv("KOVRA_DEVSERVER")) return named;
  return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "devserver" / "devserver";
}

Bytes random_chunk(std::uint64_t seed) {
  Bytes bytes(kChunkSize);
  std::mt19937_64 generator(seed);
  // kChunkSize is a multiple of 8, so each 64-bit draw fills exactly eight bytes, low byte first.
  // A given seed always yields the same chunk.
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  return bytes;
}

// One server in a temporary folder for the whole program, holding kChunks
// chunks of 8 MiB.
class Server {
 public:
  Server() {
    char pattern[] = "/tmp/kovra-devserver-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    auto started = kovra::devserver::RunningServer::start(
        {server_binary(), {"--data", (dir_ / "data").string(), "--token", "bench=" + token_}, std::nullopt});
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
      return;
    }
    process_.emplace(std::move(*started));
    url_ = process_->url();
    auto remote = client();
    for (std::size_t i = 0; i < kChunks; ++i) {
      Bytes chunk = random_chunk(i);
      hashes_.push_back(ChunkHash::of(chunk));
      // A failed preload clears url_, so ready() turns false and the benchmarks skip instead of
      // measuring against a partial store.
      if (!remote.put_chunk(hashes_.back(), chunk)) url_.clear();
    }
  }

  ~Server() {
    // process_ is reset before dir_ is removed, so the server is torn down ahead of deleting its
    // data folder.
    process_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  bool ready() const { return !url_.empty(); }
  kovra::remote::Remote client() const { return kovra::remote::Remote::create(url_, token_); }
  const std::vector<ChunkHash>& hashes() const { return hashes_; }

 private:
  stdfs::path dir_;
  std::string token_ = "bench-token";
  std::string url_;
  std::optional<kovra::devserver::RunningServer> process_;
  std::vector<ChunkHash> hashes_;
};

Server& server() {
  // As a function-local static, the server starts at the first benchmark's call and lasts for the
  // whole program.
  static Server instance;
  return instance;
}

// Runs `step(remote, index)` for every index below `count`, spread over
// kThreads threads sharing one Remote; false when any step failed.
template <typename Step>
bool on_threads(const kovra::remote::Remote& remote, std::size_t count, Step step) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // fetch_add gives each index to exactly one thread, and a thread stops once it draws an
      // index at or past count. ok is only ever cleared, so one failed step makes the whole call
      // false.
      for (std::size_t i; (i = next.fetch_add(1)) < count;) {
        if (!step(remote, i)) ok = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return ok;
}

void BM_GetChunks8Threads(benchmark::State& state) {
  if (!server().ready()) return state.SkipWithError("the development server did not start");
  auto remote = server().client();
  const auto& hashes = server().hashes();
  for (auto _ : state) {
    bool ok = on_threads(remote, hashes.size(), [&](const kovra::remote::Remote& r, std::size_t i) {
      return r.get_chunk(hashes[i]).has_value();
    });
    if (!ok) return state.SkipWithError("a download failed");
  }
  // For example, 32 chunks of 8 MiB make 256 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashes.size() * kChunkSize));
}
BENCHMARK(BM_GetChunks8Threads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PutChunks8Threads(benchmark::State& state) {
  if (!server().ready()) return state.SkipWithError("the development server did not start");
  auto remote = server().client();
  std::vector<Bytes> chunks;
  // Seeds from 1000 up give contents other than those of the preloaded chunks, which used seeds 0
  // to 31.
  for (std::size_t i = 0; i < kChunks; ++i) chunks.push_back(random_chunk(1000 + i));
  for (auto _ : state) {
    bool ok = on_threads(remote, chunks.size(), [&](const kovra::remote::Remote& r, std::size_t i) {
      return r.put_chunk(ChunkHash::of(chunks[i]), chunks[i]).has_value();
    });
    if (!ok) return state.SkipWithError("an upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunks.size() * kChunkSize));
}
BENCHMARK(BM_PutChunks8Threads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Have100k(benchmark::State& state) {
  if (!server().ready()) return state.SkipWithError("the development server did not start");
  auto remote = server().client();
  std::vector<ChunkHash> asked = server().hashes();
  for (std::uint64_t i = asked.size(); i < 100'000; ++i) {
    ChunkHash hash;
    // Each padded hash carries its index in its first eight bytes, with the rest left at their
    // default. Indices start past the stored hashes and never repeat.
    for (std::size_t j = 0; j < 8; ++j) hash.bytes[j] = static_cast<std::uint8_t>(i >> (8 * j));
    asked.push_back(hash);
  }
  for (auto _ : state) {
    auto missing = remote.missing_chunks(asked);
    // Success means every padded hash comes back missing and no stored one does: 100,000 − 32 =
    // 99,968. Any other count is treated as a failed query.
    if (!missing || missing->size() != asked.size() - server().hashes().size()) {
      return state.SkipWithError("the presence query failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * asked.size()));
}
BENCHMARK(BM_Have100k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
