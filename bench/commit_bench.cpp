// Commit, repeat commit and checkout of a ~2 GiB mixed tree against `cp -r`
// of the same tree, each measured after a warm-up pass of the same kind.
//
//   commit_bench [--dir=PATH] [--scale=N]
//
// --dir is where the tree, stores and copies go (default: the system's
// temporary folder); --scale=N divides every file size by N for a quick
// run. The commit runs in a child process so that its peak resident memory
// can be read from the kernel's accounting.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "kovra/checkout.hpp"
#include "kovra/commit.hpp"
#include "kovra/format.hpp"
#include "kovra/store.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  stdfs::path dir = stdfs::temp_directory_path();
  std::uint64_t scale = 1;
};

struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;  // of a child process; 0 when run in process
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "commit_bench: %s\n", message.c_str());
  std::exit(1);
}

void write_random_file(const stdfs::path& path, std::uint64_t size, std::uint64_t seed) {
  if (!kovra::bench::write_random_file(path, size, seed)) die("cannot write " + path.string());
}

std::uint64_t generate_tree(const stdfs::path& tree, std::uint64_t scale) {
  std::uint64_t seed = 1, total = 0;
  auto add = [&](const stdfs::path& path, std::uint64_t size) {
    stdfs::create_directories(path.parent_path());
    write_random_file(path, size / scale, seed++);
    total += size / scale;
  };
  add(tree / "big" / "content.pak", 1ull << 30);
  for (int i = 0; i < 200; ++i) add(tree / "levels" / fmt::format("level{:03}.pak", i), 4ull << 20);
  for (int i = 0; i < 2000; ++i) add(tree / "assets" / fmt::format("{:02}", i % 50) / fmt::format("a{:04}.bin", i), 64ull << 10);
  return total;
}

// Runs a program and waits for it; answers its wall time and peak memory.
Run run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait failed");
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return run;
}

std::string self_path() { return stdfs::read_symlink("/proc/self/exe").string(); }

Run commit_in_child(const stdfs::path& tree, const stdfs::path& store) {
  return run_child({self_path(), "--child-commit", tree.string(), store.string()});
}

// The child's side of commit_in_child.
int child_commit(const char* tree, const char* root) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*store, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  return 0;
}

kovra::chunker::ChunkHash commit_for_id(const stdfs::path& tree, const stdfs::path& root) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*store, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  return summary->id;
}

Run checkout_in_child(const stdfs::path& root, const kovra::chunker::ChunkHash& id, const stdfs::path& target) {
  return run_child({self_path(), "--child-checkout", root.string(), id.fmt(), target.string()});
}

// The child's side of checkout_in_child.
int child_checkout(const char* root, const char* build, const char* target) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  auto id = kovra::chunker::ChunkHash::from_str(build);
  if (!id) die(id.error().message);
  kovra::CheckoutMarker marker{"bench", "game", "platform", "nightly", id->fmt()};
  kovra::Progress progress;
  auto manifest = kovra::replace_checkout(*store, *id, target, marker, progress);
  if (!manifest) die(manifest.error().message);
  return 0;
}

void remove_tree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// A measured run after one warm-up run of the same kind into another place.
constexpr int kRounds = 3;

// Every run starts with no dirty pages waiting, so that writing back what
// an earlier run wrote does not slow the next one down.
template <typename F>
Run settled(F&& run) {
  ::sync();
  return run();
}

// One warm-up run, then the best of kRounds runs, each into a fresh
// `output` (left in place after the last). On this machine a page the
// guest has not touched lately costs several times more than one it just
// freed, so each run starts right after the previous output is removed
// and reuses its pages; the sync comes before the removal.
template <typename F>
Run measure_fresh(const stdfs::path& output, F&& run) {
  Run best;
  for (int round = 0; round <= kRounds; ++round) {
    ::sync();
    remove_tree(output);
    Run r = run(output);
    if (round > 0 && (best.seconds == 0 || r.seconds < best.seconds)) best = r;
  }
  return best;
}

