#include "dispatch/pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/memory.hpp"

namespace kovra_desktop {
namespace {

// Far more than the page ever has in flight; beyond it, jobs wait in line.
constexpr std::size_t max_workers = 256;

class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  bool submit(std::move_only_function<void()>& job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || workers_.size() >= max_workers) {
      wake_.notify_one();
      return true;
    }
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // With a worker left, the job waits in line for it.
      if (workers_.empty()) {
        job = std::move(jobs_.back());
        jobs_.pop_back();
        return false;
      }
      wake_.notify_one();
    }
    return true;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to do
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      // Once the last busy worker is done, what the jobs freed goes back to
      // the system rather than staying in the workers' arenas.
      if (jobs_.empty() && idle_ + 1 == workers_.size()) {
        lock.unlock();
        release_freed_memory();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

WorkerPool& pool() {
  static WorkerPool the_pool;
  return the_pool;
}

}  // namespace

bool run_on_worker(std::move_only_function<void()>& job) { return pool().submit(job); }

}  // namespace kovra_desktop
