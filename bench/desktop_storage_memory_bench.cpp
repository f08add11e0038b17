// The storage view's memory: a process of the command layer answers the
// `storage` command ten times over a store of N chunks, each view on a
// worker thread of its own (as when other commands keep the earlier workers
// busy), and reports its resident memory before the first view, its peak
// and its idle memory after the tenth. Not a Google Benchmark: one run is
// one measurement, and desktop_storage_memory_bench.py pairs the runs of
// two builds in alternating rounds.
//
//   desktop_storage_memory_bench --make --store=DIR --chunks=N   writes the store once
//   desktop_storage_memory_bench --store=DIR [--views=10]         measures, prints one JSON line
//   desktop_storage_memory_bench [--chunks=200000]                the same over a store of its own,
//                                                                 made in a temporary folder and removed
//
// The made store's objects are empty files of a chunk's logical size
// (sparse, so a million of them take no data blocks), named by real chunk
// hashes in the store's layout, so that the usage walk lists each as a
// chunk object.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatch/pool.hpp"
#include "kovra/chunker.hpp"
#include "kovra_desktop/app.hpp"
#include "kovra_desktop/host.hpp"
#include "model/state.hpp"

namespace {

using namespace kovra_desktop;
namespace stdfs = std::filesystem;

class NullApp final : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
};

std::string option(int argc, char** argv, std::string_view name, std::string fallback = {}) {
  const std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(prefix)) return argv[i] + prefix.size();
  return fallback;
}

bool flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == fmt::format("--{}", name)) return true;
  return false;
}

// VmRSS or VmHWM of this process, in KiB.
std::uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

int make_store(const stdfs::path& root, std::uint64_t chunks) {
  for (const char* sub : {"objects", "manifests", "tmp"}) stdfs::create_directories(root / sub);
  for (int byte = 0; byte < 256; ++byte) stdfs::create_directories(root / "objects" / fmt::format("{:02x}", byte));
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::string hex = kovra::chunker::ChunkHash::of(kovra::as_bytes(fmt::format("chunk {}", i))).fmt();
    const stdfs::path folder = root / "objects" / hex.substr(0, 2);
    const stdfs::path file = folder / hex.substr(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 90) != 0) {
      std::perror(file.c_str());
      return 1;
    }
    ::close(fd);
  }
  return 0;
}

// Keeps `count` workers of the pool busy until released, so that the next
// command takes a worker thread of its own.
class BusyWorkers {
 public:
  explicit BusyWorkers(int count) {
    for (int i = 0; i < count; ++i) {
      std::move_only_function<void()> job = [this] {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      };
      if (!run_on_worker(job)) std::abort();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ == count; });
  }
  ~BusyWorkers() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};

bool storage_view(AppState& state, AppHandle& app) {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  bool ok = false;
  dispatch(Call{"storage", "{}",
                [&](Answer answer) {
                  std::lock_guard lock(mutex);
                  ok = answer.has_value();
                  if (!ok) std::fprintf(stderr, "storage: %s\n", answer.error().c_str());
                  answered = true;
                  done.notify_one();
                }},
           state, app);
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answered; });
  return ok;
}

int measure(const stdfs::path& root, int views) {
  ::setenv("KOVRA_STORE", root.c_str(), 1);
  NullApp app;
  AppState state(Session{"https://builds.example", "token", "/nonexistent-build-root", "Game", {}});
  const std::uint64_t before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  for (int view = 0; view < views; ++view) {
    BusyWorkers busy(view);
    if (!storage_view(state, app)) return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Idle: the workers have gone back to waiting.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("{\"before_kib\":%llu,\"peak_kib\":%llu,\"idle_kib\":%llu,\"seconds\":%.2f}\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(status_kib("VmHWM:")),
              static_cast<unsigned long long>(status_kib("VmRSS:")), seconds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t chunks = std::stoull(option(argc, argv, "chunks", "200000"));
  const int views = std::stoi(option(argc, argv, "views", "10"));
  stdfs::path root = option(argc, argv, "store");
  if (flag(argc, argv, "make")) return root.empty() ? 2 : make_store(root, chunks);
  stdfs::path own;
  if (root.empty()) {
    char folder[] = "/tmp/kovra-storage-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    own = root = folder;
    if (int made = make_store(root, chunks); made != 0) return made;
  }
  int status = measure(root, views);
  if (!own.empty()) stdfs::remove_all(own);
  // The pool's threads stay; end without unwinding the state under them.
  std::_Exit(status);
}
