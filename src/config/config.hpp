#pragma once
// The resolved runtime configuration every program works from, and its loading: finding the file,
// reading it, validating it with every problem collected, and resolving the board protocol, the lock
// topology and the presence settings. Log events carry the target "tavrin::config".
//
// `Config` is a plain value: copying it gives a deep, independent copy, so each generation of the
// lock service owns its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/longest_timer.hpp"
#include "config/bridge_admin_settings.hpp"
#include "config/config_error.hpp"
#include "config/config_file.hpp"
#include "config/file_fingerprint.hpp"
#include "config/lock_topology.hpp"
#include "config/presence_settings.hpp"
#include "config/text_file.hpp"
#include "config/watch_interval.hpp"
#include "protocol/protocol.hpp"

namespace tavrin::config {

using protocol::BoardProtocol;

inline constexpr std::uint64_t kDefaultInterUnlockDelayMs = 800;
inline constexpr std::string_view kDefaultLegacyTopic = "pcb-control";
// The status monitor's shortest period: `boards.pollInterval` at or below it counts as it.
inline constexpr std::chrono::milliseconds kPollFloor{100};

// A count of milliseconds as configured, which texts show however large, and the same as a timer
// waits it, held at kLongestTimerMs.
struct TimerMillis {
  std::uint64_t configured = 0;
  std::uint64_t timer = 0;

  static TimerMillis resolve(std::uint64_t configured_ms);

  bool operator==(const TimerMillis&) const = default;
};

struct Config {
  // The document as read, after the `connection.ports` pre-step filled `connection.protocol` and
  // `lockDetection.connectedLocks`.
  ConfigFile file;
  // The configuration file used: the path passed in, or the candidate the search found.
  std::filesystem::path path;
  PresenceSettings presence;
  // The machine-configuration file whose override produced `locks`; absent until one succeeds.
  std::optional<std::filesystem::path> topology_source;
  // The effective topology: driven, polled, published, summarised and compared.
  LockTopology locks;
  // The topology from `lockDetection` alone; the override reads invert flags from it, never changes it.
  LockTopology base_locks;
  BoardProtocol dialect = BoardProtocol::ncu16l;
  // Keys whose absence means a value, resolved once here so that every reader agrees on it.
  std::string legacy_topic{kDefaultLegacyTopic};  // `legacy.topic`
  // `advanced.interUnlockDelay`: the least time between two unlocks.
  TimerMillis unlock_spacing{kDefaultInterUnlockDelayMs, kDefaultInterUnlockDelayMs};
  // With `connection.host`, also what the bridge module's web client is built from.
  BridgeAdminSettings bridge_admin;  // `bridgeAdmin`
  // Raised to kPollFloor and held at kLongestTimerMs; texts show the configured value.
  std::chrono::milliseconds poll_interval{0};  // `boards.pollInterval`
  // At least 1.
  std::uint32_t failure_threshold = 1;  // `boards.maxConsecutiveFailures`
  // Absent when that file is not watched.
  std::optional<WatchInterval> config_watch;    // `reload`
  std::optional<WatchInterval> topology_watch;  // `machineConfig.watch`, only with the override on
  // The two files as this configuration read them, where the watchers of its generation start from;
  // absent when that file was not read (a document validated in hand, the override off).
  std::optional<FileAsRead> config_read;
  std::optional<FileAsRead> machine_config_read;
};

// Sets `presence` and every value from `legacy_topic` on from `file` (the dialect and the topologies
// need the checks first). validate_config calls it; whoever edits keys of a resolved configuration
// calls it again, so that no reader sees a stale value.
void resolve_values(Config& config);

using ConfigResult = tl::expected<Config, ConfigError>;

// Where the search looks when no path is given, in order.
inline constexpr const char* kSystemConfigDir = "/etc/tavrin-controller";

// Finds, reads, parses, validates, resolves and overrides. With a path, that path is used as given
// (no existence test); without, the search tries ./config.yaml, ./config.yml and the same names in
// /etc/tavrin-controller, taking the first regular file (symbolic links followed) and logging
// "using configuration file {path}"; `config_read` notes the file as found just before the read.
// Errors: NotFound, Read, Parse or Invalid; nothing is logged on failure. The daemon reads regular
// files only; the tools pass kAny to read pipes as well, both the configuration and the
// machine-configuration file.
ConfigResult load_config(const std::optional<std::filesystem::path>& path = std::nullopt,
                         AcceptedFiles accepted = AcceptedFiles::kRegular);

// The `connection.ports` pre-step, every check (all problems collected, in a fixed order) and the
// resolution, ending with the machine-configuration override. Errors are always Invalid.
ConfigResult validate_config(ConfigFile file, std::filesystem::path path,
                             AcceptedFiles accepted = AcceptedFiles::kRegular);

}  // namespace tavrin::config
