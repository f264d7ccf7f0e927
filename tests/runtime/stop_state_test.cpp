// The phases of a generation's stop only move on, wake exactly the waits they end, and the drain waits
// for the command pump's commands, those it holds and those queued for it.

#include "runtime/stop_state.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/time.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::runtime {
namespace {

using testing::on_loop;
using testing::run_task;

class StopStateTest : public ::testing::Test {
 protected:
  // A task that waits for `phase`; finished() tells whether the wait ended.
  TaskHandle waiting_for(StopPhase phase) {
    return on_loop(rt_, [&] {
      return spawn(rt_.executor(), [](std::shared_ptr<StopState> stop, StopPhase p) -> Task<void> {
        EXPECT_TRUE(co_await stop->wait_for(p));
      }(stop_, phase));
    });
  }
  bool finished(const TaskHandle& task) {
    // A few turns of the loop first: a woken wait resumes through it.
    run_task(rt_, []() -> Task<void> {
      for (int i = 0; i < 8; ++i) (void)co_await sleep_for(0ms);
    }());
    return on_loop(rt_, [&] { return task.finished(); });
  }
  void enter(StopPhase phase) {
    on_loop(rt_, [&] { stop_->enter(phase); });
  }
  bool drained_within(std::chrono::milliseconds limit) {
    return run_task(rt_, [](std::shared_ptr<StopState> stop, std::chrono::milliseconds l) -> Task<bool> {
      co_return co_await stop->drained_by(std::chrono::steady_clock::now() + l);
    }(stop_, limit));
  }

  Runtime rt_;
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
};

TEST_F(StopStateTest, PhasesOnlyMoveOnAndWakeTheWaitsTheyEnd) {
  auto draining = waiting_for(StopPhase::kDraining);
  auto refused = waiting_for(StopPhase::kWritesRefused);
  EXPECT_FALSE(finished(draining));
  enter(StopPhase::kDraining);
  EXPECT_TRUE(finished(draining));
  EXPECT_FALSE(finished(refused)) << "draining refused the writes";
  enter(StopPhase::kWritesRefused);
  EXPECT_TRUE(finished(refused));
  enter(StopPhase::kDraining);
  EXPECT_EQ(on_loop(rt_, [&] { return stop_->phase(); }), StopPhase::kWritesRefused);
  // A wait for a phase already passed ends at once.
  EXPECT_TRUE(finished(waiting_for(StopPhase::kDraining)));
}

TEST_F(StopStateTest, RefusingWritesAlsoDrains) {
  auto draining = waiting_for(StopPhase::kDraining);
  enter(StopPhase::kWritesRefused);
  EXPECT_TRUE(finished(draining));
  EXPECT_TRUE(on_loop(rt_, [&] { return stop_->reached(StopPhase::kDraining); }));
}

// The drain ends only when the pump holds nothing and nothing waits in its queue; the pump's queue is
// woken at each phase change, so that a pump gathering a batch looks at the phase.
TEST_F(StopStateTest, TheDrainWaitsForWhatThePumpHoldsAndWhatIsQueuedForIt) {
  auto queued = std::make_shared<bool>(false);
  auto wakes = std::make_shared<int>(0);
  on_loop(rt_, [&] {
    stop_->watch_queue([queued] { return *queued; }, [wakes] { ++*wakes; });
    stop_->set_holding(true);
  });
  EXPECT_FALSE(drained_within(50ms));
  auto drained = on_loop(rt_, [&] {
    return spawn(rt_.executor(), [](std::shared_ptr<StopState> stop) -> Task<void> {
      EXPECT_TRUE(co_await stop->drained_by(std::chrono::steady_clock::now() + 60s));
    }(stop_));
  });
  on_loop(rt_, [&] {
    *queued = true;
    stop_->set_holding(false);
  });
  EXPECT_FALSE(finished(drained)) << "drained with a command queued";
  on_loop(rt_, [&] {
    *queued = false;
    stop_->set_holding(true);
    stop_->set_holding(false);
  });
  EXPECT_TRUE(run_task(rt_, drained.join_for(30s)));
  enter(StopPhase::kDraining);
  enter(StopPhase::kWritesRefused);
  enter(StopPhase::kWritesRefused);
  EXPECT_EQ(on_loop(rt_, [&] { return *wakes; }), 2);
}

}  // namespace
}  // namespace tavrin::runtime
