// Single-thread throughput of cutting, cutting + hashing and hashing alone
// over 512 MiB of pseudo-random bytes in memory, with the system's own
// b3sum on the same bytes as the reference for what BLAKE3 can do here.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovra/chunker.hpp"

namespace {

using kovra::chunker::ChunkHash;
using kovra::chunker::FastCdc;

constexpr std::size_t kStreamSize = std::size_t{512} << 20;
constexpr std::size_t kBlockSize = std::size_t{2} << 20;

const std::vector<std::uint8_t>& stream() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kStreamSize);
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i < out.size(); i += 8) {
      x += 0x9E3779B97F4A7C15ull;  // splitmix64
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      for (int j = 0; j < 8; ++j) out[i + j] = static_cast<std::uint8_t>(z >> (8 * j));
    }
    return out;
  }();
  return bytes;
}

// Cuts the whole stream; answers the number of chunks.
std::size_t cut_all(const FastCdc& cdc, std::span<const std::uint8_t> data) {
  std::size_t chunks = 0;
  while (!data.empty()) {
    auto n = cdc.cut(data);
    if (!n) std::abort();
    data = data.subspan(*n);
    ++chunks;
  }
  return chunks;
}

// Chunks and hashes the whole stream the way a commit does, through a reader.
std::size_t chunk_all(const FastCdc& cdc, std::span<const std::uint8_t> data) {
  kovra::chunker::MemoryReader reader(data);
  std::size_t chunks = 0;
  auto status = cdc.chunk(reader, [&](const kovra::chunker::Chunk& chunk) -> kovra::Status {
    benchmark::DoNotOptimize(chunk.hash);
    ++chunks;
    return {};
  });
  if (!status) std::abort();
  return chunks;
}

// Throughput in MB/s (10^6 bytes) next to the library's own binary rate.
void report_bytes(benchmark::State& state) {
  auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(kStreamSize);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_FastCdcCut(benchmark::State& state) {
  const FastCdc cdc;
  std::size_t chunks = 0;
  for (auto _ : state) chunks = cut_all(cdc, stream());
  report_bytes(state);
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_FastCdcChunkAndHash(benchmark::State& state) {
  const FastCdc cdc;
  std::size_t chunks = 0;
  for (auto _ : state) chunks = chunk_all(cdc, stream());
  report_bytes(state);
  state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_ChunkHash2MiB(benchmark::State& state) {
  std::span<const std::uint8_t> data = stream();
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kBlockSize) {
      benchmark::DoNotOptimize(ChunkHash::of(data.subspan(at, kBlockSize)));
    }
  }
  report_bytes(state);
}

// The stream as a file in /tmp for b3sum, removed at exit.
const std::string& stream_file() {
  static const std::string path = [] {
    std::string p = "/tmp/kovra-chunker-bench-" + std::to_string(getpid()) + ".bin";
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(stream().data(), 1, kStreamSize, f) != kStreamSize) std::abort();
    std::fclose(f);
    std::atexit([] { std::remove(stream_file().c_str()); });
    return p;
  }();
  return path;
}

// The reference: the system's b3sum on one thread over the same bytes, as
// a file in the page cache, timed from outside (process start included).
void BM_B3sumOneThread(benchmark::State& state) {
  const std::string command = "b3sum --num-threads 1 " + stream_file() + " > /dev/null";
  if (std::system(command.c_str()) != 0) {  // also warms the page cache
    state.SkipWithError("b3sum failed (is Debian's b3sum installed?)");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("b3sum failed");
      break;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  report_bytes(state);
}

BENCHMARK(BM_FastCdcCut)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FastCdcChunkAndHash)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ChunkHash2MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One untimed pass faults the pages in and warms the caches.
  const FastCdc cdc;
  benchmark::DoNotOptimize(chunk_all(cdc, stream()));
  benchmark::DoNotOptimize(cut_all(cdc, stream()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
