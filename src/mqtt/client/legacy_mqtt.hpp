#pragma once
// The legacy broker connection: an older part of the installation speaks plain texts on one topic.
// It accepts "lock/1/open" and "lock/2/open" (locks 1 and 2 of board 0), mirrors the state of locks
// 1 and 2 as fixed texts, and announces itself with "connected" and "disconnected". Every text goes
// out on the legacy topic with QoS 1 and without the retain flag.
//
// The pump ends after the DISCONNECT that shutdown() asks for, or silently when a command finds the
// command pump gone.

#include <memory>
#include <string>
#include <utility>

#include "common/task.hpp"
#include "monitor/monitor_event.hpp"
#include "mqtt/client/client_options.hpp"
#include "mqtt/client/command.hpp"
#include "mqtt/client/event_loop.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::mqtt::client {

using MonitorEvent = monitor::MonitorEvent;

// What a payload received on the legacy topic asks for, if anything: the bytes as UTF-8 (invalid
// sequences replaced), trimmed of white space, compared exactly.
std::optional<LockCommand> parse_legacy_command(std::string_view payload);

// The legacy text for a monitor event: only lock status events of locks 1 and 2 (any board) have one.
std::optional<std::string> legacy_mirror_text(const MonitorEvent& event);

class LegacyMqtt {
 public:
  LegacyMqtt() = default;

  // `client_id` is "{clientId}-legacy". The last will is "disconnected" on the topic, not retained.
  // Never fails and does not wait for the connection. The first "connected" is the caller's to send.
  static std::pair<LegacyMqtt, runtime::TaskHandle> start(asio::any_io_executor executor,
                                                          const config::BrokerAddress& broker,
                                                          std::string client_id, std::string topic,
                                                          runtime::Sender<LockCommand> commands,
                                                          PumpSettings settings = {});

  // Waits while the request queue is full. A failure is logged ("legacy MQTT failed to publish
  // {payload}: {e}") and the text dropped.
  Task<bool> publish(std::string text) const;
  Task<void> mirror_event(const MonitorEvent& event) const;
  // Leaves the legacy topic for good, as MqttClient::stop_taking does with the command filter.
  Task<bool> stop_taking(std::chrono::milliseconds limit) const;
  // "disconnected", then DISCONNECT; each waits at most `PumpSettings::shutdown_wait` for room in the
  // request queue.
  Task<void> shutdown() const;

  const std::string& topic() const { return topic_; }

 private:
  LegacyMqtt(std::string topic, RequestHandle handle, std::chrono::milliseconds shutdown_wait)
      : topic_(std::move(topic)), handle_(std::move(handle)), shutdown_wait_(shutdown_wait) {}
  std::string topic_;
  RequestHandle handle_;
  std::chrono::milliseconds shutdown_wait_{1000};
};

}  // namespace tavrin::mqtt::client
