#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/yaml_tree.hpp"

namespace tavrin::config {
namespace {

// A minimal valid document, one block per top-level section, so cases can swap a single section.
using Sections = std::vector<std::pair<std::string, std::string>>;

Sections base_sections() {
  return {
      {"connection", "connection:\n  host: 192.168.1.50\n  port: 4001\n"},
      {"mqtt",
       "mqtt:\n  broker: tcp://localhost:1883\n  clientId: tavrin-1\n  topics:\n    serviceStatus: s\n"
       "    boardConnection: b\n    lockCommand: c\n    lockResponse: r\n    lockStatus: l\n    doorStatus: "
       "d\n"},
      {"boards", "boards:\n  addresses: [0]\n  pollInterval: 500\n  maxConsecutiveFailures: 3\n"},
      {"logging", "logging:\n"},
      {"advanced", "advanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 3000\n"},
  };
}

std::string join(const Sections& sections) {
  std::string text;
  for (const auto& [name, block] : sections) text += block;
  return text;
}

// The base document with one section replaced (or appended when new); an empty block removes it.
std::string with(const std::string& name, const std::string& block) {
  Sections sections = base_sections();
  bool replaced = false;
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    if (it->first == name) {
      if (block.empty()) {
        sections.erase(it);
      } else {
        it->second = block;
      }
      replaced = true;
      break;
    }
  }
  if (!replaced) sections.emplace_back(name, block);
  return join(sections);
}

TEST(ReadConfigFile, MinimalDocumentTakesEveryDefault) {
  auto file = read_config_file(join(base_sections()));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->connection.host, "192.168.1.50");
  EXPECT_EQ(file->connection.port, 4001);
  EXPECT_FALSE(file->connection.ports.has_value());
  EXPECT_FALSE(file->connection.protocol.has_value());
  EXPECT_EQ(file->mqtt.topics.doorStatus, "d");
  EXPECT_EQ(file->mqtt.topics.lockDetection, "tavrin/{boardId}/locks/detection");
  EXPECT_EQ(file->boards.addresses, std::vector<std::int64_t>{0});
  EXPECT_TRUE(file->lockDetection.connectedLocks.empty());
  EXPECT_TRUE(file->lockDetection.lockOptions.empty());
  EXPECT_EQ(file->logging.level, "info");
  EXPECT_FALSE(file->logging.protocolDebug || file->logging.mqttDebug);
  EXPECT_EQ(file->advanced.defaultUnlockTime, 3000u);
  EXPECT_FALSE(file->advanced.interUnlockDelay.has_value());
  EXPECT_FALSE(file->legacy.enabled);
  EXPECT_FALSE(file->bridgeAdmin.enabled || file->bridgeAdmin.ensureStaticIp ||
               file->bridgeAdmin.resetOnRefused);
  EXPECT_FALSE(file->bridgeAdmin.webPort.has_value());
  EXPECT_FALSE(file->machineConfig.has_value());
  EXPECT_FALSE(file->presence.has_value());
  EXPECT_FALSE(file->reload.enabled.has_value());
  EXPECT_FALSE(file->reload.watchInterval.has_value());
}

