#include "config/diff.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "bridge/admin/bridge_admin.hpp"
#include "config/machine_config.hpp"
#include "config/watcher.hpp"
#include "protocol/protocol.hpp"

namespace tavrin::config {

namespace {

using bridge::admin::kDefaultWebPort;
using bridge::admin::kFactoryDefaultPassword;

constexpr std::uint64_t kDefaultInterUnlockDelayMs = 800;
constexpr std::uint32_t kDefaultRefusalsBeforeReset = 6;
constexpr std::string_view kDefaultLegacyTopic = "pcb-control";

template <class T>
void push_change(std::vector<std::string>& out, std::string_view key, const T& old_value,
                 const T& new_value) {
  if (old_value != new_value) out.push_back(fmt::format("{}: {} -> {}", key, old_value, new_value));
}

bool override_enabled(const ConfigFile& file) {
  return file.machineConfig.has_value() && file.machineConfig->enabled;
}

std::string machine_config_source(const ConfigFile& file) {
  if (!override_enabled(file)) return "off";
  return path_text(machine_config_path(file.machineConfig->path));
}

std::string interval_text(std::optional<std::uint64_t> configured_ms) {
  return fmt::format("{} ms", effective_watch_millis(configured_ms));
}

std::string machine_config_watching(const ConfigFile& file) {
  if (!override_enabled(file) || !file.machineConfig->watch.value_or(true)) return "off";
  return interval_text(file.machineConfig->watchInterval);
}

std::string config_watching(const ConfigFile& file) {
  if (!file.reload.enabled.value_or(true)) return "off";
  return interval_text(file.reload.watchInterval);
}

std::uint32_t refusals_before_reset(const BridgeAdminConfig& admin) {
  const std::uint32_t n = admin.refusalsBeforeReset.value_or(kDefaultRefusalsBeforeReset);
  return n == 0 ? 1 : n;
}

std::string optional_or_off(const std::optional<std::string>& value) { return value.value_or("off"); }

std::string effective_password(const BridgeAdminConfig& admin) {
  return admin.password.value_or(std::string(kFactoryDefaultPassword));
}

std::uint64_t heartbeat_millis(const PresenceSettings& presence) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(presence.heartbeatInterval).count());
}

}  // namespace

void diff_u32(std::vector<std::string>& out, std::string_view key, std::uint32_t old_value,
              std::uint32_t new_value) {
  push_change(out, key, old_value, new_value);
}

void diff_u16(std::vector<std::string>& out, std::string_view key, std::uint16_t old_value,
              std::uint16_t new_value) {
  push_change(out, key, old_value, new_value);
}

void diff_millis(std::vector<std::string>& out, std::string_view key, std::uint64_t old_value,
                 std::uint64_t new_value) {
  push_change(out, key, old_value, new_value);
}

void diff_bool(std::vector<std::string>& out, std::string_view key, bool old_value, bool new_value) {
  push_change(out, key, old_value, new_value);
}

void diff_string(std::vector<std::string>& out, std::string_view key, const std::string& old_value,
                 const std::string& new_value) {
  push_change(out, key, old_value, new_value);
}

void diff_str(std::vector<std::string>& out, std::string_view key, std::string_view old_value,
              std::string_view new_value) {
  push_change(out, key, old_value, new_value);
}

