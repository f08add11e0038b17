// The client side of bench/link_transfer_bench.sh, which runs it over a
// shaped link between two network namespaces; built from the tree under
// test and, by the script, from a reference tree, so that both are driven
// the same way. Uses only the library's public interface.
//
//   link_transfer_bench seed DIR URL TOKEN SCALE
//       commits the benchmark build and its next build (one file in twenty
//       changed) into DIR/source, pushes both to URL, and writes
//       DIR/first.txt, DIR/next.txt (the ids), DIR/all.chunks (every chunk
//       of the first) and DIR/fresh.chunks (the chunks of the next one the
//       first lacks), each line "HASH LENGTH PATH" (its file in DIR/source)
//   link_transfer_bench pull STORE URL TOKEN ID [CHUNKS]
//       pulls ID into STORE; with CHUNKS (a file like DIR/fresh.chunks),
//       first drops those chunks and ID's manifest from STORE, so that the
//       pull is the same repeat pull every time
//   link_transfer_bench drop STORE CHUNKS
//       drops those chunks from STORE and keeps the manifests: the next pull
//       starts as the desktop's fetch does after the row's price was asked
//   link_transfer_bench push STORE URL TOKEN ID
//
// pull and push print one line of key=value: wall and CPU seconds, chunks
// and bytes moved, and from a watcher of the Progress record the time the
// transfer phase began (the manifest and the presence test done) and the
// bytes done by each 100 ms.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_support.hpp"
#include "kovra/commit.hpp"
#include "kovra/store.hpp"
#include "kovra/transfer.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::chunker::ChunkHash;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "link_transfer_bench: %s\n", message.c_str());
  std::exit(1);
}

kovra::store::LocalStore open_store(const stdfs::path& root) {
  auto store = kovra::store::LocalStore::open(root);
  if (!store) die(store.error().message);
  return std::move(*store);
}

ChunkHash parse_id(const std::string& text) {
  auto id = ChunkHash::from_str(text);
  if (!id) die("not a build id: " + text);
  return *id;
}

std::unordered_map<ChunkHash, std::uint64_t> unique_chunks_of(const kovra::store::LocalStore& store,
                                                              const ChunkHash& id) {
  auto unique = kovra::bench::unique_chunks(store, id);
  if (!unique) die(unique.error().message);
  return std::move(*unique);
}

ChunkHash commit_and_push(const kovra::store::LocalStore& store, const stdfs::path& tree,
                          const kovra::remote::Remote& remote) {
  kovra::Progress progress;
  auto summary = kovra::commit_dir(store, tree, kovra::chunker::FastCdc(), progress);
  if (!summary) die(summary.error().message);
  kovra::Progress pushing;
  auto pushed = kovra::remote::push(store, remote, summary->id, {"Bench", "Linux", {}, {}, {}}, pushing);
  if (!pushed) die("push: " + pushed.error().message);
  return summary->id;
}

int seed(const stdfs::path& dir, const std::string& url, const std::string& token, std::uint64_t scale) {
  const auto store = open_store(dir / "source");
  const auto remote = kovra::remote::Remote::create(url, token);
  const stdfs::path tree = dir / "tree";
  if (!kovra::bench::write_build_tree(tree, scale)) die("cannot write the build tree");
  const ChunkHash first = commit_and_push(store, tree, remote);
  if (!kovra::bench::change_build_tree(tree, scale)) die("cannot change the build tree");
  const ChunkHash next = commit_and_push(store, tree, remote);
  stdfs::remove_all(tree);
  std::ofstream(dir / "first.txt") << first.fmt() << "\n";
  std::ofstream(dir / "next.txt") << next.fmt() << "\n";
  const auto first_chunks = unique_chunks_of(store, first);
  std::ofstream all(dir / "all.chunks");
  auto line = [&](const ChunkHash& hash, std::uint64_t length) {
    return fmt::format("{} {} {}\n", hash.fmt(), length, store.chunk_path(hash).string());
  };
  for (const auto& [hash, length] : first_chunks) all << line(hash, length);
  std::ofstream fresh(dir / "fresh.chunks");
  for (const auto& [hash, length] : unique_chunks_of(store, next))
    if (!first_chunks.contains(hash)) fresh << line(hash, length);
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs `transfer` while a watcher samples `progress` every millisecond;
// prints the figures.
template <class Transfer>
int timed(kovra::Progress& progress, Transfer transfer) {
  std::atomic<bool> over{false};
  std::optional<double> phase_at;
  std::vector<std::uint64_t> done_by_slice;  // bytes done by the end of each 100 ms
  const auto start = Clock::now();
  const double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double cpu_start = cpu_seconds();
  std::thread watcher([&] {
    while (!over.load()) {
      const double t = std::chrono::duration<double>(Clock::now() - start).count();
      if (!phase_at && progress.total.load() > 0) phase_at = t;
      const auto slice = static_cast<std::size_t>(t * 10);
      if (done_by_slice.size() <= slice) done_by_slice.resize(slice + 1, progress.done.load());
      done_by_slice[slice] = progress.done.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto moved = transfer();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  over.store(true);
  watcher.join();
  if (!moved) die(moved.error().message);
  std::string slices;
  for (std::uint64_t done : done_by_slice) slices += fmt::format("{}{:.1f}", slices.empty() ? "" : ",", done / 1e6);
  fmt::print("wall={:.3f} cpu={:.3f} chunks={} bytes={} phase_at={:.3f} start={:.4f} mb_by_100ms={}\n", wall, cpu,
             moved->chunks, moved->bytes, phase_at.value_or(-1), epoch, slices);
  return 0;
}

void drop_chunks(const kovra::store::LocalStore& store, const stdfs::path& chunks) {
  std::ifstream in(chunks);
  std::string hash, rest;
  while (in >> hash && std::getline(in, rest)) stdfs::remove(store.chunk_path(parse_id(hash)));
  ::sync();
}

int pull(const stdfs::path& root, const std::string& url, const std::string& token, const ChunkHash& id,
         const std::optional<stdfs::path>& drop) {
  const auto store = open_store(root);
  if (drop) {
    stdfs::remove(store.manifest_path(id));
    drop_chunks(store, *drop);
  }
  const auto remote = kovra::remote::Remote::create(url, token);
  kovra::Progress progress;
  return timed(progress, [&] { return kovra::remote::pull(store, remote, id, progress); });
}

int push(const stdfs::path& root, const std::string& url, const std::string& token, const ChunkHash& id) {
  const auto store = open_store(root);
  const auto remote = kovra::remote::Remote::create(url, token);
  kovra::Progress progress;
  return timed(progress, [&] {
    return kovra::remote::push(store, remote, id, {"Bench", "Linux", {}, {}, {}}, progress);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "seed") return seed(args[1], args[2], args[3], std::stoull(args[4]));
  if ((args.size() == 5 || args.size() == 6) && args[0] == "pull")
    return pull(args[1], args[2], args[3], parse_id(args[4]),
                args.size() == 6 ? std::optional<stdfs::path>(args[5]) : std::nullopt);
  if (args.size() == 3 && args[0] == "drop") {
    drop_chunks(open_store(args[1]), args[2]);
    return 0;
  }
  if (args.size() == 5 && args[0] == "push") return push(args[1], args[2], args[3], parse_id(args[4]));
  std::fprintf(stderr,
               "usage: link_transfer_bench seed DIR URL TOKEN SCALE | pull STORE URL TOKEN ID [CHUNKS] |"
               " drop STORE CHUNKS | push STORE URL TOKEN ID\n");
  return 2;
}