TEST(ReadConfigFile, FullDocumentReadsEverySection) {
  const std::string text =
      join(base_sections()) +
      "lockDetection:\n  connectedLocks:\n    1: [1, 2]\n  lockOptions:\n    1:\n      2:\n"
      "        invertSensor: true\n"
      "legacy:\n  enabled: True\n  topic: old\n"
      "machineConfig:\n  enabled: true\n  path: /tmp/m.yaml\n  watch: false\n  watchInterval: 750\n"
      "presence:\n  enabled: false\n  topic: p\n  connectedPayload: up\n  disconnectedPayload: ''\n"
      "  retain: FALSE\n  heartbeatInterval: 0\n"
      "bridgeAdmin:\n  enabled: true\n  password: secret\n  webPort: 8080\n  ensureStaticIp: true\n"
      "  gateway: 10.0.0.1\n  netmask: 255.255.255.0\n  resetOnRefused: true\n  refusalsBeforeReset: 0\n"
      "reload:\n  enabled: false\n  watchInterval: 100\n";
  auto file = read_config_file(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->lockDetection.connectedLocks.at(1), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(file->lockDetection.lockOptions.at(1).at(2).invertSensor, true);
  EXPECT_TRUE(file->legacy.enabled);
  EXPECT_EQ(file->legacy.topic, "old");
  ASSERT_TRUE(file->machineConfig.has_value());
  EXPECT_EQ(file->machineConfig->watch, false);
  EXPECT_EQ(file->machineConfig->watchInterval, 750u);
  ASSERT_TRUE(file->presence.has_value());
  EXPECT_EQ(file->presence->disconnectedPayload, "");
  EXPECT_EQ(file->presence->retain, false);
  EXPECT_EQ(file->presence->heartbeatInterval, 0u);
  EXPECT_EQ(file->bridgeAdmin.webPort, 8080);
  EXPECT_EQ(file->bridgeAdmin.refusalsBeforeReset, 0u);
  EXPECT_EQ(file->reload.watchInterval, 100u);
}

struct Accepted {
  const char* name;
  std::string text;
  std::function<void(const ConfigFile&)> check;
};

TEST(ReadConfigFile, AcceptedValues) {
  const std::vector<Accepted> cases = {
      {"port 0 reads", with("connection", "connection:\n  host: h\n  port: 0\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 0); }},
      {"hex port", with("connection", "connection:\n  host: h\n  port: 0xFA1\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 4001); }},
      {"largest port", with("connection", "connection:\n  host: h\n  port: 65535\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 65535); }},
      {"ports 8 reads", with("connection", "connection:\n  host: h\n  port: 1\n  ports: 8\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.ports, 8); }},
      {"unquoted null host is text", with("connection", "connection:\n  host: null\n  port: 1\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.host, "null"); }},
      {"tilde host is text", with("connection", "connection:\n  host: ~\n  port: 1\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.host, "~"); }},
      {"empty host is empty text", with("connection", "connection:\n  host:\n  port: 1\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.host, ""); }},
      {"null protocol is absent", with("connection", "connection:\n  host: h\n  port: 1\n  protocol: null\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.connection.protocol.has_value()); }},
      {"empty protocol is absent", with("connection", "connection:\n  host: h\n  port: 1\n  protocol:\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.connection.protocol.has_value()); }},
      {"NULL protocol is absent", with("connection", "connection:\n  host: h\n  port: 1\n  protocol: NULL\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.connection.protocol.has_value()); }},
      {"quoted empty protocol is present",
       with("connection", "connection:\n  host: h\n  port: 1\n  protocol: \"\"\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.protocol, ""); }},
      {"quoted null protocol is text",
       with("connection", "connection:\n  host: h\n  port: 1\n  protocol: 'null'\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.protocol, "null"); }},
      {"numeric clientId is text",
       with("mqtt",
            "mqtt:\n  broker: b\n  clientId: 42\n  topics: {serviceStatus: s, boardConnection: b, "
            "lockCommand: c,"
            " lockResponse: r, lockStatus: l, doorStatus: d, lockDetection: x}\n"),
       [](const ConfigFile& f) {
         EXPECT_EQ(f.mqtt.clientId, "42");
         EXPECT_EQ(f.mqtt.topics.lockDetection, "x");
       }},
      {"out-of-range addresses read",
       with("boards",
            "boards:\n  addresses: [-1, 16, 300]\n  pollInterval: 1\n  maxConsecutiveFailures: 0\n"),
       [](const ConfigFile& f) {
         EXPECT_EQ(f.boards.addresses, (std::vector<std::int64_t>{-1, 16, 300}));
       }},
      {"signed 64-bit extremes",
       with("boards",
            "boards:\n  addresses:\n    - -9223372036854775808\n    - 9223372036854775807\n    - -0x10\n    "
            "- +7\n"
            "  pollInterval: 18446744073709551615\n  maxConsecutiveFailures: 4294967295\n"),
       [](const ConfigFile& f) {
         EXPECT_EQ(f.boards.addresses, (std::vector<std::int64_t>{INT64_MIN, INT64_MAX, -16, 7}));
         EXPECT_EQ(f.boards.pollInterval, UINT64_MAX);
         EXPECT_EQ(f.boards.maxConsecutiveFailures, UINT32_MAX);
       }},
      {"repeated board keeps later list, keys ascend",
       with("lockDetection",
            "lockDetection:\n  connectedLocks:\n    5: [1]\n    0: [1, 2]\n    0x1: []\n    0: [3]\n"),
       [](const ConfigFile& f) {
         const auto& m = f.lockDetection.connectedLocks;
         ASSERT_EQ(m.size(), 3u);
         EXPECT_EQ(m.begin()->first, 0);
         EXPECT_EQ(m.at(0), std::vector<std::int64_t>{3});
         EXPECT_TRUE(m.at(1).empty());
         EXPECT_EQ(m.rbegin()->first, 5);
       }},
      {"empty lock list value", with("lockDetection", "lockDetection:\n  connectedLocks:\n    2:\n"),
       [](const ConfigFile& f) { EXPECT_TRUE(f.lockDetection.connectedLocks.at(2).empty()); }},
      {"invertSensor spellings",
       with("lockDetection",
            "lockDetection:\n  lockOptions:\n    0:\n      1: {invertSensor: True}\n      2:\n        "
            "invertSensor:\n"
            "      3: {invertSensor: FALSE}\n      4:\n"),
       [](const ConfigFile& f) {
         const auto& o = f.lockDetection.lockOptions.at(0);
         EXPECT_EQ(o.at(1).invertSensor, true);
         EXPECT_FALSE(o.at(2).invertSensor.has_value());
         EXPECT_EQ(o.at(3).invertSensor, false);
         EXPECT_FALSE(o.at(4).invertSensor.has_value());
       }},
      {"integer forms",
       with("advanced",
            "advanced:\n  maxUnlockTime: 0o17\n  defaultUnlockTime: 0b101\n"
            "  heartbeatInterval: +12\n  interUnlockDelay: 0x320\n"),
       [](const ConfigFile& f) {
         EXPECT_EQ(f.advanced.maxUnlockTime, 15u);
         EXPECT_EQ(f.advanced.defaultUnlockTime, 5u);
         EXPECT_EQ(f.advanced.heartbeatInterval, 12u);
         EXPECT_EQ(f.advanced.interUnlockDelay, 800u);
       }},
      {"presence with empty value is absent", with("presence", "presence:\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.presence.has_value()); }},
      {"presence tilde is absent", with("presence", "presence: ~\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.presence.has_value()); }},
      {"presence null is absent", with("presence", "presence: null\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.presence.has_value()); }},
      {"presence empty mapping is present", with("presence", "presence: {}\n"),
       [](const ConfigFile& f) { EXPECT_TRUE(f.presence.has_value()); }},
      {"machineConfig null is absent", with("machineConfig", "machineConfig: null\n"),
       [](const ConfigFile& f) { EXPECT_FALSE(f.machineConfig.has_value()); }},
      {"legacy empty value takes defaults", with("legacy", "legacy:\n"),
       [](const ConfigFile& f) {
         EXPECT_FALSE(f.legacy.enabled);
         EXPECT_FALSE(f.legacy.topic.has_value());
       }},
      {"logging level as written", with("logging", "logging:\n  level: tavrin::transport=debug,info\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.logging.level, "tavrin::transport=debug,info"); }},
      {"quoted keys match", with("connection", "connection:\n  \"host\": h\n  'port': 7\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 7); }},
      {"unknown keys of any shape are skipped",
       with("extra",
            "extra:\n  deep: [[[[1]]], {a: b}]\n  bad: \"x\"\nconnectionX: 7\n"
            "? [complex, key]\n: value\n") +
           "zz: &anchor {port: nonsense}\n",
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 4001); }},
      {"unknown keys inside sections are skipped",
       with("connection", "connection:\n  host: h\n  Port: [1]\n  port: 9\n  comment: {a: [b]}\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 9); }},
      {"aliases read as their anchored node",
       with("connection", "connection:\n  host: &h bridge.local\n  port: &p 4001\n  protocol: *h\n") +
           "legacy:\n  topic: *h\n",
       [](const ConfigFile& f) {
         EXPECT_EQ(f.connection.protocol, "bridge.local");
         EXPECT_EQ(f.legacy.topic, "bridge.local");
       }},
      {"whole section by alias",
       "defaults: &conn\n  host: h\n  port: 12\n" + with("connection", "connection: *conn\n"),
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 12); }},
      {"explicit document markers", "---\n" + join(base_sections()) + "...\n",
       [](const ConfigFile& f) { EXPECT_EQ(f.connection.port, 4001); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = read_config_file(c.text);
    ASSERT_TRUE(file) << file.error();
    c.check(*file);
  }
}

struct Refused {
  const char* name;
  std::string text;
  std::vector<std::string> parts;  // each must appear in the error
};

TEST(ReadConfigFile, ReadingErrors) {
  const std::vector<Refused> cases = {
      {"empty file", "", {"missing required key \"connection\" at line 1 column 1"}},
      {"comments only", "# nothing here\n", {"missing required key \"connection\""}},
      {"no logging section", with("logging", ""), {"missing required key \"logging\""}},
      {"empty connection",
       with("connection", "connection:\n"),
       {"connection: missing required key \"host\" at line 1 column 12"}},
      {"null connection",
       with("connection", "connection: null\n"),
       {"connection: invalid type: found \"null\", expected a mapping (ConnectionConfig) at line 1 column "
        "13"}},
      {"connection as a sequence",
       with("connection", "connection: [h, 1]\n"),
       {"connection: invalid type: found a sequence, expected a mapping (ConnectionConfig)"}},
      {"tilde legacy", with("legacy", "legacy: ~\n"), {"legacy: invalid type", "(LegacyConfig)"}},
      {"null root",
       "null\n",
       {"invalid type: found \"null\", expected a mapping (ConfigFile) at line 1 column 1"}},
      {"empty mqtt", with("mqtt", "mqtt:\n"), {"mqtt: missing required key \"broker\""}},
      {"empty topics",
       with("mqtt", "mqtt:\n  broker: b\n  clientId: c\n  topics:\n"),
       {"mqtt.topics: missing required key \"serviceStatus\""}},
      {"empty boards", with("boards", "boards:\n"), {"boards: missing required key \"addresses\""}},
      {"empty advanced",
       with("advanced", "advanced:\n"),
       {"advanced: missing required key \"maxUnlockTime\""}},
      {"misspelt required key",
       with("connection", "connection:\n  Host: h\n  port: 1\n"),
       {"connection: missing required key \"host\""}},
      {"quoted port",
       with("connection", "connection:\n  host: h\n  port: \"4001\"\n"),
       {"connection.port: invalid type: found quoted text \"4001\", expected an unsigned 16-bit integer at "
        "line 3 "
        "column 9"}},
      {"port beyond 16 bits",
       with("connection", "connection:\n  host: h\n  port: 70000\n"),
       {"connection.port: 70000 is out of range for an unsigned 16-bit integer at line 3 column 9"}},
      {"port 65536", with("connection", "connection:\n  host: h\n  port: 65536\n"), {"out of range"}},
      {"negative port",
       with("connection", "connection:\n  host: h\n  port: -1\n"),
       {"connection.port: invalid type: found \"-1\""}},
      {"empty port",
       with("connection", "connection:\n  host: h\n  port:\n"),
       {"connection.port: invalid type: found an empty value"}},
      {"ports beyond 8 bits",
       with("connection", "connection:\n  host: h\n  port: 1\n  ports: 300\n"),
       {"connection.ports: 300 is out of range for an unsigned 8-bit integer"}},
      {"host as mapping",
       with("connection", "connection:\n  host: {a: b}\n  port: 1\n"),
       {"connection.host: invalid type: found a mapping, expected text"}},
      {"fraction",
       with("boards", "boards:\n  addresses: [0]\n  pollInterval: 1000.0\n  maxConsecutiveFailures: 3\n"),
       {"boards.pollInterval: invalid type", "\"1000.0\""}},
      {"exponent",
       with("boards", "boards:\n  addresses: [0]\n  pollInterval: 1e3\n  maxConsecutiveFailures: 3\n"),
       {"boards.pollInterval: invalid type"}},
      {"underscore digits",
       with("boards", "boards:\n  addresses: [0]\n  pollInterval: 1_000\n  maxConsecutiveFailures: 3\n"),
       {"boards.pollInterval: invalid type"}},
      {"32-bit overflow",
       with("boards", "boards:\n  addresses: [0]\n  pollInterval: 1\n  maxConsecutiveFailures: 4294967296\n"),
       {"boards.maxConsecutiveFailures: 4294967296 is out of range for an unsigned 32-bit integer"}},
      {"64-bit overflow",
       with("boards",
            "boards:\n  addresses: [0]\n  pollInterval: 18446744073709551616\n  maxConsecutiveFailures: 3\n"),
       {"boards.pollInterval: 18446744073709551616 is out of range"}},
      {"signed overflow",
       with("boards",
            "boards:\n  addresses: [9223372036854775808]\n  pollInterval: 1\n  maxConsecutiveFailures: 3\n"),
       {"boards.addresses[0]: 9223372036854775808 is out of range for a signed 64-bit integer"}},
      {"quoted address",
       with("boards", "boards:\n  addresses: [1, '2']\n  pollInterval: 1\n  maxConsecutiveFailures: 3\n"),
       {"boards.addresses[1]: invalid type: found quoted text \"2\", expected a signed 64-bit integer at "
        "line 15 column 18"}},
      {"addresses as scalar",
       with("boards", "boards:\n  addresses: 5\n  pollInterval: 1\n  maxConsecutiveFailures: 3\n"),
       {"boards.addresses: invalid type: found \"5\", expected a sequence"}},
      {"yes is not a boolean",
       with("lockDetection", "lockDetection:\n  lockOptions:\n    0:\n      1:\n        invertSensor: yes\n"),
       {"lockDetection.lockOptions.0.1.invertSensor: invalid type: found \"yes\", expected a boolean at line "
        "26 column 23"}},
      {"1 is not a boolean", with("legacy", "legacy:\n  enabled: 1\n"), {"legacy.enabled: invalid type"}},
      {"quoted boolean", with("legacy", "legacy:\n  enabled: 'true'\n"), {"legacy.enabled: invalid type"}},
      {"empty required boolean",
       with("legacy", "legacy:\n  enabled:\n"),
       {"legacy.enabled: invalid type: found an empty value, expected a boolean"}},
      {"quoted board key",
       with("lockDetection", "lockDetection:\n  connectedLocks:\n    \"0\": [1]\n"),
       {"lockDetection.connectedLocks: invalid type: found quoted text \"0\", expected a signed 64-bit "
        "integer"}},
      {"lock list with text",
       with("lockDetection", "lockDetection:\n  connectedLocks:\n    3: [1, two]\n"),
       {"lockDetection.connectedLocks.3[1]: invalid type"}},
      {"repeated port",
       with("connection", "connection:\n  host: h\n  port: 1\n  port: 2\n"),
       {"connection: repeated key \"port\" at line 4 column 3"}},
      {"repeated section",
       join(base_sections()) + "connection:\n  host: h\n  port: 1\n",
       {"repeated key \"connection\""}},
      {"repeated key even with bad value",
       with("connection", "connection:\n  host: h\n  port: 1\n  port: [x]\n"),
       {"repeated key \"port\""}},
      {"two documents",
       join(base_sections()) + "---\n" + join(base_sections()),
       {"exactly one YAML document"}},
      {"syntax error", "connection:\n  host: h\n port: 1\n", {"line 3 column"}},
      {"unterminated quote", "connection: \"abc\n", {"line"}},
      {"undefined alias",
       with("connection", "connection:\n  host: *nowhere\n  port: 1\n"),
       {"unknown anchor \"nowhere\" at line 2 column 9"}},
      {"tab indentation", "connection:\n\thost: h\n", {"line 2"}},
      {"invalid UTF-8", with("connection", "connection:\n  host: \xff\xfe\n  port: 1\n"), {"line"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = read_config_file(c.text);
    ASSERT_FALSE(file) << "accepted";
    for (const auto& part : c.parts) EXPECT_NE(file.error().find(part), std::string::npos) << file.error();
  }
}

TEST(ReadConfigFile, DeepNestingIsRefusedNotACrash) {
  const std::string deep(200000, '[');
  auto file = read_config_file(join(base_sections()) + "junk: " + deep + "\n");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("nesting deeper than"), std::string::npos) << file.error();
}

TEST(ReadConfigFile, ManyNodesAreRefusedNotAMemoryBlowUp) {
  // Two bytes a node: a 16 MiB file of these once took 1.5 GB to hold as a tree.
  std::string junk = "junk: [";
  for (std::size_t i = 0; i < kMaxYamlNodes; ++i) junk += "a,";
  auto file = read_config_file(join(base_sections()) + junk + "a]\n");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("more than 100000 nodes at line"), std::string::npos) << file.error();
}

TEST(ReadConfigFile, AliasesCannotStackBeyondTheDepthBound) {
  // Each anchor nests the previous one a few levels deeper: the written nesting stays shallow, the
  // tree does not.
  std::string text = "a0: &a0 [[[[[[[[[[1]]]]]]]]]]\n";
  for (int i = 1; i < 40; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [[[[[[[[[[*a" + std::to_string(i - 1) +
            "]]]]]]]]]]\n";
  }
  auto file = read_config_file(join(base_sections()) + text);
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("nesting deeper than"), std::string::npos) << file.error();
}

TEST(ReadConfigFile, AliasesCannotMultiplyTheValuesRead) {
  // 1000 locks named under 300 boards: a few kilobytes of text that once built 300000 lock entries
  // (and gigabytes at larger counts).
  std::string text = "many: &many [";
  for (int i = 0; i < 1000; ++i) text += "1,";
  text += "1]\n";
  std::string boards = "lockDetection:\n  connectedLocks:\n";
  for (int b = 0; b < 300; ++b) boards += "    " + std::to_string(b) + ": *many\n";
  auto file = read_config_file(text + with("lockDetection", boards));
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("lockDetection.connectedLocks."), std::string::npos) << file.error();
  // Board 99's alias is where the budget ran out.
  EXPECT_NE(
      file.error().find("aliases expand to more than 200000 nodes and bytes (alias at line 124 column 9)"),
      std::string::npos)
      << file.error();
}

TEST(ReadConfigFile, RepeatedAliasesUnderUnknownKeysStayCheap) {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
            "]\n";
  }
  auto file = read_config_file(join(base_sections()) + text);
  ASSERT_TRUE(file) << file.error();
}

TEST(ConfigFile, CopyIsIndependent) {
  auto a = read_config_file(with("lockDetection", "lockDetection:\n  connectedLocks:\n    0: [1, 2]\n"));
  ASSERT_TRUE(a);
  ConfigFile b = *a;
  b.lockDetection.connectedLocks[0].push_back(3);
  EXPECT_EQ(a->lockDetection.connectedLocks.at(0).size(), 2u);
  EXPECT_NE(*a, b);
}

}  // namespace
}  // namespace tavrin::config
