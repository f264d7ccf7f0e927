#pragma once
// Sleeping and periodic ticks on the current executor.

#include <boost/asio/steady_timer.hpp>
#include <chrono>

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

// Periodic ticks; the first is due at once unless the constructor is told when. Not shared between tasks. To
// race a tick against another event, race due() and call take() when the tick won: tick() takes the tick
// inside the wait and so must never be an operand of `||`.
class Interval {
 public:
  Interval(Clock::duration period, MissedTick missed);
  // The first tick is due at `first`.
  Interval(Clock::duration period, MissedTick missed, Clock::time_point first);

  // Waits until the next tick is due; takes nothing. Gives false when the wait was cancelled.
  Task<bool> due() const;
  bool is_due() const { return Clock::now() >= next_; }
  // When the next tick is due.
  Clock::time_point next_due() const { return next_; }
  // Takes the due tick: moves the schedule on by the missed-tick rule.
  void take();
  // due() then take(); gives false when the wait was cancelled (the tick stays due).
  Task<bool> tick();

 private:
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
};

}  // namespace tavrin::runtime