// The same for a run that writes nothing new (a repeat commit).
template <typename F>
Run measure_again(F&& run) {
  Run best;
  for (int round = 0; round <= kRounds; ++round) {
    Run r = settled(run);
    if (round > 0 && (best.seconds == 0 || r.seconds < best.seconds)) best = r;
  }
  return best;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--dir=")) options.dir = std::string(arg.substr(6));
    else if (arg.starts_with("--scale=")) options.scale = std::max<std::uint64_t>(1, std::stoull(std::string(arg.substr(8))));
  }
  return options;
}

void print_row(std::string_view name, const Run& run, std::uint64_t bytes, double baseline_mbps) {
  double mbps = static_cast<double>(bytes) / 1e6 / run.seconds;
  std::string ratio = baseline_mbps > 0 ? fmt::format("{:.2f}x", mbps / baseline_mbps) : "";
  std::string rss = run.peak_rss_kib > 0 ? kovra::fmt_bytes(static_cast<std::uint64_t>(run.peak_rss_kib) * 1024) : "";
  fmt::print("{:<36} {:>9.3f} s {:>9.1f} MB/s {:>8} {:>12}\n", name, run.seconds, mbps, ratio, rss);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child-commit") return child_commit(argv[2], argv[3]);
  if (argc == 5 && std::string_view(argv[1]) == "--child-checkout") return child_checkout(argv[2], argv[3], argv[4]);
  Options options = parse(argc, argv);
  stdfs::path work = options.dir / fmt::format("kovra-commit-bench-{}", ::getpid());
  stdfs::create_directories(work);
  stdfs::path tree = work / "tree";

  fmt::print("generating the tree in {} ...\n", tree.string());
  std::uint64_t bytes = generate_tree(tree, options.scale);
  fmt::print("tree: {} ({} bytes), 2201 files; best of {} runs after a warm-up run\n\n", kovra::fmt_bytes(bytes), bytes, kRounds);

  Run cp = measure_fresh(work / "cp", [&](const stdfs::path& to) { return run_child({"cp", "-r", tree.string(), to.string()}); });
  remove_tree(work / "cp");

  stdfs::path store = work / "store";
  Run first = measure_fresh(store, [&](const stdfs::path& root) { return commit_in_child(tree, root); });
  Run repeat = measure_again([&] { return commit_in_child(tree, store); });
  auto id = commit_for_id(tree, store);  // everything present: writes nothing
  Run install = measure_fresh(work / "checkout", [&](const stdfs::path& target) { return checkout_in_child(store, id, target); });
  remove_tree(work / "checkout");
  remove_tree(store);

  // How much the one big file takes on its own, on one worker.
  stdfs::path big_only = work / "big-only";
  stdfs::create_directories(big_only);
  stdfs::rename(tree / "big", big_only / "big");
  std::uint64_t big_bytes = stdfs::file_size(big_only / "big" / "content.pak");
  Run big = measure_fresh(store, [&](const stdfs::path& root) { return commit_in_child(big_only, root); });
  auto big_id = commit_for_id(big_only, store);
  Run big_install = measure_fresh(work / "checkout", [&](const stdfs::path& target) { return checkout_in_child(store, big_id, target); });
  remove_tree(work / "checkout");
  Run rest = measure_fresh(store, [&](const stdfs::path& root) { return commit_in_child(tree, root); });
  auto rest_id = commit_for_id(tree, store);
  Run rest_install = measure_fresh(work / "checkout", [&](const stdfs::path& target) { return checkout_in_child(store, rest_id, target); });

  double cp_mbps = static_cast<double>(bytes) / 1e6 / cp.seconds;
  fmt::print("{:<36} {:>11} {:>14} {:>8} {:>12}\n", "operation", "time", "throughput", "vs cp", "peak RSS");
  print_row("cp -r (baseline)", cp, bytes, cp_mbps);
  print_row("first commit (empty store)", first, bytes, cp_mbps);
  print_row("repeat commit (all present)", repeat, bytes, cp_mbps);
  print_row("replace_checkout (fresh folder)", install, bytes, cp_mbps);
  print_row("first commit, 1 GiB file alone", big, big_bytes, cp_mbps);
  print_row("first commit, the other files", rest, bytes - big_bytes, cp_mbps);
  print_row("replace_checkout, 1 GiB file alone", big_install, big_bytes, cp_mbps);
  print_row("replace_checkout, the other files", rest_install, bytes - big_bytes, cp_mbps);

  remove_tree(work);
  return 0;
}
