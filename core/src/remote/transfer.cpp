#include "kovra/transfer.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <latch>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kovra/json_fields.hpp"
#include "transfer_steps.hpp"

namespace kovra::remote {

std::string TransferPlan::serialize() const {
  return json::compact_object({"total_chunks", "missing_chunks", "total_bytes", "missing_bytes"}, total_chunks,
                              missing_chunks, total_bytes, missing_bytes);
}

namespace detail {

bool is_transient(const Error& error) {
  if (error.kind == ErrorKind::os) {
    switch (error.code) {
      case ECONNRESET:
      case ECONNABORTED:
      case EPIPE:
      case ETIMEDOUT:
      case EINTR:
      case kUnexpectedEof: return true;
      default: return false;
    }
  }
  return error.client == ClientFailure::timeout || error.client == ClientFailure::connect;
}

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

Result<std::uint64_t> fetch_one_chunk(const store::LocalStore& store, const Remote& remote, const ChunkHash& hash,
                                      std::uint64_t length, Progress& progress) {
  if (progress.is_cancelled()) return fail_general("fetch cancelled");
  // One buffer per thread for the whole transfer: a fresh one per chunk
  // costs a page fault per page of every chunk.
  thread_local Bytes bytes;
  // A reply longer than the chunk is the server's fault, not the line's: it
  // fails at once, as a retry would only read as much again.
  KOVRA_TRY(with_retries([&] { return remote.get_chunk_into(hash, length, bytes); }));
  KOVRA_TRY(store.put_chunk(hash, bytes));
  progress.add_done(bytes.size());
  return bytes.size();
}

Result<std::uint64_t> upload_one_chunk(const store::LocalStore& store, const Remote& remote, const ChunkHash& hash,
                                       Progress& progress) {
  if (progress.is_cancelled()) return fail_general("operation cancelled");
  auto bytes = store.read_chunk(hash);
  if (!bytes) return fail(std::move(bytes).error());
  KOVRA_TRY(with_retries([&] { return remote.put_chunk(hash, *bytes); }));
  progress.add_done(bytes->size());
  return bytes->size();
}

Result<std::thread> start_std_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail_general(e.what());
  }
}

namespace {

// The failure that comes first in list order, whichever thread met it.
class EarliestFailure {
 public:
  void record(std::size_t index, Error error) {
    std::lock_guard lock(mutex_);
    if (!index_ || index < *index_) {
      index_ = index;
      error_ = std::move(error);
    }
  }
  std::optional<Error> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::mutex mutex_;
  std::optional<std::size_t> index_;
  std::optional<Error> error_;
};

// An exception escaping a pool thread would end the program; it becomes
// that chunk's failure instead.
Result<std::uint64_t> run_step(const ChunkStep& step, const ChunkHash& hash) {
  try {
    return step(hash);
  } catch (const std::exception& e) {
    return fail_general(e.what());
  }
}

void join_all(std::vector<std::thread>& pool) {
  for (std::thread& thread : pool) thread.join();
}

}  // namespace

