#include "mqtt/client/messages.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace tavrin::mqtt::client {

namespace {

// Appends members in call order; the caller's order is the published key order.
class JsonObject {
 public:
  JsonObject& string(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }
  JsonObject& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  JsonObject& number(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  JsonObject& raw(std::string_view key, std::string_view json) {
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += json_string(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  std::string finish() { return out_ + "}"; }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

std::string board_text(std::uint8_t board) { return std::to_string(board); }

}  // namespace

std::string to_json(const LockStatusPayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .number("lockNumber", p.lock_number)
      .string("status", p.status)
      .number("timestamp", p.timestamp)
      .finish();
}

std::string to_json(const DoorStatusPayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .number("lockNumber", p.lock_number)
      .boolean("doorOpen", p.door_open)
      .number("timestamp", p.timestamp)
      .finish();
}

std::string to_json(const BoardConnectionPayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .boolean("connected", p.connected)
      .number("timestamp", p.timestamp)
      .string("message", p.message)
      .finish();
}

std::string to_json(const LockResponsePayload& p) {
  return JsonObject()
      .string("boardId", p.board_id)
      .number("lockNumber", p.lock_number)
      .boolean("success", p.success)
      .string("message", p.message)
      .number("timestamp", p.timestamp)
      .finish();
}

// Written where validation sizes it from the client id.
std::string to_json(const ServiceStatusPayload& p) {
  return config::service_status_json(p.service_id, p.connected, p.timestamp, p.version, p.uptime);
}

std::string to_json(const LockDetectionPayload& p) {
  std::string locks = "[";
  for (const DetectedLock& lock : p.detected_locks) {
    if (locks.size() > 1) locks += ',';
    locks += JsonObject()
                 .number("lockNumber", lock.lock_number)
                 .boolean("isConnected", lock.is_connected)
                 .boolean("hasLockSensor", lock.has_lock_sensor)
                 .boolean("hasDoorSensor", lock.has_door_sensor)
                 .boolean("invertSensor", lock.invert_sensor)
                 .finish();
  }
  locks += ']';
  return JsonObject()
      .string("boardId", p.board_id)
      .number("boardAddress", p.board_address)
      .raw("detectedLocks", locks)
      .number("totalConnected", p.total_connected)
      .number("timestamp", p.timestamp)
      .finish();
}

LockStatusPayload lock_status_payload(std::uint8_t board, std::uint8_t lock, bool unlocked,
                                      std::uint64_t now) {
  return {board_text(board), lock, unlocked ? "unlocked" : "locked", now};
}

DoorStatusPayload door_status_payload(std::uint8_t board, std::uint8_t lock, bool door_open,
                                      std::uint64_t now) {
  return {board_text(board), lock, door_open, now};
}

OutboundMessage event_message(const TopicSet& topics, const MonitorEvent& event, std::uint64_t now) {
  struct Visitor {
    const TopicSet& topics;
    std::uint64_t now;
    OutboundMessage operator()(const MonitorEvent::LockStatus& e) const {
      return {topics.lock_status.expand({{}, e.board, e.lock}),
              to_json(lock_status_payload(e.board, e.lock, e.unlocked, now)), false};
    }
    OutboundMessage operator()(const MonitorEvent::DoorStatus& e) const {
      return {topics.door_status.expand({{}, e.board, e.lock}),
              to_json(door_status_payload(e.board, e.lock, e.door_open, now)), false};
    }
    OutboundMessage operator()(const MonitorEvent::BoardConnection& e) const {
      return {topics.board_connection.expand({{}, e.board, {}}),
              to_json(BoardConnectionPayload{board_text(e.board), e.connected, now, e.message}), true};
    }
  };
  return std::visit(Visitor{topics, now}, event.value);
}

OutboundMessage lock_response_message(const TopicSet& topics, const LockCommand& command, bool success,
                                      std::string message, std::uint64_t now) {
  LockResponsePayload payload{board_text(command.board), command.lock, success, std::move(message), now};
  return {topics.lock_response.expand({{}, command.board, command.lock}), to_json(payload), false};
}

OutboundMessage lock_detection_message(const TopicSet& topics, std::uint8_t board,
                                       const config::LockTopology& topology, std::uint64_t now) {
  LockDetectionPayload payload;
  payload.board_id = board_text(board);
  payload.board_address = board;
  if (auto it = topology.find(board); it != topology.end()) {
    for (const auto& [lock, invert] : it->second) {
      DetectedLock detected;
      detected.lock_number = lock;
      detected.invert_sensor = invert;
      payload.detected_locks.push_back(detected);
    }
  }
  payload.total_connected = payload.detected_locks.size();
  payload.timestamp = now;
  return {topics.lock_detection.expand({{}, board, {}}), to_json(payload), true};
}

OutboundMessage service_status(const TopicSet& topics, bool connected, std::uint64_t now) {
  ServiceStatusPayload payload;
  payload.service_id = topics.service_id;
  payload.connected = connected;
  payload.timestamp = now;
  payload.version = std::string(service_version());
  payload.uptime = now > topics.started_at ? now - topics.started_at : 0;
  return service_status_message(topics.service_status.expand({topics.service_id, {}, {}}), payload);
}

OutboundMessage service_offline_will(const TopicSet& topics) {
  ServiceStatusPayload payload;
  payload.service_id = topics.service_id;
  return service_status_message(topics.service_status.expand({topics.service_id, {}, {}}), payload);
}

OutboundMessage service_status_message(std::string topic, const ServiceStatusPayload& payload) {
  return {std::move(topic), to_json(payload), true};
}

}  // namespace tavrin::mqtt::client
