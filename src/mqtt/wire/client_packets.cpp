/*
 * Sizes every packet the broker clients send, each at its worst case, so that validation can hold
 * them against the packet limit. client_packets fills the payload records at their largest and
 * serializes them with to_json. It expands each configured topic template with two-character board
 * and lock values through expanded_topic_size and passes the topic and payload lengths to the
 * packet-size functions. The main client's nine packets always come first; the legacy and presence
 * groups follow only when their settings are present.
 */
#include "mqtt/wire/client_packets.hpp"

#include <limits>
#include <string>

#include "mqtt/wire/packets.hpp"
#include "mqtt/wire/payloads.hpp"

namespace tavrin::mqtt::wire {
namespace {

constexpr std::uint8_t kQos = 1;
// Every timestamp and uptime is written as the largest 64-bit value, which has 20 decimal digits.
constexpr std::uint64_t kLongestNumber = std::numeric_limits<std::uint64_t>::max();
// Board 15 and lock 16 are the longest values of `{boardId}` and `{lockNumber}`.
constexpr std::uint8_t kLongestBoard = 15;
constexpr std::uint8_t kLongestLock = 16;
// Both 15 and 16 take two characters, so one size serves either placeholder.
constexpr std::size_t kPlaceholderValue = 2;
// The largest command body the daemon acts on as sent compactly; a peer that pads its commands beyond
// what this leaves room for has them refused.
constexpr std::string_view kLongestCommandBody = R"({"action":"unlock","unlockTime":4294967295})";

// Returns the size of a QoS 1 PUBLISH whose topic is the template expanded with values and whose
// payload has the given number of bytes.
std::size_t largest_publish(std::string_view topic_template, const TopicValues& values, std::size_t payload) {
  return publish_packet_size(expanded_topic_size(topic_template, values), payload, kQos);
}

}  // namespace

std::vector<ClientPacket> client_packets(const ClientSettings& s) {
  const TopicValues board_and_lock{std::nullopt, kPlaceholderValue, kPlaceholderValue};
  const TopicValues board_only{std::nullopt, kPlaceholderValue, std::nullopt};
  const std::string board = std::to_string(kLongestBoard);
  // "false" is the longer flag and "unlocked" the longer status.
  ServiceStatusPayload will;
  will.service_id = std::string(s.client_id);
  // The status starts as a copy of the will, so both carry the same service id and the longer
  // false flag. Only the status adds the version, the longest timestamp and the longest uptime.
  ServiceStatusPayload status = will;
  status.timestamp = kLongestNumber;
  status.version = std::string(service_version());
  status.uptime = kLongestNumber;
  // In the service status topic, {serviceId} is expanded to the client id, sized by its length.
  const TopicValues with_id{s.client_id.size(), std::nullopt, std::nullopt};
  const std::size_t status_topic = expanded_topic_size(s.service_status, with_id);
  LockDetectionPayload detection{board, kLongestBoard, {}, 0, kLongestNumber};
  // The list has sixteen entries, locks 1 to 16, so both the array and totalConnected (16) are at
  // their longest.
  for (std::uint8_t lock = 1; lock <= kLongestLock; ++lock) detection.detected_locks.push_back({lock});
  detection.total_connected = detection.detected_locks.size();
  // The absent-board message grows with the digits of failure_threshold, so the threshold counts
  // toward this packet's size.
  const std::string absent = "No response after " + std::to_string(s.failure_threshold) + " attempts";

  using enum Input;
  std::vector<ClientPacket> packets{
      {"main client's connect packet",
       {kClientId, kServiceStatus},
       connect_packet_size(s.client_id.size(), WillSize{status_topic, to_json(will).size()})},
      {"service status message",
       {kClientId, kServiceStatus},
       publish_packet_size(status_topic, to_json(status).size(), kQos)},
      {"command subscription", {kLockCommand}, subscribe_packet_size(filter_size(s.lock_command))},
      // A command may name this service in its topic as well.
      {"command message",
       {kClientId, kLockCommand},
       largest_publish(s.lock_command, {s.client_id.size(), kPlaceholderValue, kPlaceholderValue},
                       kLongestCommandBody.size())},
      {"lock response message",
       {kLockResponse},
       largest_publish(s.lock_response, board_and_lock,
                       to_json(LockResponsePayload{board, kLongestLock, false,
                                                   std::string(kLongestLockAnswer), kLongestNumber})
                           .size())},
      {"lock status message",
       {kLockStatus},
       largest_publish(s.lock_status, board_and_lock,
                       to_json(LockStatusPayload{board, kLongestLock, "unlocked", kLongestNumber}).size())},
      {"door status message",
       {kDoorStatus},
       largest_publish(s.door_status, board_and_lock,
                       to_json(DoorStatusPayload{board, kLongestLock, false, kLongestNumber}).size())},
      {"board connection message",
       {kBoardConnection},
       largest_publish(s.board_connection, board_only,
                       to_json(BoardConnectionPayload{board, false, kLongestNumber, absent}).size())},
      {"lock detection message",
       {kLockDetection},
       largest_publish(s.lock_detection, board_only, to_json(detection).size())},
  };
  if (s.legacy_topic) {
    const std::size_t topic = s.legacy_topic->size();
    // The legacy client's id is the main id plus its suffix. Its will is the disconnected text on
    // its topic, and it subscribes to that topic unexpanded.
    const std::size_t id = s.client_id.size() + kLegacyIdSuffix.size();
    packets.push_back({"legacy client's connect packet",
                       {kClientId, kLegacyTopic},
                       connect_packet_size(id, WillSize{topic, kLegacyDisconnected.size()})});
    packets.push_back({"legacy subscription", {kLegacyTopic}, subscribe_packet_size(topic)});
    // At 20 bytes, dropbox-sensor/close is the longest of the texts the legacy client publishes.
    packets.push_back(
        {"legacy message", {kLegacyTopic}, publish_packet_size(topic, kDropboxClose.size(), kQos)});
  }
  if (s.presence) {
    const std::size_t topic = s.presence->topic.size();
    // The presence client's texts come from its settings, so each of its packets lists the texts
    // it carries among its inputs.
    const std::size_t id = s.client_id.size() + kPresenceIdSuffix.size();
    packets.push_back({"presence client's connect packet",
                       {kClientId, kPresenceTopic, kPresenceDisconnected},
                       connect_packet_size(id, WillSize{topic, s.presence->disconnected.size()})});
    packets.push_back({"presence announcement",
                       {kPresenceTopic, kPresenceConnected},
                       publish_packet_size(topic, s.presence->connected.size(), kQos)});
    packets.push_back({"presence goodbye",
                       {kPresenceTopic, kPresenceDisconnected},
                       publish_packet_size(topic, s.presence->disconnected.size(), kQos)});
  }
  return packets;
}

}  // namespace tavrin::mqtt::wire
