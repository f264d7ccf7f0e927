#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/config_text.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using testing::ProgramResult;

// Boards 0 and 1 with 6 locks each; lock 2 of board 0 reads inverted. The host keeps its blanks.
testing::ConfigText config() {
  testing::ConfigText config;
  config.set("connection.host", "\" 192.168.0.7 \"")
      .set("connection.ports", "6")
      .set("boards.addresses", "[0, 1]")
      .set("lockDetection.connectedLocks.0", "[1, 2]")
      .set("lockDetection.lockOptions.0.2.invertSensor", "true");
  return config;
}
const std::string kConfig = config().text();

std::string summary_for(const std::string& path) {
  return "=== Tavrin Controller Configuration ===\n"
         "Config File: " +
         path +
         "\n"
         "Board Host:  192.168.0.7 :4001\n"
         "Board Protocol: ncu6l (6-port board)\n"
         "MQTT Broker: 127.0.0.1:1883\n"
         "Client ID: lockers\n"
         "Poll Interval: 1s\n"
         "Inter-Unlock Delay: 800ms\n"
         "Board 0: locks 1, 2\n"
         "Board 1: locks 1, 2, 3, 4, 5, 6\n"
         "Config reload: watching every 2s\n"
         "Legacy: disabled\n"
         "Presence: enabled (topic pcb-control)\n"
         "Bridge Admin: disabled";
}

const std::string kTopology =
    "board 0:\n"
    "  lock 1\n"
    "  lock 2 (invertSensor)\n"
    "board 1:\n"
    "  lock 1\n"
    "  lock 2\n"
    "  lock 3\n"
    "  lock 4\n"
    "  lock 5\n"
    "  lock 6\n";

class ConfigTool : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  ProgramResult run(const std::vector<std::string>& args) {
    return testing::run_program(testing::program_path("tavrin-config"), args, dir_);
  }

  testing::TempDir temp_{"tavrin-config-tool"};
  const fs::path dir_ = fs::canonical(temp_.path());
};

void expect_output(const ProgramResult& r, int status, const std::string& out) {
  EXPECT_EQ(r.exit_status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}

TEST_F(ConfigTool, ValidateFindsTheFileInTheCurrentDirectory) {
  write("config.yaml", kConfig);
  const std::string path = (dir_ / "config.yaml").string();
  expect_output(run({"validate"}), 0, "configuration is valid: " + path + "\n" + summary_for(path) + "\n");
}

TEST_F(ConfigTool, ShowPrintsTheSummaryAlone) {
  const std::string path = write("settings.yaml", kConfig);
  expect_output(run({"--config", path, "show"}), 0, summary_for(path) + "\n");
}

TEST_F(ConfigTool, HostPrintsTheHostExactlyAsWritten) {
  const std::string path = write("settings.yaml", kConfig);
  expect_output(run({"--config", path, "host"}), 0, " 192.168.0.7 \n");
  expect_output(run({"host", "--config", path}), 0, " 192.168.0.7 \n");
}

TEST_F(ConfigTool, OutputThatCannotBeWrittenIsAFailure) {
  const std::string path = write("settings.yaml", kConfig);
  for (const char* sub : {"host", "show", "validate", "topology"}) {
    const ProgramResult r =
        testing::run_program("/bin/sh", {"-c", "exec \"$0\" --config \"$1\" \"$2\" >/dev/full",
                                         testing::program_path("tavrin-config").string(), path, sub});
    EXPECT_EQ(r.exit_status, 1) << sub;
    EXPECT_NE(r.err.find("could not write to standard output"), std::string::npos) << sub << ": " << r.err;
  }
}

TEST_F(ConfigTool, TopologyListsEveryLockWithItsInvertFlag) {
  const std::string path = write("settings.yaml", kConfig);
  expect_output(run({"topology", "--config", path}), 0, kTopology);
}

TEST_F(ConfigTool, TopologyNamesTheMachineConfigurationEvenWhenItDidNotApply) {
  const std::string machine = (dir_ / "machine_config.yaml").string();
  const std::string path =
      write("settings.yaml", kConfig + "machineConfig:\n  enabled: true\n  path: \"" + machine + "\"\n");
  expect_output(run({"--config", path, "topology"}), 0, kTopology + "\nderived from " + machine + "\n");
}

TEST_F(ConfigTool, AnAppliedOverrideReplacesTheTopologySilently) {
  const std::string machine = write("machine_config.yaml",
                                    "machine_config:\n"
                                    "  tavrin_board: 1\n"
                                    "  door_lock_map: {1: 4, 2: 3}\n"
                                    "  door_sensor_inverted: {1: true}\n");
  const std::string path =
      write("settings.yaml", kConfig + "machineConfig:\n  enabled: true\n  path: \"" + machine + "\"\n");
  expect_output(run({"--config", path, "topology"}), 0,
                "board 1:\n  lock 3\n  lock 4 (invertSensor)\n\nderived from " + machine + "\n");

  std::string summary = summary_for(path);
  const std::string boards = "Board 0: locks 1, 2\nBoard 1: locks 1, 2, 3, 4, 5, 6\n";
  summary.replace(summary.find(boards), boards.size(),
                  "Board 1: locks 3, 4\nTopology source: " + machine + "\n");
  expect_output(run({"show", "--config", path}), 0, summary + "\n");
}

TEST_F(ConfigTool, AnUnreadableFileIsReportedOnStandardOutput) {
  // A good configuration that a comment takes past 1 MiB is refused before it is parsed.
  write("huge.yaml", kConfig + "#" + std::string(1024 * 1024, 'x') + "\n");
  const std::pair<std::string, std::string> cases[] = {
      {"missing.yaml", "could not read missing.yaml: No such file or directory"},
      {"huge.yaml", "could not read huge.yaml: larger than 1 MiB"},
  };
  for (const auto& [path, error] : cases) {
    expect_output(run({"--config", path, "show"}), 1, "invalid configuration\n" + error + "\n");
  }
}

// Every problem is listed at once. What the broker clients could not use fails validation here rather
// than at every connect, and a password written into the broker address is never repeated.
TEST_F(ConfigTool, EveryProblemIsListed) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edits;  // keys of config() and their values
    std::string problems;
  };
  const std::vector<Case> cases = {
      {{{"connection.port", "0"}, {"boards.pollInterval", "99"}},
       "  - connection.port must be a valid port number (1-65535)\n"
       "  - boards.pollInterval must be at least 100ms\n"},
      {{{"mqtt.broker", "mqtt://bob:S3cret@127.0.0.1:1883"}, {"mqtt.clientId", "lockers/#"}},
       "  - mqtt.broker: credentials in the broker address are not supported\n"
       "  - mqtt.clientId: client id contains + or #\n"},
      // The id is in the client id, the status topic and the will: 3 * 3387 + 81 bytes.
      {{{"mqtt.clientId", std::string(3387, 'i')}},
       "  - mqtt.clientId: the main client's connect packet built from it takes 10242 bytes, above the "
       "broker "
       "clients' limit of 10240 bytes; the longest id that fits is 3386 bytes\n"},
      // A response on this topic could never be published: its packet holds the topic, and the largest
      // answer of 136 bytes (board 15, lock 16, the longest text, a twenty-digit timestamp).
      {{{"mqtt.topics.lockResponse", std::string(10300, 'r')}},
       "  - mqtt.topics.lockResponse: the lock response message built from it takes 10443 bytes at its "
       "largest, above the broker clients' limit of 10240 bytes; it must be 203 bytes shorter\n"},
  };
  for (const Case& c : cases) {
    testing::ConfigText edited = config();
    for (const auto& [key, value] : c.edits) edited.set(key, value);
    const std::string path = write("settings.yaml", edited.text());
    SCOPED_TRACE(c.problems);
    expect_output(run({"validate", "--config", path}), 1,
                  "invalid configuration\nconfiguration in " + path + " is not valid:\n" + c.problems);
  }
}

