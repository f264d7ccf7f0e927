#pragma once
// The JSON messages of the main broker connection. Every builder returns a complete OutboundMessage
// (expanded topic, compact JSON payload, retain flag, QoS 1); none fails and none logs. The payloads
// are written by mqtt/wire, the one place that writes them.
//
// Builders that stamp a payload take the time as their last argument, read from the real-time
// clock by default; tests pass a fixed value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/lock_topology.hpp"
#include "monitor/monitor_event.hpp"
#include "mqtt/client/command.hpp"
#include "mqtt/client/epoch_millis.hpp"
#include "mqtt/client/topic_template.hpp"
#include "mqtt/wire/payloads.hpp"

namespace tavrin::mqtt::client {

using MonitorEvent = monitor::MonitorEvent;

inline constexpr std::uint8_t kQos = 1;
// The payload records and their JSON, shared with validation, which sizes them.
using wire::BoardConnectionPayload;
using wire::DetectedLock;
using wire::DoorStatusPayload;
using wire::LockDetectionPayload;
using wire::LockResponsePayload;
using wire::LockStatusPayload;
using wire::service_version;
using wire::ServiceStatusPayload;
using wire::to_json;

struct OutboundMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::uint8_t qos = kQos;
  friend bool operator==(const OutboundMessage&, const OutboundMessage&) = default;
};

LockStatusPayload lock_status_payload(std::uint8_t board, std::uint8_t lock, bool unlocked,
                                      std::uint64_t now = epoch_millis());
DoorStatusPayload door_status_payload(std::uint8_t board, std::uint8_t lock, bool door_open,
                                      std::uint64_t now = epoch_millis());

OutboundMessage event_message(const TopicSet& topics, const MonitorEvent& event,
                              std::uint64_t now = epoch_millis());
OutboundMessage lock_response_message(const TopicSet& topics, const LockCommand& command, bool success,
                                      std::string message, std::uint64_t now = epoch_millis());
// Published for any board; a board the topology does not hold reports no locks.
OutboundMessage lock_detection_message(const TopicSet& topics, std::uint8_t board,
                                       const config::LockTopology& topology,
                                       std::uint64_t now = epoch_millis());
// With version and uptime (milliseconds since the set's started_at, 0 if the clock reads earlier).
OutboundMessage service_status(const TopicSet& topics, bool connected, std::uint64_t now = epoch_millis());
// The main client's last will: {"serviceId":S,"connected":false,"timestamp":0}, retained.
OutboundMessage service_offline_will(const TopicSet& topics);
OutboundMessage service_status_message(std::string topic, const ServiceStatusPayload& payload);

}  // namespace tavrin::mqtt::client
