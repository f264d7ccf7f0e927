/*
 * Tests the readable summary of a validated configuration. Each case starts from the example file,
 * applies one edit, validates it under a fixed path and compares summary's text with kExample, one
 * line replaced. The cases fix how durations print, which defaults appear, when a topic is
 * shortened, and how board lines are ordered. They also show how an applied machine-configuration
 * override changes the board lines and adds a topology source line.
 */
#include "config/summary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "sample_config.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace tavrin::config {
namespace {

// The configuration of the documented example: ncu6l, 6-lock boards 0 and 1, polling every second.
ConfigFile example_file() {
  // Only the required keys plus ports, protocol and reload; the other lines of kExample come from
  // defaults.
  ConfigFile f = testing::required_keys_only();
  // Six ports give each board in boards.addresses locks 1 to 6, as the board lines show.
  f.connection.ports = 6;
  f.connection.protocol = "ncu6l";
  f.reload.enabled = true;
  return f;
}

// A 1000 ms poll prints as 1s; the delay, reload interval, legacy, presence and bridge admin lines
// show values the file never sets.
const std::string kExample =
    "=== Tavrin Controller Configuration ===\n"
    "Config File: /etc/tavrin-controller/config.yaml\n"
    "Board Host: 192.168.0.7:4001\n"
    "Board Protocol: ncu6l (6-port board)\n"
    "MQTT Broker: 127.0.0.1:1883\n"
    "Client ID: lockers\n"
    "Poll Interval: 1s\n"
    "Inter-Unlock Delay: 800ms\n"
    "Board 0: locks 1, 2, 3, 4, 5, 6\n"
    "Board 1: locks 1, 2, 3, 4, 5, 6\n"
    "Config reload: watching every 2s\n"
    "Legacy: disabled\n"
    "Presence: enabled (topic pcb-control)\n"
    "Bridge Admin: disabled";

// A null edit gives the unedited example; validation errors throw, so an edit that makes the file
// invalid fails with the validator's message.
std::string summary_of(const std::function<void(ConfigFile&)>& edit) {
  ConfigFile f = example_file();
  if (edit) edit(f);
  // This path is what the Config File line prints.
  auto config = validate_config(std::move(f), "/etc/tavrin-controller/config.yaml");
  if (!config) throw std::runtime_error(config.error().message());
  return summary(*config);
}

// The example with one line replaced.
std::string example_with(const std::string& line, const std::string& replacement) {
  // Replaces only the first match, and throws when the line is absent so a mistyped case cannot
  // pass unnoticed.
  std::string text = kExample;
  const auto at = text.find(line);
  if (at == std::string::npos) throw std::logic_error("no such line: " + line);
  text.replace(at, line.size(), replacement);
  return text;
}

TEST(Summary, DocumentedExample) { EXPECT_EQ(summary_of(nullptr), kExample); }

TEST(Summary, EachSettingChangesItsOwnLine) {
  struct Case {
    std::function<void(ConfigFile&)> edit;
    std::string line;
    std::string replacement;
  };
  // Worked values: 1500 ms prints as 1.5s; a watch interval of 100 is raised to 500ms while 501
  // stays; the largest 64-bit millisecond count prints in seconds with three exact decimals; an
  // unset reload flag still watches; the legacy topic and static-IP flag show only when their
  // feature is enabled; a host prints untrimmed.
  const Case cases[] = {
      {[](ConfigFile& f) {
         f.connection.ports.reset();
         f.lockDetection.connectedLocks = {{0, {1, 2, 3, 4, 5, 6}}, {1, {1, 2, 3, 4, 5, 6}}};
       },
       "Board Protocol: ncu6l (6-port board)", "Board Protocol: ncu6l"},
      {[](ConfigFile& f) { f.connection.host = " bridge.local "; }, "Board Host: 192.168.0.7:4001",
       "Board Host:  bridge.local :4001"},
      {[](ConfigFile& f) { f.boards.pollInterval = 250; }, "Poll Interval: 1s", "Poll Interval: 250ms"},
      {[](ConfigFile& f) { f.advanced.interUnlockDelay = 1500; }, "Inter-Unlock Delay: 800ms",
       "Inter-Unlock Delay: 1.5s"},
      {[](ConfigFile& f) { f.reload.watchInterval = 100; }, "watching every 2s", "watching every 500ms"},
      {[](ConfigFile& f) { f.reload.watchInterval = 500; }, "watching every 2s", "watching every 500ms"},
      {[](ConfigFile& f) { f.reload.watchInterval = 501; }, "watching every 2s", "watching every 501ms"},
      {[](ConfigFile& f) { f.reload.enabled.reset(); }, "watching every 2s", "watching every 2s"},
      {[](ConfigFile& f) { f.reload.watchInterval = 18446744073709551615u; }, "watching every 2s",
       "watching every 18446744073709551.615s"},
      {[](ConfigFile& f) { f.reload.enabled = false; }, "Config reload: watching every 2s",
       "Config reload: off (changes need a restart)"},
      {[](ConfigFile& f) { f.legacy.enabled = true; }, "Legacy: disabled",
       "Legacy: enabled (topic pcb-control)"},
      {[](ConfigFile& f) {
         f.legacy.enabled = true;
         f.legacy.topic = "old/pcb";
       },
       "Legacy: disabled", "Legacy: enabled (topic old/pcb)"},
      {[](ConfigFile& f) { f.legacy.topic = "old/pcb"; }, "Legacy: disabled", "Legacy: disabled"},
      {[](ConfigFile& f) {
         f.presence = PresenceConfigFile{};
         f.presence->topic = "lockers/presence";
       },
       "Presence: enabled (topic pcb-control)", "Presence: enabled (topic lockers/presence)"},
      // Cut to 200 characters, as every topic a log line shows.
      {[](ConfigFile& f) {
         f.presence = PresenceConfigFile{};
         f.presence->topic = std::string(300, 'p');
       },
       "Presence: enabled (topic pcb-control)",
       "Presence: enabled (topic " + std::string(200, 'p') + "\u2026 (300 bytes))"},
      {[](ConfigFile& f) {
         f.presence = PresenceConfigFile{};
         f.presence->enabled = false;
       },
       "Presence: enabled (topic pcb-control)", "Presence: disabled"},
      {[](ConfigFile& f) { f.bridgeAdmin.enabled = true; }, "Bridge Admin: disabled",
       "Bridge Admin: enabled (ensure static IP: no)"},
      {[](ConfigFile& f) {
         f.bridgeAdmin.enabled = true;
         f.bridgeAdmin.ensureStaticIp = true;
       },
       "Bridge Admin: disabled", "Bridge Admin: enabled (ensure static IP: yes)"},
      {[](ConfigFile& f) { f.bridgeAdmin.ensureStaticIp = true; }, "Bridge Admin: disabled",
       "Bridge Admin: disabled"},
  };
  for (const Case& c : cases) {
    // Each edit must change its own line and nothing else in the text.
    EXPECT_EQ(summary_of(c.edit), example_with(c.line, c.replacement)) << c.replacement;
  }
}

TEST(Summary, BoardLinesListEveryLockAscendingWithoutInvertFlags) {
  const std::string text = summary_of([](ConfigFile& f) {
    // With neither ports nor protocol set, the protocol line reads ncu16l.
    f.connection.ports.reset();
    f.connection.protocol.reset();
    f.boards.addresses = {3, 12};
    // Boards and locks are given out of order: lines come out by ascending board, and board 12's
    // locks {16, 2, 9} as 2, 9, 16.
    f.lockDetection.connectedLocks = {{12, {16, 2, 9}}, {3, {1}}};
    // An inverted lock is listed the same as any other.
    f.lockDetection.lockOptions[12][9].invertSensor = true;
  });
  EXPECT_NE(text.find("Board Protocol: ncu16l\n"
                      "MQTT Broker"),
            std::string::npos);
  EXPECT_NE(text.find("Inter-Unlock Delay: 800ms\n"
                      "Board 3: locks 1\n"
                      "Board 12: locks 2, 9, 16\n"
                      "Config reload:"),
            std::string::npos)
      << text;
}

TEST(Summary, AnAppliedOverrideShowsItsBoardAndSource) {
  const tavrin::testing::TempDir dir("tavrin-summary");
  const std::string path = (dir / "machine_config.yaml").string();
  // Board 1 with three doors replaces both example boards.
  std::ofstream(path) << "machine_config:\n  tavrin_board: 1\n  doors: 3\n";
  const std::string text = summary_of([&](ConfigFile& f) {
    f.machineConfig = MachineConfigOverride{};
    f.machineConfig->enabled = true;
    f.machineConfig->path = path;
  });
  // The two board lines become one, followed by the source path line.
  EXPECT_EQ(text, example_with("Board 0: locks 1, 2, 3, 4, 5, 6\nBoard 1: locks 1, 2, 3, 4, 5, 6\n",
                               "Board 1: locks 1, 2, 3\nTopology source: " + path + "\n"));
}

TEST(Summary, AnOverrideThatDidNotApplyShowsNoSource) {
  const std::string text = summary_of([](ConfigFile& f) {
    f.machineConfig = MachineConfigOverride{};
    f.machineConfig->enabled = true;
    // No file exists here, so the override keeps the base topology and the summary equals the
    // example with no source line.
    f.machineConfig->path = "/nonexistent/tavrin/machine_config.yaml";
  });
  EXPECT_EQ(text, kExample);
}

}  // namespace
}  // namespace tavrin::config
