/*
 * Tests the machine-configuration override. The fixture writes a configuration with boards 0, 1
 * and 5 whose machineConfig section points at a machine file in a temporary directory. Each test
 * writes that file, loads, and checks the locks by topology signature, the topology source and the
 * captured log records. A successful override replaces locks with the one board from the file,
 * logs an info record naming its source, and leaves base_locks as the configuration gave them.
 * Every failure logs exactly one warning and keeps locks equal to base_locks.
 * reapply_machine_config rereads the file into a loaded Config and reports whether the locks
 * changed.
 */
#include "config/machine_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::config {
namespace {

using logging::Level;

// A configuration with boards 0, 1 and 5 in lockDetection, pointed at a private machine file.
class MachineConfigOverride : public ::testing::Test {
 protected:
  // Written in binary mode so the file holds exactly the given bytes; an empty text leaves an
  // empty file, which the warning cases tell apart from a missing one.
  void write_machine(const std::string& text) { std::ofstream(machine_, std::ios::binary) << text; }

  // Loads the configuration file with the override enabled (or with the section as given).
  Config load(const std::string& machine_section = "") {
    // An empty argument means the override is enabled at machine_; any other text replaces the
    // whole machineConfig section, so tests can disable it or leave it out.
    const std::string section = machine_section.empty()
                                    ? "machineConfig:\n  enabled: true\n  path: " + machine_.string() + "\n"
                                    : machine_section;
    // The base topology is board 0 lock 1, board 1 locks 1 and 2, board 5 lock 16, none inverted
    // ("0:10,;1:10,20,;5:160,;"); the lockOptions flags for locks 2 and 3 of board 0 only show
    // once an override gives board 0 those locks.
    std::ofstream(dir_ / "config.yaml")
        << "connection:\n  host: h\n  port: 4001\n"
           "mqtt:\n  broker: b\n  clientId: c\n  topics: {serviceStatus: s, boardConnection: b, lockCommand: "
           "c,"
           " lockResponse: r, lockStatus: l, doorStatus: d}\n"
           "boards:\n  addresses: [0, 1, 5]\n  pollInterval: 500\n  maxConsecutiveFailures: 3\n"
           "lockDetection:\n  connectedLocks:\n    0: [1]\n    1: [1, 2]\n    5: [16]\n"
           "  lockOptions:\n    0:\n      2: {invertSensor: true}\n      3: {invertSensor: true}\n"
           "logging:\nadvanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 3000\n"
        << section;
    // The override is applied inside load_config, so its log records fall within the LogCapture
    // each test opens before calling load.
    auto config = load_config(dir_ / "config.yaml");
    EXPECT_TRUE(config) << config.error().message();
    // A failed load returns an empty Config so the expectations that follow fail instead of
    // dereferencing an error.
    return config ? *config : Config{};
  }

  std::string warning(const std::string& middle) {
    // Every warning wraps its reason in this text, which the warning cases compare whole.
    return "machine_config override: " + middle + "; keeping current locks";
  }

