/*
 * Reads the machine-configuration file and turns its `machine_config` mapping into a single-board
 * lock topology. apply_machine_config_override picks the path, fingerprints the file, reads it,
 * parses exactly one YAML document, checks `tavrin_board`, gathers door-to-lock pairs, keeps the
 * locks numbered 1 to 16, and sets each lock's invert flag. Each check that fails logs a warning
 * and returns before `config.locks` is touched. reapply_machine_config runs the same steps and
 * reports a change by comparing topology signatures taken before and after.
 */
#include "config/machine_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "common/text.hpp"
#include "common/white_space.hpp"
#include "config/text_file.hpp"
#include "config/yaml_tree.hpp"
#include "logging/log.hpp"

namespace tavrin::config {
namespace {

constexpr std::string_view kTarget = "tavrin::config";

// A YAML integer that fits 64 bits, or a text that trims to a decimal one. Tags are looked through.
std::optional<std::int64_t> integer_of(const YamlNode* node) {
  if (node == nullptr || !node->is_scalar() || !node->integer) return std::nullopt;
  return to_int64(*node->integer);
}

// A key of `door_sensor_inverted`: only YAML integers count, so a text key such as "3" is never found.
std::optional<std::int64_t> yaml_integer_of(const YamlNode& node) {
  if (!node.is_plain() || !node.integer) return std::nullopt;
  return to_int64(*node.integer);
}

// Boolean true or a text "true" in any ASCII letter case; any other value is false.
bool is_true(const YamlNode& node) {
  // The length test rejects anything that is not four characters before lowering it: "TRUE" and
  // "True" count, while "yes" or "1" do not.
  if (!node.is_scalar() || node.text.size() != 4) return false;
  return ascii_lower(node.text) == "true";
}

// Tolerates null, so a chain of lookups through missing keys simply yields null.
const YamlNode* lookup(const YamlNode* node, std::string_view key) {
  return node ? node->find(key) : nullptr;
}

// The fallback taken when the machine file gives no inversion: the configuration file's own
// `lockOptions`. A missing board, a missing lock or an unset flag all mean not inverted.
bool configured_invert(const Config& config, std::uint8_t board, std::uint8_t lock) {
  const auto& options = config.file.lockDetection.lockOptions;
  const auto b = options.find(board);
  if (b == options.end()) return false;
  const auto l = b->second.find(lock);
  return l != b->second.end() && l->second.invertSensor.value_or(false);
}

}  // namespace

bool path_metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path machine_config_path(const std::optional<std::string>& configured,
                                          const PathExists& exists) {
  if (configured) {
    const std::string_view trimmed = trim_white_space(*configured);
    // A blank or white-space-only path, such as "  ", falls through to the default search below.
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  // The existence test runs on every call, so the chosen file can change while the daemon runs.
  if (exists(kOrchestratorConfigPath)) return kOrchestratorConfigPath;
  return kMachineConfigFallbackPath;
}

std::filesystem::path machine_config_path(const Config& config) {
  const auto& machine = config.file.machineConfig;
  // An absent section behaves like an unset path.
  return machine_config_path(machine ? machine->path : std::nullopt, path_metadata_readable);
}

void apply_machine_config_override(Config& config, AcceptedFiles accepted) {
  if (!config.file.machineConfig || !config.file.machineConfig->enabled) return;
  const std::filesystem::path path = machine_config_path(config);
  const std::string shown = path_text(path);

  // Whatever the read gives, the watcher compares against the file as found here.
  config.machine_config_read = FileAsRead::before_reading(path);
  const auto text = read_text_file(path, accepted);
  if (!text) {
    logging::warn(kTarget, "machine_config override: could not read {} ({}); keeping current locks", shown,
                  text.error());
    return;
  }
  const auto documents = parse_yaml_stream(*text);
  // Both a parse failure and a stream holding zero or several documents end here.
  if (!documents || documents->size() != 1) {
    logging::warn(kTarget, "machine_config override: {} is not valid YAML; keeping current locks", shown);
    return;
  }
  // The root document must be a mapping that holds `machine_config`; any other root gives the
  // warning below.
  const YamlNode* machine = (*documents)[0]->is_mapping() ? (*documents)[0]->find("machine_config") : nullptr;
  if (machine == nullptr) {
    logging::warn(kTarget, "machine_config override: no 'machine_config' key in {}; keeping current locks",
                  shown);
    return;
  }

  // A missing or non-integer `tavrin_board` means board 0; only 0 to 15 pass, so 16 logs a warning
  // and keeps the current locks.
  const std::int64_t board_value = integer_of(lookup(machine, "tavrin_board")).value_or(0);
  if (board_value < 0 || board_value > 15) {
    const auto error = protocol::ProtocolError(protocol::ProtocolError::BoardAddress{board_value}).message();
    logging::warn(kTarget, "machine_config override: {} has tavrin_board {} ({}); keeping current locks",
                  shown, board_value, error);
    return;
  }
  // The range check above keeps this narrowing lossless.
  const auto board = static_cast<std::uint8_t>(board_value);

  std::map<std::int64_t, std::int64_t> doors;  // door -> lock
  std::string source;
  const YamlNode* map = lookup(machine, "door_lock_map");
  // `door_lock_map` wins over `doors` whenever it is a mapping. A pair whose key or value is not
  // an integer is skipped, and a repeated door keeps its last lock.
  if (map != nullptr && map->is_mapping()) {
    for (const auto& [key, value] : map->entries) {
      const auto door = integer_of(key.get());
      const auto lock = integer_of(value.get());
      if (door && lock) doors[*door] = *lock;
    }
    source = "door_lock_map";
  } else if (const auto count = integer_of(lookup(machine, "doors"))) {
    // Doors above 16 could never name a valid lock, so a huge count costs nothing.
    for (std::int64_t door = 1; door <= std::min<std::int64_t>(*count, 16); ++door) doors[door] = door;
    // The count is shown as written: doors=40 yields locks 1 to 16, while doors=0 or a negative
    // count yields none, which the empty check below turns into a warning.
    source = fmt::format("doors={}", *count);
  } else {
    source = "no door_lock_map/doors";
  }

  std::vector<std::uint8_t> locks;
  // Lock numbers outside 1 to 16 are dropped, and sorting then removing duplicates merges doors
  // that share a lock: {1: 3, 2: 3, 3: 20} gives [3].
  for (const auto& [door, lock] : doors) {
    if (lock >= 1 && lock <= 16) locks.push_back(static_cast<std::uint8_t>(lock));
  }
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  if (locks.empty()) {
    logging::warn(kTarget, "machine_config override: {} yielded no valid locks ({}); keeping current locks",
                  shown, source);
    return;
  }

  // Three shapes are handled: absent or null falls back to `lockOptions`, a mapping gives a flag
  // per door, and any other value applies to every lock at once.
  const YamlNode* inverted = lookup(machine, "door_sensor_inverted");
  // Door -> value, the last entry of a door winning; gathered once rather than searched per lock.
  std::map<std::int64_t, const YamlNode*> inverted_doors;
  if (inverted != nullptr && inverted->is_mapping()) {
    for (const auto& [key, value] : inverted->entries) {
      if (const auto door = yaml_integer_of(*key)) inverted_doors[*door] = value.get();
    }
  }
  std::map<std::uint8_t, bool> topology;
  for (const std::uint8_t lock : locks) {
    bool invert = false;
    if (inverted == nullptr || inverted->is_null()) {
      invert = configured_invert(config, board, lock);
    } else if (inverted->is_mapping()) {
      // A lock opened by several doors takes the lowest of them.
      const auto door =
          std::find_if(doors.begin(), doors.end(), [&](const auto& d) { return d.second == lock; });
      // Every lock here came from `doors`, so the search always finds a door. A door with no entry
      // in `door_sensor_inverted` leaves its lock not inverted.
      const auto entry = inverted_doors.find(door->first);
      invert = entry != inverted_doors.end() && is_true(*entry->second);
    } else {
      // A single value, such as true, inverts every lock; a sequence is not a scalar, so is_true
      // makes it false.
      invert = is_true(*inverted);
    }
    topology[lock] = invert;
  }

  // The topology becomes this one board alone, so boards taken from the configuration file are
  // dropped.
  config.locks = LockTopology{{board, std::move(topology)}};
  config.topology_source = path;
  logging::info(kTarget, "machine_config override: board {} locks [{}] from {} ({})", board,
                fmt::join(locks, ", "), shown, source);
}

// Returns false both when the topology is unchanged and when the override is disabled or fails,
// because in those cases `locks` is left as it was.
bool reapply_machine_config(Config& config) {
  const std::string before = topology_signature(config.locks);
  apply_machine_config_override(config);
  return topology_signature(config.locks) != before;
}

}  // namespace tavrin::config
