#pragma once
// The command pump: the task that executes lock commands. The broker pumps queue every accepted
// command; this task takes them off in small batches (those that arrive within the gathering window
// of the first), orders each batch by board and lock, pauses the status monitor while the batch runs,
// checks every command against the shared topology, keeps unlocks apart by the unlock spacing, and
// publishes exactly one lock response per command, in batch order. Log target "tavrin::controller".
//
// Spawned once per generation by the controller's start; it ends when every sender of its queue is
// gone and the commands already queued are answered.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/task.hpp"
#include "controller/shared_values.hpp"
#include "monitor/status_monitor.hpp"
#include "mqtt/client/command.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/client/topic_template.hpp"
#include "runtime/async_condition.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"
#include "transport/link.hpp"

namespace tavrin::controller {

struct CommandPumpSettings {
  // Measured from the arrival of a batch's first command.
  std::chrono::milliseconds gathering_window{50};
};

// What the pump keeps: clones of the generation's handles and references to its shared values.
struct CommandPumpParts {
  transport::LinkHandle link;
  mqtt::client::MqttClient client;
  std::shared_ptr<const mqtt::client::TopicSet> topics;
  monitor::MonitorHandle monitor;
  std::shared_ptr<SharedTopology> topology;
  std::shared_ptr<UnlockSpacing> spacing;  // the configuration's, already within what timers count
};

// How the controller ends a generation's command execution. Once requested, the pump opens no lock and
// asks no board any more: every command it holds (gathering or executing) or finds in its queue is
// answered at once with its failure text, without waiting out the gathering window. Without it,
// commands taken before the stop would be answered after the main client went offline, and those
// answers were lost. Shared by the controller and the pump; both run on the event loop.
class CommandPumpStop {
 public:
  // Requests the stop (again, when called again) and waits, at most `limit`, until the pump holds no
  // command and none waits in its queue, every answer handed to the main client; gives whether it
  // got there in time.
  Task<bool> request(std::chrono::steady_clock::duration limit);
  bool requested() const;
  // Completes when the stop is requested, or gives false when cancelled.
  Task<bool> wait_requested();
  // The stop can wait no longer for the link: a status command still waiting on it is answered as
  // failed at once. (The link answers an unlock itself, as it writes none any more.)
  void give_up();
  // Completes once given up, or gives false when cancelled.
  Task<bool> wait_given_up();
  // The pump's own: its queue, to wake its waits at the stop and to see commands not yet taken.
  void watch(runtime::Receiver<mqtt::client::LockCommand>::Waker queue);
  // The pump's own: whether it holds commands (from taking a batch's first until its queue is empty).
  void set_busy(bool busy);

 private:
  bool idle() const { return !busy_ && !(queue_ && queue_->values_waiting()); }

  bool requested_ = false;
  bool given_up_ = false;
  bool busy_ = false;
  std::optional<runtime::Receiver<mqtt::client::LockCommand>::Waker> queue_;
  std::shared_ptr<runtime::AsyncCondition> changed_ = runtime::AsyncCondition::make();
};

// Spawns command_pump on `executor`. The caller may drop the handle: the task then runs detached.
runtime::TaskHandle spawn_command_pump(asio::any_io_executor executor,
                                       runtime::Receiver<mqtt::client::LockCommand> commands,
                                       CommandPumpParts parts, CommandPumpSettings settings = {},
                                       std::shared_ptr<CommandPumpStop> stop = nullptr);

// The task body; ends when the queue has ended.
Task<void> command_pump(runtime::Receiver<mqtt::client::LockCommand> commands, CommandPumpParts parts,
                        CommandPumpSettings settings = {}, std::shared_ptr<CommandPumpStop> stop = nullptr);

}  // namespace tavrin::controller
