/*
 * Reads one YAML text into a ConfigFile. parse_yaml_stream builds the node tree. read_record then
 * walks each section against a list of Field entries, where field() binds a key to a typed reader
 * and to a member of the section's struct. Readers pass a chain of Path frames down the tree: step
 * adds one frame per child and charges children read through an alias against a budget that the
 * whole reading shares. The first problem found ends the reading with a message that gives the
 * dotted path and the node's mark. Unknown keys are skipped, repeated keys fail, and a missing
 * required key fails once every present key has been read.
 */
#include "config/config_file.hpp"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "config/yaml_tree.hpp"

namespace tavrin::config {
namespace {

// Aliases let a short document name one large value many times over (a lock list of thousands of
// entries under thousands of boards, a long number under thousands of keys). Everything read through
// an alias is charged here, one unit per node and one per byte of its text, so that a reading costs
// no more than the text's own size plus this.
constexpr std::size_t kMaxAliasReading = 200000;

// Where a value sits: keys joined by ".", sequence positions as "[i]"; empty at the top. A chain of
// frames on the readers' stack, put into words only when an error names it, so that a long key read
// through many aliases is not copied each time. Every path of one reading points at that reading's
// budget.
struct Path {
  // Null only at the root frame, where path_text stops recursing.
  const Path* parent = nullptr;
  std::string_view key;
  // Set for sequence items; path_text then prints "[i]" after the parent and ignores `key`.
  std::optional<std::size_t> index;
  // Points at the local counter of read_config_file, so every frame of one reading draws on the
  // same allowance.
  std::size_t* budget = nullptr;
  // The outermost alias this value is read through: the one the reader met where it was reading.
  std::optional<YamlMark> alias;
};

// The root's key is empty, so top-level children get no leading dot: root, "boards", index 2 gives
// "boards[2]", and root, "connection", "port" gives "connection.port".
std::string path_text(const Path& path) {
  if (path.parent == nullptr) return std::string(path.key);
  std::string above = path_text(*path.parent);
  if (path.index) return fmt::format("{}[{}]", above, *path.index);
  return above.empty() ? std::string(path.key) : fmt::format("{}.{}", above, path.key);
}

// At the root the message has no path prefix, for example "missing required key ... at {mark}";
// elsewhere it reads "{path}: {what} at {mark}".
std::string error_at(const Path& path, const std::string& what, YamlMark mark) {
  const std::string where = path_text(path);
  if (where.empty()) return fmt::format("{} at {}", what, mark_text(mark));
  return fmt::format("{}: {} at {}", where, what, mark_text(mark));
}

// Steps from `path` to a child (`key` or `index` names it; neither for a mapping's key) and charges
// the child when it is read through an alias.
Result<Path> step(const Path& path, const YamlRef& child, std::string_view key = {},
                  std::optional<std::size_t> index = std::nullopt) {
  // Once an ancestor was reached through an alias, every descendant is charged too, even with no
  // alias of its own, because the whole aliased subtree is read again at each use. The outermost
  // alias is kept for the message.
  Path next{&path, key, index, path.budget, path.alias ? path.alias : child.alias};
  // Nodes outside any alias cost nothing here; their cost is already bounded by the size of the
  // text.
  if (!next.alias) return next;
  // A scalar costs one plus its text length, so a 5-character number read through an alias costs
  // 6. A mapping or sequence costs 1, and its children are charged as they are stepped into.
  const std::size_t cost = 1 + (child->is_scalar() ? child->text.size() : 0);
  // The comparison comes before the subtraction, so the unsigned budget never wraps below zero.
  if (cost > *path.budget) {
    // A mapping key has neither key nor index, so the message names the mapping that holds it
    // instead of an empty frame.
    const std::string where = path_text(key.empty() && !index ? path : next);
    return unexpected(fmt::format("{}{}aliases expand to more than {} nodes and bytes (alias at {})", where,
                                  where.empty() ? "" : ": ", kMaxAliasReading, mark_text(*next.alias)));
  }
  *path.budget -= cost;
  return next;
}

// Container and empty checks come first. A plain scalar is shown quoted as written, while a quoted
// scalar gets the "quoted text" prefix, so a plain value and a quoted one with the same text can
// be told apart.
std::string describe(const YamlNode& node) {
  if (node.is_sequence()) return "a sequence";
  if (node.is_mapping()) return "a mapping";
  if (node.is_empty_value()) return "an empty value";
  if (node.is_plain()) return quoted(node.text);
  return "quoted text " + quoted(node.text);
}

std::string wrong_type(const YamlNode& node, const Path& path, std::string_view expected) {
  return error_at(path, fmt::format("invalid type: found {}, expected {}", describe(node), expected),
                  node.mark);
}

template <class T>
using Reader = std::function<Result<T>(const YamlNode&, const Path&)>;

// ---- scalars ----

Result<std::string> read_text(const YamlNode& node, const Path& path) {
  // Any scalar counts as text, plain or quoted, so a plain number under a text key is kept as its
  // written characters.
  if (!node.is_scalar()) return unexpected(wrong_type(node, path, "text"));
  return node.text;
}

Result<bool> read_bool(const YamlNode& node, const Path& path) {
  // Only plain scalars are considered, so a quoted "true" is rejected, as are spellings such as
  // yes or on.
  if (node.is_plain()) {
    const std::string& t = node.text;
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
  }
  return unexpected(wrong_type(node, path, "a boolean"));
}

template <class U>
constexpr const char* unsigned_name() {
  // Chosen by width alone, which matches the fixed-width unsigned types read here.
  if constexpr (sizeof(U) == 1) return "an unsigned 8-bit integer";
  if constexpr (sizeof(U) == 2) return "an unsigned 16-bit integer";
  if constexpr (sizeof(U) == 4) return "an unsigned 32-bit integer";
  return "an unsigned 64-bit integer";
}

template <class U>
Result<U> read_unsigned(const YamlNode& node, const Path& path) {
  // The integer form is taken only from plain scalars, so a quoted number is a type error.
  const auto form = node.is_plain() ? node.integer : std::nullopt;
  // A negative value is reported as the wrong type rather than out of range: -1 for `port` says it
  // expected an unsigned 16-bit integer.
  if (!form || form->negative) return unexpected(wrong_type(node, path, unsigned_name<U>()));
  // `overflow` covers magnitudes too large for the parser to hold; otherwise the magnitude is
  // compared against the target's maximum, so a port of 70000 (above 65535) gives "70000 is out of
  // range for an unsigned 16-bit integer".
  if (form->overflow || form->magnitude > std::numeric_limits<U>::max()) {
    return unexpected(
        error_at(path, fmt::format("{} is out of range for {}", node.text, unsigned_name<U>()), node.mark));
  }
  return static_cast<U>(form->magnitude);
}

constexpr const char* kSignedName = "a signed 64-bit integer";

Result<std::int64_t> read_signed(const YamlNode& node, const Path& path) {
  const auto form = node.is_plain() ? node.integer : std::nullopt;
  if (!form) return unexpected(wrong_type(node, path, kSignedName));
  // to_int64 fails when the signed value does not fit in 64 bits; that is reported as a range
  // error, not a type error.
  const auto value = to_int64(*form);
  if (!value) {
    return unexpected(
        error_at(path, fmt::format("{} is out of range for {}", node.text, kSignedName), node.mark));
  }
  return *value;
}

// ---- combinators ----

template <class T>
Reader<std::optional<T>> optional_of(Reader<T> inner) {
  return [inner = std::move(inner)](const YamlNode& node, const Path& path) -> Result<std::optional<T>> {
    // A null node gives an absent value without calling `inner`; anything else must satisfy
    // `inner`, and its error is passed on unchanged.
    if (node.is_null()) return std::optional<T>();
    auto value = inner(node, path);
    if (!value) return unexpected(value.error());
    return std::optional<T>(std::move(*value));
  };
}

template <class T>
Reader<std::vector<T>> sequence_of(Reader<T> item) {
  return [item = std::move(item)](const YamlNode& node, const Path& path) -> Result<std::vector<T>> {
    std::vector<T> out;
    // A key with an empty value reads as an empty list. Otherwise items are read in order, and the
    // first bad item ends the read.
    if (node.is_empty_value()) return out;
    if (!node.is_sequence()) return unexpected(wrong_type(node, path, "a sequence"));
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      // Each item is charged before it is read, and its position becomes the "[i]" of its path.
      const auto item_path = step(path, node.items[i], {}, i);
      if (!item_path) return unexpected(item_path.error());
      auto value = item(*node.items[i], *item_path);
      if (!value) return unexpected(value.error());
      out.push_back(std::move(*value));
    }
    return out;
  };
}

// Integer keys in ascending order; a key given twice keeps its last value.
template <class T>
Reader<std::map<std::int64_t, T>> int_map_of(Reader<T> value_reader) {
  return [value_reader = std::move(value_reader)](const YamlNode& node,
                                                  const Path& path) -> Result<std::map<std::int64_t, T>> {
    std::map<std::int64_t, T> out;
    if (node.is_empty_value()) return out;
    if (!node.is_mapping()) return unexpected(wrong_type(node, path, "a mapping with integer keys"));
    for (const auto& [key_node, value_node] : node.entries) {
      // The key is charged like any other node read through an alias.
      if (auto r = step(path, key_node); !r) return unexpected(r.error());
      // The key is read at the mapping's own path, so a non-integer key error names the mapping.
      auto key = read_signed(*key_node, path);
      if (!key) return unexpected(key.error());
      // The value's path uses the key's text as written, not the parsed number.
      const auto value_path = step(path, value_node, key_node->text);
      if (!value_path) return unexpected(value_path.error());
      auto value = value_reader(*value_node, *value_path);
      if (!value) return unexpected(value.error());
      out.insert_or_assign(*key, std::move(*value));
    }
    return out;
  };
}

// ---- records ----

struct Field {
  std::string_view key;
  bool required;
  // Reads the value and stores it into the target that field() captured by reference, so the
  // targets must outlive the call to read_record; here they are locals of the calling reader.
  std::function<Result<void>(const YamlNode&, const Path&)> read;
};

// A defaulted key that is absent leaves its target at the struct's own initial value.
constexpr bool kRequired = true;
constexpr bool kDefaulted = false;

template <class T>
Field field(std::string_view key, bool required, T& target, Reader<T> reader) {
  // The target is assigned only after a successful read.
  return Field{key, required, [&target, reader = std::move(reader)](const YamlNode& node, const Path& path) {
                 auto value = reader(node, path);
                 if (!value) return Result<void>(unexpected(value.error()));
                 target = std::move(*value);
                 return Result<void>();
               }};
}

// `node` is null only for the root of an empty stream.
Result<void> read_record(const YamlNode* node, const Path& path, std::string_view record,
                         std::vector<Field> fields) {
  // Missing-key errors point at the mapping itself, or at a default mark when the stream held no
  // document.
  const YamlMark mark = node != nullptr ? node->mark : YamlMark{};
  std::vector<bool> seen(fields.size(), false);
  // No node, or an empty value, counts as an empty mapping, so only the required-key check runs:
  // an empty document fails with "missing required key" for `connection`.
  if (node != nullptr && !node->is_empty_value()) {
    if (!node->is_mapping())
      return unexpected(wrong_type(*node, path, fmt::format("a mapping ({})", record)));
    for (const auto& [key_node, value_node] : node->entries) {
      // Unknown keys are passed over, but passing over them through an alias is work too.
      if (auto r = step(path, key_node); !r) return unexpected(r.error());
      // Keys that are not scalars can match no field and are skipped once charged.
      if (!key_node->is_scalar()) continue;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key_node->text) continue;
        // The error points at the second occurrence of the key.
        if (seen[i])
          return unexpected(
              error_at(path, fmt::format("repeated key {}", quoted(fields[i].key)), key_node->mark));
        seen[i] = true;
        const auto value_path = step(path, value_node, fields[i].key);
        if (!value_path) return unexpected(value_path.error());
        // The first failing field ends the record; keys after it are not read.
        if (auto r = fields[i].read(*value_node, *value_path); !r) return r;
        break;
      }
    }
  }
  // Checked in field order, and only the first missing key is reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return unexpected(error_at(path, fmt::format("missing required key {}", quoted(fields[i].key)), mark));
    }
  }
  return {};
}

