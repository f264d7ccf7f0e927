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
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/config_text.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_program.hpp"
#include "support/sim_bridge.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::testing {

class DaemonUnderTest : public ::testing::Test {
 protected:
  struct Options {
    MosquittoBroker::Options broker;
    // The probe as a persistent session: it also receives what is published while the broker restarts.
    bool persistent_probe = false;
  };

  DaemonUnderTest() : DaemonUnderTest(Options{}) {}
  explicit DaemonUnderTest(Options options);
  ~DaemonUnderTest() override;

  // Writes the configuration and starts the daemon on it (NO_COLOR set, `env` added), then waits until
  // it runs.
  void start(ChildProcess::Env env = {});
  // Writes `config_` to the daemon's file, or any text (replaced at once, never seen half written).
  void write_config() const;
  void write_config(const std::string& text) const;

  std::size_t log_count(const std::string& text) const;
  // Waits until `text` was logged at least `n` times.
  bool wait_log(const std::string& text, std::size_t n = 1,
                std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Waits until the module has seen at least `n` unlock frames / unlock-time writes; it records them
  // on its own thread, possibly after the daemon has moved on.
  bool wait_unlocks(std::size_t n) const;
  bool wait_unlock_times(std::size_t n) const;
  // The first message on `topic` the probe received, waiting for one.
  std::optional<ReceivedMessage> wait_topic(const std::string& topic) const;
  // The index among the probe's messages of the first board connection report of `board` at or after
  // `from` with this state, waiting for one.
  std::optional<std::size_t> connection_report(int board, bool connected, std::size_t from = 0) const;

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
