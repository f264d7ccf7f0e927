/*
 * Loads, checks and resolves the configuration file. load_config finds the file (the given path,
 * else config.yaml or config.yml in the working directory, then in the system directory), reads
 * and parses it, and passes it to validate_config. validate_config fills what a lock count
 * implies, gathers every problem from check and check_packets into one list, and only when that
 * list is empty derives the board dialect and lock topology and applies the machine configuration
 * override. resolve_values must run before check_packets, since packet sizes depend on resolved
 * values such as the presence and legacy topics.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/ipv4.hpp"
#include "common/text.hpp"
#include "common/white_space.hpp"
#include "config/broker_address.hpp"
#include "config/machine_config.hpp"
#include "config/text_file.hpp"
#include "logging/log.hpp"
#include "mqtt/wire/client_packets.hpp"
#include "mqtt/wire/packets.hpp"

namespace tavrin::config {
namespace {

namespace wire = mqtt::wire;

constexpr std::string_view kTarget = "tavrin::config";

// stat follows symbolic links; only a regular file counts, so a directory named config.yaml is
// passed over and the search goes on.
bool is_regular_candidate(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string board_address_error(std::int64_t value) {
  // Taken from the protocol's own error, so a board out of range reads the same here as where the
  // protocol refuses it.
  return protocol::ProtocolError(protocol::ProtocolError::BoardAddress{value}).message();
}

// Fills the protocol and the lock lists that a lock count of 6 or 16 implies.
void apply_ports(ConfigFile& file) {
  const auto ports = file.connection.ports;
  // Any other count is left alone for check to refuse.
  if (!ports || (*ports != 6 && *ports != 16)) return;
  // An explicit connection.protocol wins over the one the count implies.
  if (!file.connection.protocol) file.connection.protocol = *ports == 6 ? "ncu6l" : "ncu16l";
  for (const std::int64_t address : file.boards.addresses) {
    // operator[] creates the entry for a board with no list yet; an existing list is kept, so only
    // empty ones are filled with 1 to the count, e.g. 1 to 6.
    auto& locks = file.lockDetection.connectedLocks[address];
    if (!locks.empty()) continue;
    for (std::int64_t lock = 1; lock <= *ports; ++lock) locks.push_back(lock);
  }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Name lookups, libmosquitto and file names take C strings, which end at the first NUL: a text with
// one would be used cut short, with no word of it anywhere. The message never shows the value, so a
// password stays out of it.
void refuse_nul(std::vector<std::string>& problems, std::string_view key, const std::string& value) {
  if (has_nul(value)) problems.push_back(fmt::format("{} must not contain a NUL byte", key));
}

void refuse_nul(std::vector<std::string>& problems, std::string_view key,
                const std::optional<std::string>& value) {
  if (value) refuse_nul(problems, key, *value);
}

// The id's first `bytes` bytes, cut back to a whole UTF-8 sequence.
std::string_view id_prefix(std::string_view id, std::size_t bytes) {
  bytes = std::min(bytes, id.size());
  while (bytes > 0 && bytes < id.size() && (static_cast<unsigned char>(id[bytes]) & 0xC0) == 0x80) --bytes;
  return id.substr(0, bytes);
}

// The three broker connections use the id as written and its "-legacy" and "-presence" forms.
void check_client_id(std::vector<std::string>& problems, const ConfigFile& file) {
  const std::string& id = file.mqtt.clientId;
  // A NUL is reported by itself: the other checks would see the id cut short.
  if (has_nul(id)) {
    refuse_nul(problems, "mqtt.clientId", id);
    return;
  }
  // Stops at the first form refused, so an id yields one message; an id of 65530 valid bytes
  // passes as written but fails in its "-legacy" form at 65537 bytes.
  for (const std::string_view suffix : {std::string_view(), wire::kLegacyIdSuffix, wire::kPresenceIdSuffix}) {
    const auto usable = config::check_client_id(id + std::string(suffix));
    if (usable) continue;
    problems.push_back(suffix.empty()
                           ? "mqtt.clientId: " + usable.error()
                           : fmt::format("mqtt.clientId: {} in its \"{}\" form", usable.error(), suffix));
    return;
  }
}

// What the clients of `config` build their packets from, with `id` in place of `mqtt.clientId`.
wire::ClientSettings client_settings(const Config& config, std::string_view id) {
  const MqttTopics& topics = config.file.mqtt.topics;
  wire::ClientSettings settings;
  // The id under test, not mqtt.clientId, so check_packets can size the same settings with shorter
  // ids.
  settings.client_id = id;
  settings.service_status = topics.serviceStatus;
  settings.board_connection = topics.boardConnection;
  settings.lock_command = topics.lockCommand;
  settings.lock_response = topics.lockResponse;
  settings.lock_status = topics.lockStatus;
  settings.door_status = topics.doorStatus;
  settings.lock_detection = topics.lockDetection;
  // Each optional client adds its inputs only when it runs, so its packets appear only then.
  if (config.file.legacy.enabled) settings.legacy_topic = config.legacy_topic;
  if (config.presence.enabled) {
    settings.presence = wire::ClientSettings::Presence{
        config.presence.topic, config.presence.connectedPayload, config.presence.disconnectedPayload};
  }
  settings.failure_threshold = config.failure_threshold;
  return settings;
}

std::string_view input_key(wire::Input input) {
  // Names the configuration key each packet input comes from, for the messages of check_packets.
  switch (input) {
    case wire::Input::kClientId:
      return "mqtt.clientId";
    case wire::Input::kServiceStatus:
      return "mqtt.topics.serviceStatus";
    case wire::Input::kBoardConnection:
      return "mqtt.topics.boardConnection";
    case wire::Input::kLockCommand:
      return "mqtt.topics.lockCommand";
    case wire::Input::kLockResponse:
      return "mqtt.topics.lockResponse";
    case wire::Input::kLockStatus:
      return "mqtt.topics.lockStatus";
    case wire::Input::kDoorStatus:
      return "mqtt.topics.doorStatus";
    case wire::Input::kLockDetection:
      return "mqtt.topics.lockDetection";
    case wire::Input::kLegacyTopic:
      return "legacy.topic";
    case wire::Input::kPresenceTopic:
      return "presence.topic";
    case wire::Input::kPresenceConnected:
      return "presence.connectedPayload";
    case wire::Input::kPresenceDisconnected:
      return "presence.disconnectedPayload";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Every packet the clients build from the configuration must fit their own limit, which they enforce
// on what they send and take: a packet beyond it never goes out or comes in, and nothing but a warning
// per message says so. A packet that fits with the shortest id but not with the
// configured one is the id's fault, and the refusal names the longest id that fits; any other packet
// too large is the fault of the other values it is built from, and the refusal says by how much they
// must shrink (one per set of values, for the packet that overshoots most).
void check_packets(std::vector<std::string>& problems, const Config& config) {
  // An id refused for what it holds is sized as the shortest: the other values still are.
  std::string_view id = config.file.mqtt.clientId;
  const auto usable = [&](std::string_view suffix) {
    return config::check_client_id(std::string(id) + std::string(suffix)).has_value();
  };
  // "i" is a one-byte id every form accepts, so sizing never rests on an id check_client_id
  // already refused.
  if (has_nul(id) || !usable("") || !usable(wire::kLegacyIdSuffix) || !usable(wire::kPresenceIdSuffix))
    id = "i";
  // The same packets with the shortest id, the baseline that tells whether the id or the other
  // values are at fault.
  const auto shortest = wire::client_packets(client_settings(config, "i"));
  const auto packets = wire::client_packets(client_settings(config, id));
  const auto from_id = [&](std::size_t i) {
    // The id is to blame only where the packet fits with the shortest id and the id is among its
    // inputs.
    return shortest[i].size <= wire::kMaxPacketSize &&
           std::find(packets[i].inputs.begin(), packets[i].inputs.end(), wire::Input::kClientId) !=
               packets[i].inputs.end();
  };
  // Packets are searched in their list order, and only those the id is to blame for count.
  const auto first_too_large_of = [&](const std::vector<wire::ClientPacket>& sized) {
    std::optional<wire::ClientPacket> found;
    for (std::size_t i = 0; i < sized.size() && !found; ++i) {
      if (from_id(i) && sized[i].size > wire::kMaxPacketSize) found = sized[i];
    }
    return found;
  };
  const auto first_too_large = [&](std::string_view candidate) {
    return first_too_large_of(wire::client_packets(client_settings(config, candidate)));
  };
  // The configured id's packets are sized once; only a refusal sizes its beginnings.
  if (const auto too_large = first_too_large_of(packets)) {
    // The sizes grow with the id, so the longest of its beginnings that fits is found by halving.
    std::size_t fits = 0;
    // Invariant: the beginning of length low fits (0 always does, as fits starts at 0); mid rounds
    // up so that low = mid always moves on. A 100-byte id first tries 50 bytes.
    for (std::size_t low = 0, high = id.size(); low < high;) {
      const std::size_t mid = low + (high - low + 1) / 2;
      // id_prefix may cut below mid to keep a UTF-8 sequence whole, so fits records the
      // candidate's real length.
      const std::string_view candidate = id_prefix(id, mid);
      if (first_too_large(candidate)) {
        high = mid - 1;
      } else {
        fits = candidate.size();
        low = mid;
      }
    }
    problems.push_back(fmt::format(
        "mqtt.clientId: the {} built from it takes {} bytes, above the broker clients' limit of {} bytes; "
        "the longest id that fits is {} bytes",
        too_large->what, too_large->size, wire::kMaxPacketSize, fits));
  }
  // The largest packet too large for each set of values, in the order the first of them comes.
  std::vector<std::pair<std::vector<wire::Input>, const wire::ClientPacket*>> worst;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Packets that fit, and those already blamed on the id, are left out here.
    if (packets[i].size <= wire::kMaxPacketSize || from_id(i)) continue;
    std::vector<wire::Input> inputs;
    // Grouped by the inputs other than the id, which the id message already covers.
    for (const wire::Input input : packets[i].inputs) {
      if (input != wire::Input::kClientId) inputs.push_back(input);
    }
    auto it = std::find_if(worst.begin(), worst.end(), [&](const auto& w) { return w.first == inputs; });
    if (it == worst.end()) {
      // Pointers into packets, which is not changed after this point.
      worst.emplace_back(std::move(inputs), &packets[i]);
    } else if (packets[i].size > it->second->size) {
      it->second = &packets[i];
    }
  }
  for (const auto& [inputs, packet] : worst) {
    std::vector<std::string_view> keys;
    for (const wire::Input input : inputs) keys.push_back(input_key(input));
    // One key gets "it must be", several "together they must be".
    const bool one = keys.size() == 1;
    // Positive here, since only packets above the limit were kept: 10300 bytes give 60.
    const std::size_t excess = packet->size - wire::kMaxPacketSize;
    problems.push_back(fmt::format(
        "{}: the {} built from {} takes {} bytes at its largest, above the broker clients' limit of {} "
        "bytes; "
        "{} {} {} shorter",
        fmt::join(keys, " and "), packet->what, one ? "it" : "them", packet->size, wire::kMaxPacketSize,
        one ? "it must be" : "together they must be", excess, excess == 1 ? "byte" : "bytes"));
  }
}

// The bridge module is told these with connection.host as its address (the bridge tool's apply, the
// daemon's start-up check), and refuses what it could not be reached with: the same rules here.
void check_bridge_addresses(std::vector<std::string>& problems, const ConfigFile& file) {
  const auto& admin = file.bridgeAdmin;
  // Nothing when connection.host is a name rather than a dotted quad; the subnet checks then stay
  // silent.
  const auto host = parse_dotted_quad(file.connection.host);
  std::optional<Subnet> subnet;
  // A netmask with a NUL is left to refuse_nul, which never shows the value.
  if (admin.netmask && !has_nul(*admin.netmask)) {
    if (const auto netmask = parse_dotted_quad(*admin.netmask); !netmask) {
      problems.push_back("bridgeAdmin.netmask: invalid netmask: " + tavrin::quoted(*admin.netmask));
    } else if (const auto prefix = usable_prefix(*netmask); !prefix) {
      problems.push_back(fmt::format(
          "bridgeAdmin.netmask {} is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)",
          *admin.netmask));
    } else if (host) {
      // The subnet exists only for a dotted-quad host with a usable netmask; the gateway check
      // below narrows to it then.
      subnet = Subnet::of(*host, *prefix);
      if (*host == subnet->network || *host == subnet->broadcast()) {
        problems.push_back(fmt::format("connection.host {} is the {} address of {} under bridgeAdmin.netmask",
                                       file.connection.host,
                                       *host == subnet->network ? "network" : "broadcast", subnet->text()));
      }
    }
  }
  if (!admin.gateway || has_nul(*admin.gateway)) return;
  const auto gateway = parse_dotted_quad(*admin.gateway);
  if (!gateway) {
    problems.push_back("bridgeAdmin.gateway: invalid gateway: " + tavrin::quoted(*admin.gateway));
    return;
  }
  if (*gateway == 0) return;
  if (host && *gateway == *host) {
    problems.push_back(fmt::format(
        "bridgeAdmin.gateway {} is connection.host itself; give 0.0.0.0 for none or another address",
        *admin.gateway));
  } else if (const auto why = unusable_gateway(*gateway, subnet)) {
    const std::string wanted = subnet ? std::string("an address inside the subnet of connection.host")
                                      : std::string("a unicast address");
    problems.push_back(
        fmt::format("bridgeAdmin.gateway {} {}; give 0.0.0.0 for none or {}", *admin.gateway, *why, wanted));
  }
}

std::vector<std::string> check(const ConfigFile& file) {
  std::vector<std::string> problems;
  const auto& connection = file.connection;
  // A host of only white space counts as absent.
  if (trim_white_space(connection.host).empty()) problems.push_back("connection.host is required");
  refuse_nul(problems, "connection.host", connection.host);
  // The resolver reads 010.0.0.1 as 8.0.0.1: an address written so means something else than it says.
  if (is_malformed_dotted_quad(trim_white_space(connection.host)))
    problems.push_back("connection.host: invalid IP: " + connection.host);
  // Port 0 is the only value out of range here.
  if (connection.port == 0) problems.push_back("connection.port must be a valid port number (1-65535)");
  if (connection.ports && *connection.ports != 6 && *connection.ports != 16) {
    problems.push_back(fmt::format("connection.ports must be 6 or 16 (got {})", *connection.ports));
  }
  if (connection.protocol) {
    if (auto p = protocol::parse_board_protocol(*connection.protocol); !p)
      problems.push_back(p.error().message());
  }
  // Empty, then NUL, then parse: one message per broker value at most.
  if (trim_white_space(file.mqtt.broker).empty()) {
    problems.push_back("mqtt.broker is required");
  } else if (has_nul(file.mqtt.broker)) {
    problems.push_back("mqtt.broker: broker address must not contain a NUL byte");
  } else if (auto broker = parse_broker_url(file.mqtt.broker); !broker) {
    problems.push_back("mqtt.broker: " + broker.error());
  }
  if (file.boards.addresses.empty()) {
    problems.push_back("at least one board address must be specified");
  } else {
    for (const std::int64_t address : file.boards.addresses) {
      // Boards take the addresses 0 to 15.
      if (address < 0 || address > 15)
        problems.push_back("boards.addresses: " + board_address_error(address));
    }
  }
  if (file.boards.pollInterval < 100) problems.push_back("boards.pollInterval must be at least 100ms");
  const auto& connected = file.lockDetection.connectedLocks;
  // apply_ports has already filled lists for the listed boards, so this fires only when neither it
  // nor the file gave any.
  if (connected.empty()) {
    problems.push_back("at least one board must have connected locks in lockDetection.connectedLocks");
  }
  for (const auto& [board, locks] : connected) {
    if (board < 0 || board > 15) {
      problems.push_back(
          fmt::format("lockDetection.connectedLocks: board {}: {}", board, board_address_error(board)));
    }
    if (locks.empty()) {
      problems.push_back(fmt::format("board {} must have at least one lock configured", board));
      // An empty list has no locks to range-check.
      continue;
    }
    for (const std::int64_t lock : locks) {
      if (lock < 1 || lock > 16) {
        problems.push_back(fmt::format("invalid lock number {} for board {} - must be 1-16", lock, board));
      }
    }
  }
  const auto& advanced = file.advanced;
  if (advanced.defaultUnlockTime > 60000) {
    problems.push_back(fmt::format("advanced.defaultUnlockTime {} ms exceeds the board's maximum of 60000 ms",
                                   advanced.defaultUnlockTime));
  }
  // A maxUnlockTime of 0 skips this comparison.
  if (advanced.maxUnlockTime != 0 && advanced.maxUnlockTime < advanced.defaultUnlockTime) {
    problems.push_back(fmt::format("advanced.defaultUnlockTime {} ms exceeds advanced.maxUnlockTime {} ms",
                                   advanced.defaultUnlockTime, advanced.maxUnlockTime));
  }
  const auto& topics = file.mqtt.topics;
  // Runs before the topic checks, so id problems come first in the list.
  check_client_id(problems, file);
  refuse_nul(problems, "mqtt.topics.serviceStatus", topics.serviceStatus);
  refuse_nul(problems, "mqtt.topics.boardConnection", topics.boardConnection);
  refuse_nul(problems, "mqtt.topics.lockCommand", topics.lockCommand);
  refuse_nul(problems, "mqtt.topics.lockResponse", topics.lockResponse);
  refuse_nul(problems, "mqtt.topics.lockStatus", topics.lockStatus);
  refuse_nul(problems, "mqtt.topics.doorStatus", topics.doorStatus);
  refuse_nul(problems, "mqtt.topics.lockDetection", topics.lockDetection);
  refuse_nul(problems, "legacy.topic", file.legacy.topic);
  if (file.machineConfig) refuse_nul(problems, "machineConfig.path", file.machineConfig->path);
  if (file.presence) refuse_nul(problems, "presence.topic", file.presence->topic);
  refuse_nul(problems, "bridgeAdmin.password", file.bridgeAdmin.password);
  refuse_nul(problems, "bridgeAdmin.gateway", file.bridgeAdmin.gateway);
  refuse_nul(problems, "bridgeAdmin.netmask", file.bridgeAdmin.netmask);
  // Last, after the NUL checks, which it relies on to skip values holding a NUL.
  check_bridge_addresses(problems, file);
  return problems;
}

// Only called once every board and lock passed the range checks.
LockTopology base_topology(const LockDetectionConfig& detection) {
  LockTopology topology;
  for (const auto& [board, locks] : detection.connectedLocks) {
    // The casts keep their value because check accepted only boards 0 to 15 and locks 1 to 16.
    auto& entry = topology[static_cast<std::uint8_t>(board)];
    const auto options = detection.lockOptions.find(board);
    for (const std::int64_t lock : locks) {
      bool inverted = false;
      if (options != detection.lockOptions.end()) {
        if (auto it = options->second.find(lock); it != options->second.end()) {
          // A lock without options, or without invertSensor, reads as not inverted.
          inverted = it->second.invertSensor.value_or(false);
        }
      }
      entry[static_cast<std::uint8_t>(lock)] = inverted;
    }
  }
  return topology;
}

}  // namespace

TimerMillis TimerMillis::resolve(std::uint64_t configured_ms) {
  // Keeps the configured value and, beside it, the value held to kLongestTimerMs.
  return TimerMillis{configured_ms, std::min(configured_ms, kLongestTimerMs)};
}

void resolve_values(Config& config) {
  const ConfigFile& file = config.file;
  config.presence = PresenceSettings::resolve(file.presence);
  config.legacy_topic = file.legacy.topic.value_or(std::string(kDefaultLegacyTopic));
  config.unlock_spacing =
      TimerMillis::resolve(file.advanced.interUnlockDelay.value_or(kDefaultInterUnlockDelayMs));
  config.bridge_admin = BridgeAdminSettings::resolve(file.bridgeAdmin);
  // Held above at kLongestTimerMs and below at kPollFloor.
  config.poll_interval =
      std::max(std::chrono::milliseconds(std::min(file.boards.pollInterval, kLongestTimerMs)), kPollFloor);
  // A threshold of 0 counts as 1.
  config.failure_threshold = std::max<std::uint32_t>(file.boards.maxConsecutiveFailures, 1);
  // Reset first, so resolving again over a Config leaves no watch from before when the file now
  // turns it off.
  config.config_watch.reset();
  // Watching for changes stays on unless reload.enabled is explicitly false.
  if (file.reload.enabled.value_or(true))
    config.config_watch = WatchInterval::resolve(file.reload.watchInterval);
  config.topology_watch.reset();
  const auto& machine = file.machineConfig;
  // The topology watch needs a machine configuration that is enabled and whose watch is not false.
  if (machine && machine->enabled && machine->watch.value_or(true))
    config.topology_watch = WatchInterval::resolve(machine->watchInterval);
}

ConfigResult validate_config(ConfigFile file, std::filesystem::path path, AcceptedFiles accepted) {
  // Before check, so the lock lists it fills count as configured.
  apply_ports(file);
  auto problems = check(file);
  Config config;
  config.file = std::move(file);
  config.path = std::move(path);
  // Resolved even when problems were found, since check_packets sizes from the resolved values.
  resolve_values(config);
  // Sized from the values just resolved, as the clients will build them.
  check_packets(problems, config);
  // All problems go out together with the path.
  if (!problems.empty())
    return tl::unexpected(ConfigError(ConfigError::Invalid{std::move(config.path), std::move(problems)}));
  const ConnectionConfig& connection = config.file.connection;
  // The checks above already accepted the name.
  config.dialect = protocol::parse_board_protocol(connection.protocol
                                                      ? std::optional<std::string_view>(*connection.protocol)
                                                      : std::nullopt)
                       .value_or(BoardProtocol::ncu16l);
  config.base_locks = base_topology(config.file.lockDetection);
  // locks starts as the file's topology; the override may then replace it, while base_locks keeps
  // the file's.
  config.locks = config.base_locks;
  apply_machine_config_override(config, accepted);
  return config;
}

ConfigResult load_config(const std::optional<std::filesystem::path>& given, AcceptedFiles accepted) {
  std::filesystem::path path;
  if (given) {
    path = *given;
  } else {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    // A working directory that cannot be read falls back to ".".
    if (ec || cwd.empty()) cwd = ".";
    const std::filesystem::path system_dir = kSystemConfigDir;
    const std::filesystem::path candidates[] = {cwd / "config.yaml", cwd / "config.yml",
                                                system_dir / "config.yaml", system_dir / "config.yml"};
    bool found = false;
    for (const auto& candidate : candidates) {
      if (is_regular_candidate(candidate)) {
        path = candidate;
        found = true;
        break;
      }
    }
    if (!found) {
      std::vector<std::string> searched;
      for (const auto& candidate : candidates) searched.push_back(path_text(candidate));
      return tl::unexpected(ConfigError(ConfigError::NotFound{std::move(searched)}));
    }
    // Logged only when the file was searched for, so the chosen one shows.
    logging::info(kTarget, "using configuration file {}", path_text(path));
  }
  // Taken before the read and attached to the result only when the configuration is valid.
  auto as_read = FileAsRead::before_reading(path);
  auto text = read_text_file(path, accepted);
  // Read, parse and validation failures each keep the path in their error.
  if (!text) return tl::unexpected(ConfigError(ConfigError::Read{path, text.error()}));
  auto file = read_config_file(*text);
  if (!file) return tl::unexpected(ConfigError(ConfigError::Parse{path, file.error()}));
  auto config = validate_config(std::move(*file), std::move(path), accepted);
  if (config) config->config_read = std::move(as_read);
  return config;
}

}  // namespace tavrin::config
