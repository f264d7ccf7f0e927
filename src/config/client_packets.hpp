#pragma once
// The packets of the broker clients that the configuration decides the size of. The clients hold their
// packets to kMaxPacketSize with publish_packet_size and write the service status with
// service_status_json; validation sizes with the same functions what `mqtt.clientId` goes into, so an
// id it accepts never makes a client refuse its own announcement. Plain functions, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.hpp"

namespace tavrin::config {

// The largest packet a broker client sends or takes, in bytes.
inline constexpr std::size_t kMaxPacketSize = 10240;

// What the legacy and presence clients add to `mqtt.clientId` for their own ids.
inline constexpr std::string_view kLegacyIdSuffix = "-legacy";
inline constexpr std::string_view kPresenceIdSuffix = "-presence";

// The legacy client's goodbye on its topic, also its last will.
inline constexpr std::string_view kLegacyDisconnected = "disconnected";

// Size on the wire of an MQTT 3.1.1 PUBLISH with a topic and a payload of these sizes.
std::size_t publish_packet_size(std::size_t topic, std::size_t payload, std::uint8_t qos);

struct WillSize {
  std::size_t topic = 0;
  std::size_t payload = 0;
};

// Size on the wire of the MQTT 3.1.1 CONNECT a broker client sends: no user name, no password, and the
// last will when there is one.
std::size_t connect_packet_size(std::size_t client_id, std::optional<WillSize> will);

// The version the build sets (TAVRIN_VERSION, else the project version), the one the package carries too.
std::string_view service_version();

// The service status payload, compact JSON with its keys in their published order: serviceId,
// connected, timestamp, then version and uptime when given.
std::string service_status_json(std::string_view service_id, bool connected, std::uint64_t timestamp,
                                std::optional<std::string_view> version, std::optional<std::uint64_t> uptime);

// One packet that holds the client id.
struct ClientIdPacket {
  std::string_view what;  // "main client's connect packet", "service status message", ...
  std::size_t size = 0;   // bytes on the wire
};

// The packets the clients of `file` would build from the client id `id`: the main client's connect
// packet with its last will and its largest service status message (the timestamp and uptime at
// twenty digits), and the connect packets of the legacy and presence clients where they run. The
// same packets, in the same order, whatever the id.
std::vector<ClientIdPacket> client_id_packets(const ConfigFile& file, std::string_view id);

}  // namespace tavrin::config