// The bridge module's gateway and netmask validate by the rules the module is written by (the bridge
// tool's apply, the daemon's start-up check): a netmask of 8 to 30 contiguous bits, a gateway inside
// the subnet of connection.host, off its edges and not the host itself.
TEST_F(ConfigTool, ValidateHoldsTheBridgeAddressesToTheModulesRules) {
  struct Case {
    std::string host;
    std::optional<std::string> gateway;
    std::optional<std::string> netmask;
    std::string problems;  // empty: valid
  };
  const std::string inside = "; give 0.0.0.0 for none or an address inside the subnet of connection.host\n";
  const std::string mask_rule = " is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)\n";
  const Case cases[] = {
      {"192.168.1.60", "192.168.1.1", "255.255.255.0", ""},
      {"192.168.1.60", "0.0.0.0", "255.255.255.0", ""},
      {"192.168.1.60", "192.168.2.1", "255.255.0.0", ""},
      {"192.168.1.60", "10.0.0.1", "255.255.255.0",
       "  - bridgeAdmin.gateway 10.0.0.1 is outside 192.168.1.0/24" + inside},
      {"192.168.1.60", "192.168.1.255", "255.255.255.0",
       "  - bridgeAdmin.gateway 192.168.1.255 is the broadcast address of 192.168.1.0/24" + inside},
      {"192.168.1.60", "192.168.1.0", "255.255.255.0",
       "  - bridgeAdmin.gateway 192.168.1.0 is the network address of 192.168.1.0/24" + inside},
      {"192.168.1.60",
       "192.168.1.60",
       {},
       "  - bridgeAdmin.gateway 192.168.1.60 is connection.host itself; give 0.0.0.0 for none or another "
       "address\n"},
      {"192.168.1.60",
       "127.0.0.1",
       {},
       "  - bridgeAdmin.gateway 127.0.0.1 is loopback (127.0.0.0/8); give 0.0.0.0 for none or a unicast "
       "address\n"},
      // Without a netmask the subnet is the one the module keeps, known only to the module.
      {"192.168.1.60", "10.0.0.1", {}, ""},
      {"bridge.local", "10.0.0.1", "255.255.255.0", ""},
      {"192.168.1.60", {}, "255.0.255.0", "  - bridgeAdmin.netmask 255.0.255.0" + mask_rule},
      {"192.168.1.60", {}, "255.255.255.254", "  - bridgeAdmin.netmask 255.255.255.254" + mask_rule},
      {"192.168.1.60",
       {},
       "255.255.255.000",
       "  - bridgeAdmin.netmask: invalid netmask: \"255.255.255.000\"\n"},
      {"192.168.1.60", "10.0.0", {}, "  - bridgeAdmin.gateway: invalid gateway: \"10.0.0\"\n"},
      {"192.168.1.255", "192.168.1.1", "255.255.255.0",
       "  - connection.host 192.168.1.255 is the broadcast address of 192.168.1.0/24 under "
       "bridgeAdmin.netmask\n"},
      {"192.168.0.0", "192.168.1.1", "255.255.0.0",
       "  - connection.host 192.168.0.0 is the network address of 192.168.0.0/16 under "
       "bridgeAdmin.netmask\n"},
  };
  for (const Case& c : cases) {
    testing::ConfigText edited = config();
    edited.set("connection.host", c.host);
    if (c.gateway) edited.set("bridgeAdmin.gateway", "\"" + *c.gateway + "\"");
    if (c.netmask) edited.set("bridgeAdmin.netmask", "\"" + *c.netmask + "\"");
    const std::string path = write("settings.yaml", edited.text());
    SCOPED_TRACE(c.host + " gw " + c.gateway.value_or("-") + " mask " + c.netmask.value_or("-"));
    const ProgramResult r = run({"validate", "--config", path});
    if (c.problems.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.out;
      EXPECT_TRUE(r.out.starts_with("configuration is valid: " + path + "\n")) << r.out;
      continue;
    }
    expect_output(r, 1, "invalid configuration\nconfiguration in " + path + " is not valid:\n" + c.problems);
  }
}

