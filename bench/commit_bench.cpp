// Commit, repeat commit and checkout against the system's own tools on the
// same data, paired in the same rounds:
//
//   big    one 1 GiB file: first commit against `cat FILE > /dev/null` and
//          `b3sum --num-threads 8`, repeat commit against `cat` and
//          `b3sum --num-threads 1`, checkout against `cp`;
//   mixed  1 GiB + 200 x 4 MiB + 2,000 x 64 KiB: first commit, repeat
//          commit and checkout against `cp -r`, with peak memory;
//   small  100,000 files of 4 KiB: first and repeat commit against `cp -r`.
//
//   commit_bench [--dir=PATH] [--scale=N] [--rounds=N] [--only=big,mixed,small]
//
// Each round runs every pair once, the reference and the measured command
// one right after the other, after a first round that is not counted (it
// brings the data into memory and lets the system touch fresh pages once).
// Every command runs as its own process, after a sync and with its output
// removed first, so that no run pays for the write-back of the one before.
// The figures are medians over the rounds; the ratio is the median of the
// rounds' own ratios. --scale=N divides every size and count by N for a
// quick run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
  int rounds = 5;
  std::string only = "big,mixed,small";
};

struct Run {
  double seconds = 0;
  long peak_rss_kib = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "commit_bench: %s\n", message.c_str());
  std::exit(1);
}

// The program's peak resident memory is not what wait4 reports: a child
// started by posix_spawn shares this process's memory until it runs the
// program, and that memory counts towards the child's peak. Kovra's own
// children therefore write their peak (VmHWM, of their own image only) to
// descriptor 3.
constexpr int kPeakFd = 3;

long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void report_peak() {
  std::string text = std::to_string(own_peak_kib()) + "\n";
  (void)!::write(kPeakFd, text.data(), text.size());
}

