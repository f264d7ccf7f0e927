#pragma once
// One generation of the lock service: every task, queue, broker connection and shared value that runs
// from one configuration. The daemon's main loop starts one with Controller::start, waits on its
// reload queue, stops it with stop() and drops it; nothing else changes a running generation except
// the configuration-change handler, through the shared values and the monitor's control queue.
//
// The generation holds its tasks, but for the link task, in one task group, which its stop ends so
// that a restart leaves nothing of it running; and its stop is one state with named phases (see
// runtime/stop_state.hpp) that the command pump, the monitor and the link read, so each of them knows
// from the phase alone what it may still do. Log target "tavrin::controller".

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/task.hpp"
#include "config/broker_address.hpp"
#include "config/config.hpp"
#include "controller/command_pump.hpp"
#include "controller/config_watch.hpp"
#include "controller/dwell_time.hpp"
#include "controller/shared_values.hpp"
#include "monitor/status_monitor.hpp"
#include "mqtt/client/legacy_mqtt.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/client/presence_mqtt.hpp"
#include "mqtt/client/topic_template.hpp"
#include "runtime/queue.hpp"
#include "runtime/stop_state.hpp"
#include "runtime/task_group.hpp"
#include "runtime/task_handle.hpp"
#include "transport/link.hpp"

namespace tavrin::controller {

// Durations of a generation's parts; the defaults are the production values, tests pass small ones.
struct ControllerSettings {
  mqtt::client::PumpSettings clients;  // the broker clients' own timing
  CommandPumpSettings commands;
  DwellSettings dwell;
  transport::LinkSettings link;
  // How long stop() waits for the broker to acknowledge each round of a client leaving its command
  // topic. Generous: a client behind with its commands hands them all on first, and a stop that goes on
  // early loses them.
  std::chrono::milliseconds leave_wait{5000};
  // How long stop() waits for the command pump to answer what it holds before it refuses the link's
  // writes, and as long again after that.
  std::chrono::milliseconds command_drain_wait{1000};
  // How long stop() waits for the broker clients' tasks to end before aborting them.
  std::chrono::milliseconds client_stop_wait{1000};
  // How long stop() waits for the link task to close its connection and end before aborting it.
  std::chrono::milliseconds link_stop_wait{3000};
  // How long stop() waits for the configuration watch's tasks, and then for the generation's other
  // tasks (command pump, event pump, monitor), to end before aborting them.
  std::chrono::milliseconds task_stop_wait{1000};
};

class Controller {
 public:
  // Runs the start sequence in the caller's task. The only error is an unusable broker address (the
  // parser's text); nothing has been started then.
  static Task<Result<std::shared_ptr<Controller>>> start(config::Config config,
                                                         ControllerSettings settings = {});

  // Moves the stop state through its phases and ends the generation's tasks; see the phases in
  // controller.cpp. When it returns every task of the generation has ended (or was aborted), and the link
  // has let go of the module's one session for the next generation. Called once, by the main loop,
  // which drops the controller afterwards.
  Task<void> stop();

  // New configurations that need a restart; the main loop is the only reader.
  runtime::Receiver<config::Config>& reloads() { return reloads_; }

  const config::Config& config() const { return config_; }
  // The generation's tasks but the link task; on the event loop only.
  const runtime::TaskGroup& tasks() const { return tasks_; }

 private:
  Controller() = default;
  // The steps of start(), in their order. Before anything is started: the configuration summary and
  // the bridge module's network check, when asked for.
  static Task<void> log_summary_and_check_network(const config::Config& config);
  // The link task, kept for the stop.
  void spawn_link(const asio::any_io_executor& executor, const config::Config& config);
  // The main client and, when enabled, the legacy one, both feeding `commands`.
  void start_command_clients(const asio::any_io_executor& executor, const config::Config& config,
                             const config::BrokerAddress& broker,
                             runtime::Sender<mqtt::client::LockCommand> commands);
  // The unlock dwell time to every board, then one lock-detection message per board.
  Task<void> prepare_boards(const config::Config& config);
  // Gives the receiving end of the monitor's events.
  runtime::Receiver<monitor::MonitorEvent> spawn_monitor(const asio::any_io_executor& executor,
                                                         const config::Config& config);
  // The legacy client's first announcement and the presence client.
  Task<void> start_announcing(const asio::any_io_executor& executor, const config::Config& config,
                              const config::BrokerAddress& broker);
  // The event and command pumps and the configuration watch with its reload queue.
  void spawn_pumps(const asio::any_io_executor& executor, const config::Config& config,
                   runtime::Receiver<mqtt::client::LockCommand> commands,
                   runtime::Receiver<monitor::MonitorEvent> events);

  // The steps of stop() that take more than a line.
  // The file watchers are aborted (one whose file never changes would poll on for good); the change
  // handler then sees its notifications end and stops after what it is applying.
  Task<void> end_config_watch();
  // The main and legacy clients leave their command topics together (see `leave_wait`); logs a
  // client that did not get there in time.
  Task<void> stop_taking_commands();
  // Waits until the command pump holds no command and none is queued for it; when that takes longer
  // than `command_drain_wait`, refuses writes and waits as long again. Logs when it did not get there.
  Task<void> drain_commands();
  Task<void> close_link();
  // Ends the group's tasks called one of `names` (all, when empty) within `bound`; logs the late ones.
  Task<void> end_tasks(std::span<const std::string_view> names, std::chrono::milliseconds bound);

  config::Config config_;
  ControllerSettings settings_;
  transport::LinkHandle link_;
  runtime::TaskHandle link_task_;
  std::shared_ptr<const mqtt::client::TopicSet> topics_;
  mqtt::client::MqttClient client_;
  std::optional<mqtt::client::LegacyMqtt> legacy_;
  std::optional<mqtt::client::PresenceMqtt> presence_;
  monitor::MonitorHandle monitor_;
  std::shared_ptr<SharedTopology> topology_;
  std::shared_ptr<UnlockSpacing> spacing_;
  std::shared_ptr<runtime::StopState> stop_ = std::make_shared<runtime::StopState>();
  runtime::Receiver<config::Config> reloads_;
  runtime::TaskGroup tasks_;
};

// Makes the bridge module hold `connection.host` as its static address (with the configured gateway
// and netmask), rewriting and rebooting it when it does not; every outcome is logged, none fails.
Task<void> check_bridge_network(const config::Config& config);

// ERROR for each board of `boards.addresses` (0 to 15, in list order) without configured locks.
void report_boards_without_locks(const config::Config& config);

}  // namespace tavrin::controller
