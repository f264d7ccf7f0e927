// Hostile and unusual configuration and machine-configuration files, read the way every program reads
// them. Each reaches a definite outcome. The alias bombs are large enough that reading every alias at
// the full length of its value would not end within the test's time-out.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_tree.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::config {
namespace {

const std::string kBom = "\xef\xbb\xbf";

std::string connection(const std::string& host = "192.168.0.7") {
  return "connection:\n  host: " + host + "\n  port: 4001\n";
}

// The mqtt section with one key's value (a key of the section or of its topics) replaced.
std::string mqtt(const std::string& key = "", const std::string& value = "") {
  const std::vector<std::pair<std::string, std::string>> topics = {
      {"serviceStatus", "s"}, {"boardConnection", "b"}, {"lockCommand", "c"},  {"lockResponse", "r"},
      {"lockStatus", "l"},    {"doorStatus", "d"},      {"lockDetection", "t"}};
  auto pick = [&](const std::string& k, const std::string& v) { return k == key ? value : v; };
  std::string text = "mqtt:\n  broker: " + pick("broker", "127.0.0.1:1883") +
                     "\n  clientId: " + pick("clientId", "lockers") + "\n  topics:\n";
  for (const auto& [k, v] : topics) text += "    " + k + ": " + pick(k, v) + "\n";
  return text;
}

std::string boards(const std::string& addresses = "[0]") {
  return "boards:\n  addresses: " + addresses + "\n  pollInterval: 500\n  maxConsecutiveFailures: 3\n";
}

// The sections after `boards`, with the given body of `lockDetection`.
std::string rest(const std::string& detection = "  connectedLocks:\n    0: [1, 2]\n") {
  return "lockDetection:\n" + detection +
         "logging:\nadvanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 3000\n";
}

const std::string kRest = rest();

std::string document(const std::string& extra = "") {
  return connection() + mqtt() + boards() + kRest + extra;
}

// "line {l} column {c}" of the first occurrence of `needle`, as an editor counts them.
std::string mark_of(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) throw std::logic_error("no " + needle);
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string repeated(const std::string& item, std::size_t count, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? separator : "") + item;
  return text;
}

// Written once, named by aliases far more often than the budget allows: 512 KiB of digits, so that the
// files naming it stay within the size a file may have.
const std::string kLongInteger = std::string(512 << 10, '0') + "2";

// Aliases per bomb: each is a node, and the stream's node cap leaves room for two per entry.
constexpr std::size_t kAliases = 40000;

struct Hostile {
  std::string name;
  std::string config;
  std::string machine;      // the machine-configuration file; empty: the override is off
  std::string outcome;      // empty: accepted; else a part of the error
  std::string signature;    // of the effective topology when accepted
  std::string hidden = "";  // a text the error must not show
};

