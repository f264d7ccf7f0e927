#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/admin/bridge_admin.hpp"
#include "mqtt/wire/payloads.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::config {
namespace {

const std::string kConnection = "connection:\n  host: 192.168.1.50\n  port: 4001\n";
const std::string kMqtt =
    "mqtt:\n  broker: tcp://localhost:1883\n  clientId: tavrin-1\n  topics:\n    serviceStatus: s\n"
    "    boardConnection: b\n    lockCommand: c\n    lockResponse: r\n    lockStatus: l\n    doorStatus: d\n";
const std::string kBoards = "boards:\n  addresses: [0]\n  pollInterval: 500\n  maxConsecutiveFailures: 3\n";
const std::string kDetection = "lockDetection:\n  connectedLocks:\n    0: [1, 2]\n";
const std::string kRest = "logging:\nadvanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 3000\n";

struct Doc {
  std::string connection = kConnection;
  std::string mqtt = kMqtt;
  std::string boards = kBoards;
  std::string detection = kDetection;
  std::string rest = kRest;
  std::string text() const { return connection + mqtt + boards + detection + rest; }
};

ConfigFile read(const Doc& doc) {
  auto file = read_config_file(doc.text());
  EXPECT_TRUE(file) << file.error();
  return file ? *file : ConfigFile{};
}

std::vector<std::string> problems_of(const ConfigResult& result) {
  if (result) return {};
  const auto* invalid = std::get_if<ConfigError::Invalid>(&result.error().variant());
  EXPECT_NE(invalid, nullptr) << result.error().message();
  return invalid ? invalid->problems : std::vector<std::string>{"<not Invalid>"};
}

struct ValidationCase {
  const char* name;
  Doc doc;
  std::vector<std::string> problems;
};

Doc with_connection(const std::string& body) {
  Doc d;
  d.connection = "connection:\n" + body;
  return d;
}
Doc with_boards(const std::string& addresses, const std::string& poll = "500") {
  Doc d;
  d.boards =
      "boards:\n  addresses: " + addresses + "\n  pollInterval: " + poll + "\n  maxConsecutiveFailures: 3\n";
  return d;
}
Doc with_detection(const std::string& body) {
  Doc d;
  d.detection = "lockDetection:\n" + body;
  return d;
}
Doc with_unlock(const std::string& max, const std::string& dflt) {
  Doc d;
  d.rest = "logging:\nadvanced:\n  maxUnlockTime: " + max + "\n  defaultUnlockTime: " + dflt + "\n";
  return d;
}
Doc with_broker(const std::string& broker) {
  Doc d;
  d.mqtt = "mqtt:\n  broker: " + broker + kMqtt.substr(kMqtt.find("\n  clientId"));
  return d;
}

TEST(ValidateConfig, EachCheckAndItsMessage) {
  const std::string unknown =
      "unknown board protocol \"ncu16\"; valid values: ncu16l (0x30-family) or ncu6l (NCU6L-LED, "
      "0x80-family)";
  const std::vector<ValidationCase> cases = {
      {"valid", Doc{}, {}},
      {"blank host", with_connection("  host: '  '\n  port: 1\n"), {"connection.host is required"}},
      {"no-break space host",
       with_connection("  host: \"\\u00a0\"\n  port: 1\n"),
       {"connection.host is required"}},
      // The resolver would read 010.077.000.101 as 8.63.0.101.
      {"leading zeros in a literal address",
       with_connection("  host: 010.077.000.101\n  port: 1\n"),
       {"connection.host: invalid IP: 010.077.000.101"}},
      {"an address part above 255",
       with_connection("  host: 10.0.0.256\n  port: 1\n"),
       {"connection.host: invalid IP: 10.0.0.256"}},
      {"a name made of digits and dots in another shape", with_connection("  host: 10.1\n  port: 1\n"), {}},
      {"port 0",
       with_connection("  host: h\n  port: 0\n"),
       {"connection.port must be a valid port number (1-65535)"}},
      {"ports 8 fills nothing",
       with_connection("  host: h\n  port: 1\n  ports: 8\n"),
       {"connection.ports must be 6 or 16 (got 8)"}},
      {"unknown protocol", with_connection("  host: h\n  port: 1\n  protocol: ncu16\n"), {unknown}},
      {"blank broker", with_broker("' '"), {"mqtt.broker is required"}},
      {"bad broker", with_broker("udp://h"), {"mqtt.broker: unknown broker scheme udp"}},
      {"bad broker port", with_broker("h:99999"), {"mqtt.broker: invalid broker port 99999"}},
      {"no addresses", with_boards("[]"), {"at least one board address must be specified"}},
      {"addresses out of range",
       with_boards("[3, -1, 20]"),
       {"boards.addresses: board address -1 out of range (valid 0..=15)",
        "boards.addresses: board address 20 out of range (valid 0..=15)"}},
      {"poll 99", with_boards("[0]", "99"), {"boards.pollInterval must be at least 100ms"}},
      {"poll 100", with_boards("[0]", "100"), {}},
      {"no connected locks",
       with_detection("  connectedLocks: {}\n"),
       {"at least one board must have connected locks in lockDetection.connectedLocks"}},
      {"board out of range with every lock check",
       with_detection("  connectedLocks:\n    0: [1]\n    16: [0, 17]\n"),
       {"lockDetection.connectedLocks: board 16: board address 16 out of range (valid 0..=15)",
        "invalid lock number 0 for board 16 - must be 1-16",
        "invalid lock number 17 for board 16 - must be 1-16"}},
      {"empty lock list",
       with_detection("  connectedLocks:\n    -2: []\n    1: [16, -3]\n"),
       {"lockDetection.connectedLocks: board -2: board address -2 out of range (valid 0..=15)",
        "board -2 must have at least one lock configured",
        "invalid lock number -3 for board 1 - must be 1-16"}},
      {"dwell 60000", with_unlock("0", "60000"), {}},
      {"dwell 60001",
       with_unlock("0", "60001"),
       {"advanced.defaultUnlockTime 60001 ms exceeds the board's maximum of 60000 ms"}},
      {"dwell above max",
       with_unlock("2000", "3000"),
       {"advanced.defaultUnlockTime 3000 ms exceeds advanced.maxUnlockTime 2000 ms"}},
      {"dwell equal to max", with_unlock("3000", "3000"), {}},
      {"both dwell checks",
       with_unlock("1", "70000"),
       {"advanced.defaultUnlockTime 70000 ms exceeds the board's maximum of 60000 ms",
        "advanced.defaultUnlockTime 70000 ms exceeds advanced.maxUnlockTime 1 ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(problems_of(validate_config(read(c.doc), "/x/config.yaml")), c.problems);
  }
}

// Every id the broker connections could not use is refused here, so a start and a reload fail
// instead of retrying for ever; the "-legacy" and "-presence" forms count as well.
TEST(ValidateConfig, ClientIdsTheBrokerConnectionsCannotUse) {
  const std::string longest(65535 - std::string("-presence").size(), 'i');
  struct Case {
    std::string id;  // as written between double quotes in YAML
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"lockers", ""},
      {"a b/$c\\u00e9", ""},
      {"", "mqtt.clientId: client id is empty"},
      {"a\\x01b", "mqtt.clientId: client id contains a control character"},
      {"a\\x7fb", "mqtt.clientId: client id contains a control character"},
      {"a\\u0085b", "mqtt.clientId: client id contains a control character"},
      {"a\\ufffeb", "mqtt.clientId: client id contains a Unicode noncharacter"},
      {"a\\ufdd0b", "mqtt.clientId: client id contains a Unicode noncharacter"},
      {"a\\U0010ffffb", "mqtt.clientId: client id contains a Unicode noncharacter"},
      {"locker+1", "mqtt.clientId: client id contains + or #"},
      {"locker#1", "mqtt.clientId: client id contains + or #"},
      {longest + "i", "mqtt.clientId: client id is longer than 65535 bytes in its \"-presence\" form"},
      {std::string(65536, 'i'), "mqtt.clientId: client id is longer than 65535 bytes"},
      {"a\\0b", "mqtt.clientId must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    Doc d;
    d.mqtt = kMqtt.substr(0, kMqtt.find("tavrin-1")) + "\"" + c.id + "\"" +
             kMqtt.substr(kMqtt.find("tavrin-1") + 8);
    const auto expected =
        c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem};
    EXPECT_EQ(problems_of(validate_config(read(d), "c.yaml")), expected);
  }
  // YAML text is always UTF-8; the check itself stands for any byte string.
  ConfigFile file = read(Doc{});
  file.mqtt.clientId = "locker\xff";
  EXPECT_EQ(problems_of(validate_config(file, "c.yaml")),
            std::vector<std::string>{"mqtt.clientId: client id is not valid UTF-8"});
}

// Every packet built from the id must fit the 10240 bytes the broker clients hold their packets to:
// the main client's connect packet holds the id in the client id, the last will's topic and its JSON
// payload, {"serviceId":"{id}","connected":false,"timestamp":0} (48 bytes besides the id); the
// service status message holds it in the topic and the payload, whose timestamp and uptime may grow
// to twenty digits; the legacy and presence connect packets hold its longer forms beside their own
// topic and will, where those clients run. The refusal names the longest id that fits.
TEST(ValidateConfig, ClientIdsAtTheEdgeOfThePacketLimit) {
  const auto refused = [](std::string_view what, std::size_t size, std::size_t fits) {
    return fmt::format(
        "mqtt.clientId: the {} built from it takes {} bytes, above the broker clients' limit of 10240 bytes; "
        "the longest id that fits is {} bytes",
        what, size, fits);
  };
  const std::string main_connect = "main client's connect packet";
  // Connect: fixed header 1 + remaining length 2 + 10 (protocol name, level, flags, keep-alive), then
  // the client id, the will topic and the will payload, each after two bytes of length.
  const auto connect = [](std::size_t id, std::size_t topic, std::size_t payload) {
    return 3 + 10 + 2 + id + 2 + topic + 2 + payload;
  };
  // The service status message beside a topic of `topic` bytes: its fixed header, remaining length
  // and topic length, the packet id, and a payload of 110 bytes, the version and the id.
  const std::size_t version = mqtt::wire::service_version().size();
  const auto status = [&](std::size_t topic, std::size_t id) {
    return 3 + 2 + topic + 2 + 110 + version + id;
  };
  // A service status topic that leaves room for an id of 20 bytes in its message, 37 in the connect.
  const std::string crowded(10240 - status(0, 20), 'x');
  const std::string ten_k(10000, 'p');
  struct Case {
    std::string name;
    std::string id;  // as written between double quotes in YAML
    std::string problem;
    std::string service_status = "s";
    std::string sections = "";  // appended to the document
  };
  const std::vector<Case> cases = {
      {"longest id", std::string(5086, 'i'), ""},
      {"one byte more", std::string(5087, 'i'), refused(main_connect, connect(5087, 1, 48 + 5087), 5086)},
      // Escaped in the will's JSON: one byte more there.
      {"a quote", std::string(5085, 'i') + "\\\"", refused(main_connect, connect(5086, 1, 48 + 5087), 5085)},
      {"a backslash", std::string(5084, 'i') + "\\\\", ""},
      // Cut back to a whole character.
      {"a two-byte character", std::string(5085, 'i') + "\\u00e9",
       refused(main_connect, connect(5087, 1, 48 + 5087), 5085)},
      {"a two-byte character that fits", std::string(5084, 'i') + "\\u00e9", ""},
      // Once in the id and twice in the will: the status topic holds it as well.
      {"in the status topic", std::string(3386, 'i'), "", "tavrin/{serviceId}/status"},
      {"in the status topic, one byte more", std::string(3387, 'i'),
       refused(main_connect, connect(3387, 14 + 3387, 48 + 3387), 3386), "tavrin/{serviceId}/status"},
      {"beside a long status topic", std::string(20, 'i'), "", crowded},
      {"beside a long status topic, one byte more", std::string(21, 'i'),
       refused("service status message", status(crowded.size(), 21), 20), crowded},
      // A packet that no id fits is not the id's fault: the topic is named, by its largest packet.
      {"a status topic no id fits", "lockers",
       fmt::format(
           "mqtt.topics.serviceStatus: the service status message built from it takes {} bytes at its "
           "largest, above the broker clients' limit of 10240 bytes; it must be {} bytes shorter",
           status(10240, 7), status(10240, 7) - 10240),
       std::string(10240, 'x')},
      {"legacy", std::string(202, 'i'), "", "s", "legacy:\n  enabled: true\n  topic: " + ten_k + "\n"},
      {"legacy, one byte more", std::string(203, 'i'),
       refused("legacy client's connect packet", connect(203 + 7, 10000, 12), 202), "s",
       "legacy:\n  enabled: true\n  topic: " + ten_k + "\n"},
      {"legacy off", std::string(203, 'i'), "", "s", "legacy:\n  enabled: false\n  topic: " + ten_k + "\n"},
      {"presence", std::string(200, 'i'), "", "s", "presence:\n  topic: " + ten_k + "\n"},
      {"presence, one byte more", std::string(201, 'i'),
       refused("presence client's connect packet", connect(201 + 9, 10000, 12), 200), "s",
       "presence:\n  topic: " + ten_k + "\n"},
      {"presence off", std::string(201, 'i'), "", "s",
       "presence:\n  enabled: false\n  topic: " + ten_k + "\n"},
      {"an id of 5100 bytes", std::string(5100, 'i'),
       refused(main_connect, connect(5100, 1, 48 + 5100), 5086)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d;
    d.mqtt = kMqtt.substr(0, kMqtt.find("tavrin-1")) + "\"" + c.id + "\"" +
             kMqtt.substr(kMqtt.find("tavrin-1") + 8);
    d.mqtt.replace(d.mqtt.find("serviceStatus: s\n"), 17, "serviceStatus: \"" + c.service_status + "\"\n");
    d.rest += c.sections;
    const auto expected =
        c.problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem};
    EXPECT_EQ(problems_of(validate_config(read(d), "c.yaml")), expected);
  }
}

// The broker has no credentials; one written into its address is refused without being repeated.
TEST(ValidateConfig, CredentialsInTheBrokerAddressAreRefusedUnshown) {
  for (const std::string broker : {"mqtt://bob:S3cret@host:1883", "bob:S3cret@host", "tcp://:S3cret@h",
                                   "mqtts://bob:S3cret@h", "S3cret@h:x"}) {
    SCOPED_TRACE(broker);
    const auto result = validate_config(read(with_broker(broker)), "c.yaml");
    EXPECT_EQ(problems_of(result),
              std::vector<std::string>{"mqtt.broker: credentials in the broker address are not supported"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().find("S3cret"), std::string::npos);
  }
}

TEST(ValidateConfig, SeveralProblemsInTableOrder) {
  Doc d;
  d.connection = "connection:\n  host: ''\n  port: 0\n  ports: 7\n  protocol: x\n";
  d.mqtt = "mqtt:\n  broker: ''" + kMqtt.substr(kMqtt.find("\n  clientId"));
  d.boards = "boards:\n  addresses: [99]\n  pollInterval: 5\n  maxConsecutiveFailures: 3\n";
  d.detection = "";
  d.rest = "logging:\nadvanced:\n  maxUnlockTime: 10\n  defaultUnlockTime: 60001\n";
  auto result = validate_config(read(d), "/etc/tavrin-controller/config.yaml");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "configuration in /etc/tavrin-controller/config.yaml is not valid:\n"
            "  - connection.host is required\n"
            "  - connection.port must be a valid port number (1-65535)\n"
            "  - connection.ports must be 6 or 16 (got 7)\n"
            "  - unknown board protocol \"x\"; valid values: ncu16l (0x30-family) or ncu6l (NCU6L-LED, "
            "0x80-family)\n"
            "  - mqtt.broker is required\n"
            "  - boards.addresses: board address 99 out of range (valid 0..=15)\n"
            "  - boards.pollInterval must be at least 100ms\n"
            "  - at least one board must have connected locks in lockDetection.connectedLocks\n"
            "  - advanced.defaultUnlockTime 60001 ms exceeds the board's maximum of 60000 ms\n"
            "  - advanced.defaultUnlockTime 60001 ms exceeds advanced.maxUnlockTime 10 ms");
}

TEST(ValidateConfig, PortsSixFillsProtocolAndLocks) {
  Doc d = with_boards("[0, 1]");
  d.connection = "connection:\n  host: h\n  port: 4001\n  ports: 6\n";
  d.detection = "";
  auto config = validate_config(read(d), "c.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->dialect, BoardProtocol::ncu6l);
  EXPECT_EQ(config->file.connection.protocol, "ncu6l");
  const std::map<std::uint8_t, bool> six = {{1, false}, {2, false}, {3, false},
                                            {4, false}, {5, false}, {6, false}};
  EXPECT_EQ(config->base_locks, (LockTopology{{0, six}, {1, six}}));
  EXPECT_EQ(config->locks, config->base_locks);
  EXPECT_EQ(config->file.lockDetection.connectedLocks.at(1), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(config->topology_source.has_value());
}

TEST(ValidateConfig, PortsSixteenKeepsAWrittenProtocolAndNonEmptyLists) {
  Doc d = with_boards("[0, 2, 3]");
  d.connection = "connection:\n  host: h\n  port: 4001\n  ports: 16\n  protocol: NCU6L-LED\n";
  d.detection = "lockDetection:\n  connectedLocks:\n    2: [4]\n    3: []\n";
  auto config = validate_config(read(d), "c.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->dialect, BoardProtocol::ncu6l);
  EXPECT_EQ(config->file.connection.protocol, "NCU6L-LED");
  EXPECT_EQ(config->locks.at(0).size(), 16u);
  EXPECT_EQ(config->locks.at(2).size(), 1u);
  EXPECT_EQ(config->locks.at(3).size(), 16u);
}

TEST(ValidateConfig, PortsFillsOutOfRangeAddressesSoBothChecksReportThem) {
  Doc d = with_boards("[20]");
  d.connection = "connection:\n  host: h\n  port: 4001\n  ports: 6\n";
  d.detection = "";
  EXPECT_EQ(problems_of(validate_config(read(d), "c.yaml")),
            (std::vector<std::string>{
                "boards.addresses: board address 20 out of range (valid 0..=15)",
                "lockDetection.connectedLocks: board 20: board address 20 out of range (valid 0..=15)"}));
}

TEST(ValidateConfig, ResolvesTopologyInvertFlagsAndPresence) {
  Doc d = with_detection(
      "  connectedLocks:\n    3: [16]\n    0: [2, 1, 2]\n  lockOptions:\n    0:\n      2: {invertSensor: "
      "true}\n"
      "      1: {invertSensor: false}\n    9:\n      1: {invertSensor: true}\n");
  d.connection = "connection:\n  host: ' bridge '\n  port: 4001\n";
  d.rest += "presence:\n  topic: ''\n  heartbeatInterval: 0\n  retain: false\n";
  auto config = validate_config(read(d), "c.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->dialect, BoardProtocol::ncu16l);
  EXPECT_EQ(config->file.connection.host, " bridge ");
  EXPECT_EQ(topology_signature(config->locks), "0:10,21,;3:160,;");
  EXPECT_EQ(config->presence.topic, "");
  EXPECT_EQ(config->presence.connectedPayload, "connected");
  EXPECT_EQ(config->presence.disconnectedPayload, "disconnected");
  EXPECT_EQ(config->presence.heartbeatInterval, std::chrono::milliseconds(0));
  EXPECT_TRUE(config->presence.enabled);
  EXPECT_FALSE(config->presence.retain);
  EXPECT_EQ(config->path, "c.yaml");
}

TEST(PresenceSettings, AbsentSectionGivesEveryDefault) {
  const auto p = PresenceSettings::resolve(std::nullopt);
  EXPECT_EQ(p.topic, "pcb-control");
  EXPECT_EQ(p.connectedPayload, "connected");
  EXPECT_EQ(p.disconnectedPayload, "disconnected");
  EXPECT_EQ(p.heartbeatInterval, std::chrono::milliseconds(5000));
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.retain);
  EXPECT_EQ(PresenceSettings::resolve(PresenceConfigFile{}), p);
}

TEST(ValidateConfig, ResolvesTheValuesOfAbsentKeysOnce) {
  Doc absent;
  auto config = validate_config(read(absent), "c.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->legacy_topic, "pcb-control");
  EXPECT_EQ(config->unlock_spacing, (TimerMillis{800, 800}));
  const BridgeAdminSettings& admin = config->bridge_admin;
  EXPECT_FALSE(admin.enabled || admin.ensure_static_ip || admin.reset_on_refused);
  EXPECT_EQ(admin.password, TAVRIN_DEFAULT_WEB_PASSWORD);
  EXPECT_EQ(admin.web_port, 80);
  EXPECT_EQ(admin.refusals_before_reset, 6u);
  EXPECT_FALSE(admin.gateway || admin.netmask);

  Doc written;
  written.rest =
      "logging:\nadvanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 3000\n  interUnlockDelay: 0\n"
      "legacy:\n  topic: old/pcb\n"
      "bridgeAdmin:\n  enabled: true\n  password: ''\n  webPort: 8080\n  ensureStaticIp: true\n"
      "  gateway: 192.0.0.1\n  netmask: 255.0.0.0\n  resetOnRefused: true\n  refusalsBeforeReset: 0\n";
  config = validate_config(read(written), "c.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->legacy_topic, "old/pcb");
  EXPECT_EQ(config->unlock_spacing, (TimerMillis{0, 0}));
  BridgeAdminSettings expected;
  expected.enabled = expected.ensure_static_ip = expected.reset_on_refused = true;
  expected.password = "";
  expected.web_port = 8080;
  expected.gateway = "192.0.0.1";
  expected.netmask = "255.0.0.0";
  expected.refusals_before_reset = 1;
  EXPECT_EQ(config->bridge_admin, expected);
}

// The values timers and watchers use, resolved with the configuration, including after an edit of
// its keys: a stale one would keep a reloaded daemon on the old interval or watch.
TEST(ValidateConfig, ResolvesTimerPeriodsAndWatchesOnce) {
  using std::chrono::milliseconds;
  static constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  const auto longest = milliseconds(kLongestTimerMs);
  const auto override_on = [](std::optional<bool> watch) {
    MachineConfigOverride machine;
    machine.enabled = true;
    machine.path = "/nonexistent/tavrin/machine_config.yaml";
    machine.watch = watch;
    machine.watchInterval = 700;
    return machine;
  };
  struct Case {
    const char* name;
    std::function<void(ConfigFile&)> edit;
    milliseconds poll;
    std::uint64_t spacing_ms;
    std::optional<WatchInterval> config_watch;
    std::optional<WatchInterval> topology_watch;
  };
  const WatchInterval every_2s{2000, milliseconds(2000)};
  const WatchInterval every_700ms{700, milliseconds(700)};
  const Case cases[] = {
      {"defaults", [](ConfigFile&) {}, milliseconds(500), 800, every_2s, std::nullopt},
      {"beyond what timers count",
       [](ConfigFile& f) {
         f.boards.pollInterval = kHuge;
         f.advanced.interUnlockDelay = kHuge;
         f.reload.watchInterval = kHuge;
       },
       longest, kLongestTimerMs, WatchInterval{kHuge, kMaxWatchInterval}, std::nullopt},
      {"reload off", [](ConfigFile& f) { f.reload.enabled = false; }, milliseconds(500), 800, std::nullopt,
       std::nullopt},
      {"override watched", [&](ConfigFile& f) { f.machineConfig = override_on(std::nullopt); },
       milliseconds(500), 800, every_2s, every_700ms},
      {"override not watched", [&](ConfigFile& f) { f.machineConfig = override_on(false); },
       milliseconds(500), 800, every_2s, std::nullopt},
      {"override off",
       [&](ConfigFile& f) {
         f.machineConfig = override_on(true);
         f.machineConfig->enabled = false;
       },
       milliseconds(500), 800, every_2s, std::nullopt},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile file = read(Doc{});
    c.edit(file);
    const auto validated = validate_config(file, "c.yaml");
    ASSERT_TRUE(validated) << validated.error().message();
    // The same keys written into a configuration resolved from the defaults.
    auto edited = validate_config(read(Doc{}), "c.yaml");
    ASSERT_TRUE(edited) << edited.error().message();
    c.edit(edited->file);
    resolve_values(*edited);
    const Config* const resolved[] = {&*validated, &*edited};
    for (const Config* config : resolved) {
      EXPECT_EQ(config->poll_interval, c.poll);
      EXPECT_EQ(config->unlock_spacing.timer, c.spacing_ms);
      EXPECT_EQ(config->config_watch, c.config_watch);
      EXPECT_EQ(config->topology_watch, c.topology_watch);
    }
  }
}

// The monitor takes these as they are: a change applied in place must get the same floor and clamp as
// a start. Validation refuses a poll interval below 100, so these values come in through an edit.
TEST(ResolveValues, RaisesThePollIntervalAndTheFailureThreshold) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint64_t poll_ms;
    std::uint32_t failures;
    milliseconds poll;
    std::uint32_t threshold;
  };
  auto config = validate_config(read(Doc{}), "c.yaml");
  ASSERT_TRUE(config) << config.error().message();
  for (const Case& c : {Case{0, 0, milliseconds(100), 1}, Case{50, 1, milliseconds(100), 1},
                        Case{100, 2, milliseconds(100), 2}, Case{101, 3, milliseconds(101), 3}}) {
    SCOPED_TRACE(c.poll_ms);
    config->file.boards.pollInterval = c.poll_ms;
    config->file.boards.maxConsecutiveFailures = c.failures;
    resolve_values(*config);
    EXPECT_EQ(config->poll_interval, c.poll);
    EXPECT_EQ(config->failure_threshold, c.threshold);
  }
}

// The factory defaults are the configuration's; the web client's port is plain HTTP's, and a
// configuration that leaves the keys out must mean the same module settings.
TEST(BridgeAdminSettings, DefaultsAreTheFactorysAndAgreeWithTheWebClient) {
  const BridgeAdminSettings settings = BridgeAdminSettings::resolve(BridgeAdminConfig{});
  const bridge::admin::BridgeAdmin client;
  EXPECT_EQ(settings.password, TAVRIN_DEFAULT_WEB_PASSWORD);
  EXPECT_EQ(kFactoryDefaultPassword, TAVRIN_DEFAULT_WEB_PASSWORD);
  EXPECT_EQ(settings.web_port, client.web_port);
}

TEST(BridgeAdminSettings, RefusalThresholdFromConfiguredCount) {
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {std::nullopt, 6}, {0, 1}, {1, 1}, {9, 9}};
  for (const auto& [configured, threshold] : cases) {
    BridgeAdminConfig section;
    section.refusalsBeforeReset = configured;
    EXPECT_EQ(BridgeAdminSettings::resolve(section).refusals_before_reset, threshold);
  }
}

TEST(TopologySignature, Examples) {
  EXPECT_EQ(topology_signature({}), "");
  EXPECT_EQ(topology_signature({{0, {{1, false}, {2, true}}}, {3, {{16, false}}}}), "0:10,21,;3:160,;");
  EXPECT_NE(topology_signature({{0, {{1, false}}}}), topology_signature({{0, {{1, true}}}}));
  // Ascending numeric order, not text order.
  EXPECT_EQ(topology_signature({{10, {{10, false}, {2, false}}}, {2, {{1, true}}}}), "2:11,;10:20,100,;");
}

TEST(ConfigError, DisplayTexts) {
  EXPECT_EQ(
      ConfigError(ConfigError::NotFound{{"./config.yaml", "./config.yml", "/etc/a", "/etc/b"}}).message(),
      "configuration file not found; searched:\n./config.yaml\n./config.yml\n/etc/a\n/etc/b");
  EXPECT_EQ(ConfigError(ConfigError::Read{"/x/c.yaml", "No such file or directory"}).message(),
            "could not read /x/c.yaml: No such file or directory");
  EXPECT_EQ(ConfigError(ConfigError::Parse{"c.yaml", "boom"}).message(),
            "invalid configuration in c.yaml: boom");
  EXPECT_EQ(ConfigError(ConfigError::Invalid{"c.yaml", {"a", "b"}}).message(),
            "configuration in c.yaml is not valid:\n  - a\n  - b");
  EXPECT_EQ(ConfigError(ConfigError::Read{"/x/\xff.yaml", "e"}).message(),
            "could not read /x/\xef\xbf\xbd.yaml: e");
}

TEST(Config, CopySharesNothing) {
  auto config = validate_config(read(Doc{}), "c.yaml");
  ASSERT_TRUE(config);
  Config copy = *config;
  copy.locks[0][1] = true;
  copy.file.lockDetection.connectedLocks[0].push_back(3);
  EXPECT_FALSE(config->locks.at(0).at(1));
  EXPECT_EQ(config->file.lockDetection.connectedLocks.at(0).size(), 2u);
}

// A private directory, made the current directory for the search tests and restored afterwards.
class LoadConfig : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static bool system_candidates_exist() {
    return std::filesystem::exists("/etc/tavrin-controller/config.yaml") ||
           std::filesystem::exists("/etc/tavrin-controller/config.yml");
  }

  testing::TempDir dir_{"tavrin-config"};
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
};

TEST_F(LoadConfig, ExplicitPathIsReadWithoutSearchOrLog) {
  testing::LogCapture log;
  write(dir_ / "my.yaml", Doc{}.text());
  auto config = load_config(dir_ / "my.yaml");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->path, dir_ / "my.yaml");
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LoadConfig, MissingExplicitPathIsReadErrorNotNotFound) {
  write(dir_ / "config.yaml", Doc{}.text());
  std::filesystem::current_path(dir_.path());
  auto config = load_config(dir_ / "absent.yaml");
  ASSERT_FALSE(config);
  ASSERT_TRUE(std::holds_alternative<ConfigError::Read>(config.error().variant()));
  EXPECT_EQ(config.error().message(),
            "could not read " + (dir_ / "absent.yaml").string() + ": No such file or directory");
}

TEST_F(LoadConfig, ReadAndParseFailures) {
  write(dir_ / "bad-utf8.yaml", "connection:\n  host: \xc3\x28\n");
  write(dir_ / "empty.yaml", "");
  write(dir_ / "two.yaml", Doc{}.text() + "---\n" + Doc{}.text());
  auto bad = load_config(dir_ / "bad-utf8.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "could not read " + (dir_ / "bad-utf8.yaml").string() + ": stream did not contain valid UTF-8");
  auto directory = load_config(dir_.path());
  ASSERT_FALSE(directory);
  EXPECT_TRUE(std::holds_alternative<ConfigError::Read>(directory.error().variant()));
  auto empty = load_config(dir_ / "empty.yaml");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid configuration in " + (dir_ / "empty.yaml").string() +
                                         ": missing required key \"connection\" at line 1 column 1");
  auto two = load_config(dir_ / "two.yaml");
  ASSERT_FALSE(two);
  EXPECT_TRUE(std::holds_alternative<ConfigError::Parse>(two.error().variant()));
}

TEST_F(LoadConfig, OddFilesFailInsteadOfHanging) {
  // A FIFO nobody writes to used to block the load for ever in open(); one whose writer never writes
  // blocked the read. The daemon's load takes regular files only; the tools still read pipes.
  const auto fifo_path = dir_ / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  auto fifo = load_config(fifo_path, AcceptedFiles::kAny);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "invalid configuration in " + fifo_path.string() +
                                        ": missing required key \"connection\" at line 1 column 1");
  const int writer = ::open(fifo_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  for (const auto& path : {fifo_path, std::filesystem::path("/dev/zero")}) {
    auto refused = load_config(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "could not read " + path.string() + ": not a regular file");
  }
  ::close(writer);
  // A NUL inside the path must not read the file named by the text before it.
  write(dir_ / "c", Doc{}.text());
  const std::filesystem::path with_nul((dir_ / "c").string() + std::string("\0.yaml", 6));
  auto nul = load_config(with_nul);
  ASSERT_FALSE(nul);
  ASSERT_TRUE(std::holds_alternative<ConfigError::Read>(nul.error().variant()));
  EXPECT_NE(nul.error().message().find(": file name contained an unexpected NUL byte"), std::string::npos);
}

TEST_F(LoadConfig, SearchPassesOverADirectoryNamedConfigYaml) {
  std::filesystem::create_directory(dir_ / "config.yaml");
  write(dir_ / "config.yml", Doc{}.text());
  std::filesystem::current_path(dir_.path());
  testing::LogCapture log;
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->path, dir_ / "config.yml");
  EXPECT_TRUE(log.contains(logging::Level::kInfo,
                           "using configuration file " + (dir_ / "config.yml").string(), "tavrin::config"));
}

TEST_F(LoadConfig, SearchPrefersYamlAndAcceptsASymlinkToAFile) {
  write(dir_ / "real.yaml", Doc{}.text());
  std::filesystem::create_symlink(dir_ / "real.yaml", dir_ / "config.yaml");
  write(dir_ / "config.yml", "not: [valid");
  std::filesystem::current_path(dir_.path());
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->path, dir_ / "config.yaml");
}

TEST_F(LoadConfig, SearchSkipsADanglingSymlink) {
  std::filesystem::create_symlink(dir_ / "nowhere.yaml", dir_ / "config.yaml");
  write(dir_ / "config.yml", Doc{}.text());
  std::filesystem::current_path(dir_.path());
  auto config = load_config();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->path, dir_ / "config.yml");
}

TEST_F(LoadConfig, NothingFoundListsTheFourCandidates) {
  if (system_candidates_exist()) GTEST_SKIP() << "this machine has a system configuration";
  std::filesystem::current_path(dir_.path());
  testing::LogCapture log;
  auto config = load_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "configuration file not found; searched:\n" + (dir_ / "config.yaml").string() + "\n" +
                (dir_ / "config.yml").string() +
                "\n/etc/tavrin-controller/config.yaml\n/etc/tavrin-controller/config.yml");
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LoadConfig, InvalidFileGivesInvalidWithItsPath) {
  Doc d = with_boards("[0]", "50");
  write(dir_ / "c.yaml", d.text());
  auto config = load_config(dir_ / "c.yaml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "configuration in " + (dir_ / "c.yaml").string() +
                                          " is not valid:\n  - boards.pollInterval must be at least 100ms");
}

}  // namespace
}  // namespace tavrin::config
