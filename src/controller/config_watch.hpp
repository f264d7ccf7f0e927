#pragma once
// Following edits of the configuration file and of the machine-configuration file while a generation
// runs: file watchers notify one handler task, which reloads, compares with the configuration it
// holds, applies in place what can be (poll interval, failure threshold, unlock spacing, log level,
// lock topology, unlock dwell time) and hands a configuration that needs a restart to the main loop,
// after which it ends. One handler per generation; log target "tavrin::controller".

#include <memory>
#include <string_view>

#include "common/task.hpp"
#include "config/config.hpp"
#include "controller/dwell_time.hpp"
#include "controller/shared_values.hpp"
#include "controller/watcher.hpp"
#include "monitor/status_monitor.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/client/topic_template.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_group.hpp"
#include "transport/link.hpp"

namespace tavrin::controller {

// The handler's clones of the generation's handles and shared values.
struct WatchParts {
  transport::LinkHandle link;
  monitor::MonitorHandle monitor;
  mqtt::client::MqttClient client;
  std::shared_ptr<const mqtt::client::TopicSet> topics;
  std::shared_ptr<SharedTopology> topology;
  std::shared_ptr<UnlockSpacing> spacing;
  DwellSettings dwell;
};

// The names of the watch's tasks in the generation's task group. A watcher ends only when aborted or at
// a change of its file; the handler once the watchers are gone, or after a restart.
inline constexpr std::string_view kFileWatcher = "file watcher";
inline constexpr std::string_view kChangeHandler = "config change handler";

// Starts the wanted watchers and the handler in `tasks`, the generation's group, whose stop ends them.
// When no file is watched it warns and drops `reloads`, so the generation never reloads.
void spawn_config_watch(runtime::TaskGroup& tasks, const config::Config& config, WatchParts parts,
                        runtime::Sender<config::Config> reloads);

// The handler's body: one notification at a time, until the watchers are gone or a restart was
// handed over.
Task<void> config_change_handler(config::Config config, runtime::Receiver<WatchKind> notifications,
                                 WatchParts parts, runtime::Sender<config::Config> reloads);

// One lock-detection message per board of `topology`, ascending, each handed to the client before the next.
Task<void> publish_lock_detection(const mqtt::client::MqttClient& client,
                                  const mqtt::client::TopicSet& topics, const config::LockTopology& topology);

// Puts a new effective topology into the running generation: the shared topology, the monitor, and
// one lock-detection message per board of it.
Task<void> apply_topology_change(const WatchParts& parts, config::LockTopology topology);

}  // namespace tavrin::controller
