// The built daemon against a private broker and the simulated bridge module: what a peer sees on the
// broker and at the module, and what the daemon logs, from start through commands, configuration
// edits and outages to an orderly stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/daemon_under_test.hpp"
#include "support/files.hpp"

using namespace std::chrono_literals;

namespace tavrin {
namespace {

using testing::MqttProbe;
using testing::ProgramResult;
using testing::ReceivedMessage;

nlohmann::json json_of(const std::optional<ReceivedMessage>& m) {
  return m ? nlohmann::json::parse(m->payload, nullptr, false) : nlohmann::json();
}

using DaemonTest = testing::DaemonUnderTest;

TEST_F(DaemonTest, StartsAnnouncesServesCommandsAndStopsOnSigterm) {
  config_.set("legacy.enabled", "true");
  start();
  const std::string out = daemon_->out();
  EXPECT_NE(out.find("=== Tavrin Controller Configuration ==="), std::string::npos) << out;
  EXPECT_NE(out.find("unlock dwell time set to 500 ms on 2 board(s)"), std::string::npos) << out;
  // The dwell time reached both boards of the topology, in units of 10 ms.
  ASSERT_TRUE(wait_unlock_times(2));
  ASSERT_EQ(sim_.unlock_times().size(), 2u);
  EXPECT_EQ(sim_.unlock_times()[0].board, 0);
  EXPECT_EQ(sim_.unlock_times()[1].board, 1);
  EXPECT_EQ(sim_.unlock_times()[0].units, 50);

  // Retained announcements a newcomer sees at once, once the broker has them.
  ASSERT_TRUE(wait_topic("tavrin/1/locks/detection"));
  ASSERT_TRUE(probe_->wait_for("presence/locker-1", "connected"));
  ASSERT_TRUE(wait_topic("svc/locker-1/status"));
  MqttProbe late(broker_.port(), {"#"});
  auto detection =
      late.wait_for([](const ReceivedMessage& m) { return m.topic == "tavrin/0/locks/detection"; });
  ASSERT_TRUE(detection);
  EXPECT_TRUE(detection->retain);
  auto status = late.wait_for([](const ReceivedMessage& m) { return m.topic == "svc/locker-1/status"; });
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->retain);
  EXPECT_EQ(json_of(status)["connected"], true);
  EXPECT_TRUE(late.wait_for("presence/locker-1", "connected"));
  EXPECT_TRUE(probe_->wait_for("legacy/lockers", "connected"));

  // An unlock end to end: the frame at the module, then the response.
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/2/command", R"({"action":"unlock"})"));
  auto response = wait_topic("tavrin/0/lock/2/response");
  ASSERT_TRUE(response) << daemon_->out();
  EXPECT_EQ(json_of(response)["success"], true) << response->payload;
  ASSERT_TRUE(wait_unlocks(1));
  ASSERT_EQ(sim_.unlocks().size(), 1u);
  EXPECT_EQ(sim_.unlocks()[0].board, 0);
  EXPECT_EQ(sim_.unlocks()[0].lock, 2);
  EXPECT_EQ(sim_.unlocks()[0].bytes, protocol::build_unlock_frame(protocol::BoardProtocol::ncu16l, 0, 2));

