#pragma once
// The options a broker connection is opened with, made from the broker address the configuration
// accepted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/broker_address.hpp"
#include "mqtt/wire/packets.hpp"

namespace tavrin::mqtt::client {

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
  static constexpr std::size_t kMaxPacketSize = wire::kMaxPacketSize;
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
  static ClientOptions make(const config::BrokerAddress& broker, std::string client_id,
                            std::optional<LastWill> last_will = std::nullopt);

  bool operator==(const ClientOptions&) const = default;
};

}  // namespace tavrin::mqtt::client