template <class T>
using RecordReader = Result<T> (*)(const YamlNode&, const Path&);

// `ports` and `protocol` may be absent here; the config.hpp comment says the `connection.ports`
// pre-step in validate_config fills `protocol`.
Result<ConnectionConfig> read_connection(const YamlNode& node, const Path& path) {
  ConnectionConfig c;
  auto r =
      read_record(&node, path, "ConnectionConfig",
                  {field<std::string>("host", kRequired, c.host, read_text),
                   field<std::uint16_t>("port", kRequired, c.port, read_unsigned<std::uint16_t>),
                   field<std::optional<std::uint8_t>>("ports", kDefaulted, c.ports,
                                                      optional_of<std::uint8_t>(read_unsigned<std::uint8_t>)),
                   field<std::optional<std::string>>("protocol", kDefaulted, c.protocol,
                                                     optional_of<std::string>(read_text))});
  if (!r) return unexpected(r.error());
  return c;
}

// Every topic is required except `lockDetection`.
Result<MqttTopics> read_topics(const YamlNode& node, const Path& path) {
  MqttTopics t;
  auto r = read_record(&node, path, "MqttTopics",
                       {field<std::string>("serviceStatus", kRequired, t.serviceStatus, read_text),
                        field<std::string>("boardConnection", kRequired, t.boardConnection, read_text),
                        field<std::string>("lockCommand", kRequired, t.lockCommand, read_text),
                        field<std::string>("lockResponse", kRequired, t.lockResponse, read_text),
                        field<std::string>("lockStatus", kRequired, t.lockStatus, read_text),
                        field<std::string>("doorStatus", kRequired, t.doorStatus, read_text),
                        field<std::string>("lockDetection", kDefaulted, t.lockDetection, read_text)});
  if (!r) return unexpected(r.error());
  return t;
}