std::vector<std::size_t> transfer_order(std::span<const std::uint64_t> lengths, std::size_t lanes) {
  std::vector<std::size_t> longest(lengths.size());
  std::iota(longest.begin(), longest.end(), std::size_t{0});
  std::stable_sort(longest.begin(), longest.end(),
                   [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
  const std::size_t head = std::min(lanes, longest.size());
  std::vector<std::size_t> order(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(head));
  if (head == longest.size()) return order;

  const std::uint64_t median = lengths[longest[longest.size() / 2]];
  std::vector<std::size_t> longs, shorts;
  for (auto it = longest.begin() + static_cast<std::ptrdiff_t>(head); it != longest.end(); ++it)
    (lengths[*it] > median ? longs : shorts).push_back(*it);
  // After the i-th long chunk, the shorts up to the (i + 1)-th of L + 1
  // equal shares; the last share goes after the last long chunk.
  std::size_t dealt = 0;
  for (std::size_t i = 0; i < longs.size(); ++i) {
    order.push_back(longs[i]);
    const std::size_t upto = (i + 1) * shorts.size() / (longs.size() + 1);
    for (; dealt < upto; ++dealt) order.push_back(shorts[dealt]);
  }
  for (; dealt < shorts.size(); ++dealt) order.push_back(shorts[dealt]);
  return order;
}

Result<std::uint64_t> parallel_sum(std::span<const ChunkHash> hashes, std::span<const std::uint64_t> lengths,
                                   const ChunkStep& step, std::size_t threads, const ThreadStarter& start) {
  if (lengths.size() != hashes.size()) return fail_general("chunk lengths do not match the chunks");
  threads = std::max<std::size_t>(threads, 1);
  const std::vector<std::size_t> queue = transfer_order(lengths, threads);
  std::atomic<std::size_t> cursor{0};
  std::atomic<std::uint64_t> sum{0};
  EarliestFailure failure;
  // No thread takes a chunk before the whole pool exists, so a pool that
  // cannot be made has moved nothing.
  std::latch gate(1);
  std::atomic<bool> abandoned{false};

  auto work = [&] {
    gate.wait();
    if (abandoned.load()) return;
    for (;;) {
      const std::size_t next = cursor.fetch_add(1);
      if (next >= queue.size()) return;
      const std::size_t index = queue[next];  // the chunk's place in the list
      auto bytes = run_step(step, hashes[index]);
      if (!bytes) {
        failure.record(index, std::move(bytes).error());
        return;
      }
      sum.fetch_add(*bytes);
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = start(work);
    if (!thread) {
      abandoned.store(true);
      gate.count_down();
      join_all(pool);
      return fail_general(thread.error().message);
    }
    pool.push_back(std::move(*thread));
  }
  gate.count_down();
  join_all(pool);
  if (auto error = failure.take()) return fail(std::move(*error));
  return sum.load();
}

}  // namespace detail

namespace {

// The distinct chunks of a build, each with its length.
struct UniqueChunks {
  std::unordered_map<ChunkHash, std::uint64_t> lengths;
  std::vector<ChunkHash> list;  // the map's keys in its own order
  std::uint64_t total_bytes = 0;
};

UniqueChunks unique_chunks(const Manifest& manifest) {
  UniqueChunks unique;
  for (const manifest::FileEntry& file : manifest.files)
    for (const manifest::ChunkRef& chunk : file.chunks) unique.lengths[chunk.hash] = chunk.len;
  unique.list.reserve(unique.lengths.size());
  for (const auto& [hash, length] : unique.lengths) {
    unique.list.push_back(hash);
    unique.total_bytes += length;
  }
  return unique;
}

// The store's manifest, or else the server's, which is then stored. A
// stored copy that exists but does not read is written over (the store
// removes one whose bytes do not match, but not one it failed to read), as
// one left in place would fail every later checkout of the build. That
// repair is a bonus: when it fails, the pull goes on with the downloaded
// manifest. `lanes`, when given, starts opening its connections while the
// manifest comes.
Result<Manifest> manifest_for_pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                                   const Remote* lanes = nullptr) {
  if (auto local = store.read_manifest(id)) return local;
  if (lanes != nullptr) lanes->open_connections(detail::kTransferThreads);
  auto fetched = remote.get_manifest(id);
  if (!fetched) return fetched;
  if (store.file_system().exists(store.manifest_path(id))) {
    (void)store.replace_manifest(id, fetched->to_bytes());
    return fetched;
  }
  KOVRA_TRY(store.put_manifest(*fetched));
  return fetched;
}

// The hashes of `unique.list` the store lacks, in list order; the presence
// tests are spread over the process-wide pool.
std::vector<ChunkHash> missing_from_store(const store::LocalStore& store, const UniqueChunks& unique) {
  std::vector<std::uint8_t> lacking(unique.list.size(), 0);
  tbb::parallel_for(std::size_t{0}, unique.list.size(),
                    [&](std::size_t i) { lacking[i] = store.has_chunk(unique.list[i]) ? 0 : 1; });
  std::vector<ChunkHash> missing;
  for (std::size_t i = 0; i < unique.list.size(); ++i)
    if (lacking[i]) missing.push_back(unique.list[i]);
  return missing;
}

// The sum of the lengths of `hashes`, every one of which must be a chunk of
// the build: the server was asked about no other.
Result<std::uint64_t> bytes_of_reply(const UniqueChunks& unique, std::span<const ChunkHash> hashes) {
  std::uint64_t bytes = 0;
  for (const ChunkHash& hash : hashes) {
    auto found = unique.lengths.find(hash);
    if (found == unique.lengths.end()) return fail_general("malformed /have response");
    bytes += found->second;
  }
  return bytes;
}

// The lengths of `hashes`, every one a chunk of the build, in their order.
std::vector<std::uint64_t> lengths_of(const UniqueChunks& unique, std::span<const ChunkHash> hashes) {
  std::vector<std::uint64_t> lengths;
  lengths.reserve(hashes.size());
  for (const ChunkHash& hash : hashes) lengths.push_back(unique.lengths.at(hash));
  return lengths;
}

// A stored build and what the server lacks of it, from one /have question.
struct ServerGap {
  Manifest manifest;
  UniqueChunks unique;
  std::vector<ChunkHash> missing;  // in the reply's order
  std::uint64_t missing_bytes = 0;
};

Result<ServerGap> ask_server(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                             const Remote* lanes = nullptr) {
  auto manifest = store.read_manifest(id);
  if (!manifest) return fail(std::move(manifest).error());
  if (lanes != nullptr) lanes->open_connections(detail::kTransferThreads);
  ServerGap gap{std::move(*manifest), {}, {}, 0};
  gap.unique = unique_chunks(gap.manifest);
  auto missing = remote.missing_chunks(gap.unique.list);
  if (!missing) return fail(std::move(missing).error());
  auto missing_bytes = bytes_of_reply(gap.unique, *missing);
  if (!missing_bytes) return fail(std::move(missing_bytes).error());
  gap.missing = std::move(*missing);
  gap.missing_bytes = *missing_bytes;
  return gap;
}

}  // namespace

Result<TransferPlan> plan_pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id) {
  auto manifest = manifest_for_pull(store, remote, id);
  if (!manifest) return fail(std::move(manifest).error());
  const UniqueChunks unique = unique_chunks(*manifest);
  TransferPlan plan{unique.list.size(), 0, unique.total_bytes, 0};
  for (const ChunkHash& hash : unique.list) {
    if (store.has_chunk(hash)) continue;
    plan.missing_chunks += 1;
    plan.missing_bytes += unique.lengths.at(hash);
  }
  return plan;
}

