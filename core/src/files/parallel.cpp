/*
 * Runs a per-index task on the TBB pool and reports the first failure recorded. run_each spreads a
 * caller-given order over parallel_for, one item per task, and cancels the shared context as soon
 * as the first failure is recorded. run_nested spawns one task per index inside an isolated arena,
 * so the waiting thread picks up only those tasks. largest_first builds such an order by
 * descending size. One FirstFailure is shared by every task of a run and is read only after the
 * wait returns.
 */
#include "parallel.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

namespace kovra::files {

Status run_each(std::span<const std::size_t> order, const std::function<Status(std::size_t)>& task) {
  FirstFailure first;
  tbb::task_group_context context;
  // Grain 1 with the simple partitioner: every task is one item, so that a
  // failure stops items from starting at the finest granularity.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, order.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // A failure recorded by another task keeps this item from starting, even when
          // cancellation has not yet reached this range.
          if (first.failed()) return;
          if (auto status = task(order[i]); !status) {
            // Only the first recorder cancels, so later failures neither replace the error nor
            // cancel again.
            if (first.record(std::move(status).error())) context.cancel_group_execution();
            return;
          }
        }
      },
      tbb::simple_partitioner{}, context);
  return std::move(first).status();
}

Status run_nested(std::size_t count, const std::function<Status(std::size_t)>& task, std::string_view stopped) {
  FirstFailure first;
  bool complete = tbb::this_task_arena::isolate([&] {
    tbb::task_group group;
    for (std::size_t i = 0; i < count; ++i) {
      group.run([&, i] {
        if (first.failed()) return;
        if (auto done = task(i); !done) first.record(std::move(done).error());
      });
    }
    // A cancellation from outside shows as an incomplete wait, because failures inside the group
    // only record and never cancel; a recorded failure still takes precedence below.
    return group.wait() == tbb::task_group_status::complete;
  });
  if (first.failed()) return std::move(first).status();
  if (!complete) return fail_general(std::string(stopped));
  return {};
}

std::vector<std::size_t> largest_first(std::span<const std::uint64_t> sizes) {
  std::vector<std::size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // stable_sort keeps ties in index order: sizes {5, 9, 5} give the order {1, 0, 2}.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

}  // namespace kovra::files