Result<MqttConfig> read_mqtt(const YamlNode& node, const Path& path) {
  MqttConfig m;
  auto r = read_record(&node, path, "MqttConfig",
                       {field<std::string>("broker", kRequired, m.broker, read_text),
                        field<std::string>("clientId", kRequired, m.clientId, read_text),
                        field<MqttTopics>("topics", kRequired, m.topics, read_topics)});
  if (!r) return unexpected(r.error());
  return m;
}

Result<BoardsConfig> read_boards(const YamlNode& node, const Path& path) {
  BoardsConfig b;
  // Addresses are read as signed 64-bit values, so negative numbers parse here.
  auto r = read_record(
      &node, path, "BoardsConfig",
      {field<std::vector<std::int64_t>>("addresses", kRequired, b.addresses,
                                        sequence_of<std::int64_t>(read_signed)),
       field<std::uint64_t>("pollInterval", kRequired, b.pollInterval, read_unsigned<std::uint64_t>),
       field<std::uint32_t>("maxConsecutiveFailures", kRequired, b.maxConsecutiveFailures,
                            read_unsigned<std::uint32_t>)});
  if (!r) return unexpected(r.error());
  return b;
}

Result<LockOptions> read_lock_options(const YamlNode& node, const Path& path) {
  LockOptions o;
  auto r = read_record(
      &node, path, "LockOptions",
      {field<std::optional<bool>>("invertSensor", kDefaulted, o.invertSensor, optional_of<bool>(read_bool))});
  if (!r) return unexpected(r.error());
  return o;
}

