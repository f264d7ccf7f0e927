/*
 * Checks that diff_config compares two validated configurations by their resolved values and sorts
 * each difference into a hot list or a restart list of text entries. Every case starts both sides
 * from the same base file and applies an optional edit to each side. It then resolves both through
 * validate_config and compares the two resulting lists, in order, with the expected entries. The
 * cases cover defaults and floors applied before comparing, fields that only count under some
 * setting, cut topics, hidden password values, lock topology signatures, entry order and a machine
 * config override read from a temporary file.
 */
#include "config/diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "sample_config.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace tavrin::config {
namespace {

using Edit = std::function<void(ConfigFile&)>;
using Texts = std::vector<std::string>;

// Two boards, 0 and 1, each with locks 1 and 2; the topology entries below print this as
// "0:10,20,;1:10,20,;".
ConfigFile base_file() {
  ConfigFile f = testing::required_keys_only();
  f.lockDetection.connectedLocks = {{0, {1, 2}}, {1, {1, 2}}};
  return f;
}

// A null edit leaves the base file as it is, so nullptr in a case stands for the unedited
// configuration. A file that fails validation throws, which fails the test rather than diffing a
// configuration that never resolved.
Config resolve(const Edit& edit) {
  ConfigFile f = base_file();
  if (edit) edit(f);
  auto config = validate_config(std::move(f), "/etc/tavrin-controller/config.yaml");
  if (!config) throw std::runtime_error(config.error().message());
  return *config;
}

// One diff scenario. The expected entries are compared as whole vectors, so both their text and
// their order must match exactly; an empty list means no difference of that kind.
struct Case {
  const char* name;
  Edit old_edit;
  Edit new_edit;
  Texts hot;
  Texts restart;
};

void check(const Case& c) {
  // Many cases run inside one TEST, so the trace names the failing case in each failure message.
  SCOPED_TRACE(c.name);
  const ConfigDiff diff = diff_config(resolve(c.old_edit), resolve(c.new_edit));
  EXPECT_EQ(diff.hot, c.hot);
  EXPECT_EQ(diff.restart, c.restart);
}

TEST(DiffConfig, ValuesAreComparedAfterTheirDefaults) {
  // Both sides are compared after defaults are filled in: 800 for interUnlockDelay, 80 for
  // webPort, 6 refusals and 2000 ms watching. So writing a default out is no change, while
  // removing a non-default value is reported against the default, as in 500 -> 800.
  const Case cases[] = {
      {"same configuration", nullptr, nullptr, {}, {}},
      {"poll interval",
       nullptr,
       [](ConfigFile& f) { f.boards.pollInterval = 500; },
       {"boards.pollInterval: 1000 -> 500"},
       {}},
      {"removing an inter-unlock delay that was the default",
       [](ConfigFile& f) { f.advanced.interUnlockDelay = 800; },
       nullptr,
       {},
       {}},
      {"removing an inter-unlock delay of 500",
       [](ConfigFile& f) { f.advanced.interUnlockDelay = 500; },
       nullptr,
       {"advanced.interUnlockDelay: 500 -> 800"},
       {}},
      {"config watching turned off",
       [](ConfigFile& f) { f.reload.enabled = true; },
       [](ConfigFile& f) { f.reload.enabled = false; },
       {},
       {"config watching: 2000 ms -> off"}},
      {"watch intervals below the floor are the floor",
       [](ConfigFile& f) { f.reload.watchInterval = 100; },
       [](ConfigFile& f) { f.reload.watchInterval = 400; },
       {},
       {}},
      {"watch interval just above the floor",
       nullptr,
       [](ConfigFile& f) { f.reload.watchInterval = 501; },
       {},
       {"config watching: 2000 ms -> 501 ms"}},
      {"watch intervals keep their configured size however large",
       [](ConfigFile& f) { f.reload.watchInterval = 9223372036854775808u; },
       [](ConfigFile& f) { f.reload.watchInterval = 18446744073709551615u; },
       {},
       {"config watching: 9223372036854775808 ms -> 18446744073709551615 ms"}},
      {"explicit default web port", nullptr, [](ConfigFile& f) { f.bridgeAdmin.webPort = 80; }, {}, {}},
      {"refusals of 0 count as 1",
       [](ConfigFile& f) { f.bridgeAdmin.refusalsBeforeReset = 1; },
       [](ConfigFile& f) { f.bridgeAdmin.refusalsBeforeReset = 0; },
       {},
       {}},
      {"refusals from the default",
       nullptr,
       [](ConfigFile& f) { f.bridgeAdmin.refusalsBeforeReset = 0; },
       {},
       {"bridgeAdmin.refusalsBeforeReset: 6 -> 1"}},
      {"gateway and netmask set",
       nullptr,
       [](ConfigFile& f) {
         f.bridgeAdmin.gateway = "192.168.0.1";
         f.bridgeAdmin.netmask = "255.255.255.0";
       },
       {},
       {"bridgeAdmin.gateway: off -> 192.168.0.1", "bridgeAdmin.netmask: off -> 255.255.255.0"}},
      {"presence section written out with its defaults",
       nullptr,
       [](ConfigFile& f) {
         // These positional values match what an absent presence section resolves to, so writing
         // the section out produces no entry.
         f.presence = PresenceConfigFile{true, "pcb-control", "connected", "disconnected", true, 5000};
       },
       {},
       {}},
      {"presence heartbeat and payloads",
       nullptr,
       [](ConfigFile& f) {
         // The entries come out as connectedPayload, retain, heartbeatInterval, which is the
         // diff's own order and not the order of these assignments.
         f.presence = PresenceConfigFile{};
         f.presence->heartbeatInterval = 0;
         f.presence->connectedPayload = "";
         f.presence->retain = false;
       },
       {},
       {"presence.connectedPayload: connected -> ", "presence.retain: true -> false",
        "presence.heartbeatInterval: 5000 -> 0"}},
  };
  for (const Case& c : cases) check(c);
}

// The topic differs in "both off" yet gives no entry. Once either side has the client enabled, a
// topic change is reported next to the enabled change, as in the last case where only the old side
// has it on.
TEST(DiffConfig, LegacyTopicCountsOnlyWhileTheLegacyClientRunsInEither) {
  const Case cases[] = {
      {"both off",
       [](ConfigFile& f) { f.legacy.topic = "a"; },
       [](ConfigFile& f) { f.legacy.topic = "b"; },
       {},
       {}},
      {"turned on with the default topic",
       nullptr,
       [](ConfigFile& f) { f.legacy.enabled = true; },
       {},
       {"legacy.enabled: false -> true"}},
      {"turned on with a topic of its own",
       nullptr,
       [](ConfigFile& f) {
         f.legacy.enabled = true;
         f.legacy.topic = "legacy/pcb";
       },
       {},
       {"legacy.enabled: false -> true", "legacy.topic: pcb-control -> legacy/pcb"}},
      {"turned off with a topic change",
       [](ConfigFile& f) {
         f.legacy.enabled = true;
         f.legacy.topic = "pcb-control";
       },
       [](ConfigFile& f) { f.legacy.topic = "other"; },
       {},
       {"legacy.enabled: true -> false", "legacy.topic: pcb-control -> other"}},
  };
  for (const Case& c : cases) check(c);
}

// The entries end up in a log line: a topic shows cut to 200 characters with its length, and two
// that differ only beyond the cut still make an entry.
TEST(DiffConfig, LongTopicsAreShownCut) {
  // 200 characters followed by U+2026, the ellipsis that marks where a long topic was cut.
  const std::string cut = std::string(200, 'a') + "\u2026";
  const Case cases[] = {
      {"beyond the cut",
       [](ConfigFile& f) { f.mqtt.topics.lockStatus = std::string(300, 'a'); },
       [](ConfigFile& f) { f.mqtt.topics.lockStatus = std::string(300, 'a') + "b"; },
       {},
       {"mqtt.topics.lockStatus: " + cut + " (300 bytes) -> " + cut + " (301 bytes)"}},
      {"a presence topic",
       nullptr,
       [](ConfigFile& f) {
         f.presence = PresenceConfigFile{};
         // The 5000-byte new topic is cut to the same 200 characters, while the short old topic is
         // shown whole without a length.
         f.presence->topic = std::string(5000, 'a');
       },
       {},
       {"presence.topic: pcb-control -> " + cut + " (5000 bytes)"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(DiffConfig, PasswordChangesAreReportedWithoutTheirValues) {
  // Taken from the build macro so that the first case writes out exactly the value an unset
  // password resolves to. The first lambda captures it by reference; check runs that lambda while
  // this local is still alive.
  const std::string factory = TAVRIN_DEFAULT_WEB_PASSWORD;
  const Case cases[] = {
      {"factory default written out",
       nullptr,
       [&](ConfigFile& f) { f.bridgeAdmin.password = factory; },
       {},
       {}},
      {"set",
       nullptr,
       [](ConfigFile& f) { f.bridgeAdmin.password = "s3cret"; },
       {},
       {"bridgeAdmin.password: changed"}},
      {"changed",
       [](ConfigFile& f) { f.bridgeAdmin.password = "s3cret"; },
       [](ConfigFile& f) { f.bridgeAdmin.password = "n3w"; },
       {},
       {"bridgeAdmin.password: changed"}},
      {"removed",
       [](ConfigFile& f) { f.bridgeAdmin.password = "s3cret"; },
       nullptr,
       {},
       {"bridgeAdmin.password: changed"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(DiffConfig, TopologyChangesAreOneHotEntryWithBothSignatures) {
  // Lock option changes collapse into one "locks" entry showing the old and new signatures. In the
  // first case lock 2 on board 0 shows as 21 instead of 20 once its sensor is inverted.
  const Case cases[] = {
      {"one invert flag",
       nullptr,
       [](ConfigFile& f) { f.lockDetection.lockOptions[0][2].invertSensor = true; },
       {"locks: 0:10,20,;1:10,20,; -> 0:10,21,;1:10,20,;"},
       {}},
      {"an explicit false invert flag is no change",
       nullptr,
       [](ConfigFile& f) { f.lockDetection.lockOptions[0][2].invertSensor = false; },
       {},
       {}},
      {"ports 6 to 16 without a protocol",
       [](ConfigFile& f) {
         // With connectedLocks cleared, the locks come from the port count: 6 ports give locks 1
         // to 6 on each board and 16 ports give 1 to 16. With no protocol set, the dialect follows
         // the count too, which is a restart entry.
         f.connection.ports = 6;
         f.lockDetection.connectedLocks.clear();
       },
       [](ConfigFile& f) {
         f.connection.ports = 16;
         f.lockDetection.connectedLocks.clear();
       },
       {"locks: 0:10,20,30,40,50,60,;1:10,20,30,40,50,60,; -> "
        "0:10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,;"
        "1:10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,;"},
       {"dialect: ncu6l -> ncu16l"}},
  };
  for (const Case& c : cases) check(c);
}

TEST(DiffConfig, EntriesFollowTheOrderOfTheirTables) {
  // The edits are made in a scrambled order, and the expected lists follow the diff's tables
  // instead: pollInterval comes first among hot entries and the password last among restart
  // entries. presence.enabled reads true -> false because an absent presence section resolves to
  // enabled.
  check({"many changes",
         nullptr,
         [](ConfigFile& f) {
           f.advanced.maxUnlockTime = 9000;
           f.logging.level = "debug";
           f.advanced.defaultUnlockTime = 700;
           f.boards.maxConsecutiveFailures = 5;
           f.boards.pollInterval = 250;
           f.bridgeAdmin.password = "x";
           f.bridgeAdmin.resetOnRefused = true;
           f.bridgeAdmin.enabled = true;
           f.presence = PresenceConfigFile{};
           f.presence->enabled = false;
           f.presence->topic = "presence";
           f.mqtt.topics.lockDetection = "d/{boardId}";
           f.mqtt.topics.serviceStatus = "s/{serviceId}";
           f.mqtt.clientId = "other";
           f.mqtt.broker = "tcp://broker:1884";
           f.connection.protocol = "ncu6l";
           f.connection.port = 4002;
           f.connection.host = "192.168.0.8";
         },
         {"boards.pollInterval: 1000 -> 250", "boards.maxConsecutiveFailures: 3 -> 5",
          "advanced.defaultUnlockTime: 500 -> 700", "logging.level: info -> debug",
          "advanced.maxUnlockTime: 0 -> 9000"},
         {"connection.host: 192.168.0.7 -> 192.168.0.8", "connection.port: 4001 -> 4002",
          "dialect: ncu16l -> ncu6l", "mqtt.broker: 127.0.0.1:1883 -> tcp://broker:1884",
          "mqtt.clientId: lockers -> other",
          "mqtt.topics.serviceStatus: tavrin/{serviceId}/status -> s/{serviceId}",
          "mqtt.topics.lockDetection: tavrin/{boardId}/locks/detection -> d/{boardId}",
          "presence.enabled: true -> false", "presence.topic: pcb-control -> presence",
          "bridgeAdmin.enabled: false -> true", "bridgeAdmin.resetOnRefused: false -> true",
          "bridgeAdmin.password: changed"}});
}

// dir_ is declared before path_, so the directory exists by the time path_ is built from it; each
// test gets its own directory.
class DiffMachineConfig : public ::testing::Test {
 protected:
  tavrin::testing::TempDir dir_{"tavrin-diff"};
  std::string path_ = (dir_ / "machine_config.yaml").string();
};

TEST_F(DiffMachineConfig, SourceAndWatchFollowTheOverrideSettings) {
  // A missing file keeps the lockDetection topology, so only the watch settings differ.
  auto enable = [this](ConfigFile& f) {
    f.machineConfig = MachineConfigOverride{};
    f.machineConfig->enabled = true;
    f.machineConfig->path = path_;
  };
  const Case cases[] = {
      {"enabled",
       nullptr,
       enable,
       {},
       {"machineConfig source: off -> " + path_, "machineConfig.watchInterval: off -> 2000 ms"}},
      {"present but disabled",
       nullptr,
       [this](ConfigFile& f) {
         // Without enabled set, the section changes nothing, even though it names a path.
         f.machineConfig = MachineConfigOverride{};
         f.machineConfig->path = path_;
       },
       {},
       {}},
      {"watch turned off",
       enable,
       [&](ConfigFile& f) {
         enable(f);
         f.machineConfig->watch = false;
       },
       {},
       {"machineConfig.watchInterval: 2000 ms -> off"}},
      {"path written with blanks around it",
       enable,
       [&](ConfigFile& f) {
         enable(f);
         // Blanks around the path are stripped before comparing, so this resolves to the same
         // source and gives no entry.
         f.machineConfig->path = "  " + path_ + " ";
       },
       {},
       {}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(DiffMachineConfig, AnOverrideThatAppliesChangesTheLocks) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // check reads it. The override names board 1 with 3 doors, and its locks replace both boards of
  // the base topology.
  std::ofstream(path_) << "machine_config:\n  tavrin_board: 1\n  doors: 3\n";
  check({"override applied",
         nullptr,
         [this](ConfigFile& f) {
           f.machineConfig = MachineConfigOverride{};
           f.machineConfig->enabled = true;
           f.machineConfig->path = path_;
         },
         {"locks: 0:10,20,;1:10,20,; -> 1:10,20,30,;"},
         {"machineConfig source: off -> " + path_, "machineConfig.watchInterval: off -> 2000 ms"}});
}

}  // namespace
}  // namespace tavrin::config
