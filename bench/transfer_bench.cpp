// Push and pull of a ~1 GiB mixed build against the development server on
// loopback, next to curl moving the same chunks over 8 parallel connections
// as the transport baseline (fetching them, and uploading them into an
// empty server), one /have round trip for 100,000 hashes, and the repeat
// pull of the next build (one file in twenty changed) into a store holding
// the first, with the server waiting before every chunk as a link's round
// trip would, paired with curl fetching the same new chunks.
//
//   transfer_bench [--dir=PATH] [--scale=N] [--devserver=PATH] [--delay-ms=N] [benchmark flags]
//
// --dir is where the tree, the stores and the server's data go (default: the
// system's temporary folder); --scale=N divides every file size by N for a
// quick run; --delay-ms is the server's wait before each chunk in the repeat
// pull (default 40). The summary at the end gives each figure against curl's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_server.hpp"
#include "bench_support.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/store.hpp"
#include "kovra/transfer.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::chunker::ChunkHash;

using Options = kovra::bench::Options;

void stop_server();

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "transfer_bench: %s\n", message.c_str());
  stop_server();
  std::exit(1);
}

void generate_tree(const stdfs::path& tree, std::uint64_t scale) {
  if (!kovra::bench::write_build_tree(tree, scale)) die("cannot write the build under " + tree.string());
}

using Server = kovra::bench::BenchServer;

struct Bench {
  Options options;
  stdfs::path work;
  std::optional<kovra::store::LocalStore> source;
  ChunkHash id;
  std::vector<ChunkHash> chunks;  // the build's distinct chunks
  std::uint64_t bytes = 0;        // their total length
  std::optional<Server> server;
  // Mean throughput of each measured transfer, in MB/s.
  double push_mbps = 0, pull_mbps = 0, curl_mbps = 0, curl_up_mbps = 0, have_ms = 0;
  // Pull paired with curl fetching into files, round by round.
  std::vector<double> paired_pull_s, paired_curl_s;
  // The repeat pull of the changed build, and curl fetching its new chunks.
  std::vector<double> repeat_pull_s, repeat_curl_s;
  std::size_t repeat_chunks = 0;
  std::uint64_t repeat_bytes = 0;
};

Bench* bench = nullptr;

void stop_server() {
  if (bench && bench->server) bench->server->stop();
}

kovra::remote::Remote client() { return kovra::remote::Remote::create(bench->server->url(), bench->server->token()); }

double mbps(std::uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Reports one iteration's wall time and adds its throughput to `sum`.
void record(benchmark::State& state, Clock::duration elapsed, double& sum) {
  state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  sum += mbps(bench->bytes, elapsed);
}

void finish(benchmark::State& state, double& mean) {
  mean /= static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bench->bytes) * state.iterations());
}

void BM_Push(benchmark::State& state) {
  double sum = 0;
  for (auto _ : state) {
    bench->server->start_empty();
    const auto remote = client();
    kovra::Progress progress;
    const auto start = Clock::now();
    auto pushed = kovra::remote::push(*bench->source, remote, bench->id, {"Bench", "Linux", {}, {}, {}}, progress);
    const auto elapsed = Clock::now() - start;
    if (!pushed) die("push: " + pushed.error().message);
    if (pushed->bytes != bench->bytes) die("push moved a different amount");
    record(state, elapsed, sum);
  }
  finish(state, sum);
  bench->push_mbps = sum;
}

// Makes sure the server holds the build, whichever benchmarks were chosen;
// when it does already, this is one /have and the manifest.
void publish() {
  kovra::Progress progress;
  auto pushed = kovra::remote::push(*bench->source, client(), bench->id, {"Bench", "Linux", {}, {}, {}}, progress);
  if (!pushed) die("push: " + pushed.error().message);
}