Result<LockDetectionConfig> read_lock_detection(const YamlNode& node, const Path& path) {
  LockDetectionConfig d;
  using LockList = std::vector<std::int64_t>;
  using OptionsMap = std::map<std::int64_t, LockOptions>;
  // Both maps are keyed by board. `connectedLocks` holds each board's lock list, and `lockOptions`
  // nests a second integer map keyed by lock, so an error path looks like
  // "lockDetection.lockOptions.1.3.invertSensor".
  auto r = read_record(
      &node, path, "LockDetectionConfig",
      {field<std::map<std::int64_t, LockList>>("connectedLocks", kDefaulted, d.connectedLocks,
                                               int_map_of<LockList>(sequence_of<std::int64_t>(read_signed))),
       field<std::map<std::int64_t, OptionsMap>>(
           "lockOptions", kDefaulted, d.lockOptions,
           int_map_of<OptionsMap>(int_map_of<LockOptions>(read_lock_options)))});
  if (!r) return unexpected(r.error());
  return d;
}

Result<LoggingConfig> read_logging(const YamlNode& node, const Path& path) {
  LoggingConfig l;
  // Every key is defaulted, yet the `logging` section itself is required by read_config_file.
  auto r = read_record(&node, path, "LoggingConfig",
                       {field<std::string>("level", kDefaulted, l.level, read_text),
                        field<bool>("protocolDebug", kDefaulted, l.protocolDebug, read_bool),
                        field<bool>("mqttDebug", kDefaulted, l.mqttDebug, read_bool)});
  if (!r) return unexpected(r.error());
  return l;
}

