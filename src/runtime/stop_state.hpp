#pragma once
// How far the stop of a daemon generation has come: one state with named phases, moved on only by the
// generation's stop and read by the tasks whose work must end in order (the command pump, the status
// monitor, the link). Each phase holds from its start to the end of the generation, so a reader needs
// no more than the phase to know what it may still do. Besides the phase it holds the one fact the stop
// waits for: whether the command pump still holds commands. Shared by those tasks, on the event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/task.hpp"
#include "runtime/async_condition.hpp"
#include "runtime/latch.hpp"

namespace tavrin::runtime {

enum class StopPhase : std::uint8_t {
  kRunning,
  // The monitor polls no more, and the command pump opens no lock and asks no board: what it holds or is
  // handed from now on is answered at once as not executed. A command already on the link goes on.
  kDraining,
  // The link writes no unlock and no dwell time, neither those queued nor one it is connecting for, and
  // nobody waits on the link for a command's answer: the answers can no longer go out.
  kWritesRefused,
};

class StopState {
 public:
  StopState() = default;
  StopState(const StopState&) = delete;
  StopState& operator=(const StopState&) = delete;

  StopPhase phase() const { return phase_; }
  bool reached(StopPhase phase) const { return phase_ >= phase; }
  // Moves on to `phase`, and through the phases before it; a phase already reached stays.
  void enter(StopPhase phase);
  // Completes once `phase` is reached (through the event loop, also when it is); gives false when
  // cancelled first. The state must live until the wait has started.
  Task<bool> wait_for(StopPhase phase) const;

  // The command pump's side of the drain: whether it holds commands (from taking a batch's first until
  // its queue is empty), and a look at its queue for commands not yet taken with a wake-up for the waits
  // on it, called at every phase change.
  void set_holding(bool holding);
  void watch_queue(std::function<bool()> waiting, std::function<void()> wake);
  // The stop's side: completes when the pump holds no command and none waits in its queue, every answer
  // handed to the main client, or at `deadline`; gives whether it got there.
  Task<bool> drained_by(std::chrono::steady_clock::time_point deadline);

 private:
  bool drained() const { return !holding_ && !(queue_waiting_ && queue_waiting_()); }

  StopPhase phase_ = StopPhase::kRunning;
  Latch draining_;
  Latch writes_refused_;
  bool holding_ = false;
  std::function<bool()> queue_waiting_;
  std::function<void()> wake_queue_;
  std::shared_ptr<AsyncCondition> holding_changed_ = AsyncCondition::make();
};

}  // namespace tavrin::runtime
