#pragma once
// The resolved presence section: what the presence client announces and how often.

#include <chrono>
#include <optional>
#include <string>

#include "config/config_file.hpp"

namespace tavrin::config {

struct PresenceSettings {
  std::string topic = "pcb-control";
  std::string connectedPayload = "connected";
  std::string disconnectedPayload = "disconnected";
  std::chrono::milliseconds heartbeatInterval{5000};  // 0 stays 0
  bool enabled = true;
  bool retain = true;

  // Only an absent key (or an absent section) takes the default; an empty text stays empty.
  static PresenceSettings resolve(const std::optional<PresenceConfigFile>& section);

  bool operator==(const PresenceSettings&) const = default;
};

}  // namespace tavrin::config
