#pragma once
// The machine-configuration override: when `machineConfig.enabled`, the orchestrator's
// machine-configuration file names the one board whose doors this locker has and which lock opens
// which door, and that replaces the effective lock topology (`Config::locks`). It never fails a load:
// every problem is one warning (target "tavrin::config") and the current topology stays.
//
// Runs on the caller's thread with blocking file access: inside load_config, and in the
// configuration-change handler on the configuration that handler owns.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace tavrin::config {

inline constexpr const char* kOrchestratorConfigPath = "/etc/zulvo/orchestrator/config.yaml";
inline constexpr const char* kMachineConfigFallbackPath = "/home/zulvo/tessary/settings/machine_config.yaml";

using PathExists = std::function<bool(const std::filesystem::path&)>;

// Whether the path's metadata can be read (any kind of file, symbolic links followed): the existence
// test every caller passes to machine_config_path.
bool path_metadata_readable(const std::filesystem::path& path);

// The file to read: a `machineConfig.path` that is not blank, trimmed and untested; else the
// orchestrator's file when `exists` holds for it; else the fallback path.
std::filesystem::path machine_config_path(const std::optional<std::string>& configured,
                                          const PathExists& exists);
// The file the configuration's override reads, as found now. Not kept in `Config`: the orchestrator's
// file may appear or go while the daemon runs, and every reading (the override, the watcher, the
// comparison of two configurations) follows it.
std::filesystem::path machine_config_path(const Config& config);

// Replaces `config.locks` and sets `config.topology_source` from the machine-configuration file, when
// `machineConfig` is present and enabled; on any problem logs one warning and changes nothing else.
// Whenever it reads, `config.machine_config_read` notes the file as found just before.
// `accepted` as for load_config.
void apply_machine_config_override(Config& config, AcceptedFiles accepted = AcceptedFiles::kRegular);

// Re-runs the override (the daemon's: regular files only) and tells whether the topology signature of
// `locks` changed.
bool reapply_machine_config(Config& config);

}  // namespace tavrin::config
