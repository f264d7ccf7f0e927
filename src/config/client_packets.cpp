/*
 * Computes the on-wire byte sizes of the MQTT 3.1.1 packets that carry the client id, and builds
 * the service status JSON payload the main client publishes. client_id_packets sizes each packet
 * from a ConfigFile. It expands the service status topic with the id and sizes the last will as a
 * disconnected status with no version or uptime. It sizes the largest status with both numbers at
 * their 64-bit maximum, and adds the legacy and presence connect packets only when those clients
 * run. Every size goes through packet_size for the fixed header, and no state is kept between
 * calls.
 */
#include "config/client_packets.hpp"

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "config/config.hpp"
#include "config/presence_settings.hpp"

namespace tavrin::config {
namespace {

// Bytes of a packet's remaining-length field.
std::size_t varint_length(std::size_t n) {
  // One byte carries seven bits of the length, so the count grows by one per division by 128: 127
  // gives 1, 128 gives 2, 16384 gives 3.
  std::size_t len = 1;
  while (n >= 128) {
    n /= 128;
    ++len;
  }
  return len;
}

// Type-and-flags byte, then the remaining-length bytes, then the rest: a remaining length of 200
// gives 1 + 2 + 200 = 203.
std::size_t packet_size(std::size_t remaining) { return 1 + varint_length(remaining) + remaining; }

// The service status topic with `id` in place of each segment that is exactly "{serviceId}", as the
// topic templates expand it.
std::size_t service_status_topic_size(std::string_view service_status, std::string_view id) {
  // Only whole segments are replaced, so "pre{serviceId}" keeps its own length; "a/{serviceId}/s"
  // with id "x7" sizes 1 + 1 + 2 + 1 + 1 = 6.
  std::size_t size = 0;
  for (std::size_t start = 0;;) {
    // find gives npos for the last segment; the min turns that into the text's end, which is what
    // ends the loop.
    const std::size_t end = std::min(service_status.find('/', start), service_status.size());
    const std::string_view segment = service_status.substr(start, end - start);
    size += segment == "{serviceId}" ? id.size() : segment.size();
    if (end == service_status.size()) return size;
    // The slash between this segment and the next.
    size += 1;
    start = end + 1;
  }
}

}  // namespace

std::size_t publish_packet_size(std::size_t topic, std::size_t payload, std::uint8_t qos) {
  // Two bytes of topic length, and a packet identifier only above QoS 0: topic 10, payload 50, QoS
  // 1 give a remaining length of 64 and a 66-byte packet.
  return packet_size(2 + topic + (qos > 0 ? 2 : 0) + payload);
}

std::size_t connect_packet_size(std::size_t client_id, std::optional<WillSize> will) {
  // Protocol name "MQTT", level, flags and keep-alive; then each string with its two-byte length.
  std::size_t remaining = 2 + 4 + 1 + 1 + 2 + 2 + client_id;
  // The will's topic and payload each carry their own two-byte length.
  if (will) remaining += 2 + will->topic + 2 + will->payload;
  return packet_size(remaining);
}

// Only this file gets the version, so a build with another one recompiles nothing else.
std::string_view service_version() { return TAVRIN_VERSION; }

std::string service_status_json(std::string_view service_id, bool connected, std::uint64_t timestamp,
                                std::optional<std::string_view> version,
                                std::optional<std::uint64_t> uptime) {
  // json_string escapes the id, so an id with quotes or invalid UTF-8 still yields valid JSON.
  std::string out = "{\"serviceId\":" + json_string(service_id);
  out += connected ? ",\"connected\":true" : ",\"connected\":false";
  out += ",\"timestamp\":" + std::to_string(timestamp);
  if (version) out += ",\"version\":" + json_string(*version);
  if (uptime) out += ",\"uptime\":" + std::to_string(*uptime);
  out += '}';
  return out;
}

std::vector<ClientIdPacket> client_id_packets(const ConfigFile& file, std::string_view id) {
  constexpr std::uint64_t kLongest = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint8_t kQos = 1;
  const std::size_t status_topic = service_status_topic_size(file.mqtt.topics.serviceStatus, id);
  // The will is the status with connected false, timestamp 0 and neither version nor uptime.
  const std::size_t will = service_status_json(id, false, 0, std::nullopt, std::nullopt).size();
  // "false" is the longer flag.
  const std::size_t status = service_status_json(id, false, kLongest, service_version(), kLongest).size();
  std::vector<ClientIdPacket> packets{
      {"main client's connect packet", connect_packet_size(id.size(), WillSize{status_topic, will})},
      {"service status message", publish_packet_size(status_topic, status, kQos)},
  };
  if (file.legacy.enabled) {
    // An absent legacy.topic is sized as the default topic the legacy client then uses.
    const std::size_t topic = file.legacy.topic.value_or(std::string(kDefaultLegacyTopic)).size();
    packets.push_back(
        {"legacy client's connect packet", connect_packet_size(id.size() + kLegacyIdSuffix.size(),
                                                               WillSize{topic, kLegacyDisconnected.size()})});
  }
  // Resolved the same way the running configuration resolves it, so defaults for an absent topic
  // or payload are sized too.
  if (const PresenceSettings presence = PresenceSettings::resolve(file.presence); presence.enabled) {
    packets.push_back(
        {"presence client's connect packet",
         connect_packet_size(id.size() + kPresenceIdSuffix.size(),
                             WillSize{presence.topic.size(), presence.disconnectedPayload.size()})});
  }
  return packets;
}

}  // namespace tavrin::config