Result<TransferPlan> plan_push(const store::LocalStore& store, const Remote& remote, const ChunkHash& id) {
  auto gap = ask_server(store, remote, id);
  if (!gap) return fail(std::move(gap).error());
  return TransferPlan{gap->unique.list.size(), gap->missing.size(), gap->unique.total_bytes, gap->missing_bytes};
}

Result<TransferResult> pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                            Progress& progress) {
  // The chunks go over connections that all start together: one left warm
  // by the manifest's fetch, still in slow start, would take most of the
  // line, and the others, starting beside it, would meet its losses at a
  // small window and keep that window to the end.
  const Remote lanes = remote.with_own_connections();
  auto manifest = manifest_for_pull(store, remote, id, &lanes);
  if (!manifest) return fail(std::move(manifest).error());
  const UniqueChunks unique = unique_chunks(*manifest);
  const std::vector<ChunkHash> missing = missing_from_store(store, unique);
  const std::vector<std::uint64_t> lengths = lengths_of(unique, missing);
  progress.begin_phase(std::accumulate(lengths.begin(), lengths.end(), std::uint64_t{0}));
  if (missing.empty()) return TransferResult{};

  auto fetched = detail::parallel_sum(missing, lengths, [&](const ChunkHash& hash) {
    return detail::fetch_one_chunk(store, lanes, hash, unique.lengths.at(hash), progress);
  });
  if (!fetched) return fail(std::move(fetched).error());
  return TransferResult{missing.size(), *fetched};
}

Result<TransferResult> push(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                            const api::BuildMeta& meta, Progress& progress) {
  const Remote lanes = remote.with_own_connections();  // as in pull
  auto gap = ask_server(store, remote, id, &lanes);
  if (!gap) return fail(std::move(gap).error());
  progress.begin_phase(gap->missing_bytes);

  std::uint64_t uploaded = 0;
  if (!gap->missing.empty()) {
    // The reply was checked to name only chunks of the build.
    auto sent = detail::parallel_sum(gap->missing, lengths_of(gap->unique, gap->missing), [&](const ChunkHash& hash) {
      return detail::upload_one_chunk(store, lanes, hash, progress);
    });
    if (!sent) return fail(std::move(sent).error());
    uploaded = *sent;
  }
  // Only now that the server holds every chunk may it learn of the build.
  auto sent_id = remote.put_manifest(gap->manifest, meta);
  if (!sent_id) return fail(std::move(sent_id).error());
  return TransferResult{gap->missing.size(), uploaded};
}

}  // namespace kovra::remote