  // A status command, and the monitor's report of a hook sensor that changed.
  ASSERT_TRUE(probe_->publish("tavrin/1/lock/3/command", R"({"action":"status"})"));
  auto answer = wait_topic("tavrin/1/lock/3/response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(json_of(answer)["success"], true) << answer->payload;
  sim_.set_hook(0, 1, true);
  EXPECT_TRUE(wait_topic("tavrin/0/lock/1/status")) << daemon_->out();

  // A lock outside the topology gets its failure and no frame.
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/9/command", "{}"));
  auto refused = wait_topic("tavrin/0/lock/9/response");
  ASSERT_TRUE(refused);
  EXPECT_EQ(json_of(refused)["success"], false);
  EXPECT_EQ(sim_.unlocks().size(), 1u);

  daemon_->signal(SIGTERM);
  ProgramResult result = daemon_->finish();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  for (const char* line : {"received SIGTERM", "stopping tavrin-controller", "tavrin-controller stopped"}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(probe_->wait_for([](const ReceivedMessage& m) {
    return m.topic == "svc/locker-1/status" && m.payload.find("\"connected\":false") != std::string::npos;
  }));
  EXPECT_TRUE(probe_->wait_for("presence/locker-1", "disconnected"));
  EXPECT_TRUE(probe_->wait_for("legacy/lockers", "disconnected"));
}

TEST_F(DaemonTest, SigintStopsInOrderWithExitStatusZero) {
  start();
  daemon_->signal(SIGINT);
  ProgramResult result = daemon_->finish();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_NE(result.out.find("received SIGINT"), std::string::npos) << result.out;
  EXPECT_LT(result.out.find("stopping tavrin-controller"), result.out.find("tavrin-controller stopped"));
}

TEST(DaemonConfiguration, AMissingOrInvalidConfigurationExitsWithStatusOne) {
  const testing::TempDir dir("tavrin-daemon-bad");
  std::ofstream(dir / "broken.yaml") << "connection: [\n";
  std::ofstream(dir / "huge.yaml") << "#" << std::string(1024 * 1024, 'x') << "\n";
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const Case cases[] = {
      {{(dir / "missing.yaml").string()}, "configuration error: could not read"},
      {{(dir / "broken.yaml").string()}, "configuration error: "},
      {{(dir / "huge.yaml").string()},
       "configuration error: could not read " + (dir / "huge.yaml").string() + ": larger than 1 MiB\n"},
      {{}, "configuration error: "},  // nothing in the search locations
  };
  for (const auto& c : cases) {
    ProgramResult r = testing::run_program(testing::program_path("tavrin-controller"), c.args, dir.path());
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DaemonTest, AHotChangeIsAppliedInPlace) {
  start();
  config_.set("boards.pollInterval", "2000");
  write_config();
  ASSERT_TRUE(wait_log("applying without a restart: boards.pollInterval: 1000 -> 2000", 1)) << daemon_->out();
  EXPECT_TRUE(wait_log("status monitoring every 2s", 1)) << daemon_->out();
  EXPECT_EQ(log_count("tavrin-controller is running"), 1u);
}

TEST_F(DaemonTest, ARestartChangeRebuildsTheGenerationOnTheNewTopics) {
  start();
  config_.set("mqtt.topics.lockStatus", "moved/{boardId}/{lockNumber}");
  write_config();
  ASSERT_TRUE(wait_log("rebuilding with the new configuration", 1)) << daemon_->out();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();
  const std::string out = daemon_->out();
  EXPECT_NE(out.find("restarting the lock subsystem: mqtt.topics.lockStatus"), std::string::npos) << out;
  EXPECT_LT(out.find("tavrin-controller stopped"), out.find("rebuilding with the new configuration"));
  sim_.set_hook(1, 3, true);
  EXPECT_TRUE(wait_topic("moved/1/3")) << out;
}

TEST_F(DaemonTest, ABrokenEditKeepsTheRunningConfiguration) {
  start();
  const std::string broken[] = {"connection: [\n", "garbage", "", config_.text().substr(0, 200)};
  std::size_t warned = 0;
  for (const auto& text : broken) {
    write_config(text);
    ASSERT_TRUE(wait_log(" was not applied, keeping the running configuration: ", ++warned))
        << daemon_->out();
  }
  // Gone, then a directory in its place.
  std::filesystem::remove(config_path_);
  ASSERT_TRUE(wait_log(" was not applied, keeping the running configuration: ", ++warned)) << daemon_->out();
  std::filesystem::create_directory(config_path_);
  ASSERT_TRUE(wait_log(" was not applied, keeping the running configuration: ", ++warned)) << daemon_->out();
  std::filesystem::remove(config_path_);
  // Still serving on the running configuration.
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", "{}"));
  EXPECT_TRUE(wait_topic("tavrin/0/lock/1/response"));
  // A later valid edit is compared with the configuration that was running.
  config_.set("boards.pollInterval", "1500");
  write_config();
  EXPECT_TRUE(wait_log("applying without a restart: boards.pollInterval: 1000 -> 1500", 1)) << daemon_->out();
}

TEST_F(DaemonTest, ReconnectsAfterABrokerRestartAndAnnouncesAgain) {
  start();
  ASSERT_TRUE(wait_log("connected to MQTT broker", 1));
  probe_.reset();
  broker_.stop();
  broker_.start();
  ASSERT_TRUE(wait_log("connected to MQTT broker", 2, 40s)) << daemon_->out();
  MqttProbe late(broker_.port(), {"#"});
  EXPECT_TRUE(late.wait_for([](const ReceivedMessage& m) {
    return m.topic == "svc/locker-1/status" && m.payload.find("\"connected\":true") != std::string::npos;
  }));
  EXPECT_TRUE(late.wait_for("presence/locker-1", "connected"));
}

TEST_F(DaemonTest, ASilentBoardIsReportedGoneAndBackAgain) {
  config_.set("boards.pollInterval", "100");
  start();
  ASSERT_TRUE(connection_report(0, true)) << daemon_->out();
  sim_.set_silent(0, true);
  EXPECT_TRUE(connection_report(0, false)) << daemon_->out();
  probe_->clear();
  sim_.set_silent(0, false);
  EXPECT_TRUE(connection_report(0, true)) << daemon_->out();
}

// A board that never answers is reported absent once, when its misses reach the threshold, so the
// retained "connected" of an earlier run is replaced.
TEST_F(DaemonTest, ABoardThatNeverAnswersReplacesTheConnectedOfAnEarlierRun) {
  sim_.set_silent(1, true);
  ASSERT_TRUE(probe_->publish(
      "tavrin/1/connection",
      R"({"boardId":"1","connected":true,"timestamp":1,"message":"Board responding normally"})", true));
  ASSERT_TRUE(wait_topic("tavrin/1/connection"));
  config_.set("boards.pollInterval", "100");
  start();
  auto absent = [](const ReceivedMessage& m) {
    if (m.topic != "tavrin/1/connection") return false;
    auto j = nlohmann::json::parse(m.payload, nullptr, false);
    return !j.is_discarded() && j.value("connected", true) == false;
  };
  const auto reported = probe_->wait_for(absent);
  ASSERT_TRUE(reported) << daemon_->out();
  EXPECT_EQ(json_of(reported)["message"], "No response after 2 attempts");
  // Once: by the time board 0 is reported gone (two passes later), board 1 has missed more polls.
  sim_.set_silent(0, true);
  ASSERT_TRUE(probe_->wait_for([](const ReceivedMessage& m) {
    return m.topic == "tavrin/0/connection" && m.payload.find("\"connected\":false") != std::string::npos;
  })) << daemon_->out();
  std::size_t reports = 0;
  for (const auto& m : probe_->messages()) reports += absent(m) ? 1 : 0;
  EXPECT_EQ(reports, 1u);
  // A newcomer sees the board absent.
  MqttProbe late(broker_.port(), {"tavrin/1/connection"});
  const auto retained = late.wait_for([](const ReceivedMessage&) { return true; });
  ASSERT_TRUE(retained);
  EXPECT_EQ(json_of(retained)["connected"], false);
}

TEST_F(DaemonTest, BadCommandsAreRefusedWithoutDisturbingTheService) {
  start();
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", "not json"));
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", R"({"action":"explode"})"));
  ASSERT_TRUE(probe_->publish("tavrin/0/other", "{}"));
  ASSERT_TRUE(wait_log("ignoring unparseable command on tavrin/0/lock/1/command", 2)) << daemon_->out();
  // Unconfigured locks and boards are answered with a failure and reach no board.
  ASSERT_TRUE(probe_->publish("tavrin/7/lock/1/command", "{}"));
  auto refused = wait_topic("tavrin/7/lock/1/response");
  ASSERT_TRUE(refused);
  EXPECT_EQ(json_of(refused)["success"], false);
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", "{}"));
  auto answered = wait_topic("tavrin/0/lock/1/response");
  ASSERT_TRUE(answered);
  EXPECT_EQ(json_of(answered)["success"], true);
  ASSERT_TRUE(wait_unlocks(1));
  ASSERT_EQ(sim_.unlocks().size(), 1u);
  EXPECT_EQ(sim_.unlocks()[0].board, 0);
}

// The override's warning is made while the configuration is first loaded, before the log output is set
// up; it still reaches the log, ahead of the first generation.
TEST_F(DaemonTest, TheFirstLoadsWarningsAreLoggedAtStart) {
  const auto machine = dir_ / "missing" / "machine.yaml";
  config_.set("machineConfig.enabled", "true").set("machineConfig.path", machine.string());
  start();
  const std::string out = daemon_->out();
  const auto warning = out.find("WARN tavrin::config: machine_config override: could not read " +
                                machine.string() + " (No such file or directory); keeping current locks");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(warning, out.find("=== Tavrin Controller Configuration ===")) << out;
}

TEST_F(DaemonTest, AMachineConfigurationEditChangesTheTopologyInPlace) {
  const auto machine = dir_ / "machine.yaml";
  std::ofstream(machine) << "machine_config:\n  tavrin_board: 0\n  doors: 2\n";
  config_.set("machineConfig.enabled", "true")
      .set("machineConfig.path", machine.string())
      .set("machineConfig.watchInterval", "500");
  start();
  ASSERT_TRUE(wait_log("watching " + machine.string(), 1)) << daemon_->out();
  const std::size_t dwell_writes = sim_.unlock_times().size();
  // The start's own detection message first, so that it cannot pass for the new one.
  ASSERT_TRUE(wait_topic("tavrin/0/locks/detection"));
  probe_->clear();
  testing::replace_file(machine, "machine_config:\n  tavrin_board: 0\n  doors: 3\n");
  ASSERT_TRUE(wait_log("lock topology changed: ", 1)) << daemon_->out();
  auto detection = wait_topic("tavrin/0/locks/detection");
  ASSERT_TRUE(detection) << daemon_->out();
  EXPECT_NE(detection->payload.find("\"lockNumber\":3"), std::string::npos) << detection->payload;
  // The lock that joined is driven now.
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/3/command", "{}"));
  auto answered = wait_topic("tavrin/0/lock/3/response");
  ASSERT_TRUE(answered);
  EXPECT_EQ(json_of(answered)["success"], true) << answered->payload;
  // A machine-configuration edit writes no dwell time.
  EXPECT_EQ(sim_.unlock_times().size(), dwell_writes);
  EXPECT_EQ(log_count("tavrin-controller is running"), 1u);
}

}  // namespace
}  // namespace tavrin
