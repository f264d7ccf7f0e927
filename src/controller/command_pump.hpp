#pragma once
// The command pump: the task that executes lock commands. The broker clients queue every accepted
// command; this task takes them off in small batches (those that arrive within the gathering window
// of the first), orders each batch by board and lock, pauses the status monitor while the batch runs,
// checks every command against the shared topology, keeps unlocks apart by the unlock spacing, and
// publishes exactly one lock response per command, in batch order. Log target "tavrin::controller".
//
// Spawned once per generation by the controller's start; it ends when every sender of its queue is
// gone and the commands already queued are answered. It reads the generation's stop state: once the
// stop drains, it opens no lock and asks no board any more, and every command it holds (gathering or
// executing) or finds in its queue is answered at once with its failure text, without waiting out the
// gathering window, so that the answers go out while the main client is online; once writes are
// refused, a status command still waiting on the link is answered as failed at once. It tells the stop
// state whether it holds commands, which the stop's drain waits for.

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
#include "runtime/queue.hpp"
#include "runtime/stop_state.hpp"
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

// Spawns command_pump on `executor`. The caller may drop the handle: the task then runs detached.
// Without a stop state nothing stops it but the end of its queue.
runtime::TaskHandle spawn_command_pump(asio::any_io_executor executor,
                                       runtime::Receiver<mqtt::client::LockCommand> commands,
                                       CommandPumpParts parts, CommandPumpSettings settings = {},
                                       std::shared_ptr<runtime::StopState> stop = nullptr);

// The task body; ends when the queue has ended.
Task<void> command_pump(runtime::Receiver<mqtt::client::LockCommand> commands, CommandPumpParts parts,
                        CommandPumpSettings settings = {},
                        std::shared_ptr<runtime::StopState> stop = nullptr);

}  // namespace tavrin::controller
