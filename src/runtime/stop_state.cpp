/*
 * Moves a stop through its phases and lets the stop wait for the command pump to drain. enter()
 * sets the latch of each phase reached and wakes the pump's queue waits, while set_holding() and
 * watch_queue() feed the drained() test that drained_by() re-checks after every wake-up.
 */
#include "runtime/stop_state.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "runtime/time.hpp"

namespace tavrin::runtime {

void StopState::enter(StopPhase phase) {
  // A phase at or below the current one changes nothing, so entering kRunning never acts, and
  // entering kWritesRefused also sets draining_.
  if (reached(phase)) return;
  phase_ = phase;
  draining_.set();
  if (phase == StopPhase::kWritesRefused) writes_refused_.set();
  // A pump gathering a batch waits on its queue, not here.
  if (wake_queue_) wake_queue_();
}

Task<bool> StopState::wait_for(StopPhase phase) const {
  switch (phase) {
    case StopPhase::kRunning:
      break;
    case StopPhase::kDraining:
      return draining_.wait();
    case StopPhase::kWritesRefused:
      return writes_refused_.wait();
  }
  return []() -> Task<bool> { co_return true; }();
}

void StopState::set_holding(bool holding) {
  holding_ = holding;
  holding_changed_->notify_all();
}

void StopState::watch_queue(std::function<bool()> waiting, std::function<void()> wake) {
  queue_waiting_ = std::move(waiting);
  wake_queue_ = std::move(wake);
}

Task<bool> StopState::drained_by(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto changed = holding_changed_;
  for (;;) {
    if (drained()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // A wake-up says only that the pump's holding changed: commands may have come meanwhile.
    auto woken = changed->wait([this] { return drained(); });
    auto timeout = sleep_until(deadline);
    // Whichever side wins, the loop checks drained() and the deadline again.
    auto raced = co_await (std::move(woken) || std::move(timeout));
    (void)raced;
  }
}

}  // namespace tavrin::runtime
