#pragma once
// What the broker clients put on the wire that more than the clients need to know: the packet limit
// they hold every packet to, the sizes of their MQTT 3.1.1 packets, and the ids and texts they build
// from the configuration. The clients encode with these, and validation sizes with the same, so a
// configuration it accepts never makes a client refuse its own packet. Pure functions, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::mqtt::wire {

// The largest packet a broker client sends or takes, in bytes.
inline constexpr std::size_t kMaxPacketSize = 10240;

// What the legacy and presence clients add to `mqtt.clientId` for their own ids.
inline constexpr std::string_view kLegacyIdSuffix = "-legacy";
inline constexpr std::string_view kPresenceIdSuffix = "-presence";

// The legacy client's texts on its topic. "disconnected" is its last will too.
inline constexpr std::string_view kLegacyConnected = "connected";
inline constexpr std::string_view kLegacyDisconnected = "disconnected";
inline constexpr std::string_view kShelfOpen = "shelf-sensor/open";
inline constexpr std::string_view kShelfClose = "shelf-sensor/close";
inline constexpr std::string_view kDropboxOpen = "dropbox-sensor/open";
inline constexpr std::string_view kDropboxClose = "dropbox-sensor/close";

// Size on the wire of a PUBLISH with a topic and a payload of these sizes.
std::size_t publish_packet_size(std::size_t topic, std::size_t payload, std::uint8_t qos);

struct WillSize {
  std::size_t topic = 0;
  std::size_t payload = 0;
};

// Size on the wire of the CONNECT a broker client sends: no user name, no password, and the last will
// when there is one.
std::size_t connect_packet_size(std::size_t client_id, std::optional<WillSize> will);

// Size on the wire of a SUBSCRIBE to one filter.
std::size_t subscribe_packet_size(std::size_t filter);

// The values a topic template is expanded with, by size: a placeholder without one stays in the topic
// as written.
struct TopicValues {
  std::optional<std::size_t> service_id;
  std::optional<std::size_t> board;
  std::optional<std::size_t> lock;
};

// Size of the topic that `topic_template` expands to: each segment that is exactly "{serviceId}",
// "{boardId}" or "{lockNumber}" takes its value's size, as the clients' templates expand.
std::size_t expanded_topic_size(std::string_view topic_template, const TopicValues& values);

// Size of the subscription filter of `topic_template`: every placeholder becomes "+".
std::size_t filter_size(std::string_view topic_template);

}  // namespace tavrin::mqtt::wire
