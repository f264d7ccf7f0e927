/*
 * Compares two loaded configurations field by field and sorts each difference into the restart or
 * hot list of a ConfigDiff, in the order of the calls below. Where loading resolves a setting
 * (dialect, legacy topic, presence, watches, bridge administration, unlock spacing, lock
 * topology), the resolved value is compared rather than the file's raw record. Small helpers first
 * turn optional values, durations and the machine-configuration path into plain text, so that
 * compare and compare_topic only ever format values that fmt can print.
 */
#include "config/diff.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "common/text.hpp"
#include "config/machine_config.hpp"
#include "protocol/protocol.hpp"

namespace tavrin::config {

namespace {

// When the two differ, appends "{key}: {old} -> {new}"; numbers show as decimals, flags as words.
template <class T>
void compare(std::vector<std::string>& out, std::string_view key, const T& old_value, const T& new_value) {
  // T must be printable by fmt: bool prints as true or false, and integers print as decimals, so a
  // port going from 4001 to 4002 gives "connection.port: 4001 -> 4002".
  if (old_value != new_value) out.push_back(fmt::format("{}: {} -> {}", key, old_value, new_value));
}

// A topic shows cut to a readable length: the entries end up in a log line.
void compare_topic(std::vector<std::string>& out, std::string_view key, const std::string& old_value,
                   const std::string& new_value) {
  // Equality is tested on the full texts; only the printed forms are shortened by shown_topic.
  if (old_value != new_value)
    out.push_back(fmt::format("{}: {} -> {}", key, shown_topic(old_value), shown_topic(new_value)));
}

// An absent or disabled section reads "off"; otherwise this is the path as found now, so the
// orchestrator's file appearing or disappearing changes the text and gives a restart entry even
// when neither configuration text changed.
std::string machine_config_source(const Config& config) {
  const ConfigFile& file = config.file;
  if (!file.machineConfig || !file.machineConfig->enabled) return "off";
  return path_text(machine_config_path(config));
}

// An unset watch reads "off" and a set one "{millis} ms", so switching watching off shows as, for
// example, "500 ms -> off".
std::string watching(const std::optional<WatchInterval>& watch) {
  if (!watch) return "off";
  return fmt::format("{} ms", watch->millis);
}

// An unset gateway or netmask prints as "off", so going from unset to a value gives "off ->
// {value}".
std::string optional_or_off(const std::optional<std::string>& value) { return value.value_or("off"); }

// Reduces the interval to a plain millisecond count for printing; duration_cast drops any
// sub-millisecond part.
std::uint64_t heartbeat_millis(const PresenceSettings& presence) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(presence.heartbeatInterval).count());
}

}  // namespace

