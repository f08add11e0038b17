// Moving one build between the local store and the build server: planning
// what a pull or push would move, and moving it.
//
// Every function works from the build's manifest: the distinct chunks it
// references are what a transfer is about, each counted and moved once.
// pull and push move the chunks on a pool of their own of exactly 8
// threads, retrying transient failures of a chunk request, and report
// progress as one phase of the caller's Progress record.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "kovra/api.hpp"
#include "kovra/chunker.hpp"
#include "kovra/error.hpp"
#include "kovra/progress.hpp"
#include "kovra/remote.hpp"
#include "kovra/store.hpp"

namespace kovra::remote {

// What a pull or push of one build would move.
struct TransferPlan {
  std::uint64_t total_chunks = 0;    // distinct chunks of the manifest
  std::uint64_t missing_chunks = 0;  // of those, the ones the receiving side lacks
  std::uint64_t total_bytes = 0;     // sum of the distinct chunks' lengths
  std::uint64_t missing_bytes = 0;   // sum of the missing ones' lengths

  // Compact JSON, the four keys in field order.
  std::string serialize() const;
  bool operator==(const TransferPlan&) const = default;
};

// What a pull or push moved.
struct TransferResult {
  std::uint64_t chunks = 0;  // the chunks that were missing
  std::uint64_t bytes = 0;   // bytes received or sent for them
  bool operator==(const TransferResult&) const = default;
};

// The manifest comes from the store, or else from the server (checked
// against `id`, then stored). Chunks are looked up in the store one by one.
Result<TransferPlan> plan_pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id);

// The manifest must be in the store; one /have request with every distinct
// hash tells what the server lacks ("malformed /have response" when the
// reply names a hash that was not asked about).
Result<TransferPlan> plan_push(const store::LocalStore& store, const Remote& remote, const ChunkHash& id);

// Brings the manifest (as plan_pull) and every chunk the store lacks into
// the store. Chunks stored before a failure stay, so a repeated pull goes on
// where this one stopped. Cancelled: "fetch cancelled".
Result<TransferResult> pull(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                            Progress& progress);

// Uploads every chunk the server lacks, then the manifest with `meta`. After
// a failure the manifest is not sent. Cancelled: "operation cancelled".
Result<TransferResult> push(const store::LocalStore& store, const Remote& remote, const ChunkHash& id,
                            const api::BuildMeta& meta, Progress& progress);

namespace detail {

inline constexpr std::size_t kTransferThreads = 8;
inline constexpr int kMaxRetries = 4;
inline constexpr std::chrono::milliseconds kFirstPause{200};
inline constexpr std::chrono::milliseconds kPauseCap{4000};

// Whether a failed chunk request is worth another attempt: a connection
// reset or aborted, a broken pipe, a time-out, an interrupted call or a
// reply cut short, or a wrapped time-out or connection failure of the HTTP
// client. HTTP statuses, hash mismatches and everything else are final.
bool is_transient(const Error& error);

using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds pause);

// Runs `call` (answering a Result) until it succeeds, fails for good or has
// been retried kMaxRetries times, pausing 200, 400, 800, 1600 ms between
// attempts; the cancel flag is not looked at in between. Answers the last
// attempt's outcome.
template <typename Call>
auto with_retries(Call&& call, const Pause& pause = sleep_pause) -> decltype(call()) {
  std::chrono::milliseconds next = kFirstPause;
  for (int retries = 0;; ++retries) {
    auto result = call();
    if (result || retries == kMaxRetries || !is_transient(result.error())) return result;
    pause(next);
    next = std::min(next * 2, kPauseCap);
  }
}

// One missing chunk of a pull: cancel test, download (with retries), store.
// Answers the bytes received.
Result<std::uint64_t> fetch_one_chunk(const store::LocalStore& store, const Remote& remote, const ChunkHash& hash,
                                      Progress& progress);

// One missing chunk of a push: cancel test, read from the store, upload
// (with retries). Answers the chunk's length.
Result<std::uint64_t> upload_one_chunk(const store::LocalStore& store, const Remote& remote, const ChunkHash& hash,
                                       Progress& progress);

// Starts one thread running `body`; fails with the system's text when no
// thread can be made. Replaced in tests.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;
Result<std::thread> start_std_thread(std::function<void()> body);

using ChunkStep = std::function<Result<std::uint64_t>(const ChunkHash&)>;

// Sums `step` over `hashes` on a pool of `threads` threads made for this
// call through `start`. Each hash is taken once from a shared cursor; a
// thread stops at its first failure while the others go on. Answers the
// sum, or the failure that comes first in `hashes`. When the pool cannot
// be made, nothing runs and the answer is a general-kind error with the
// pool's text.
Result<std::uint64_t> parallel_sum(std::span<const ChunkHash> hashes, const ChunkStep& step,
                                   std::size_t threads = kTransferThreads, const ThreadStarter& start = start_std_thread);

}  // namespace detail

}  // namespace kovra::remote
