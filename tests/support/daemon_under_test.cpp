#include "support/daemon_under_test.hpp"

#include <thread>
#include <vector>

#include "support/files.hpp"

namespace tavrin::testing {

DaemonUnderTest::DaemonUnderTest(Options options) : broker_(options.broker) {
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

DaemonUnderTest::~DaemonUnderTest() {
  daemon_.reset();
  probe_.reset();
}

void DaemonUnderTest::start(ChildProcess::Env env) {
  write_config();
  env.emplace_back("NO_COLOR", "1");
  daemon_ = std::make_unique<ChildProcess>(program_path("tavrin-controller"),
                                           std::vector<std::string>{config_path_.string()}, env);
  ASSERT_TRUE(daemon_->wait_for_output("tavrin-controller is running")) << daemon_->out();
}

void DaemonUnderTest::write_config() const { write_config(config_.text()); }

void DaemonUnderTest::write_config(const std::string& text) const { replace_file(config_path_, text); }

std::size_t DaemonUnderTest::log_count(const std::string& text) const { return daemon_->output_count(text); }

bool DaemonUnderTest::wait_log(const std::string& text, std::size_t n, std::chrono::seconds limit) const {
  return daemon_->wait_for_output_count(text, n, limit);
}

namespace {

template <class Count>
bool wait_until_at_least(std::size_t n, Count count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool DaemonUnderTest::wait_unlocks(std::size_t n) const {
  return wait_until_at_least(n, [&] { return sim_.unlocks().size(); });
}

bool DaemonUnderTest::wait_unlock_times(std::size_t n) const {
  return wait_until_at_least(n, [&] { return sim_.unlock_times().size(); });
}

}  // namespace tavrin::testing
