// The operation slot with a real long operation: a body that holds on until
// the test lets it go.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "dispatch/command_table.hpp"
#include "dispatch/op.hpp"
#include "test_host.hpp"

namespace kovra_desktop {
namespace {

using namespace std::chrono_literals;
using kovra::Result;
using testing::RecordingApp;
using testing::TestHost;

// A result as one text, to compare: the value, or "error: " and the message.
std::string outcome(const Result<std::string>& result) { return result ? *result : "error: " + result.error().message; }

// Takes the lock and throws while it is still held, then swallows the exception, so the holder
// ends by failure; the tests below expect the lock to count as poisoned afterwards.
template <typename T>
void poison(Guarded<T>& guarded) {
  try {
    auto lock = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// An operation on a thread of its own whose body waits for release().
class HeldOperation {
 public:
  // The thread starts inside the initializer, but every other member is already built because
  // members are built in declaration order and thread_ comes last; declaring it earlier would let
  // the body use unbuilt latches.
  HeldOperation(AppState& state, AppHandle& app, std::string phase = "chunk")
      : thread_([this, &state, &app, phase] {
          // The body publishes the progress and phase cell it was given, signals started_, then
          // blocks until release; it answers the cancellation error if the progress was cancelled
          // meanwhile, otherwise "done".
          result_ =
              run_op(state, app, phase, [this](kovra::Progress& progress, PhaseCell& cell) -> Result<std::string> {
                progress_ = &progress;
                cell_ = &cell;
                started_.count_down();
                release_.wait();
                if (progress.is_cancelled()) return std::unexpected(kovra::Error::general("operation cancelled"));
                return std::string("done");
              });
          // Stamped after run_op returns, so a test can check that no event came later than the
          // answer.
          returned_at_ = testing::Clock::now();
        }) {}
  // Releases first, so a test that never asked for the result does not leave the body blocked
  // forever and the join hanging.
  ~HeldOperation() {
    release();
    if (thread_.joinable()) thread_.join();
  }

  void wait_started() { started_.wait(); }
  // released_ keeps the latch from being counted down twice, since both result() and the
  // destructor release; only the test's thread touches it.
  void release() {
    if (!released_) release_.count_down();
    released_ = true;
  }
  // The join makes the body thread's write of result_ visible here, and afterwards the thread is
  // not joinable, so the destructor skips its join.
  Result<std::string> result() {
    release();
    thread_.join();
    return result_;
  }
  // Both pointers stay null until the body runs, so call these only after wait_started().
  kovra::Progress& progress() { return *progress_; }
  PhaseCell& cell() { return *cell_; }
  testing::Clock::time_point returned_at() const { return returned_at_; }

 private:
  std::latch started_{1};
  std::latch release_{1};
  bool released_ = false;
  kovra::Progress* progress_ = nullptr;
  PhaseCell* cell_ = nullptr;
  Result<std::string> result_;
  testing::Clock::time_point returned_at_;
  std::thread thread_;
};

class OpTest : public ::testing::Test {
 protected:
  // True only when the lock can be taken, so not poisoned, and the slot holds no progress; a
  // poisoned lock counts as not empty.
  bool slot_empty() {
    auto slot = state_.op.lock();
    return slot && !**slot;
  }

  AppState state_{Session{}};
  RecordingApp app_;
  TestHost host_{state_};
};

TEST_F(OpTest, ReportsAtOnceThenOnCadenceAndNeverAfterTheAnswer) {
  HeldOperation op(state_, app_);
  op.wait_started();
  // The first event comes while the body still waits, with zero counters.
  ASSERT_TRUE(app_.wait_for(1));
  EXPECT_EQ(app_.events()[0].name, "op-progress");
  EXPECT_EQ(app_.events()[0].payload, R"({"phase":"chunk","done":0,"total":0})");

  op.progress().begin_phase(1000);
  op.progress().add_done(250);
  ASSERT_TRUE(app_.wait_for(4));
  auto result = op.result();
  EXPECT_EQ(outcome(result), "done");

  const auto events = app_.events();
  EXPECT_EQ(events.back().payload, R"({"phase":"chunk","done":250,"total":1000})");
  // Every gap between consecutive events must be at least 140ms, including the one after the
  // at-once report.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(events[i].at - events[i - 1].at, 140ms) << "event " << i << " came early";
  for (const auto& event : events) EXPECT_LE(event.at, op.returned_at());
  // Waits two progress intervals past the end; the count must not grow, so reporting stopped with
  // the answer rather than lagging behind it.
  std::this_thread::sleep_for(2 * progress_interval);
  EXPECT_EQ(app_.count(), events.size());
  EXPECT_TRUE(slot_empty());
}

TEST_F(OpTest, SecondOperationIsRefusedWhileTheFirstGoesOn) {
  HeldOperation first(state_, app_);
  first.wait_started();
  bool ran = false;
  // The second run_op returns an error at once instead of waiting for the first one to end.
  auto second = run_op(state_, app_, "download", [&](kovra::Progress&, PhaseCell&) -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another operation is already running");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(first.progress().is_cancelled());
  const std::size_t before = app_.count();
  ASSERT_TRUE(app_.wait_for(before + 1));  // the first one's events keep coming
  // Every event, before and after the refusal, names the first operation's phase; the refused
  // "download" never reported.
  for (const auto& event : app_.events()) EXPECT_NE(event.payload.find("\"chunk\""), std::string::npos);
  EXPECT_EQ(outcome(first.result()), "done");
}

TEST_F(OpTest, CancelReachesOnlyTheRunningOperation) {
  EXPECT_EQ(host_.call("cancel_op"), Answer("null"));  // nothing running
  {
    HeldOperation op(state_, app_);
    op.wait_started();
    EXPECT_EQ(host_.call("cancel_op"), Answer("null"));
    EXPECT_EQ(host_.call("cancel_op"), Answer("null"));
    // cancel_op only marks the running progress; the body sees the mark after release and returns
    // the error itself.
    EXPECT_TRUE(op.progress().is_cancelled());
    auto result = op.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "operation cancelled");
  }
  EXPECT_EQ(host_.call("cancel_op"), Answer("null"));  // after the end: no effect
  // A new operation gets a fresh progress: neither the earlier cancel nor the one with nothing
  // running carries over.
  HeldOperation next(state_, app_);
  next.wait_started();
  EXPECT_FALSE(next.progress().is_cancelled());
  EXPECT_EQ(outcome(next.result()), "done");
}

TEST_F(OpTest, EveryEndOfTheBodyFreesTheSlot) {
  struct Case {
    std::string name;
    std::function<Result<std::string>()> body;
    std::string expected;
  } cases[] = {
      {"value", [] { return std::string("v"); }, "v"},
      {"error", [] { return Result<std::string>(std::unexpected(kovra::Error::general("http 500: no"))); },
       "error: http 500: no"},
      {"exception", []() -> Result<std::string> { throw std::runtime_error("disk on fire"); },
       "error: the operation ended abnormally: disk on fire"},
      {"non-standard exception", []() -> Result<std::string> { throw 42; },
       "error: the operation ended abnormally: an exception of unknown type"},
  };
  // Each case is its own run_op in turn, and the slot must be free after each, whether the body
  // returned a value or an error or threw; run_op turns a standard exception into an error with
  // its text and any other into an unknown-type message.
  for (const auto& c : cases) {
    auto result = run_op(state_, app_, "upload", [&](kovra::Progress&, PhaseCell&) { return c.body(); });
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    EXPECT_TRUE(slot_empty()) << c.name;
  }
}

TEST_F(OpTest, ThePhaseCellNamesTheEvent) {
  HeldOperation op(state_, app_, "download");
  op.wait_started();
  **op.cell().lock() = "install";
  const std::size_t before = app_.count();
  // Two new events rather than one, so the last one checked surely began after the cell was
  // written.
  ASSERT_TRUE(app_.wait_for(before + 2));
  EXPECT_EQ(app_.events().back().payload, R"({"phase":"install","done":0,"total":0})");
  // A phase cell whose holder failed shows the first phase.
  poison(op.cell());
  const std::size_t later = app_.count();
  ASSERT_TRUE(app_.wait_for(later + 2));
  // The fallback is the phase run_op was started with, not the name written last.
  EXPECT_EQ(app_.events().back().payload, R"({"phase":"download","done":0,"total":0})");
  EXPECT_TRUE(op.result());
}

TEST_F(OpTest, PoisonedOperationLockRefusesStartAndCancel) {
  poison(state_.op);
  bool ran = false;
  auto result = run_op(state_, app_, "chunk", [&](kovra::Progress&, PhaseCell&) -> Result<int> {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "operation lock poisoned");
  EXPECT_FALSE(ran);
  EXPECT_EQ(app_.count(), 0u);
  // cancel_op answers the poisoned lock as an error rather than null.
  EXPECT_EQ(host_.call("cancel_op"), Answer(std::unexpected(std::string("operation lock poisoned"))));
}

// A holder that fails while it holds the slot's lock leaves the lock marked
// for good, also for the operation that was running.
TEST_F(OpTest, SlotLockFailingDuringAnOperationStaysPoisoned) {
  {
    HeldOperation op(state_, app_);
    op.wait_started();
    // The slot is poisoned while the body is held; the next line shows the running body still
    // finishes with its value.
    poison(state_.op);
    EXPECT_TRUE(op.result());
  }
  EXPECT_EQ(host_.call("cancel_op"), Answer(std::unexpected(std::string("operation lock poisoned"))));
  auto again = run_op(state_, app_, "chunk", [](kovra::Progress&, PhaseCell&) -> Result<int> { return 0; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "operation lock poisoned");
}

// A command holding the slot without a long operation of its own and a
// long operation refuse each other, and a refused taker leaves the holder's
// slot as it was.
TEST_F(OpTest, AHeldSlotAndALongOperationRefuseEachOther) {
  // Reads which Progress the slot points at; value() assumes the lock is not poisoned in this
  // test.
  auto holder = [this]() -> const kovra::Progress* { return state_.op.lock().value()->get(); };
  {
    // take claims the slot for a command with no long operation; the text given is the error
    // message it answers when the slot is already held.
    auto held = OpSlot::take(state_, "busy deleting");
    ASSERT_TRUE(held);
    bool ran = false;
    auto refused = run_op(state_, app_, "chunk", [&](kovra::Progress&, PhaseCell&) -> Result<int> {
      ran = true;
      return 0;
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "another operation is already running");
    EXPECT_FALSE(ran);
    EXPECT_EQ(app_.count(), 0u);
    auto second = OpSlot::take(state_, "busy clearing");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "busy clearing");
    EXPECT_EQ(holder(), &held->progress());
  }
  // Destroying held at the end of the scope frees the slot.
  EXPECT_TRUE(slot_empty());

  HeldOperation op(state_, app_);
  op.wait_started();
  auto held = OpSlot::take(state_, "busy deleting");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "busy deleting");
  EXPECT_EQ(holder(), &op.progress());
  EXPECT_EQ(outcome(op.result()), "done");
  EXPECT_TRUE(slot_empty());
}

TEST_F(OpTest, PoisonedOperationLockRefusesTheSlotHolders) {
  poison(state_.op);
  const Answer poisoned = std::unexpected(std::string("operation lock poisoned"));
  // Commands that take the slot themselves, deleting a checkout and clearing the cache, answer the
  // poisoned-lock error.
  EXPECT_EQ(host_.call("delete_checkout", R"({"path":"/nowhere"})"), poisoned);
  EXPECT_EQ(host_.call("clear_cache"), poisoned);
}

}  // namespace
}  // namespace kovra_desktop