TEST_F(ConfigTool, UsageErrorsPrintNothingOnStandardOutput) {
  const std::string path = write("settings.yaml", kConfig);
  struct Case {
    std::vector<std::string> args;
    std::string said;  // part of the parser's message
  };
  const Case cases[] = {
      {{}, "A subcommand is required"},
      {{"--config", path}, "A subcommand is required"},
      {{"frobnicate"}, "frobnicate"},
      {{"--config", path, "valdate"}, "valdate"},
      {{"help"}, "help"},
      {{"--version"}, "--version"},
      {{"--verbose", "show"}, "--verbose"},
      {{"show", "extra"}, "extra"},
      {{"show", "host"}, "host"},
      {{"show", "--config"}, "--config"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const ProgramResult r = run(c.args);
    EXPECT_EQ(r.exit_status, 2) << joined;
    EXPECT_EQ(r.out, "") << joined;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << joined << ": " << r.err;
  }
}

TEST_F(ConfigTool, AMistypedSubcommandIsNotReportedAsAMissingOne) {
  const ProgramResult r = run({"valdate"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << r.err;
}

TEST_F(ConfigTool, UnexpectedArgumentsAreListedInTheOrderGiven) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"show", "extra", "more"}, "The following arguments were not expected: extra more"},
      {{"--verbose", "--quiet", "show"}, "The following arguments were not expected: --verbose --quiet"},
      {{"-c", "x", "show"}, "The following arguments were not expected: -c x"},
  };
  for (const auto& [args, said] : cases) {
    SCOPED_TRACE(said);
    const ProgramResult r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said + "\nRun with --help for more information.\n");
  }
}

TEST_F(ConfigTool, HelpEndsSuccessfully) {
  const ProgramResult top = run({"--help"});
  EXPECT_EQ(top.exit_status, 0);
  EXPECT_NE(top.out.find("Inspect and validate the controller's configuration"), std::string::npos);
  EXPECT_NE(top.out.find("Print the lock topology that will actually be driven"), std::string::npos);

  const ProgramResult host = run({"host", "--help"});
  EXPECT_EQ(host.exit_status, 0);
  EXPECT_NE(
      host.out.find("Print `connection.host`, and nothing else.\n\nFor scripts: `provision.sh` needs the "
                    "bridge address before it can reach it"),
      std::string::npos)
      << host.out;

  // The short help option keeps to the short text.
  const ProgramResult short_host = run({"host", "-h"});
  EXPECT_EQ(short_host.exit_status, 0);
  EXPECT_NE(short_host.out.find("Print `connection.host`, and nothing else\n"), std::string::npos)
      << short_host.out;
  EXPECT_EQ(short_host.out.find("For scripts"), std::string::npos) << short_host.out;

  // The overview lists every subcommand with its short text, also under the long help option.
  EXPECT_NE(top.out.find("Print `connection.host`, and nothing else\n"), std::string::npos) << top.out;
  EXPECT_EQ(top.out.find("For scripts"), std::string::npos) << top.out;
  for (const ProgramResult* r : {&top, &host, &short_host}) EXPECT_EQ(r->err, "");
}

}  // namespace
}  // namespace tavrin