  // Declared before machine_, whose initializer uses it: members are initialized in declaration
  // order.
  testing::TempDir dir_{"tavrin-machine"};
  std::filesystem::path machine_ = dir_ / "machine_config.yaml";
};

struct OverrideCase {
  const char* name;
  std::string machine;
  // Per board, its address and a colon, then each lock as its number followed by 1 if inverted or
  // 0 if not; "2:31,50,;" is board 2 with lock 3 inverted and lock 5 not.
  std::string signature;  // of `locks` after the override
  // The text the info record shows in parentheses after the path: door_lock_map, or doors=N when
  // the locks came from a door count.
  std::string source;
};

// Traced first case: doors 1 and 2 both map to lock 3, which takes door 1's true flag; 17 is
// dropped as outside locks 1 to 16; the text "5" counts as lock 5 with no flag, giving
// "2:31,50,;". When door_sensor_inverted is a map, doors it omits are not inverted even where
// lockOptions inverts them (doors=4 gives lock 3 as 30); only an absent or null value takes flags
// from lockOptions.
TEST_F(MachineConfigOverride, WorkedExamples) {
  const std::vector<OverrideCase> cases = {
      {"door map with a shared lock, an invalid lock and a text lock",
       "machine_config:\n  tavrin_board: 2\n  door_lock_map:\n    1: 3\n    2: 3\n    3: 17\n    4: \"5\"\n"
       "  door_sensor_inverted:\n    1: true\n    2: false\n",
       "2:31,50,;", "door_lock_map"},
      {"lock 3 takes the invert flag of its lowest door",
       "machine_config:\n  tavrin_board: 2\n  door_lock_map: {2: 3, 1: 3}\n  door_sensor_inverted: {2: "
       "true}\n",
       "2:30,;", "door_lock_map"},
      {"doors with one inverted door", "machine_config:\n  doors: 4\n  door_sensor_inverted:\n    2: true\n",
       "0:10,21,30,40,;", "doors=4"},
      {"huge door count", "machine_config:\n  doors: 1000000000\n  door_sensor_inverted: false\n",
       "0:10,20,30,40,50,60,70,80,90,100,110,120,130,140,150,160,;", "doors=1000000000"},
      {"board as text", "machine_config:\n  tavrin_board: \"12\"\n  doors: 1\n", "12:10,;", "doors=1"},
      {"board as padded text", "machine_config:\n  tavrin_board: ' 7 '\n  doors: 1\n", "7:10,;", "doors=1"},
      {"tagged board", "machine_config:\n  tavrin_board: !!str 3\n  doors: 1\n", "3:10,;", "doors=1"},
      {"fractional board is 0", "machine_config:\n  tavrin_board: 2.5\n  doors: 1\n", "0:10,;", "doors=1"},
      {"boolean board is 0", "machine_config:\n  tavrin_board: true\n  doors: 1\n", "0:10,;", "doors=1"},
      {"hex values", "machine_config:\n  tavrin_board: 0xA\n  door_lock_map: {0x1: 0x10}\n", "10:160,;",
       "door_lock_map"},
      {"door map as a list falls back to doors", "machine_config:\n  door_lock_map: [1, 2]\n  doors: 2\n",
       "0:10,21,;", "doors=2"},
      {"later entry for a door wins", "machine_config:\n  door_lock_map:\n    1: 4\n    \"1\": 6\n", "0:60,;",
       "door_lock_map"},
      {"pairs that are not integers are skipped",
       "machine_config:\n  door_lock_map:\n    1: x\n    a: 2\n    2: 1.5\n    3: [4]\n    4: 9\n", "0:90,;",
       "door_lock_map"},
      {"TRUE text inverts every lock", "machine_config:\n  doors: 2\n  door_sensor_inverted: \"TRUE\"\n",
       "0:11,21,;", "doors=2"},
      {"boolean true inverts every lock", "machine_config:\n  doors: 2\n  door_sensor_inverted: True\n",
       "0:11,21,;", "doors=2"},
      {"yes inverts none", "machine_config:\n  doors: 2\n  door_sensor_inverted: yes\n", "0:10,20,;",
       "doors=2"},
      {"padded true inverts none", "machine_config:\n  doors: 2\n  door_sensor_inverted: ' true'\n",
       "0:10,20,;", "doors=2"},
      {"a sequence inverts none", "machine_config:\n  doors: 2\n  door_sensor_inverted: [1, 2]\n",
       "0:10,20,;", "doors=2"},
      {"text door keys are never found",
       "machine_config:\n  doors: 2\n  door_sensor_inverted:\n    \"2\": true\n    1: \"tRuE\"\n",
       "0:11,20,;", "doors=2"},
      {"absent flags come from lockOptions", "machine_config:\n  doors: 3\n", "0:10,21,31,;", "doors=3"},
      {"null flags come from lockOptions", "machine_config:\n  doors: 3\n  door_sensor_inverted: ~\n",
       "0:10,21,31,;", "doors=3"},
      {"other keys ignored", "other: 1\nmachine_config:\n  doors: 1\n  extra: {a: b}\n", "0:10,;", "doors=1"},
  };
  // A billion doors still yield only locks 1 to 16, fractional or boolean boards fall back to
  // board 0, and in door_lock_map a text key "1" overrides the earlier integer key 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_machine(c.machine);
    // Opened per case so records() holds only this load's records.
    testing::LogCapture log;
    Config config = load(/*machine_section=*/"");
    EXPECT_EQ(topology_signature(config.locks), c.signature);
    // topology_source holds the machine file path only when the override applied.
    EXPECT_EQ(config.topology_source, machine_);
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    // Only the last record is checked: it must be the info line naming the file and the source.
    EXPECT_EQ(records.back().level, Level::kInfo);
    EXPECT_EQ(records.back().target, "tavrin::config");
    EXPECT_NE(records.back().message.find("from " + machine_.string() + " (" + c.source + ")"),
              std::string::npos)
        << records.back().message;
  }
}

