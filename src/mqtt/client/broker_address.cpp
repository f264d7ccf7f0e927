#include "mqtt/client/broker_address.hpp"

#include <utility>

#include "common/white_space.hpp"

namespace tavrin::mqtt::client {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change; every other byte is copied as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One or more decimal digits after at most one "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // "+1883" is accepted; "" and "+" are rejected.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so no string can overflow: "65536" fails at its last digit, while
    // "000080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<BrokerAddress> parse_broker_url(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = ascii_lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (!scheme.empty() && scheme != "tcp" && scheme != "mqtt") {
      // Known TLS and WebSocket schemes get their own message, separate from unknown ones.
      if (scheme == "ws" || scheme == "wss" || scheme == "ssl" || scheme == "tls" || scheme == "mqtts") {
        return unexpected("broker scheme " + scheme +
                          " is not supported: this build has no TLS or WebSocket transport compiled in");
      }
      return unexpected("unknown broker scheme " + scheme);
    }
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return unexpected(std::string("broker host is empty"));
  BrokerAddress address;
  // Splits at the last colon: "[::1]:1883" gives port 1883 and host "[::1]", brackets kept.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = rest.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) return unexpected("invalid broker port " + std::string(port_text));
    address.port = *port;
    rest = rest.substr(0, colon);
  }
  // Catches a bare port such as ":1883".
  if (rest.empty()) return unexpected(std::string("broker host is empty"));
  address.host = std::string(rest);
  return address;
}

ClientOptions ClientOptions::make(const BrokerAddress& broker, std::string client_id,
                                  std::optional<LastWill> last_will) {
  ClientOptions options;
  // Host and port are copied; the client id and will are moved in.
  options.host = broker.host;
  options.port = broker.port;
  options.client_id = std::move(client_id);
  options.last_will = std::move(last_will);
  return options;
}

}  // namespace tavrin::mqtt::client
