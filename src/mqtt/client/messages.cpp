/*
 * Turns monitor events, lock command outcomes, board topology and service state into complete
 * outbound messages. Each builder expands a TopicSet template and renders its payload with wire's
 * to_json. Lock and door status and lock responses go out unretained. Board connection, lock
 * detection and service status messages are retained, so a new subscriber sees the latest state.
 */
#include "mqtt/client/messages.hpp"

#include <string>

namespace tavrin::mqtt::client {

namespace {

// Board ids go out as decimal text while locks stay numeric. std::to_string promotes the uint8_t
// to an integer, so board 7 becomes "7" and not a control character.
std::string board_text(std::uint8_t board) { return std::to_string(board); }

}  // namespace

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
      // The first field of the expansion is left empty here; board and lock fill the other two.
      return {topics.lock_status.expand({{}, e.board, e.lock}),
              to_json(lock_status_payload(e.board, e.lock, e.unlocked, now)), false};
    }
    OutboundMessage operator()(const MonitorEvent::DoorStatus& e) const {
      return {topics.door_status.expand({{}, e.board, e.lock}),
              to_json(door_status_payload(e.board, e.lock, e.door_open, now)), false};
    }
    OutboundMessage operator()(const MonitorEvent::BoardConnection& e) const {
      // This topic is expanded with the board only, and the message is retained.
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
  // A board the topology lacks keeps an empty lock list and a total of 0. Otherwise each lock and
  // its invert flag is listed in the map's order: locks {1, 3} give two entries and a total of 2.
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
  // This guards against unsigned wrap-around. With now=1000 and started_at=1500, the uptime is 0
  // rather than a huge number.
  payload.uptime = now > topics.started_at ? now - topics.started_at : 0;
  return service_status_message(topics.service_status.expand({topics.service_id, {}, {}}), payload);
}

OutboundMessage service_offline_will(const TopicSet& topics) {
  // Only serviceId is set, so the rest of the payload keeps its defaults: connected false and
  // timestamp 0.
  ServiceStatusPayload payload;
  payload.service_id = topics.service_id;
  return service_status_message(topics.service_status.expand({topics.service_id, {}, {}}), payload);
}

OutboundMessage service_status_message(std::string topic, const ServiceStatusPayload& payload) {
  return {std::move(topic), to_json(payload), true};
}

}  // namespace tavrin::mqtt::client
