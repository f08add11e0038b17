// The desktop's long operations through the command layer (dispatcher,
// operation slot, progress reporter, bookkeeping) against the library calls
// they are made of, on the ~1 GiB mixed build and the development server on
// loopback; and the storage command over 50 checkouts of 2,000 files.
//
//   desktop_operations_bench [--dir=PATH] [--scale=N] [--rounds=N] [--devserver=PATH] [benchmark flags]
//
// Each round runs the command and its library counterpart back to back
// (alternating which goes first) from the same cold start, so both see the
// same machine; the summary gives the medians and their ratio.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_server.hpp"
#include "bench_support.hpp"
#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "kovra/json.hpp"
#include "kovra/store.hpp"
#include "kovra/transfer.hpp"
#include "kovra_desktop/app.hpp"
#include "kovra_desktop/host.hpp"
#include "model/state.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::chunker::ChunkHash;

constexpr const char* kGame = "Bench Game";

kovra::bench::Options options;

using Server = kovra::bench::BenchServer;

// Events go nowhere; the reporter still forms and sends every one.
class NullApp final : public kovra_desktop::AppHandle {
 public:
  void emit(std::string_view, std::string payload) override { benchmark::DoNotOptimize(payload); }
};

struct Bench {
  stdfs::path work;
  stdfs::path tree;
  std::optional<Server> server;
  ChunkHash id;
  std::string id_text;
  std::vector<double> fetch_command, fetch_library, publish_command, publish_library, delete_command, delete_library;
};

Bench* bench = nullptr;

void die(const std::string& message) {
  std::fprintf(stderr, "desktop_operations_bench: %s\n", message.c_str());
  if (bench && bench->server) bench->server->stop();
  std::exit(1);
}

stdfs::path store_dir() { return bench->work / "store"; }
stdfs::path root_dir() { return bench->work / "root"; }

kovra::store::LocalStore fresh_store() {
  stdfs::remove_all(store_dir());
  auto store = kovra::store::LocalStore::open(store_dir());
  if (!store) die(store.error().message);
  return std::move(*store);
}

// One call through the dispatcher, waited for.
std::string call(kovra_desktop::AppState& state, const std::string& command, std::string args) {
  NullApp app;
  std::promise<kovra_desktop::Answer> answered;
  auto future = answered.get_future();
  bool handled = kovra_desktop::dispatch(
      {command, std::move(args), [&answered](kovra_desktop::Answer a) { answered.set_value(std::move(a)); }}, state,
      app);
  if (!handled) die("no command " + command);
  auto answer = future.get();
  if (!answer) die(command + ": " + answer.error());
  return *answer;
}

kovra_desktop::Session session() {
  return {bench->server->url(), bench->server->token(), root_dir().native(), kGame, {}};
}

