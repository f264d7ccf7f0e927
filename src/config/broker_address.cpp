#include "config/broker_address.hpp"

#include <optional>

#include "common/text.hpp"
#include "common/white_space.hpp"

namespace tavrin::config {
namespace {

// One or more decimal digits after at most one "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The code point of the UTF-8 sequence at the front of `text`, which it removes; nothing for an
// invalid sequence (overlong, a surrogate, above U+10FFFF, cut short).
std::optional<char32_t> take_code_point(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text.front());
  struct Form {
    unsigned char mask, value, payload;
    std::size_t length;
    char32_t least;
  };
  static constexpr Form kForms[] = {{0x80, 0x00, 0x7F, 1, 0},
                                    {0xE0, 0xC0, 0x1F, 2, 0x80},
                                    {0xF0, 0xE0, 0x0F, 3, 0x800},
                                    {0xF8, 0xF0, 0x07, 4, 0x10000}};
  for (const Form& form : kForms) {
    if ((lead & form.mask) != form.value) continue;
    if (text.size() < form.length) return std::nullopt;
    char32_t c = lead & form.payload;
    for (std::size_t i = 1; i < form.length; ++i) {
      const auto next = static_cast<unsigned char>(text[i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < form.least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    text.remove_prefix(form.length);
    return c;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_client_id(std::string_view id) {
  // libmosquitto's client creation refuses an empty id and what its UTF-8 check refuses, and its
  // failure path then closes descriptors it never opened; an MQTT string ends at 65535 bytes; + and #
  // would put wildcards in the topics and last wills that carry the id.
  if (id.empty()) return unexpected(std::string("client id is empty"));
  if (id.size() > 65535) return unexpected(std::string("client id is longer than 65535 bytes"));
  for (std::string_view rest = id; !rest.empty();) {
    const auto c = take_code_point(rest);
    if (!c) return unexpected(std::string("client id is not valid UTF-8"));
    if (*c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
      return unexpected(std::string("client id contains a control character"));
    }
    if ((*c >= 0xFDD0 && *c <= 0xFDEF) || (*c & 0xFFFE) == 0xFFFE) {
      return unexpected(std::string("client id contains a Unicode noncharacter"));
    }
    if (*c == '+' || *c == '#') return unexpected(std::string("client id contains + or #"));
  }
  return {};
}

Result<BrokerAddress> parse_broker_url(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  // There are no broker credentials; a user name and password written here would otherwise become
  // part of the host name and show up in every log line that names it.
  if (rest.find('@') != std::string_view::npos) {
    return unexpected(std::string("credentials in the broker address are not supported"));
  }
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = ascii_lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (!scheme.empty() && scheme != "tcp" && scheme != "mqtt") {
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
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = rest.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) return unexpected("invalid broker port " + std::string(port_text));
    address.port = *port;
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return unexpected(std::string("broker host is empty"));
  address.host = std::string(rest);
  return address;
}

}  // namespace tavrin::config
