// One task per item on the process-wide pool, the first failure winning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kovra/error.hpp"

namespace kovra::files {

// Runs task(i) for every i of `order` on the process-wide data-parallel
// pool, roughly in that order, one index per task. The first failure to be
// recorded (in time) is the answer; after it no further task begins, while
// tasks already running finish on their own (they test their own cancel
// points). Returns after every task begun has ended.
Status run_each(std::span<const std::size_t> order, const std::function<Status(std::size_t)>& task);

// The indexes of `sizes`, largest first (ties in index order), so that one
// big file starts at once instead of running alone at the end.
std::vector<std::size_t> largest_first(std::span<const std::uint64_t> sizes);

}  // namespace kovra::files