// Runs a program, its output to /dev/null when `quiet`; answers its wall
// time and, for Kovra's own children, their peak resident memory.
Run run_child(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int peak[2];
  if (::pipe(peak) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The read end first: it may have the number the write end is given.
  posix_spawn_file_actions_addclose(&actions, peak[0]);
  posix_spawn_file_actions_adddup2(&actions, peak[1], kPeakFd);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(peak[1]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("wait failed");
  Run run{std::chrono::duration<double>(Clock::now() - start).count(), 0};
  char text[32] = {};
  if (::read(peak[0], text, sizeof text - 1) > 0) run.peak_rss_kib = std::atol(text);
  ::close(peak[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  return run;
}

std::string self_path() { return stdfs::read_symlink("/proc/self/exe").string(); }

int child_commit(const char* tree, const char* root) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*store, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  std::printf("%s\n", summary->id.fmt().c_str());
  report_peak();
  return 0;
}

int child_checkout(const char* root, const char* build, const char* target) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  auto id = kovra::chunker::ChunkHash::from_str(build);
  if (!id) die(id.error().message);
  kovra::CheckoutMarker marker{"bench", "game", "platform", "nightly", id->fmt()};
  kovra::Progress progress;
  auto manifest = kovra::replace_checkout(*store, *id, target, marker, progress);
  if (!manifest) die(manifest.error().message);
  report_peak();
  return 0;
}

void remove_tree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// The build id a commit of `tree` into `root` gives (the commit is quick
// when everything is present).
std::string commit_id(const stdfs::path& tree, const stdfs::path& root) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  kovra::Progress progress;
  auto summary = kovra::commit_dir(*store, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  return summary->id.fmt();
}

// One measured command: `prepare` runs untimed before it (removing its
// output), then the command.
struct Command {
  std::string label;
  std::function<void()> prepare;
  std::function<Run()> run;
};

struct Pair {
  std::string operation;
  Command kovra;
  Command reference;
  std::uint64_t bytes = 0;
  std::string target;        // as the issue states it
  double target_ratio = 0;   // reference time / Kovra time at least this, when set
  double target_gbps = 0;    // Kovra's throughput at least this, when set
  long target_peak_kib = 0;  // Kovra's peak memory below this, when set
  std::vector<Run> kovra_runs = {};
  std::vector<Run> reference_runs = {};
};

Run timed(Command& command) {
  command.prepare();
  ::sync();
  return command.run();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void write_random_file(const stdfs::path& path, std::uint64_t size, std::uint64_t seed) {
  if (!kovra::bench::write_random_file(path, size, seed)) die("cannot write " + path.string());
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--dir=")) options.dir = std::string(arg.substr(6));
    else if (arg.starts_with("--scale="))
      options.scale = std::max<std::uint64_t>(1, std::stoull(std::string(arg.substr(8))));
    else if (arg.starts_with("--rounds=")) options.rounds = std::max(1, std::stoi(std::string(arg.substr(9))));
    else if (arg.starts_with("--only=")) options.only = std::string(arg.substr(7));
  }
  return options;
}

Command commit_command(const stdfs::path& tree, const stdfs::path& store, bool fresh) {
  return {"commit",
          [=] {
            if (fresh) remove_tree(store);
          },
          [=] {
            return run_child({self_path(), "--child-commit", tree.string(), store.string()}, true);
          }};
}

// Reads every file below `dir`, so that a command reading them finds them in
// memory as its reference finds its own input (a store's objects are read
// by nothing else, and the other rounds' data pushes them out).
void warm(const stdfs::path& dir) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
}

Command checkout_command(const stdfs::path& store, const std::string& id, const stdfs::path& target) {
  return {"checkout",
          [=] {
            remove_tree(target);
            warm(store / "objects");
          },
          [=] {
            return run_child({self_path(), "--child-checkout", store.string(), id, target.string()});
          }};
}

Command tool(std::string label, std::vector<std::string> args, std::optional<stdfs::path> output = {}) {
  return {label,
          [output] {
            if (output) remove_tree(*output);
          },
          [args] { return run_child(args, true); }};
}

void print_table(std::vector<Pair>& pairs) {
  fmt::print("\n{:<44} {:>16} {:>30} {:>8} {:>10} {:>22}\n", "operation", "Kovra (median)", "reference (median)",
             "ratio", "peak RSS", "target");
  for (Pair& pair : pairs) {
    std::vector<double> kovra, reference, ratios;
    long rss = 0;
    for (std::size_t i = 0; i < pair.kovra_runs.size(); ++i) {
      kovra.push_back(pair.kovra_runs[i].seconds);
      reference.push_back(pair.reference_runs[i].seconds);
      ratios.push_back(pair.reference_runs[i].seconds / pair.kovra_runs[i].seconds);
      rss = std::max(rss, pair.kovra_runs[i].peak_rss_kib);
    }
    double k = median(kovra), r = median(reference), ratio = median(ratios);
    double gbps = static_cast<double>(pair.bytes) / 1e9 / k;
    bool met = (pair.target_ratio == 0 || ratio >= pair.target_ratio) &&
               (pair.target_gbps == 0 || gbps >= pair.target_gbps) &&
               (pair.target_peak_kib == 0 || rss < pair.target_peak_kib);
    fmt::print("{:<44} {:>7.3f} s {:>4.2f} GB/s {:>20} {:>7.3f} s {:>7.2f}x {:>10} {:>18} {}\n", pair.operation, k,
               gbps, pair.reference.label, r, ratio, kovra::fmt_bytes(static_cast<std::uint64_t>(rss) * 1024),
               pair.target, met ? "met" : "MISSED");
  }
}

// Runs the rounds: the first is not counted.
void run_rounds(std::vector<Pair>& pairs, int rounds) {
  for (int round = 0; round <= rounds; ++round) {
    fmt::print("round {}{} (load {})\n", round, round == 0 ? " (not counted)" : "", load_average());
    std::fflush(stdout);
    for (Pair& pair : pairs) {
      // Alternate which of the two goes first, so neither always runs
      // right after the other's writing.
      Run kovra, reference;
      if (round % 2) {
        kovra = timed(pair.kovra);
        reference = timed(pair.reference);
      } else {
        reference = timed(pair.reference);
        kovra = timed(pair.kovra);
      }
      if (round == 0) continue;
      pair.kovra_runs.push_back(kovra);
      pair.reference_runs.push_back(reference);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--child-commit") return child_commit(argv[2], argv[3]);
  if (argc == 5 && std::string_view(argv[1]) == "--child-checkout") return child_checkout(argv[2], argv[3], argv[4]);
  Options options = parse(argc, argv);
  stdfs::path work = options.dir / fmt::format("kovra-commit-bench-{}", ::getpid());
  stdfs::create_directories(work);
  const std::uint64_t scale = options.scale;
  std::vector<Pair> pairs;
  std::uint64_t seed = 1;
  fmt::print("{} cores; load average at start {}\n", ::sysconf(_SC_NPROCESSORS_ONLN), load_average());

  if (options.only.find("big") != std::string::npos) {
    stdfs::path tree = work / "big";
    stdfs::path file = tree / "content.pak";
    std::uint64_t bytes = (1ull << 30) / scale;
    write_random_file(file, bytes, seed++);
    stdfs::path store = work / "big-store";
    commit_id(tree, store);
    std::string id = commit_id(tree, store);
    stdfs::path fresh = work / "big-fresh-store";
    pairs.push_back({"1 GiB file: first commit", commit_command(tree, fresh, true),
                     tool("cat FILE >/dev/null", {"cat", file.string()}), bytes, ">= 1.5 GB/s", 0, 1.5});
    pairs.push_back({"1 GiB file: first commit", commit_command(tree, fresh, true),
                     tool("b3sum --num-threads 8", {"b3sum", "--num-threads", "8", file.string()}), bytes,
                     "(reference)"});
    pairs.push_back({"1 GiB file: repeat commit", commit_command(tree, store, false),
                     tool("cat FILE >/dev/null", {"cat", file.string()}), bytes, ">= 0.6x cat", 0.6});
    pairs.push_back({"1 GiB file: repeat commit", commit_command(tree, store, false),
                     tool("b3sum --num-threads 1", {"b3sum", "--num-threads", "1", file.string()}), bytes,
                     "(reference)"});
    pairs.push_back({"1 GiB file: checkout", checkout_command(store, id, work / "big-checkout"),
                     tool("cp", {"cp", file.string(), (work / "big-copy").string()}, work / "big-copy"), bytes,
                     ">= 1.5 GB/s", 0, 1.5});
  }
  if (options.only.find("mixed") != std::string::npos) {
    constexpr long kMixedPeakKib = 100 * 1024;
    stdfs::path tree = work / "mixed";
    std::uint64_t bytes = 0;
    auto add = [&](const stdfs::path& path, std::uint64_t size) {
      write_random_file(path, size / scale, seed++);
      bytes += size / scale;
    };
    add(tree / "big" / "content.pak", 1ull << 30);
    for (std::uint64_t i = 0; i < 200 / std::min<std::uint64_t>(scale, 200); ++i)
      add(tree / "levels" / fmt::format("level{:03}.pak", i), 4ull << 20);
    for (std::uint64_t i = 0; i < 2000 / std::min<std::uint64_t>(scale, 2000); ++i)
      add(tree / "assets" / fmt::format("{:02}", i % 50) / fmt::format("a{:04}.bin", i), 64ull << 10);
    stdfs::path store = work / "mixed-store";
    commit_id(tree, store);
    std::string id = commit_id(tree, store);
    Command cp = tool("cp -r", {"cp", "-r", tree.string(), (work / "mixed-copy").string()}, work / "mixed-copy");
    pairs.push_back({"mixed tree: first commit", commit_command(tree, work / "mixed-fresh-store", true), cp, bytes,
                     ">= 1.0x cp -r, < 100 MiB", 1.0, 0, kMixedPeakKib});
    pairs.push_back({"mixed tree: repeat commit", commit_command(tree, store, false), cp, bytes,
                     ">= 2.5x cp -r, < 100 MiB", 2.5, 0, kMixedPeakKib});
    pairs.push_back({"mixed tree: checkout", checkout_command(store, id, work / "mixed-checkout"), cp, bytes,
                     ">= 1.2x cp -r, < 100 MiB", 1.2, 0, kMixedPeakKib});
  }
  if (options.only.find("small") != std::string::npos) {
    stdfs::path tree = work / "small";
    std::uint64_t count = 100'000 / scale, bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      write_random_file(tree / fmt::format("{:03}", i % 500) / fmt::format("f{:06}.bin", i), 4096, seed++);
      bytes += 4096;
    }
    stdfs::path store = work / "small-store";
    commit_id(tree, store);
    Command cp = tool("cp -r", {"cp", "-r", tree.string(), (work / "small-copy").string()}, work / "small-copy");
    pairs.push_back({"100,000 files of 4 KiB: first commit", commit_command(tree, work / "small-fresh-store", true), cp,
                     bytes, ">= 1.2x cp -r", 1.2});
    pairs.push_back(
        {"100,000 files of 4 KiB: repeat commit", commit_command(tree, store, false), cp, bytes, ">= 3x cp -r", 3.0});
  }

  // A commit of one small file, for what a commit costs before its files.
  std::optional<Run> one_file;
  if (options.only.find("small") != std::string::npos) {
    stdfs::path tree = work / "one";
    write_random_file(tree / "f.bin", 4096, seed++);
    Command commit = commit_command(tree, work / "one-store", true);
    one_file = timed(commit);
  }

  run_rounds(pairs, options.rounds);
  print_table(pairs);
  std::fflush(stdout);
  if (one_file) {
    for (Pair& pair : pairs) {
      if (!pair.operation.ends_with("first commit") || !pair.operation.starts_with("100,000")) continue;
      long peak = 0;
      for (const Run& run : pair.kovra_runs) peak = std::max(peak, run.peak_rss_kib);
      std::uint64_t files = 100'000 / scale;
      fmt::print("\nmemory per file of a commit: peak {} for {} files, {} for one file: {:.0f} B per file\n",
                 kovra::fmt_bytes(static_cast<std::uint64_t>(peak) * 1024), files,
                 kovra::fmt_bytes(static_cast<std::uint64_t>(one_file->peak_rss_kib) * 1024),
                 static_cast<double>(peak - one_file->peak_rss_kib) * 1024 / static_cast<double>(files));
    }
  }
  fmt::print("\nload average at the end {}\n", load_average());
  remove_tree(work);
  return 0;
}