ConfigDiff diff_config(const Config& old_config, const Config& new_config) {
  ConfigDiff diff;
  const ConfigFile& a = old_config.file;
  const ConfigFile& b = new_config.file;

  auto& restart = diff.restart;
  diff_string(restart, "connection.host", a.connection.host, b.connection.host);
  diff_u16(restart, "connection.port", a.connection.port, b.connection.port);
  diff_str(restart, "dialect", protocol::to_string(old_config.dialect),
           protocol::to_string(new_config.dialect));
  diff_string(restart, "mqtt.broker", a.mqtt.broker, b.mqtt.broker);
  diff_string(restart, "mqtt.clientId", a.mqtt.clientId, b.mqtt.clientId);
  diff_string(restart, "mqtt.topics.serviceStatus", a.mqtt.topics.serviceStatus, b.mqtt.topics.serviceStatus);
  diff_string(restart, "mqtt.topics.boardConnection", a.mqtt.topics.boardConnection,
              b.mqtt.topics.boardConnection);
  diff_string(restart, "mqtt.topics.lockCommand", a.mqtt.topics.lockCommand, b.mqtt.topics.lockCommand);
  diff_string(restart, "mqtt.topics.lockResponse", a.mqtt.topics.lockResponse, b.mqtt.topics.lockResponse);
  diff_string(restart, "mqtt.topics.lockStatus", a.mqtt.topics.lockStatus, b.mqtt.topics.lockStatus);
  diff_string(restart, "mqtt.topics.doorStatus", a.mqtt.topics.doorStatus, b.mqtt.topics.doorStatus);
  diff_string(restart, "mqtt.topics.lockDetection", a.mqtt.topics.lockDetection, b.mqtt.topics.lockDetection);
  diff_bool(restart, "legacy.enabled", a.legacy.enabled, b.legacy.enabled);
  // The topic of a client that runs in neither configuration does not matter.
  if (a.legacy.enabled || b.legacy.enabled) {
    diff_string(restart, "legacy.topic", a.legacy.topic.value_or(std::string(kDefaultLegacyTopic)),
                b.legacy.topic.value_or(std::string(kDefaultLegacyTopic)));
  }
  const PresenceSettings& pa = old_config.presence;
  const PresenceSettings& pb = new_config.presence;
  diff_bool(restart, "presence.enabled", pa.enabled, pb.enabled);
  diff_string(restart, "presence.topic", pa.topic, pb.topic);
  diff_string(restart, "presence.connectedPayload", pa.connectedPayload, pb.connectedPayload);
  diff_string(restart, "presence.disconnectedPayload", pa.disconnectedPayload, pb.disconnectedPayload);
  diff_bool(restart, "presence.retain", pa.retain, pb.retain);
  diff_millis(restart, "presence.heartbeatInterval", heartbeat_millis(pa), heartbeat_millis(pb));
  diff_string(restart, "machineConfig source", machine_config_source(a), machine_config_source(b));
  diff_string(restart, "machineConfig.watchInterval", machine_config_watching(a), machine_config_watching(b));
  diff_string(restart, "config watching", config_watching(a), config_watching(b));
  diff_bool(restart, "bridgeAdmin.enabled", a.bridgeAdmin.enabled, b.bridgeAdmin.enabled);
  diff_bool(restart, "bridgeAdmin.ensureStaticIp", a.bridgeAdmin.ensureStaticIp,
            b.bridgeAdmin.ensureStaticIp);
  diff_u16(restart, "bridgeAdmin.webPort", a.bridgeAdmin.webPort.value_or(kDefaultWebPort),
           b.bridgeAdmin.webPort.value_or(kDefaultWebPort));
  diff_bool(restart, "bridgeAdmin.resetOnRefused", a.bridgeAdmin.resetOnRefused,
            b.bridgeAdmin.resetOnRefused);
  diff_u32(restart, "bridgeAdmin.refusalsBeforeReset", refusals_before_reset(a.bridgeAdmin),
           refusals_before_reset(b.bridgeAdmin));
  diff_string(restart, "bridgeAdmin.gateway", optional_or_off(a.bridgeAdmin.gateway),
              optional_or_off(b.bridgeAdmin.gateway));
  diff_string(restart, "bridgeAdmin.netmask", optional_or_off(a.bridgeAdmin.netmask),
              optional_or_off(b.bridgeAdmin.netmask));
  // The handler logs these entries: a password is never shown, only that it changed.
  if (effective_password(a.bridgeAdmin) != effective_password(b.bridgeAdmin)) {
    restart.emplace_back("bridgeAdmin.password: changed");
  }

  auto& hot = diff.hot;
  diff_millis(hot, "boards.pollInterval", a.boards.pollInterval, b.boards.pollInterval);
  diff_u32(hot, "boards.maxConsecutiveFailures", a.boards.maxConsecutiveFailures,
           b.boards.maxConsecutiveFailures);
  diff_u32(hot, "advanced.defaultUnlockTime", a.advanced.defaultUnlockTime, b.advanced.defaultUnlockTime);
  diff_millis(hot, "advanced.interUnlockDelay",
              a.advanced.interUnlockDelay.value_or(kDefaultInterUnlockDelayMs),
              b.advanced.interUnlockDelay.value_or(kDefaultInterUnlockDelayMs));
  diff_string(hot, "logging.level", a.logging.level, b.logging.level);
  diff_u32(hot, "advanced.maxUnlockTime", a.advanced.maxUnlockTime, b.advanced.maxUnlockTime);
  diff_string(hot, "locks", topology_signature(old_config.locks), topology_signature(new_config.locks));
  return diff;
}

}  // namespace tavrin::config
