#pragma once
// The resolved bridge-admin section: how the system may use the bridge module's web pages, with the
// module's factory defaults in place of absent keys. Whoever builds a web client or a refusal reboot
// from the configuration reads it here, and whoever talks to a factory-fresh module takes the
// defaults from here too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_file.hpp"

namespace tavrin::config {

// The module's web password as it leaves the factory, fixed when the system is built.
inline constexpr std::string_view kFactoryDefaultPassword = TAVRIN_DEFAULT_WEB_PASSWORD;
inline constexpr std::uint16_t kDefaultWebPort = 80;
inline constexpr std::uint32_t kDefaultRefusalsBeforeReset = 6;

struct BridgeAdminSettings {
  bool enabled = false;
  std::string password{kFactoryDefaultPassword};
  std::uint16_t web_port = kDefaultWebPort;
  bool ensure_static_ip = false;
  std::optional<std::string> gateway;  // absent: the module keeps its own
  std::optional<std::string> netmask;  // absent: the module keeps its own
  bool reset_on_refused = false;
  std::uint32_t refusals_before_reset = kDefaultRefusalsBeforeReset;  // at least 1

  // Absent keys take the defaults above; a refusal count of 0 counts as 1.
  static BridgeAdminSettings resolve(const BridgeAdminConfig& section);

  bool operator==(const BridgeAdminSettings&) const = default;
};

}  // namespace tavrin::config
