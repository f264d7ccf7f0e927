/*
 * Renders a resolved configuration as operator-facing text, one setting per line. It reads raw
 * values from config.file, such as the host, broker and poll interval, and resolved ones from the
 * Config itself, such as the dialect, unlock spacing, locks, presence and bridge admin.
 */
#include "config/summary.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "protocol/protocol.hpp"

namespace tavrin::config {

std::string summary(const Config& config) {
  const ConfigFile& file = config.file;
  std::string out = "=== Tavrin Controller Configuration ===\n";
  out += fmt::format("Config File: {}\n", path_text(config.path));
  out += fmt::format("Board Host: {}:{}\n", file.connection.host, file.connection.port);
  // This line has no break yet, because a known port count is appended to it; a ports value of 8
  // adds " (8-port board)".
  out += fmt::format("Board Protocol: {}", protocol::to_string(config.dialect));
  if (file.connection.ports) out += fmt::format(" ({}-port board)", *file.connection.ports);
  out += "\n";
  out += fmt::format("MQTT Broker: {}\n", file.mqtt.broker);
  out += fmt::format("Client ID: {}\n", file.mqtt.clientId);
  out += fmt::format("Poll Interval: {}\n", duration_text_ms(file.boards.pollInterval));
  out += fmt::format("Inter-Unlock Delay: {}\n", duration_text_ms(config.unlock_spacing.configured));
  // Gives one line per board listing only lock numbers, with the inverted flag ignored, so locks 1
  // and 3 give "locks 1, 3".
  for (const auto& [board, locks] : config.locks) {
    std::string list;
    for (const auto& [lock, inverted] : locks) {
      if (!list.empty()) list += ", ";
      list += std::to_string(lock);
    }
    out += fmt::format("Board {}: locks {}\n", board, list);
  }
  if (config.topology_source) out += fmt::format("Topology source: {}\n", path_text(*config.topology_source));
  // A present config_watch means reloads are polled at its interval; an absent one means changes
  // take effect only after a restart.
  if (config.config_watch) {
    out += fmt::format("Config reload: watching every {}\n", duration_text_ms(config.config_watch->millis));
  } else {
    out += "Config reload: off (changes need a restart)\n";
  }
  if (file.legacy.enabled) {
    out += fmt::format("Legacy: enabled (topic {})\n", shown_topic(config.legacy_topic));
  } else {
    out += "Legacy: disabled\n";
  }
  if (config.presence.enabled) {
    out += fmt::format("Presence: enabled (topic {})\n", shown_topic(config.presence.topic));
  } else {
    out += "Presence: disabled\n";
  }
  // Unlike every earlier line, neither branch appends '\n'.
  if (config.bridge_admin.enabled) {
    out += fmt::format("Bridge Admin: enabled (ensure static IP: {})",
                       config.bridge_admin.ensure_static_ip ? "yes" : "no");
  } else {
    out += "Bridge Admin: disabled";
  }
  return out;
}

}  // namespace tavrin::config
