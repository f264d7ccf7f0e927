#pragma once
// The broker address from `mqtt.broker` and the check of a client id: validation refuses what the
// broker clients could not connect with, and the clients are opened from what it accepted.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavrin::config {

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

}  // namespace tavrin::config
