#include "runtime/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

namespace tavrin::runtime {

Task<bool> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Task<bool> sleep_for(Clock::duration d) { return sleep_until(Clock::now() + d); }

Interval::Interval(Clock::duration period, MissedTick missed) : Interval(period, missed, Clock::now()) {}

Interval::Interval(Clock::duration period, MissedTick missed, Clock::time_point first)
    : period_(period <= Clock::duration::zero() ? std::chrono::milliseconds(1) : period),
      missed_(missed),
      next_(first) {}

Task<bool> Interval::due() const {
  bool woke = true;
  if (Clock::now() < next_) woke = co_await sleep_until(next_);
  co_return woke;
}

void Interval::take() {
  const auto now = Clock::now();
  // Small scheduling jitter is not a missed tick; only a real delay shifts the schedule.
  constexpr auto kJitter = std::chrono::milliseconds(5);
  if (missed_ == MissedTick::kDelay && now > next_ + kJitter) {
    next_ = now + period_;
  } else {
    next_ += period_;
  }
}

Task<bool> Interval::tick() {
  // Named, not inside the if: g++ 12 miscompiles some co_await expressions used as conditions.
  const bool woke = co_await due();
  if (woke) take();
  co_return woke;
}

}  // namespace tavrin::runtime