std::vector<Hostile> cases() {
  std::vector<Hostile> all;

  {
    const std::string config = "big: &big " + kLongInteger + "\n" + connection() + mqtt() +
                               boards("[" + repeated("*big", kAliases, ", ") + "]") + kRest;
    all.push_back({"a long integer named in a list read by the reader", config, "",
                   "boards.addresses[0]: aliases expand to more than 200000 nodes and bytes (alias at " +
                       mark_of(config, "*big") + ")",
                   ""});
  }
  {
    const std::string config = "k: &k " + kLongInteger + "\none: &one [1]\n" + connection() + mqtt() +
                               boards() +
                               rest("  connectedLocks: {" + repeated("*k : *one", kAliases, ", ") + "}\n");
    all.push_back(
        {"a long integer named as map keys", config, "",
         "lockDetection.connectedLocks: aliases expand to more than 200000 nodes and bytes (alias at " +
             mark_of(config, "*k :") + ")",
         ""});
  }
  {
    // Each read of the options passes over a long key nobody asked for (written as an explicit key:
    // a plain one has at most 1024 characters).
    const std::string config =
        "o: &o\n  ? " + std::string(100000, 'x') + "\n  : 1\n  invertSensor: true\n" + connection() + mqtt() +
        boards() + rest("  connectedLocks:\n    0: [1, 2]\n  lockOptions:\n    0: {1: *o, 2: *o, 3: *o}\n");
    all.push_back({"a long unknown key in options read through aliases", config, "",
                   "lockDetection.lockOptions.0.2: aliases expand to more than 200000 nodes and bytes (alias "
                   "at " +
                       mark_of(config, "*o, 3") + ")",
                   ""});
  }
  {
    // Options of 100 keys, named 100 times in a map named 100 times: a million entries from 50 KB.
    std::string options = "o: &o {invertSensor: false";
    for (int i = 0; i < 100; ++i) options += ", k" + std::to_string(i) + ": 1";
    std::string locks = "m: &m {";
    for (int i = 1; i <= 100; ++i) locks += (i > 1 ? ", " : "") + std::to_string(i) + ": *o";
    std::string boards_line = "  lockOptions: {";
    for (int b = 0; b < 100; ++b) boards_line += (b ? ", " : "") + std::to_string(b) + ": *m";
    const std::string config = options + "}\n" + locks + "}\n" + connection() + mqtt() + boards() +
                               rest("  connectedLocks:\n    0: [1, 2]\n" + boards_line + "}\n");
    const std::string line = mark_of(config, "  lockOptions");
    all.push_back({"nested aliases in maps the reader reads", config, "",
                   "aliases expand to more than 200000 nodes and bytes (alias at " +
                       line.substr(0, line.find(" column")) + " column ",
                   ""});
  }
  {
    // A thousand laughs nine times over, under a key nobody reads: refused by nothing, read by nothing.
    std::string laughs = "l0: &l0 [" + repeated("x", 10, ", ") + "]\n";
    for (int i = 1; i < 10; ++i) {
      laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" +
                repeated("*l" + std::to_string(i - 1), 10, ", ") + "]\n";
    }
    all.push_back({"nested aliases under keys nobody reads", document(laughs), "", "", "0:10,20,;"});
  }
  {
    // Within the budget, aliases are values like any other.
    const std::string config = "lock: &lock 2\nlocks: &locks [1, *lock]\n" + connection() + mqtt() +
                               boards("[0, 1]") +
                               rest(
                                   "  connectedLocks: {0: *locks, 1: *locks}\n"
                                   "  lockOptions: {1: {*lock : {invertSensor: true}}}\n");
    all.push_back({"aliases within the budget", config, "", "", "0:10,20,;1:10,21,;"});
  }
  {
    const std::string config = "zero: &zero 0\n" + connection() + mqtt() +
                               boards("[" + repeated("*zero", 20000, ", ") + "]") + kRest;
    all.push_back({"a short integer named many times within the budget", config, "", "", "0:10,20,;"});
  }

  {
    // An alias is two bytes of text and a slot in its collection, like a plain value.
    const std::string config = document("a: &a 1\njunk: [" + repeated("*a", kMaxYamlNodes, ",") + "]\n");
    all.push_back({"aliases beyond the node cap", config, "", "more than 100000 nodes at line", ""});
  }

  all.push_back({"a byte-order mark", kBom + document(), "", "", "0:10,20,;"});
  all.push_back({"a byte-order mark before an error on the first line", kBom + "connection: a: b\n", "",
                 "mapping values are not allowed in this context at line 1 column 14", ""});
  all.push_back({"a byte-order mark before an error further down",
                 kBom + "connection:\n  host: 'h\n  port: 1\n", "", "at line 4 column 1", ""});

  const std::string override_on = "machineConfig:\n  enabled: true\n  path: {machine}\n";
  all.push_back({"a machine-configuration file with a byte-order mark", document(override_on),
                 kBom + "machine_config:\n  tavrin_board: 3\n  doors: 2\n", "", "3:10,20,;"});
  {
    const std::string machine = "k: &k " + kLongInteger +
                                "\nt: &t true\nmachine_config:\n  door_lock_map: {1: 1, 2: 2}\n"
                                "  door_sensor_inverted: {" +
                                repeated("*k : *t", kAliases, ", ") + "}\n";
    all.push_back({"a long door number named by every key of door_sensor_inverted", document(override_on),
                   machine, "", "0:10,21,;"});
  }
  {
    const std::string text = "\"  " + kLongInteger + "  \"";
    const std::string machine = "d: &d " + text + "\nmachine_config:\n  door_lock_map: {" +
                                repeated("*d : *d", kAliases, ", ") + "}\n";
    all.push_back({"a long quoted door and lock named by every entry of door_lock_map", document(override_on),
                   machine, "", "0:20,;"});
  }

  {
    // Refused before parsing however good the text: a real file is a few kilobytes.
    const std::string good = document();
    const std::string at_limit = good + "#" + std::string(kMaxTextFileSize - good.size() - 2, 'x') + "\n";
    all.push_back({"a configuration file of exactly 1 MiB", at_limit, "", "", "0:10,20,;"});
    all.push_back(
        {"a configuration file above 1 MiB", at_limit + "\n", "", "{config}: larger than 1 MiB", ""});
    const std::string machine = "machine_config:\n  tavrin_board: 3\n  doors: 2\n";
    all.push_back({"a machine-configuration file above 1 MiB", document(override_on),
                   machine + "#" + std::string(kMaxTextFileSize, 'x') + "\n", "", "0:10,20,;"});
  }

  // A NUL cuts a text short wherever a C interface takes it.
  const std::string nul = R"("before\0secret")";
  const struct {
    std::string key;
    std::string config;
    std::string problem;
  } texts[] = {
      {"connection.host", connection(R"("127.0.0.1\0secret.example")") + mqtt() + boards() + kRest,
       "connection.host must not contain a NUL byte"},
      {"mqtt.broker", connection() + mqtt("broker", R"("127.0.0.1\0secret:1883")") + boards() + kRest,
       "mqtt.broker: broker address must not contain a NUL byte"},
      {"mqtt.clientId", connection() + mqtt("clientId", nul) + boards() + kRest,
       "mqtt.clientId must not contain a NUL byte"},
      {"bridgeAdmin.password", document("bridgeAdmin:\n  password: " + nul + "\n"),
       "bridgeAdmin.password must not contain a NUL byte"},
      {"bridgeAdmin.gateway", document("bridgeAdmin:\n  gateway: " + nul + "\n"),
       "bridgeAdmin.gateway must not contain a NUL byte"},
      {"bridgeAdmin.netmask", document("bridgeAdmin:\n  netmask: " + nul + "\n"),
       "bridgeAdmin.netmask must not contain a NUL byte"},
      {"legacy.topic", document("legacy:\n  topic: " + nul + "\n"),
       "legacy.topic must not contain a NUL byte"},
      {"presence.topic", document("presence:\n  topic: " + nul + "\n"),
       "presence.topic must not contain a NUL byte"},
      {"machineConfig.path", document("machineConfig:\n  path: " + nul + "\n"),
       "machineConfig.path must not contain a NUL byte"},
  };
  for (const auto& t : texts) {
    all.push_back({"a NUL in " + t.key, t.config, "", "is not valid:\n  - " + t.problem, "", "secret"});
  }
  for (const char* topic : {"serviceStatus", "boardConnection", "lockCommand", "lockResponse", "lockStatus",
                            "doorStatus", "lockDetection"}) {
    const std::string key = std::string("mqtt.topics.") + topic;
    all.push_back({"a NUL in " + key, connection() + mqtt(topic, nul) + boards() + kRest, "",
                   "is not valid:\n  - " + key + " must not contain a NUL byte", "", "secret"});
  }
  return all;
}

class HostileFiles : public ::testing::Test {
 protected:
  testing::TempDir dir_{"tavrin-hostile"};
};

TEST_F(HostileFiles, EachIsReadToItsOutcome) {
  for (const Hostile& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto machine = dir_ / "machine.yaml";
    std::string config = c.config;
    if (const auto at = config.find("{machine}"); at != std::string::npos) {
      config.replace(at, 9, machine.string());
    }
    std::ofstream(dir_ / "config.yaml", std::ios::binary) << config;
    std::string outcome = c.outcome;
    if (const auto at = outcome.find("{config}"); at != std::string::npos) {
      outcome.replace(at, 8, "could not read " + (dir_ / "config.yaml").string());
    }
    std::ofstream(machine, std::ios::binary) << c.machine;

    const auto loaded = load_config(dir_ / "config.yaml");
    if (outcome.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(topology_signature(loaded->locks), c.signature);
      continue;
    }
    ASSERT_FALSE(loaded) << "accepted";
    const std::string error = loaded.error().message();
    EXPECT_NE(error.find(outcome), std::string::npos) << error.substr(0, 2000);
    if (!c.hidden.empty()) {
      EXPECT_EQ(error.find(c.hidden), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace tavrin::config
