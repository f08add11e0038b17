// Encoding and decoding a large build's manifest: 100,000 files holding
// 1,000,000 chunks.
//
// Besides the timings, the program first prints (to stderr) the peak memory
// of one encode and one decode, each measured in a child process forked
// before any benchmark has run, so that no heap memory freed by earlier
// iterations hides the cost: the kernel's high-water mark is reset
// (/proc/self/clear_refs), the operation runs once, and VmHWM is read
// against the resident size at the reset.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "kovra/manifest.hpp"

namespace {

using kovra::manifest::ChunkRef;
using kovra::manifest::FileEntry;
using kovra::manifest::Manifest;

constexpr int kFiles = 100'000;
constexpr int kChunksPerFile = 10;

const Manifest& big_manifest() {
  static const Manifest manifest = [] {
    Manifest m;
    m.files.reserve(kFiles);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int f = 0; f < kFiles; ++f) {
      FileEntry file{fmt::format("content/paks/group{:03}/asset{:06}.pak", f % 1000, f), {}};
      file.chunks.reserve(kChunksPerFile);
      for (int c = 0; c < kChunksPerFile; ++c) {
        ChunkRef ref;
        for (auto& b : ref.hash.bytes) b = static_cast<std::uint8_t>((x = x * 6364136223846793005ull + 1) >> 56);
        ref.len = 2'097'152 + c;
        file.chunks.push_back(ref);
      }
      m.files.push_back(std::move(file));
    }
    return m;
  }();
  return manifest;
}

const kovra::Bytes& big_manifest_bytes() {
  static const kovra::Bytes bytes = big_manifest().to_bytes();
  return bytes;
}

// VmRSS or VmHWM of this process, in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void print_peak(const char* what, const std::function<void()>& operation) {
  pid_t child = ::fork();
  if (child == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";
    long baseline = status_kib("VmRSS");
    operation();
    long peak = status_kib("VmHWM");
    std::fprintf(stderr, "peak memory of one %s: %.1f MiB above %.1f MiB resident before it\n", what,
                 (peak - baseline) / 1024.0, baseline / 1024.0);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

void BM_ManifestToBytes(benchmark::State& state) {
  const Manifest& manifest = big_manifest();
  std::size_t size = 0;
  for (auto _ : state) {
    kovra::Bytes bytes = manifest.to_bytes();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["encoded_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ManifestToBytes)->Unit(benchmark::kMillisecond);

void BM_ManifestFromBytes(benchmark::State& state) {
  const kovra::Bytes& bytes = big_manifest_bytes();
  for (auto _ : state) {
    auto decoded = Manifest::from_bytes(bytes);
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded->files.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ManifestFromBytes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  big_manifest_bytes();  // both inputs exist before either measurement
  print_peak("Manifest::to_bytes", [] { benchmark::DoNotOptimize(big_manifest().to_bytes().data()); });
  print_peak("Manifest::from_bytes", [] {
    auto decoded = Manifest::from_bytes(big_manifest_bytes());
    benchmark::DoNotOptimize(decoded->files.data());
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