// Restart entries are gathered first, then hot ones; within each list, entries follow the order of
// these calls.
ConfigDiff diff_config(const Config& old_config, const Config& new_config) {
  ConfigDiff diff;
  const ConfigFile& a = old_config.file;
  const ConfigFile& b = new_config.file;

  auto& restart = diff.restart;
  compare(restart, "connection.host", a.connection.host, b.connection.host);
  compare(restart, "connection.port", a.connection.port, b.connection.port);
  // The dialect is compared by its text name from protocol::to_string, which is also what gets
  // printed.
  compare(restart, "dialect", protocol::to_string(old_config.dialect),
          protocol::to_string(new_config.dialect));
  compare(restart, "mqtt.broker", a.mqtt.broker, b.mqtt.broker);
  compare(restart, "mqtt.clientId", a.mqtt.clientId, b.mqtt.clientId);
  compare_topic(restart, "mqtt.topics.serviceStatus", a.mqtt.topics.serviceStatus,
                b.mqtt.topics.serviceStatus);
  compare_topic(restart, "mqtt.topics.boardConnection", a.mqtt.topics.boardConnection,
                b.mqtt.topics.boardConnection);
  compare_topic(restart, "mqtt.topics.lockCommand", a.mqtt.topics.lockCommand, b.mqtt.topics.lockCommand);
  compare_topic(restart, "mqtt.topics.lockResponse", a.mqtt.topics.lockResponse, b.mqtt.topics.lockResponse);
  compare_topic(restart, "mqtt.topics.lockStatus", a.mqtt.topics.lockStatus, b.mqtt.topics.lockStatus);
  compare_topic(restart, "mqtt.topics.doorStatus", a.mqtt.topics.doorStatus, b.mqtt.topics.doorStatus);
  compare_topic(restart, "mqtt.topics.lockDetection", a.mqtt.topics.lockDetection,
                b.mqtt.topics.lockDetection);
  compare(restart, "legacy.enabled", a.legacy.enabled, b.legacy.enabled);
  // The topic of a client that runs in neither configuration does not matter.
  if (a.legacy.enabled || b.legacy.enabled) {
    // Compares the resolved topics held in Config rather than the file's optional `legacy.topic`.
    compare_topic(restart, "legacy.topic", old_config.legacy_topic, new_config.legacy_topic);
  }
  // Presence is compared through its resolved settings, so these entries exist even when neither
  // file has a `presence` section.
  const PresenceSettings& pa = old_config.presence;
  const PresenceSettings& pb = new_config.presence;
  compare(restart, "presence.enabled", pa.enabled, pb.enabled);
  compare_topic(restart, "presence.topic", pa.topic, pb.topic);
  compare(restart, "presence.connectedPayload", pa.connectedPayload, pb.connectedPayload);
  compare(restart, "presence.disconnectedPayload", pa.disconnectedPayload, pb.disconnectedPayload);
  compare(restart, "presence.retain", pa.retain, pb.retain);
  compare(restart, "presence.heartbeatInterval", heartbeat_millis(pa), heartbeat_millis(pb));
  compare(restart, "machineConfig source", machine_config_source(old_config),
          machine_config_source(new_config));
  // Compares the resolved watch intervals, which read "off" when no watch is set.
  compare(restart, "machineConfig.watchInterval", watching(old_config.topology_watch),
          watching(new_config.topology_watch));
  compare(restart, "config watching", watching(old_config.config_watch), watching(new_config.config_watch));
  const BridgeAdminSettings& ba = old_config.bridge_admin;
  const BridgeAdminSettings& bb = new_config.bridge_admin;
  compare(restart, "bridgeAdmin.enabled", ba.enabled, bb.enabled);
  compare(restart, "bridgeAdmin.ensureStaticIp", ba.ensure_static_ip, bb.ensure_static_ip);
  compare(restart, "bridgeAdmin.webPort", ba.web_port, bb.web_port);
  compare(restart, "bridgeAdmin.resetOnRefused", ba.reset_on_refused, bb.reset_on_refused);
  compare(restart, "bridgeAdmin.refusalsBeforeReset", ba.refusals_before_reset, bb.refusals_before_reset);
  compare(restart, "bridgeAdmin.gateway", optional_or_off(ba.gateway), optional_or_off(bb.gateway));
  compare(restart, "bridgeAdmin.netmask", optional_or_off(ba.netmask), optional_or_off(bb.netmask));
  // The handler logs these entries: a password is never shown, only that it changed.
  if (ba.password != bb.password) restart.emplace_back("bridgeAdmin.password: changed");

  // These settings go to the hot list, which the handler applies to the running generation without
  // a restart.
  auto& hot = diff.hot;
  compare(hot, "boards.pollInterval", a.boards.pollInterval, b.boards.pollInterval);
  compare(hot, "boards.maxConsecutiveFailures", a.boards.maxConsecutiveFailures,
          b.boards.maxConsecutiveFailures);
  compare(hot, "advanced.defaultUnlockTime", a.advanced.defaultUnlockTime, b.advanced.defaultUnlockTime);
  // Uses the configured spacing from the resolved unlock settings rather than the file's optional
  // key.
  compare(hot, "advanced.interUnlockDelay", old_config.unlock_spacing.configured,
          new_config.unlock_spacing.configured);
  compare(hot, "logging.level", a.logging.level, b.logging.level);
  compare(hot, "advanced.maxUnlockTime", a.advanced.maxUnlockTime, b.advanced.maxUnlockTime);
  // The whole topology is one entry holding both signatures: adding an inverted lock 2 to board 0
  // gives "locks: 0:10,; -> 0:10,21,;". Because it compares the effective locks, a change made by
  // the machine-configuration override shows here too.
  compare(hot, "locks", topology_signature(old_config.locks), topology_signature(new_config.locks));
  return diff;
}

}  // namespace tavrin::config
