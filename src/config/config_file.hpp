#pragma once
// The configuration file as read: the root record `ConfigFile` and its section records. Reading
// settles shape and types only; value checks and the resolved runtime configuration belong to
// loading and validation (config/config.hpp).
//
// Field names are the YAML keys. Records are plain values that own all their texts, sequences and
// maps: copying one is a full, independent clone. Defaults of defaulted keys are the member
// initialisers; required keys have placeholders that the reader always overwrites.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavrin::config {

// The template used for `mqtt.topics.lockDetection` when the key is missing.
inline std::string default_detection_topic() { return "tavrin/{boardId}/locks/detection"; }

// Section `connection`: the bridge module and the boards behind it.
struct ConnectionConfig {
  std::string host;                     // required
  std::uint16_t port = 0;               // required
  std::optional<std::uint8_t> ports;    // locks per board, 6 or 16
  std::optional<std::string> protocol;  // board protocol name

  bool operator==(const ConnectionConfig&) const = default;
};

// Section `mqtt.topics`: topic templates with {boardId}, {lockNumber} and {serviceId}.
struct MqttTopics {
  std::string serviceStatus;    // required
  std::string boardConnection;  // required
  std::string lockCommand;      // required
  std::string lockResponse;     // required
  std::string lockStatus;       // required
  std::string doorStatus;       // required
  std::string lockDetection = default_detection_topic();

  bool operator==(const MqttTopics&) const = default;
};

// Section `mqtt`.
struct MqttConfig {
  std::string broker;    // required
  std::string clientId;  // required
  MqttTopics topics;     // required

  bool operator==(const MqttConfig&) const = default;
};

// Section `boards`.
struct BoardsConfig {
  std::vector<std::int64_t> addresses;       // required
  std::uint64_t pollInterval = 0;            // required, milliseconds
  std::uint32_t maxConsecutiveFailures = 0;  // required

  bool operator==(const BoardsConfig&) const = default;
};

// The options of one lock of one board in `lockDetection.lockOptions`.
struct LockOptions {
  std::optional<bool> invertSensor;

  bool operator==(const LockOptions&) const = default;
};

// Section `lockDetection`. Both maps are ascending by key; ranges are checked by validation.
struct LockDetectionConfig {
  std::map<std::int64_t, std::vector<std::int64_t>> connectedLocks;
  std::map<std::int64_t, std::map<std::int64_t, LockOptions>> lockOptions;

  bool operator==(const LockDetectionConfig&) const = default;
};

// Section `logging`.
struct LoggingConfig {
  std::string level = "info";
  bool protocolDebug = false;  // kept, unused
  bool mqttDebug = false;      // kept, unused

  bool operator==(const LoggingConfig&) const = default;
};

// Section `advanced`: unlock timing. Durations in milliseconds.
struct AdvancedConfig {
  std::uint32_t maxUnlockTime = 0;      // required; 0 means no bound
  std::uint32_t defaultUnlockTime = 0;  // required
  bool enableHeartbeat = false;         // kept, unused
  std::uint64_t heartbeatInterval = 0;  // kept, unused
  std::optional<std::uint64_t> interUnlockDelay;

  bool operator==(const AdvancedConfig&) const = default;
};

// Section `legacy`.
struct LegacyConfig {
  bool enabled = false;
  std::optional<std::string> topic;

  bool operator==(const LegacyConfig&) const = default;
};

// Section `machineConfig`.
struct MachineConfigOverride {
  bool enabled = false;
  std::optional<std::string> path;
  std::optional<bool> watch;
  std::optional<std::uint64_t> watchInterval;

  bool operator==(const MachineConfigOverride&) const = default;
};

// Section `presence`: every key optional; resolution turns it into `PresenceSettings`.
struct PresenceConfigFile {
  std::optional<bool> enabled;
  std::optional<std::string> topic;
  std::optional<std::string> connectedPayload;
  std::optional<std::string> disconnectedPayload;
  std::optional<bool> retain;
  std::optional<std::uint64_t> heartbeatInterval;

  bool operator==(const PresenceConfigFile&) const = default;
};

// Section `bridgeAdmin`: use of the bridge module's web pages.
struct BridgeAdminConfig {
  bool enabled = false;
  std::optional<std::string> password;
  std::optional<std::uint16_t> webPort;
  bool ensureStaticIp = false;
  std::optional<std::string> gateway;
  std::optional<std::string> netmask;
  bool resetOnRefused = false;
  std::optional<std::uint32_t> refusalsBeforeReset;

  bool operator==(const BridgeAdminConfig&) const = default;
};

// Section `reload`: watching the configuration file.
struct ReloadConfig {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> watchInterval;

  bool operator==(const ReloadConfig&) const = default;
};

// The root record, fields in the file's declared order.
struct ConfigFile {
  ConnectionConfig connection;                         // required
  MqttConfig mqtt;                                     // required
  BoardsConfig boards;                                 // required
  LockDetectionConfig lockDetection;                   // defaulted
  LoggingConfig logging;                               // required (an empty value is enough)
  AdvancedConfig advanced;                             // required
  LegacyConfig legacy;                                 // defaulted
  std::optional<MachineConfigOverride> machineConfig;  // optional section
  std::optional<PresenceConfigFile> presence;          // optional section
  BridgeAdminConfig bridgeAdmin;                       // defaulted
  ReloadConfig reload;                                 // defaulted

  bool operator==(const ConfigFile&) const = default;
};

// Reads the whole text of a configuration file, which must hold exactly one YAML document (an empty
// text counts as one empty document). The error names what went wrong, the path of keys and sequence
// positions down to the offending value, and its line and column. Never throws on malformed input.
Result<ConfigFile> read_config_file(std::string_view text);

}  // namespace tavrin::config