// Runs curl over `config` with 8 parallel transfers; answers its wall time.
Clock::duration run_curl(const stdfs::path& config) {
  // The token goes in the config file, not on a command line others can read.
  std::vector<std::string> args{"curl",     "--silent",     "--show-error",   "--no-progress-meter",
                                "--fail",   "--parallel",   "--parallel-max", "8",
                                "--config", config.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start curl");
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  return elapsed;
}

// A curl config with the bearer header and, per chunk of `chunks` (by
// default the build's), its URL and `per_chunk`.
stdfs::path write_curl_config(const std::string& name, const std::function<std::string(const ChunkHash&)>& per_chunk,
                              const std::vector<ChunkHash>* chunks = nullptr) {
  const stdfs::path config = bench->work / name;
  std::ofstream out(config);
  // Like the client, no "Expect: 100-continue" round trip before a body.
  out << fmt::format("header = \"Authorization: Bearer {}\"\nheader = \"Expect:\"\n", bench->server->token());
  for (const ChunkHash& hash : chunks ? *chunks : bench->chunks)
    out << fmt::format("url = \"{}/chunks/{}\"\n{}", bench->server->url(), hash.fmt(), per_chunk(hash));
  return config;
}

// The transport alone, upwards: the build's chunk files PUT by curl into an
// empty server.
void BM_CurlUpload(benchmark::State& state) {
  double sum = 0;
  for (auto _ : state) {
    bench->server->start_empty();
    const stdfs::path config = write_curl_config("curl-put.cfg", [](const ChunkHash& hash) {
      return fmt::format("upload-file = \"{}\"\noutput = \"/dev/null\"\n", bench->source->chunk_path(hash).string());
    });
    record(state, run_curl(config), sum);
  }
  finish(state, sum);
  bench->curl_up_mbps = sum;
}

// The transport alone, downwards: the same chunk URLs fetched by curl into
// /dev/null.
void BM_CurlFetch(benchmark::State& state) {
  publish();
  const stdfs::path config =
      write_curl_config("curl-get.cfg", [](const ChunkHash&) { return std::string("output = \"/dev/null\"\n"); });
  double sum = 0;
  for (auto _ : state) record(state, run_curl(config), sum);
  finish(state, sum);
  bench->curl_mbps = sum;
}

// Pulls `id` into `store` and answers its wall time; dies when the pull
// fails or moves other than `chunks` (when given) and `bytes`.
Clock::duration timed_pull(const kovra::store::LocalStore& store, const ChunkHash& id, std::uint64_t bytes,
                           std::optional<std::size_t> chunks = std::nullopt) {
  const auto remote = client();
  kovra::Progress progress;
  const auto start = Clock::now();
  auto pulled = kovra::remote::pull(store, remote, id, progress);
  const auto elapsed = Clock::now() - start;
  if (!pulled) die("pull: " + pulled.error().message);
  if (pulled->bytes != bytes || (chunks && pulled->chunks != *chunks)) die("pull moved a different amount");
  return elapsed;
}

// A fresh empty store at `root`.
kovra::store::LocalStore empty_store(const stdfs::path& root) {
  stdfs::remove_all(root);
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  return std::move(*store);
}

// Runs `curl_round` and `pull_round` (each answering its seconds) one right
// after the other in every round, alternating which goes first, and keeps
// the times of all rounds but the first.
template <class CurlRound, class PullRound>
void paired_rounds(benchmark::State& state, CurlRound curl_round, PullRound pull_round, std::vector<double>& curl_s,
                   std::vector<double>& pull_s) {
  int round = 0;
  for (auto _ : state) {
    double curl, pull;
    if (round % 2) {
      pull = pull_round();
      curl = curl_round();
    } else {
      curl = curl_round();
      pull = pull_round();
    }
    state.SetIterationTime(pull);
    if (round++ == 0) continue;
    curl_s.push_back(curl);
    pull_s.push_back(pull);
  }
}

// Runs curl over `config` into a fresh `files` folder, after a sync;
// answers its seconds.
double curl_into_files(const stdfs::path& files, const stdfs::path& config) {
  stdfs::remove_all(files);
  stdfs::create_directories(files);
  ::sync();
  return std::chrono::duration<double>(run_curl(config)).count();
}

void BM_Pull(benchmark::State& state) {
  publish();
  double sum = 0;
  const stdfs::path root = bench->work / "pulled";
  for (auto _ : state) record(state, timed_pull(empty_store(root), bench->id, bench->bytes), sum);
  stdfs::remove_all(root);
  finish(state, sum);
  bench->pull_mbps = sum;
}

// Pull against curl fetching the same chunks into files on the same disk,
// the two one right after the other in every round (which goes first
// alternates), each after a sync and into a fresh folder. The first round
// is not counted.
void BM_PullPairedWithCurlIntoFiles(benchmark::State& state) {
  publish();
  const stdfs::path files = bench->work / "curl-files";
  const stdfs::path config = write_curl_config("curl-get-files.cfg", [&](const ChunkHash& hash) {
    return fmt::format("output = \"{}\"\n", (files / hash.fmt()).string());
  });
  const stdfs::path root = bench->work / "pulled";
  auto pull_round = [&] {
    const kovra::store::LocalStore store = empty_store(root);
    ::sync();
    return std::chrono::duration<double>(timed_pull(store, bench->id, bench->bytes)).count();
  };
  paired_rounds(
      state, [&] { return curl_into_files(files, config); }, pull_round, bench->paired_curl_s, bench->paired_pull_s);
  stdfs::remove_all(files);
  stdfs::remove_all(root);
}

std::unordered_map<ChunkHash, std::uint64_t> unique_chunks_of(const kovra::store::LocalStore& store,
                                                              const ChunkHash& id) {
  auto unique = kovra::bench::unique_chunks(store, id);
  if (!unique) die(unique.error().message);
  return std::move(*unique);
}

// The next build, one file in twenty changed, committed into the source
// store and published; answers its id and the chunks the first build lacks.
ChunkHash changed_build(std::vector<ChunkHash>& fresh) {
  const stdfs::path tree = bench->work / "changed-tree";
  generate_tree(tree, bench->options.scale);
  if (!kovra::bench::change_build_tree(tree, bench->options.scale))
    die("cannot change the build under " + tree.string());
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*bench->source, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  stdfs::remove_all(tree);
  kovra::Progress push_progress;
  auto pushed =
      kovra::remote::push(*bench->source, client(), summary->id, {"Bench", "Linux", {}, {}, {}}, push_progress);
  if (!pushed) die("push: " + pushed.error().message);
  const auto first = unique_chunks_of(*bench->source, bench->id);
  for (const auto& [hash, length] : unique_chunks_of(*bench->source, summary->id)) {
    if (first.contains(hash)) continue;
    fresh.push_back(hash);
    bench->repeat_bytes += length;
  }
  return summary->id;
}

// The repeat pull: a store that holds the first build pulls the next one,
// against curl fetching the same new chunks into files, with the server
// waiting --delay-ms before each chunk. Which goes first alternates; after
// each pull its new chunks and manifest leave the store again. The first
// round is not counted.
void BM_RepeatPullPairedWithCurl(benchmark::State& state) {
  publish();
  std::vector<ChunkHash> fresh;
  const ChunkHash next = changed_build(fresh);
  bench->repeat_chunks = fresh.size();
  const stdfs::path root = bench->work / "repeat-store";
  const kovra::store::LocalStore store = empty_store(root);
  timed_pull(store, bench->id, bench->bytes);
  bench->server->restart({"--fault-delay-ms", std::to_string(bench->options.delay_ms)});

  const stdfs::path files = bench->work / "curl-repeat";
  const stdfs::path config = write_curl_config(
      "curl-repeat.cfg",
      [&](const ChunkHash& hash) { return fmt::format("output = \"{}\"\n", (files / hash.fmt()).string()); }, &fresh);
  auto pull_round = [&] {
    for (const ChunkHash& hash : fresh) stdfs::remove(store.chunk_path(hash));
    stdfs::remove(store.manifest_path(next));
    ::sync();
    return std::chrono::duration<double>(timed_pull(store, next, bench->repeat_bytes, fresh.size())).count();
  };
  paired_rounds(
      state, [&] { return curl_into_files(files, config); }, pull_round, bench->repeat_curl_s, bench->repeat_pull_s);
  bench->server->restart({});
  stdfs::remove_all(files);
  stdfs::remove_all(root);
}

void BM_Have100k(benchmark::State& state) {
  std::vector<ChunkHash> hashes(100'000);
  std::mt19937_64 random(7);
  for (ChunkHash& hash : hashes)
    for (auto& byte : hash.bytes) byte = static_cast<std::uint8_t>(random());
  const auto remote = client();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto missing = remote.missing_chunks(hashes);
    const auto elapsed = Clock::now() - start;
    if (!missing || missing->size() != hashes.size()) die("/have failed");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    total_ms += std::chrono::duration<double, std::milli>(elapsed).count();
  }
  bench->have_ms = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CurlUpload)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Push)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlFetch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pull)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullPairedWithCurlIntoFiles)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Have100k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatPullPairedWithCurl)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

