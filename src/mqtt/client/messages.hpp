#pragma once
// The JSON messages of the main broker connection. Every builder returns a complete OutboundMessage
// (expanded topic, compact JSON payload, retain flag, QoS 1); none fails and none logs. Payload keys
// are written in a fixed order that subscribers may rely on, so the JSON is written by hand.
//
// Builders that stamp a payload take the time as their last argument, read from the real-time
// clock by default; tests pass a fixed value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/client_packets.hpp"
#include "config/lock_topology.hpp"
#include "monitor/monitor_event.hpp"
#include "mqtt/client/command.hpp"
#include "mqtt/client/epoch_millis.hpp"
#include "mqtt/client/topic_template.hpp"

namespace tavrin::mqtt::client {

using MonitorEvent = monitor::MonitorEvent;

inline constexpr std::uint8_t kQos = 1;
using config::service_version;

struct OutboundMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::uint8_t qos = kQos;
  friend bool operator==(const OutboundMessage&, const OutboundMessage&) = default;
};

struct LockStatusPayload {
  std::string board_id;
  std::uint8_t lock_number = 0;
  std::string status;  // "unlocked" or "locked"
  std::uint64_t timestamp = 0;
};

struct DoorStatusPayload {
  std::string board_id;
  std::uint8_t lock_number = 0;
  bool door_open = false;
  std::uint64_t timestamp = 0;
};

struct BoardConnectionPayload {
  std::string board_id;
  bool connected = false;
  std::uint64_t timestamp = 0;
  std::string message;
};

struct LockResponsePayload {
  std::string board_id;
  std::uint8_t lock_number = 0;
  bool success = false;
  std::string message;
  std::uint64_t timestamp = 0;
};

struct ServiceStatusPayload {
  std::string service_id;
  bool connected = false;
  std::uint64_t timestamp = 0;
  std::optional<std::string> version;
  std::optional<std::uint64_t> uptime;
};

struct DetectedLock {
  std::uint8_t lock_number = 0;
  bool is_connected = true;
  bool has_lock_sensor = true;
  bool has_door_sensor = true;
  bool invert_sensor = false;
};

struct LockDetectionPayload {
  std::string board_id;
  std::uint8_t board_address = 0;
  std::vector<DetectedLock> detected_locks;
  std::size_t total_connected = 0;
  std::uint64_t timestamp = 0;
};

// Compact JSON with the keys in their published order.
std::string to_json(const LockStatusPayload& p);
std::string to_json(const DoorStatusPayload& p);
std::string to_json(const BoardConnectionPayload& p);
std::string to_json(const LockResponsePayload& p);
std::string to_json(const ServiceStatusPayload& p);
std::string to_json(const LockDetectionPayload& p);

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
