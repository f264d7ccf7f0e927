/*
 * Defines the end-to-end fixture's members. The constructor starts the simulated module with
 * boards 0 and 1 and a probe on the private broker subscribed to "#", then layers the test
 * settings over ConfigText's defaults. `start` writes that configuration and launches the daemon
 * on it. The wait helpers poll the module's records, the daemon's output and the probe's messages.
 */
#include "support/daemon_under_test.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {

DaemonUnderTest::DaemonUnderTest(Options options) : broker_(options.broker) {
  sim_.add_board(0);
  sim_.add_board(1);
  // A persistent probe takes its id from the private directory's name, so it is the same session
  // again after a broker restart. An empty id lets MqttProbe make a fresh one of its own.
  const std::string client_id =
      options.persistent_probe ? "probe-" + dir_.path().filename().string() : std::string();
  probe_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{"#"}, client_id,
                                       options.persistent_probe);
  // `mqtt.topics.boardConnection` keeps ConfigText's default "tavrin/{boardId}/connection", which
  // is the topic `connection_report` looks for.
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

// Stops the daemon before the probe disconnects, and both before the broker and module members are
// destroyed.
DaemonUnderTest::~DaemonUnderTest() {
  daemon_.reset();
  probe_.reset();
}

void DaemonUnderTest::start(ChildProcess::Env env) {
  write_config();
  env.emplace_back("NO_COLOR", "1");
  daemon_ = std::make_unique<ChildProcess>(program_path("tavrin-controller"),
                                           std::vector<std::string>{config_path_.string()}, env);
  // ASSERT_TRUE returns from `start` on failure and prints the daemon's output so far.
  ASSERT_TRUE(daemon_->wait_for_output("tavrin-controller is running")) << daemon_->out();
}

void DaemonUnderTest::write_config() const { write_config(config_.text()); }

// `replace_file` writes a sibling file and renames it over the config, so the daemon's reload
// watch sees either the old text or the new.
void DaemonUnderTest::write_config(const std::string& text) const { replace_file(config_path_, text); }

std::size_t DaemonUnderTest::log_count(const std::string& text) const { return daemon_->output_count(text); }

bool DaemonUnderTest::wait_log(const std::string& text, std::size_t n, std::chrono::seconds limit) const {
  return daemon_->wait_for_output_count(text, n, limit);
}

bool DaemonUnderTest::wait_unlocks(std::size_t n) const {
  return wait_until([&] { return sim_.unlocks().size() >= n; });
}

bool DaemonUnderTest::wait_unlock_times(std::size_t n) const {
  return wait_until([&] { return sim_.unlock_times().size() >= n; });
}

std::optional<ReceivedMessage> DaemonUnderTest::wait_topic(const std::string& topic) const {
  return probe_->wait_for([&](const ReceivedMessage& m) { return m.topic == topic; });
}

std::optional<std::size_t> DaemonUnderTest::connection_report(int board, bool connected,
                                                              std::size_t from) const {
  const std::string topic = "tavrin/" + std::to_string(board) + "/connection";
  std::optional<std::size_t> found;
  // Each poll rescans from `from`. A payload that is not JSON is skipped, and one without
  // "connected" falls back to `!connected`, so it never matches. With from=3, a true report at 4
  // and a false one at 7, asking for false gives 7. A timeout returns nullopt.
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

}  // namespace tavrin::testing