void prepare(Bench& b) {
  b.work = b.options.dir / fmt::format("kovra-transfer-bench-{}", ::getpid());
  const stdfs::path tree = b.work / "tree";
  fmt::print("generating the tree in {} ...\n", tree.string());
  generate_tree(tree, b.options.scale);
  auto store = kovra::store::LocalStore::open(b.work / "source");
  if (!store) die(store.error().message);
  b.source = std::move(*store);
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*b.source, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  b.id = summary->id;
  stdfs::remove_all(tree);
  for (const auto& [hash, length] : unique_chunks_of(*b.source, b.id)) {
    b.chunks.push_back(hash);
    b.bytes += length;
  }
  fmt::print("build: {} files, {} distinct chunks, {}\n\n", summary->files, b.chunks.size(), kovra::fmt_bytes(b.bytes));
  b.server.emplace(b.options.devserver, b.work / "server");
  b.server->start_empty();
}

void print_summary(const Bench& b) {
  auto ratio = [](double value, double base) { return base > 0 ? fmt::format("{:.2f}x", value / base) : "-"; };
  fmt::print("\n{:<36} {:>12} {:>14} {:>14}\n", "transfer of the build (mean)", "throughput", "vs curl GET",
             "vs curl PUT");
  auto row = [&](std::string_view name, double value) {
    fmt::print("{:<36} {:>7.1f} MB/s {:>14} {:>14}\n", name, value, ratio(value, b.curl_mbps),
               ratio(value, b.curl_up_mbps));
  };
  row("curl GET, 8 parallel (baseline)", b.curl_mbps);
  row("curl PUT, 8 parallel", b.curl_up_mbps);
  row("push (8 threads)", b.push_mbps);
  row("pull (8 threads)", b.pull_mbps);
  fmt::print("{:<36} {:>7.1f} ms\n", "/have round trip, 100,000 hashes", b.have_ms);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  if (!b.paired_pull_s.empty()) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < b.paired_pull_s.size(); ++i) ratios.push_back(b.paired_curl_s[i] / b.paired_pull_s[i]);
    fmt::print("\npull against curl GET into files, paired, median of {} rounds:\n", ratios.size());
    fmt::print("  pull {:.3f} s ({:.1f} MB/s), curl {:.3f} s ({:.1f} MB/s), ratio {:.2f}x (target >= 0.9x)\n",
               median(b.paired_pull_s), static_cast<double>(b.bytes) / 1e6 / median(b.paired_pull_s),
               median(b.paired_curl_s), static_cast<double>(b.bytes) / 1e6 / median(b.paired_curl_s), median(ratios));
  }
  if (!b.repeat_pull_s.empty()) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < b.repeat_pull_s.size(); ++i) ratios.push_back(b.repeat_curl_s[i] / b.repeat_pull_s[i]);
    fmt::print(
        "\nrepeat pull of the changed build ({} new chunks, {}), {} ms before each chunk,\n"
        "against curl GET of the same chunks into files, paired, median of {} rounds:\n",
        b.repeat_chunks, kovra::fmt_bytes(b.repeat_bytes), b.options.delay_ms, ratios.size());
    fmt::print("  pull {:.3f} s, curl {:.3f} s, ratio {:.2f}x (target >= 1.0x)\n", median(b.repeat_pull_s),
               median(b.repeat_curl_s), median(ratios));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench state;
  state.options = kovra::bench::take_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench = &state;
  prepare(state);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary(state);
  state.server.reset();
  stdfs::remove_all(state.work);
  return 0;
}
