// The command layer's overheads: a dispatcher round trip of a quick command
// (session_info) against a plain locked copy of the session (the reference,
// measured in the same run), a task hand-off to the worker pool and back,
// from 1 and 8 calling threads; and the progress reporter's cadence over a
// 10 s operation (mean and worst gap between events, first-event delay, and
// how long the answer waits for the reporter to stop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch/op.hpp"
#include "dispatch/pool.hpp"
#include "kovra_desktop/app.hpp"
#include "kovra_desktop/host.hpp"
#include "model/records.hpp"

namespace {

using namespace kovra_desktop;
using Clock = std::chrono::steady_clock;

class NullApp final : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
};

// Every event's arrival time.
class TimingApp final : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {
    std::lock_guard lock(mutex);
    times.push_back(Clock::now());
  }
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

// One answer, waited for by the caller.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;

  AnswerChannel channel() {
    return [this](Answer) {
      {
        std::lock_guard lock(mutex);
        answered = true;
      }
      done.notify_one();
    };
  }
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return answered; });
    answered = false;
  }
};

AppState& shared_state() {
  static AppState state(Session{"https://builds.example",
                                "token",
                                "/builds",
                                "Game",
                                {{"Game", "win64", "nightly", "/builds/Game/win64/nightly", "00ff"}}});
  return state;
}

void BM_SessionCopyReference(benchmark::State& st) {
  AppState& state = shared_state();
  for (auto _ : st) {
    auto lock = state.session.lock();
    const Session& s = **lock;
    std::string json = to_json(SessionInfo{!s.server.empty() && !s.token.empty(), s.server, s.build_root, s.game});
    benchmark::DoNotOptimize(json);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SessionCopyReference)->Threads(1)->Threads(8)->UseRealTime();

void BM_DispatchSessionInfo(benchmark::State& st) {
  AppState& state = shared_state();
  NullApp app;
  Waiter waiter;
  for (auto _ : st) {
    dispatch(Call{"session_info", "{}", waiter.channel()}, state, app);
    waiter.wait();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchSessionInfo)->Threads(1)->Threads(8)->UseRealTime();

// What every task command pays beyond its own work: the hand-off to a
// worker and the answer coming back to a waiting caller.
void BM_TaskRoundTrip(benchmark::State& st) {
  Waiter waiter;
  for (auto _ : st) {
    std::move_only_function<void()> job = [answer = waiter.channel()]() mutable { answer(std::string("null")); };
    if (!run_on_worker(job)) {
      st.SkipWithError("no worker");
      break;
    }
    waiter.wait();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TaskRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReporterCadence(benchmark::State& st) {
  const auto length = std::chrono::milliseconds(st.range(0));
  for (auto _ : st) {
    AppState state{Session{}};
    TimingApp app;
    const auto started = Clock::now();
    Clock::time_point body_end;
    auto result = run_op(state, app, "download", [&](kovra::Progress&, PhaseCell&) -> kovra::Result<int> {
      std::this_thread::sleep_for(length);
      body_end = Clock::now();
      return 0;
    });
    const auto answered = Clock::now();
    benchmark::DoNotOptimize(result);
    std::this_thread::sleep_for(2 * progress_interval);

    std::lock_guard lock(app.mutex);
    const auto& t = app.times;
    double worst = 0, sum = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
      const double gap = std::chrono::duration<double, std::milli>(t[i] - t[i - 1]).count();
      worst = std::max(worst, gap);
      sum += gap;
    }
    const auto late = std::count_if(t.begin(), t.end(), [&](auto at) { return at > answered; });
    st.counters["events"] = static_cast<double>(t.size());
    st.counters["mean_gap_ms"] = t.size() > 1 ? sum / static_cast<double>(t.size() - 1) : 0;
    st.counters["worst_gap_ms"] = worst;
    st.counters["first_event_ms"] =
        t.empty() ? -1 : std::chrono::duration<double, std::milli>(t.front() - started).count();
    st.counters["answer_wait_ms"] = std::chrono::duration<double, std::milli>(answered - body_end).count();
    st.counters["events_after_answer"] = static_cast<double>(late);
  }
}
BENCHMARK(BM_ReporterCadence)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
