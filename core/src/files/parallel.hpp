// One task per item on the process-wide pool, the first failure winning.
//
// Threads: run_each and run_nested may be called from any thread (run_nested
// from inside a task of the pool) and call `task` on the pool's threads, side
// by side. A FirstFailure is shared by the tasks of one run: `record` and
// `failed` from any of them, `take` and `status` once they have all ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kovra/error.hpp"

namespace kovra::files {

// The first failure among tasks running side by side; later ones are
// dropped. `failed` may be polled from any task without the lock.
class FirstFailure {
 public:
  // True when this was the first failure.
  bool record(Error error) {
    std::lock_guard lock(mutex_);
    if (error_) return false;
    error_ = std::move(error);
    failed_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Only once the tasks have ended, and only after a failure.
  Error take() && { return std::move(*error_); }
  Status status() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> failed_{false};
};

// Runs task(i) for every i of `order` on the process-wide data-parallel
// pool, roughly in that order, one index per task. The first failure to be
// recorded (in time) is the answer; after it no further task begins, while
// tasks already running finish on their own (they test their own cancel
// points). Returns after every task begun has ended.
Status run_each(std::span<const std::size_t> order, const std::function<Status(std::size_t)>& task);

// Runs task(i) for every i in [0, count) as tasks of their own, from inside
// a task that waits only for them (so that nothing else it might pick up
// meanwhile reuses a buffer its thread keeps). The first failure wins and
// stops the tasks not yet begun; when the whole group is stopped from
// outside (another task failed first) the answer is `stopped`.
Status run_nested(std::size_t count, const std::function<Status(std::size_t)>& task, std::string_view stopped);

// The indexes of `sizes`, largest first (ties in index order), so that one
// big file starts at once instead of running alone at the end.
std::vector<std::size_t> largest_first(std::span<const std::uint64_t> sizes);

}  // namespace kovra::files