Result<AdvancedConfig> read_advanced(const YamlNode& node, const Path& path) {
  AdvancedConfig a;
  auto r = read_record(
      &node, path, "AdvancedConfig",
      {field<std::uint32_t>("maxUnlockTime", kRequired, a.maxUnlockTime, read_unsigned<std::uint32_t>),
       field<std::uint32_t>("defaultUnlockTime", kRequired, a.defaultUnlockTime,
                            read_unsigned<std::uint32_t>),
       field<bool>("enableHeartbeat", kDefaulted, a.enableHeartbeat, read_bool),
       field<std::uint64_t>("heartbeatInterval", kDefaulted, a.heartbeatInterval,
                            read_unsigned<std::uint64_t>),
       field<std::optional<std::uint64_t>>("interUnlockDelay", kDefaulted, a.interUnlockDelay,
                                           optional_of<std::uint64_t>(read_unsigned<std::uint64_t>))});
  if (!r) return unexpected(r.error());
  return a;
}

Result<LegacyConfig> read_legacy(const YamlNode& node, const Path& path) {
  LegacyConfig l;
  auto r = read_record(
      &node, path, "LegacyConfig",
      {field<bool>("enabled", kDefaulted, l.enabled, read_bool),
       field<std::optional<std::string>>("topic", kDefaulted, l.topic, optional_of<std::string>(read_text))});
  if (!r) return unexpected(r.error());
  return l;
}

Result<MachineConfigOverride> read_machine_config(const YamlNode& node, const Path& path) {
  MachineConfigOverride m;
  auto r = read_record(
      &node, path, "MachineConfigOverride",
      {field<bool>("enabled", kDefaulted, m.enabled, read_bool),
       field<std::optional<std::string>>("path", kDefaulted, m.path, optional_of<std::string>(read_text)),
       field<std::optional<bool>>("watch", kDefaulted, m.watch, optional_of<bool>(read_bool)),
       field<std::optional<std::uint64_t>>("watchInterval", kDefaulted, m.watchInterval,
                                           optional_of<std::uint64_t>(read_unsigned<std::uint64_t>))});
  if (!r) return unexpected(r.error());
  return m;
}

Result<PresenceConfigFile> read_presence(const YamlNode& node, const Path& path) {
  PresenceConfigFile p;
  const auto text = optional_of<std::string>(read_text);
  auto r = read_record(
      &node, path, "PresenceConfigFile",
      {field<std::optional<bool>>("enabled", kDefaulted, p.enabled, optional_of<bool>(read_bool)),
       field<std::optional<std::string>>("topic", kDefaulted, p.topic, text),
       field<std::optional<std::string>>("connectedPayload", kDefaulted, p.connectedPayload, text),
       field<std::optional<std::string>>("disconnectedPayload", kDefaulted, p.disconnectedPayload, text),
       field<std::optional<bool>>("retain", kDefaulted, p.retain, optional_of<bool>(read_bool)),
       field<std::optional<std::uint64_t>>("heartbeatInterval", kDefaulted, p.heartbeatInterval,
                                           optional_of<std::uint64_t>(read_unsigned<std::uint64_t>))});
  if (!r) return unexpected(r.error());
  return p;
}

