#pragma once
// The broker address from `mqtt.broker` and the options every broker connection is opened with.
// A leaf of the MQTT module that depends only on src/common, so configuration validation can parse
// the address without depending on the clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrin::mqtt::client {

struct BrokerAddress {
  std::string host;  // never empty; as written (no case change, no resolution)
  std::uint16_t port = 1883;

  bool operator==(const BrokerAddress&) const = default;
};

// Parses "host", "host:port" or "scheme://host[:port]" with the schemes tcp and mqtt (any case).
// Errors: "credentials in the broker address are not supported" (for any "@"; the text is never
// echoed then), "broker scheme {scheme} is not supported: this build has no TLS or WebSocket transport
// compiled in", "unknown broker scheme {scheme}", "broker host is empty", "invalid broker port {text}".
Result<BrokerAddress> parse_broker_url(std::string_view text);

// Whether MQTT 3.1.1, libmosquitto and the broker all take `id` as a client id. Errors: "client id is
// empty", "client id is longer than 65535 bytes", "client id is not valid UTF-8", "client id contains a
// control character", "client id contains a Unicode noncharacter", "client id contains + or #".
Result<void> check_client_id(std::string_view id);

// The last will a client leaves with the broker.
struct LastWill {
  std::string topic;
  std::string payload;  // bytes
  int qos = 1;
  bool retain = false;

  bool operator==(const LastWill&) const = default;
};

// Everything one broker connection is opened with; the main, legacy and presence clients differ only
// in client id and last will. Plain TCP, no credentials.
struct ClientOptions {
  static constexpr std::chrono::seconds kKeepAlive{30};
  static constexpr std::size_t kMaxPacketSize = 10240;
  static constexpr std::uint16_t kMaxInflight = 100;
  static constexpr std::size_t kRequestQueueCapacity = 64;

  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::chrono::seconds keep_alive = kKeepAlive;
  bool clean_session = true;
  std::size_t max_incoming_packet = kMaxPacketSize;
  std::size_t max_outgoing_packet = kMaxPacketSize;
  std::uint16_t max_inflight = kMaxInflight;                   // outgoing QoS 1 awaiting acknowledgement
  std::size_t request_queue_capacity = kRequestQueueCapacity;  // between a client's handle and its loop
  std::optional<LastWill> last_will;

  // Copies what it needs; never fails.
  static ClientOptions make(const BrokerAddress& broker, std::string client_id,
                            std::optional<LastWill> last_will = std::nullopt);

  bool operator==(const ClientOptions&) const = default;
};

}  // namespace tavrin::mqtt::client
