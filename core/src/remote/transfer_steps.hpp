// The steps of a transfer that its tests drive one by one: the retry rule,
// one chunk moved, and the pool of threads that moves them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "kovra/transfer.hpp"

namespace kovra::remote {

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

// One missing chunk of a pull, `length` bytes long by the manifest: cancel
// test, download (with retries), store. Answers the bytes received.
Result<std::uint64_t> fetch_one_chunk(const store::LocalStore& store, const Remote& remote, const ChunkHash& hash,
                                      std::uint64_t length, Progress& progress);

// One missing chunk of a push: cancel test, read from the store, upload
// (with retries). Answers the chunk's length.
Result<std::uint64_t> upload_one_chunk(const store::LocalStore& store, const Remote& remote, const ChunkHash& hash,
                                       Progress& progress);

// Starts one thread running `body`; fails with the system's text when no
// thread can be made. Replaced in tests.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;
Result<std::thread> start_std_thread(std::function<void()> body);

using ChunkStep = std::function<Result<std::uint64_t>(const ChunkHash&)>;

// The order in which a pool of `lanes` connections takes chunks of these
// lengths, equal ones in list order:
// - first the `lanes` longest, one for each connection. Connections that
//   start together share the line evenly only when each is kept busy
//   through its slow start: one that starts on short chunks waits on round
//   trips, leaves slow start with a small window when the others fill the
//   queue, and keeps it for the rest of a short transfer;
// - then the other chunks longer than the median, longest first, with the
//   rest, longest first too, dealt out in equal shares after each of them
//   and after the last. A short chunk costs its round trip, which the other
//   connections hide while they keep the line busy; a crowd of them at the
//   end, with every connection waiting on round trips, would leave it idle.
//   The long ones are done early, so that no connection is left at the end
//   with megabytes to go.
std::vector<std::size_t> transfer_order(std::span<const std::uint64_t> lengths, std::size_t lanes);

// Sums `step` over `hashes` on a pool of `threads` threads made for this
// call through `start`. The threads take the hashes from one shared queue,
// each hash once, in the order of transfer_order over `lengths` (one length
// per hash) for `threads` lanes. A thread that fails takes no further hash while the others go
// on. Answers the sum, or the failure that comes first in `hashes` (not in
// the queue). When the pool cannot be made, nothing runs and the answer is
// a general-kind error with the pool's text.
Result<std::uint64_t> parallel_sum(std::span<const ChunkHash> hashes, std::span<const std::uint64_t> lengths,
                                   const ChunkStep& step, std::size_t threads = kTransferThreads,
                                   const ThreadStarter& start = start_std_thread);

}  // namespace detail

}  // namespace kovra::remote
