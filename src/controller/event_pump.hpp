#pragma once
// The event pump: publishes what the status monitor observes, in the monitor's order. Each event goes
// to the main client as its message; a lock status of lock 1 or 2 is then mirrored onto the legacy
// topic when the generation has a legacy client. The next event is taken only after both were handed
// over. Log target "tavrin::controller".
//
// Spawned once per generation by the controller's start; it ends when the monitor has ended and its
// events are published.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "common/task.hpp"
#include "monitor/monitor_event.hpp"
#include "mqtt/client/legacy_mqtt.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/client/topic_template.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::controller {

// Spawns event_pump on `executor`. The caller may drop the handle: the task then runs detached.
runtime::TaskHandle spawn_event_pump(asio::any_io_executor executor,
                                     runtime::Receiver<monitor::MonitorEvent> events,
                                     mqtt::client::MqttClient client,
                                     std::optional<mqtt::client::LegacyMqtt> legacy,
                                     std::shared_ptr<const mqtt::client::TopicSet> topics);

// The task body; ends when the event queue has ended.
Task<void> event_pump(runtime::Receiver<monitor::MonitorEvent> events, mqtt::client::MqttClient client,
                      std::optional<mqtt::client::LegacyMqtt> legacy,
                      std::shared_ptr<const mqtt::client::TopicSet> topics);

}  // namespace tavrin::controller
