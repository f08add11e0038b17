// The worker pool: jobs run side by side, never on the thread that hands
// them over.
#include "dispatch/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>

namespace kovra_desktop {
namespace {

TEST(WorkerPool, JobsRunAtTheSameTimeAndNeverOnTheCaller) {
  constexpr int jobs = 6;
  std::latch all_inside(jobs);
  std::latch finished(jobs);
  std::atomic<int> on_caller{0};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < jobs; ++i) {
    std::move_only_function<void()> job = [&] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      all_inside.arrive_and_wait();  // only returns when every job runs at once
      finished.count_down();
    };
    ASSERT_TRUE(run_on_worker(job));
  }
  finished.wait();
  EXPECT_EQ(on_caller.load(), 0);
}

}  // namespace
}  // namespace kovra_desktop
