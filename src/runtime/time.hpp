#pragma once
// Sleeping and periodic ticks on the current executor.

#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "common/task.hpp"

namespace tavrin::runtime {

using Clock = std::chrono::steady_clock;

// Gives false when the sleep was cancelled.
Task<bool> sleep_for(Clock::duration d);
Task<bool> sleep_until(Clock::time_point t);

enum class MissedTick {
  kDelay,  // a late tick moves the next one a full period on
  kBurst,  // missed ticks are delivered at once
};

// Periodic ticks; the first is due at once. Not shared between tasks.
class Interval {
 public:
  Interval(Clock::duration period, MissedTick missed);

  // Waits for the next tick; gives false when the wait was cancelled (the tick stays due).
  Task<bool> tick();
  Clock::duration period() const { return period_; }
  // Makes the next tick due at once.
  void reset_now() { next_ = Clock::now(); }

 private:
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
};

}  // namespace tavrin::runtime