// Writes of the previous run go to disk before the clock starts, so that
// neither side pays for the other's write-back.
Clock::time_point start_clock() {
  ::sync();
  return Clock::now();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// From an empty store and no checkout: the fetch command, then pull and
// the checkout below the build root, as the command writes it, alone.
double fetch_by_command() {
  fresh_store();
  stdfs::remove_all(root_dir());
  kovra_desktop::AppState state(session());
  auto start = start_clock();
  call(state, "fetch",
       fmt::format(R"({{"request":{{"buildId":"{}","platform":"win64","stream":"nightly"}}}})", bench->id_text));
  return seconds_since(start);
}

double fetch_by_library() {
  auto store = fresh_store();
  stdfs::remove_all(root_dir());
  auto start = start_clock();
  kovra::Progress progress;
  auto remote = bench->server->client();
  if (auto pulled = kovra::remote::pull(store, remote, bench->id, progress); !pulled) die(pulled.error().message);
  kovra::CheckoutMarker marker{bench->server->url(), kGame, "win64", "nightly", bench->id_text};
  auto written =
      kovra::replace_checkout_below(store, bench->id, root_dir(), {"Bench_Game", "win64", "nightly"}, marker, progress);
  if (!written) die(written.error().message);
  return seconds_since(start);
}

// From an empty store and an empty server: stage then publish, then
// commit_dir and push alone.
double publish_by_command() {
  fresh_store();
  bench->server->start_empty();
  kovra_desktop::AppState state(session());
  auto start = start_clock();
  call(state, "stage", fmt::format(R"({{"directory":{}}})", kovra::json::quote(bench->tree.native())));
  call(state, "publish",
       fmt::format(R"({{"request":{{"buildId":"{}","platform":"win64","pinned":false}}}})", bench->id_text));
  return seconds_since(start);
}

double publish_by_library() {
  auto store = fresh_store();
  bench->server->start_empty();
  auto start = start_clock();
  kovra::Progress progress;
  auto summary = kovra::commit_dir(store, bench->tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  auto remote = bench->server->client();
  kovra::api::BuildMeta meta{kGame, "win64", std::nullopt, std::nullopt, std::nullopt};
  if (auto pushed = kovra::remote::push(store, remote, summary->id, meta, progress); !pushed)
    die(pushed.error().message);
  return seconds_since(start);
}

// The build's tree copied into place as the nightly checkout with its
// marker, and a session that records it.
kovra_desktop::Session lay_down_checkout(const stdfs::path& path) {
  stdfs::remove_all(root_dir());
  stdfs::create_directories(path.parent_path());
  stdfs::copy(bench->tree, path, stdfs::copy_options::recursive);
  kovra::CheckoutMarker marker{bench->server->url(), kGame, "win64", "nightly", bench->id_text};
  if (auto written = kovra::write_marker(path, marker); !written) die(written.error().message);
  kovra_desktop::Session s = session();
  s.targets.push_back({kGame, "win64", "nightly", path.native(), bench->id_text});
  return s;
}

stdfs::path nightly_checkout() { return root_dir() / "Bench_Game/win64/nightly"; }

// The delete command (checks, measuring, the link-safe removal and the
// record), then a plain remove_all of the same folder.
double delete_by_command() {
  kovra_desktop::AppState state(lay_down_checkout(nightly_checkout()));
  auto start = start_clock();
  call(state, "delete_checkout", fmt::format(R"({{"path":{}}})", kovra::json::quote(nightly_checkout().native())));
  return seconds_since(start);
}

double delete_by_remove_all() {
  lay_down_checkout(nightly_checkout());
  auto start = start_clock();
  stdfs::remove_all(nightly_checkout());
  return seconds_since(start);
}

void paired(benchmark::State& state, double (*command)(), double (*library)(), std::vector<double>& by_command,
            std::vector<double>& by_library) {
  for (auto _ : state) {
    for (int round = 0; round < options.rounds; ++round) {
      // Alternate the order so that neither always finds the page cache warmer.
      if (round % 2 == 0) {
        by_command.push_back(command());
        by_library.push_back(library());
      } else {
        by_library.push_back(library());
        by_command.push_back(command());
      }
    }
    state.SetIterationTime(median(by_command));
  }
  state.counters["command_s"] = median(by_command);
  state.counters["library_s"] = median(by_library);
  state.counters["ratio"] = median(by_command) / median(by_library);
}

void BM_FetchCommandVsPullAndCheckout(benchmark::State& state) {
  bench->server->start_empty();
  {
    auto builder = kovra::store::LocalStore::open(bench->work / "builder");
    if (!builder) die(builder.error().message);
    kovra::Progress progress;
    kovra::api::BuildMeta meta{kGame, "win64", std::nullopt, std::nullopt, std::nullopt};
    auto remote = bench->server->client();
    if (auto pushed = kovra::remote::push(*builder, remote, bench->id, meta, progress); !pushed)
      die(pushed.error().message);
  }
  paired(state, fetch_by_command, fetch_by_library, bench->fetch_command, bench->fetch_library);
}

void BM_StagePublishVsCommitAndPush(benchmark::State& state) {
  paired(state, publish_by_command, publish_by_library, bench->publish_command, bench->publish_library);
}

void BM_DeleteCommandVsRemoveAll(benchmark::State& state) {
  paired(state, delete_by_command, delete_by_remove_all, bench->delete_command, bench->delete_library);
}

// 50 recorded checkouts of 2,000 small files each.
void BM_StorageOf50Checkouts(benchmark::State& state) {
  kovra_desktop::Session s{"", "", (bench->work / "many").native(), kGame, {}};
  if (!stdfs::exists(bench->work / "many")) {
    for (int c = 0; c < 50; ++c) {
      auto folder = bench->work / "many" / fmt::format("c{:02}", c);
      for (int f = 0; f < 2000; ++f) {
        auto path = folder / fmt::format("d{:02}", f % 40) / fmt::format("f{:04}", f);
        stdfs::create_directories(path.parent_path());
        std::ofstream(path) << fmt::format("{:0{}}", f, 1 + f % 500);
      }
    }
  }
  for (int c = 0; c < 50; ++c) {
    auto folder = bench->work / "many" / fmt::format("c{:02}", c);
    s.targets.push_back({kGame, "win64", fmt::format("s{}", c), folder.native(), bench->id_text});
  }
  fresh_store();
  kovra_desktop::AppState app_state(std::move(s));
  for (auto _ : state) benchmark::DoNotOptimize(call(app_state, "storage", "{}"));
}

}  // namespace

int main(int argc, char** argv) {
  options = kovra::bench::take_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  Bench b;
  bench = &b;
  b.work = options.dir / fmt::format("kovra-desktop-bench-{}", ::getpid());
  b.tree = b.work / "tree";
  setenv("KOVRA_STORE", store_dir().c_str(), 1);
  unsetenv("HOME");
  setenv("HOME", (b.work / "home").c_str(), 1);
  if (!kovra::bench::write_build_tree(b.tree, options.scale)) die("cannot write the build under " + b.tree.string());
  {
    auto builder = kovra::store::LocalStore::open(b.work / "builder");
    if (!builder) die(builder.error().message);
    kovra::Progress progress;
    auto summary = kovra::commit_dir(*builder, b.tree, kovra::chunker::FastCdc(), progress);
    if (!summary) die(summary.error().message);
    b.id = summary->id;
    b.id_text = summary->id.fmt();
  }
  b.server.emplace(options.devserver, b.work / "server");

  benchmark::RegisterBenchmark("fetch/command_vs_pull_and_checkout", BM_FetchCommandVsPullAndCheckout)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("publish/stage_publish_vs_commit_and_push", BM_StagePublishVsCommitAndPush)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("delete/command_vs_remove_all", BM_DeleteCommandVsRemoveAll)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("storage/50_checkouts_of_2000_files", BM_StorageOf50Checkouts)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nmedians of %d paired rounds (command / library):\n", options.rounds);
  std::printf("  fetch    %.3f s / %.3f s  ratio %.3f\n", median(b.fetch_command), median(b.fetch_library),
              median(b.fetch_command) / median(b.fetch_library));
  std::printf("  publish  %.3f s / %.3f s  ratio %.3f\n", median(b.publish_command), median(b.publish_library),
              median(b.publish_command) / median(b.publish_library));
  std::printf("  delete   %.3f s / %.3f s  ratio %.3f\n", median(b.delete_command), median(b.delete_library),
              median(b.delete_command) / median(b.delete_library));
  b.server->stop();
  stdfs::remove_all(b.work);
  return 0;
}
