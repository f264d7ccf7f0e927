#pragma once
// The built daemon against its real peers, for end-to-end tests: a private directory, a private
// broker, the simulated bridge module with boards 0 and 1, a probe subscribed to everything, and the
// configuration as values that `start` writes and the test may change and write again while the
// daemon runs. Everything it started is stopped when the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_program.hpp"
#include "support/sim_bridge.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {

class DaemonUnderTest : public ::testing::Test {
 protected:
  struct Options {
    MosquittoBroker::Options broker;
    // The probe as a persistent session: it also receives what is published while the broker restarts.
    bool persistent_probe = false;
  };

  DaemonUnderTest() : DaemonUnderTest(Options{}) {}
  explicit DaemonUnderTest(Options options) : broker_(options.broker) {
    sim_.add_board(0);
    sim_.add_board(1);
    const std::string client_id =
        options.persistent_probe ? "probe-" + dir_.path().filename().string() : std::string();
    probe_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{"#"}, client_id,
                                         options.persistent_probe);
    config_.set("connection.port", std::to_string(sim_.port()))
        .set("mqtt.broker", broker_.address())
        .set("mqtt.clientId", "locker-1")
        .set("mqtt.topics.serviceStatus", "svc/{serviceId}/status")
        .set("mqtt.topics.lockCommand", "tavrin/{boardId}/lock/{lockNumber}/command")
        .set("mqtt.topics.lockResponse", "tavrin/{boardId}/lock/{lockNumber}/response")
        .set("mqtt.topics.lockStatus", "tavrin/{boardId}/lock/{lockNumber}/status")
        .set("mqtt.topics.doorStatus", "tavrin/{boardId}/door/{lockNumber}/status")
        .set("boards.addresses", "[0, 1]")
        .set("boards.maxConsecutiveFailures", "2")
        .set("lockDetection.connectedLocks.0", "[1, 2]")
        .set("lockDetection.connectedLocks.1", "[3]")
        .set("logging.level", "debug")
        .set("advanced.interUnlockDelay", "0")
        .set("legacy.enabled", "false")
        .set("legacy.topic", "legacy/lockers")
        .set("presence.topic", "presence/locker-1")
        .set("presence.heartbeatInterval", "0")
        .set("reload.watchInterval", "500");
  }
  ~DaemonUnderTest() override {
    daemon_.reset();
    probe_.reset();
  }

  // Writes the configuration and starts the daemon on it (NO_COLOR set, `env` added), then waits until
  // it runs.
  void start(ChildProcess::Env env = {}) {
    launch(std::move(env));
    ASSERT_TRUE(daemon_->wait_for_output("tavrin-controller is running")) << daemon_->out();
  }
  // The same without waiting, for a test that acts while the daemon starts.
  void launch(ChildProcess::Env env = {}) {
    write_config();
    env.emplace_back("NO_COLOR", "1");
    daemon_ = std::make_unique<ChildProcess>(program_path("tavrin-controller"),
                                             std::vector<std::string>{config_path_.string()}, env);
  }
  // Writes `config_` to the daemon's file, or any text (replaced at once, never seen half written).
  void write_config() const { write_config(config_.text()); }
  void write_config(const std::string& text) const { replace_file(config_path_, text); }

  std::size_t log_count(const std::string& text) const { return daemon_->output_count(text); }
  // Waits until `text` was logged at least `n` times.
  bool wait_log(const std::string& text, std::size_t n = 1,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
    return daemon_->wait_for_output_count(text, n, limit);
  }
  // Waits until the module has seen at least `n` unlock frames / unlock-time writes; it records them
  // on its own thread, possibly after the daemon has moved on.
  bool wait_unlocks(std::size_t n) const {
    return wait_until([&] { return sim_.unlocks().size() >= n; });
  }
  bool wait_unlock_times(std::size_t n) const {
    return wait_until([&] { return sim_.unlock_times().size() >= n; });
  }
  // The first message on `topic` the probe received, waiting for one.
  std::optional<ReceivedMessage> wait_topic(const std::string& topic) const {
    return probe_->wait_for([&](const ReceivedMessage& m) { return m.topic == topic; });
  }
  // The index among the probe's messages of the first board connection report of `board` at or after
  // `from` with this state, waiting for one.
  std::optional<std::size_t> connection_report(int board, bool connected, std::size_t from = 0) const {
    const std::string topic = "tavrin/" + std::to_string(board) + "/connection";
    std::optional<std::size_t> found;
    wait_until([&] {
      const auto all = probe_->messages();
      for (std::size_t i = from; i < all.size() && !found; ++i) {
        if (all[i].topic != topic) continue;
        const auto j = nlohmann::json::parse(all[i].payload, nullptr, false);
        if (!j.is_discarded() && j.value("connected", !connected) == connected) found = i;
      }
      return found.has_value();
    });
    return found;
  }

  TempDir dir_{"tavrin-daemon"};
  std::filesystem::path config_path_ = dir_ / "config.yaml";
  MosquittoBroker broker_;
  SimBridge sim_;
  std::unique_ptr<MqttProbe> probe_;
  // The simulated module and the private broker, boards 0 (locks 1, 2) and 1 (lock 3), clientId
  // locker-1, a debug log; topics under tavrin/{boardId}/lock/{lockNumber}/, service status under
  // svc/, legacy off (legacy/lockers), presence on presence/locker-1 without heartbeat, a reload
  // watch of 500 ms.
  ConfigText config_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace tavrin::testing