Result<BridgeAdminConfig> read_bridge_admin(const YamlNode& node, const Path& path) {
  BridgeAdminConfig b;
  // One optional-text reader is built here and copied into each field that uses it.
  const auto text = optional_of<std::string>(read_text);
  auto r = read_record(
      &node, path, "BridgeAdminConfig",
      {field<bool>("enabled", kDefaulted, b.enabled, read_bool),
       field<std::optional<std::string>>("password", kDefaulted, b.password, text),
       field<std::optional<std::uint16_t>>("webPort", kDefaulted, b.webPort,
                                           optional_of<std::uint16_t>(read_unsigned<std::uint16_t>)),
       field<bool>("ensureStaticIp", kDefaulted, b.ensureStaticIp, read_bool),
       field<std::optional<std::string>>("gateway", kDefaulted, b.gateway, text),
       field<std::optional<std::string>>("netmask", kDefaulted, b.netmask, text),
       field<bool>("resetOnRefused", kDefaulted, b.resetOnRefused, read_bool),
       field<std::optional<std::uint32_t>>("refusalsBeforeReset", kDefaulted, b.refusalsBeforeReset,
                                           optional_of<std::uint32_t>(read_unsigned<std::uint32_t>))});
  if (!r) return unexpected(r.error());
  return b;
}

Result<ReloadConfig> read_reload(const YamlNode& node, const Path& path) {
  ReloadConfig c;
  auto r = read_record(
      &node, path, "ReloadConfig",
      {field<std::optional<bool>>("enabled", kDefaulted, c.enabled, optional_of<bool>(read_bool)),
       field<std::optional<std::uint64_t>>("watchInterval", kDefaulted, c.watchInterval,
                                           optional_of<std::uint64_t>(read_unsigned<std::uint64_t>))});
  if (!r) return unexpected(r.error());
  return c;
}

// `machineConfig` and `presence`: a null value drops the whole section.
template <class T>
Reader<std::optional<T>> optional_section(RecordReader<T> reader) {
  // Wraps the plain function pointer as a Reader so optional_of can treat a null section as
  // absent.
  return optional_of<T>(Reader<T>(reader));
}

}  // namespace

// Parser errors are returned as their text. A stream with no document yields a null root, which
// fails on the first required key.
Result<ConfigFile> read_config_file(std::string_view text) {
  auto documents = parse_yaml_stream(text);
  if (!documents) return unexpected(documents.error());
  // Only the first extra document is named, at the mark of the second document.
  if (documents->size() > 1) {
    return unexpected(fmt::format("expected exactly one YAML document, found another at {}",
                                  mark_text((*documents)[1]->mark)));
  }
  const YamlNode* root = documents->empty() ? nullptr : (*documents)[0].get();
  // A fresh budget for each call, so separate readings never share an allowance.
  std::size_t budget = kMaxAliasReading;
  ConfigFile f;
  auto r = read_record(
      root, Path{nullptr, {}, std::nullopt, &budget, std::nullopt}, "ConfigFile",
      {field<ConnectionConfig>("connection", kRequired, f.connection, read_connection),
       field<MqttConfig>("mqtt", kRequired, f.mqtt, read_mqtt),
       field<BoardsConfig>("boards", kRequired, f.boards, read_boards),
       field<LockDetectionConfig>("lockDetection", kDefaulted, f.lockDetection, read_lock_detection),
       field<LoggingConfig>("logging", kRequired, f.logging, read_logging),
       field<AdvancedConfig>("advanced", kRequired, f.advanced, read_advanced),
       field<LegacyConfig>("legacy", kDefaulted, f.legacy, read_legacy),
       field<std::optional<MachineConfigOverride>>(
           "machineConfig", kDefaulted, f.machineConfig,
           optional_section<MachineConfigOverride>(read_machine_config)),
       field<std::optional<PresenceConfigFile>>("presence", kDefaulted, f.presence,
                                                optional_section<PresenceConfigFile>(read_presence)),
       field<BridgeAdminConfig>("bridgeAdmin", kDefaulted, f.bridgeAdmin, read_bridge_admin),
       field<ReloadConfig>("reload", kDefaulted, f.reload, read_reload)});
  if (!r) return unexpected(r.error());
  return f;
}

}  // namespace tavrin::config