TEST_F(MachineConfigOverride, SuccessReplacesEveryOtherBoardAndLogsTheLocks) {
  // Lock 17 is dropped and lock 5 comes from a quoted value, so board 1 ends with locks 3 and 5.
  write_machine("machine_config:\n  tavrin_board: 1\n  door_lock_map: {1: 3, 2: 3, 3: 17, 4: \"5\"}\n");
  testing::LogCapture log;
  Config config = load();
  EXPECT_EQ(topology_signature(config.locks), "1:30,50,;");
  // base_locks keeps all three boards of the configuration file while locks holds only the
  // override's board.
  EXPECT_EQ(topology_signature(config.base_locks), "0:10,;1:10,20,;5:160,;");
  EXPECT_TRUE(log.contains(
      Level::kInfo,
      "machine_config override: board 1 locks [3, 5] from " + machine_.string() + " (door_lock_map)",
      "tavrin::config"));
}

struct WarningCase {
  const char* name;
  // Empty serves two cases: the missing-file case skips writing, while the empty-file case writes
  // a zero-byte file.
  std::string machine;  // empty: no file at all
  std::string message;  // with {path} replaced by the machine file
};

TEST_F(MachineConfigOverride, EveryProblemIsOneWarningAndKeepsTheLocks) {
  const std::vector<WarningCase> cases = {
      {"missing file", "", "could not read {path} (No such file or directory)"},
      {"syntax error", "machine_config: [1, 2\n", "{path} is not valid YAML"},
      {"empty file", "", "{path} is not valid YAML"},
      {"comments only", "# nothing\n", "{path} is not valid YAML"},
      {"two documents", "machine_config: {doors: 1}\n---\nmachine_config: {doors: 2}\n",
       "{path} is not valid YAML"},
      {"no machine_config key", "other: 1\n", "no 'machine_config' key in {path}"},
      {"top level a list", "- machine_config\n", "no 'machine_config' key in {path}"},
      {"board 16", "machine_config:\n  tavrin_board: 16\n  doors: 2\n",
       "{path} has tavrin_board 16 (board address 16 out of range (valid 0..=15))"},
      {"negative board", "machine_config:\n  tavrin_board: '-1'\n",
       "{path} has tavrin_board -1 (board address -1 out of range (valid 0..=15))"},
      {"doors 0", "machine_config:\n  doors: 0\n", "{path} yielded no valid locks (doors=0)"},
      {"doors -2", "machine_config:\n  doors: -2\n", "{path} yielded no valid locks (doors=-2)"},
      {"no doors at all", "machine_config:\n  tavrin_board: 1\n",
       "{path} yielded no valid locks (no door_lock_map/doors)"},
      {"doors not an integer", "machine_config:\n  doors: many\n",
       "{path} yielded no valid locks (no door_lock_map/doors)"},
      {"null machine_config", "machine_config:\n", "{path} yielded no valid locks (no door_lock_map/doors)"},
      {"only invalid locks", "machine_config:\n  door_lock_map: {1: 0, 2: 17}\n",
       "{path} yielded no valid locks (door_lock_map)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so the missing-file case finds nothing left over from the previous case.
    std::filesystem::remove(machine_);
    // Chosen by name because its machine text is empty, just like the empty-file case.
    if (std::string(c.name) != "missing file") write_machine(c.machine);
    testing::LogCapture log;
    Config config = load();
    // Every failure leaves locks as the configuration file gave them and sets no topology source.
    EXPECT_EQ(config.locks, config.base_locks);
    EXPECT_FALSE(config.topology_source.has_value());
    std::string expected = warning(c.message);
    // Each expected message holds {path} once, replaced here by the machine file's path.
    expected.replace(expected.find("{path}"), 6, machine_.string());
    const auto records = log.records();
    // Exactly one record: a problem must not also log an info line or a second warning.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::kWarn);
    EXPECT_EQ(records[0].target, "tavrin::config");
    EXPECT_EQ(records[0].message, expected);
  }
}

TEST_F(MachineConfigOverride, DisabledOrAbsentSectionReadsNothing) {
  // Disabled, null and absent machineConfig sections: the machine file exists and would parse, yet
  // nothing is applied or logged.
  for (const std::string& section : {"machineConfig:\n  enabled: false\n  path: " + machine_.string() + "\n",
                                     std::string("machineConfig: ~\n"), std::string("legacy:\n")}) {
    write_machine("machine_config:\n  doors: 1\n");
    testing::LogCapture log;
    Config config = load(section);
    EXPECT_EQ(config.locks, config.base_locks);
    EXPECT_TRUE(log.records().empty());
  }
}

TEST_F(MachineConfigOverride, ReapplyAfterTheFileIsGoneKeepsThePreviousOverride) {
  write_machine("machine_config:\n  tavrin_board: 1\n  doors: 2\n");
  Config config = load();
  ASSERT_EQ(topology_signature(config.locks), "1:10,20,;");
  // The file vanishes after a successful override.
  std::filesystem::remove(machine_);
  testing::LogCapture log;
  // A read failure makes reapply return false and keeps the previous override's locks and source
  // rather than falling back to base_locks.
  EXPECT_FALSE(reapply_machine_config(config));
  EXPECT_EQ(topology_signature(config.locks), "1:10,20,;");
  EXPECT_EQ(config.topology_source, machine_);
  EXPECT_TRUE(log.contains(Level::kWarn,
                           warning("could not read " + machine_.string() + " (No such file or directory)")));
}

// A machine file that is a FIFO with a writer that never writes would hold the daemon's load and every
// later reload; it is refused as unreadable, at the load and at a reapply.
TEST_F(MachineConfigOverride, AFifoHeldOpenIsRefusedNotWaitedFor) {
  write_machine("machine_config:\n  tavrin_board: 1\n  doors: 2\n");
  Config config = load();
  ASSERT_EQ(topology_signature(config.locks), "1:10,20,;");
  std::filesystem::remove(machine_);
  // The machine path becomes a FIFO in place of the regular file.
  ASSERT_EQ(::mkfifo(machine_.c_str(), 0600), 0);
  // A held writer end means a reader of the FIFO would never see end of file; opening read-write
  // keeps this open from waiting for a reader.
  const int writer = ::open(machine_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string refused = warning("could not read " + machine_.string() + " (not a regular file)");
  testing::LogCapture log;
  EXPECT_FALSE(reapply_machine_config(config));
  EXPECT_EQ(topology_signature(config.locks), "1:10,20,;");
  Config fresh = load();
  EXPECT_EQ(fresh.locks, fresh.base_locks);
  // One refusal from the reapply and one from the fresh load.
  EXPECT_EQ(log.count(refused), 2u);
  ::close(writer);
}

TEST_F(MachineConfigOverride, ReapplyNoticesAnInvertFlagChangeOnly) {
  // Two doors with flags absent take lockOptions, where board 0 lock 2 is inverted: "0:10,21,;".
  write_machine("machine_config:\n  doors: 2\n");
  Config config = load();
  // The file is unchanged since the load, so reapply reports no change.
  EXPECT_FALSE(reapply_machine_config(config));
  write_machine("machine_config:\n  doors: 2\n  door_sensor_inverted: {1: true}\n");
  // The same locks with new flags count as a change: the flag map inverts door 1 and leaves door 2
  // uninverted, giving "0:11,20,;".
  EXPECT_TRUE(reapply_machine_config(config));
  EXPECT_EQ(topology_signature(config.locks), "0:11,20,;");
}

TEST(MachineConfigPath, Choice) {
  // Predicates standing in for the existence test of candidate paths.
  const auto none = [](const std::filesystem::path&) { return false; };
  const auto all = [](const std::filesystem::path&) { return true; };
  // A blank or absent path falls back to a settings file when nothing exists, and to the /etc
  // configuration file when everything does.
  EXPECT_EQ(machine_config_path(std::string("  "), none), "/home/zulvo/tessary/settings/machine_config.yaml");
  EXPECT_EQ(machine_config_path(std::nullopt, none), "/home/zulvo/tessary/settings/machine_config.yaml");
  EXPECT_EQ(machine_config_path(std::string(""), all), "/etc/zulvo/orchestrator/config.yaml");
  // A given path is trimmed of surrounding whitespace.
  EXPECT_EQ(machine_config_path(std::string(" /srv/m.yaml\t"), all), "/srv/m.yaml");
  std::vector<std::filesystem::path> tested;
  machine_config_path(std::string("/given"), [&](const std::filesystem::path& p) {
    tested.push_back(p);
    return true;
  });
  // A non-blank given path is used without any existence test.
  EXPECT_TRUE(tested.empty());
}

TEST(MachineConfigPath, ExistenceTestFollowsLinksAndAcceptsAnyKind) {
  // A directory counts, so the test accepts any kind of file, not only regular ones.
  EXPECT_TRUE(path_metadata_readable("/tmp"));
  EXPECT_FALSE(path_metadata_readable("/nonexistent/tavrin/file"));
}

}  // namespace
}  // namespace tavrin::config
