#pragma once
// A flag that is set once and stays set, and that tasks wait for: the one way a task waits until
// something it does not own has happened (a task's end, a phase of a generation's stop). Loop-only,
// like every primitive of the runtime (runtime/loop_thread.hpp).

#include <memory>

#include "common/task.hpp"
#include "runtime/async_condition.hpp"

namespace tavrin::runtime {

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  bool is_set() const { return set_; }
  // Sets it and wakes every waiter; setting it again does nothing.
  void set() {
    if (set_) return;
    set_ = true;
    changed_->notify_all();
  }
  // Completes once it is set (through the event loop, also when it already is); gives false when the
  // wait was cancelled first. The latch must outlive the start of the wait only.
  Task<bool> wait() const {
    // Nothing but set() wakes the condition, so one wake-up is the answer.
    return changed_->wait([this] { return set_; });
  }

 private:
  bool set_ = false;
  std::shared_ptr<AsyncCondition> changed_ = AsyncCondition::make();
};

}  // namespace tavrin::runtime
