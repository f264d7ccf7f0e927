/*
 * Checks spawn_event_pump, which drains a queue of monitor events and publishes each one through
 * the generation's main client and topic set. It also mirrors some of them to the legacy
 * "pcb-control" topic when a LegacyMqtt is present. The fixture fills the queue and closes its
 * sender before the pump starts, so the pump sees a finished monitor, drains everything, logs
 * "event pump stopped" and ends. The probe from LockServiceTest then shows the published topics,
 * payloads and retain flags in arrival order.
 */
#include "controller/event_pump.hpp"

#include <gtest/gtest.h>

#include "controller/lock_service_fixture.hpp"
#include "mqtt/client/log_wait.hpp"

namespace tavrin::controller {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using mqtt::client::LegacyMqtt;
using mqtt::client::MonitorEvent;
using testing::ReceivedMessage;
using testing::run_task;
using E = MonitorEvent;

class EventPumpTest : public testing::LockServiceTest {
 protected:
  void SetUp() override { start_client(); }

  // Stops the legacy pump before the legacy client and its command queue are released on the loop,
  // then leaves the rest to the base fixture.
  void TearDown() override {
    if (legacy_pump_) {
      legacy_pump_.abort();
      run_task(rt_, legacy_pump_.join_for(10s));
    }
    testing::drop_on_loop(rt_, legacy_, legacy_commands_);
    LockServiceTest::TearDown();
  }

  void start_legacy() {
    auto [tx, rx] = runtime::make_queue<mqtt::client::LockCommand>(64);
    legacy_commands_ = std::move(rx);
    // The legacy client is created on the loop, since its connection and pump run on that
    // executor.
    testing::on_loop(rt_, [&] {
      auto [legacy, pump] = LegacyMqtt::start(
          rt_.executor(), config::BrokerAddress{broker_.host(), broker_.port()}, "locker-1-legacy",
          "pcb-control", std::move(tx), mqtt::client::PumpSettings{50ms});
      legacy_ = std::move(legacy);
      legacy_pump_ = std::move(pump);
    });
  }

  // Publishes the events through a pump, then ends the monitor's side and waits for the pump's end.
  void pump(std::vector<MonitorEvent> events) {
    auto [tx, rx] = runtime::make_queue<MonitorEvent>(256);
    // Queued before the pump runs: a monitor that has ended leaves its events behind.
    for (auto& event : events) ASSERT_EQ(tx.try_send(std::move(event)), runtime::TrySend::kSent);
    // Dropping the only sender closes the queue; without this the pump would wait for more events
    // and join would never return.
    tx.reset();
    runtime::TaskHandle task;
    testing::on_loop(
        rt_, [&] { task = spawn_event_pump(rt_.executor(), std::move(rx), client_, legacy_, topics_); });
    run_task(rt_, task.join());
  }

  std::vector<ReceivedMessage> on(const std::string& prefix) const {
    std::vector<ReceivedMessage> out;
    for (const auto& m : probe_->messages()) {
      if (m.topic.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }

  // The payload with its timestamp replaced, so it can be compared whole, key order included.
  static std::string untimed(std::string payload) {
    const std::string key = "\"timestamp\":";
    const auto at = payload.find(key);
    if (at == std::string::npos) return payload;
    auto end = payload.find_first_not_of("0123456789", at + key.size());
    // At least one digit must follow the key, or the replacement would leave the payload as it
    // was.
    EXPECT_GT(end, at + key.size()) << payload;
    return payload.replace(at + key.size(), end - at - key.size(), "T");
  }

  std::optional<LegacyMqtt> legacy_;
  runtime::Receiver<mqtt::client::LockCommand> legacy_commands_;
  runtime::TaskHandle legacy_pump_;
};

// Six events covering lock, door and board-connection statuses. Three of them are lock statuses on
// lock 1 or 2, which the legacy topic mirrors.
const std::vector<MonitorEvent> kEvents = {
    E{E::LockStatus{true, 0, 1}},
    E{E::LockStatus{false, 5, 2}},
    E{E::LockStatus{true, 3, 3}},
    E{E::DoorStatus{true, 0, 1}},
    E{E::BoardConnection{"No response after 3 attempts", false, 12}},
    E{E::LockStatus{true, 7, 2}},
};

TEST_F(EventPumpTest, MainMessagesInOrderAndLocksOneAndTwoMirrored) {
  start_legacy();
  pump(kEvents);
  ASSERT_TRUE(
      probe_->wait_for_count([](const ReceivedMessage& m) { return m.topic.starts_with("tavrin/"); }, 6));
  // Lock 1 is mirrored as shelf-sensor and lock 2 as dropbox-sensor, with unlocked as open. (true,
  // 0, 1) gives "shelf-sensor/open" and (false, 5, 2) gives "dropbox-sensor/close". Lock 3 and the
  // door status are not mirrored.
  ASSERT_TRUE(probe_->wait_for_count([](const ReceivedMessage& m) { return m.topic == "pcb-control"; }, 3));
  const auto main = on("tavrin/");
  struct Expected {
    std::string topic;
    std::string payload;
  };
  const Expected expected[] = {
      {"tavrin/0/lock/1/status", R"({"boardId":"0","lockNumber":1,"status":"unlocked","timestamp":T})"},
      {"tavrin/5/lock/2/status", R"({"boardId":"5","lockNumber":2,"status":"locked","timestamp":T})"},
      {"tavrin/3/lock/3/status", R"({"boardId":"3","lockNumber":3,"status":"unlocked","timestamp":T})"},
      {"tavrin/0/door/1/status", R"({"boardId":"0","lockNumber":1,"doorOpen":true,"timestamp":T})"},
      {"tavrin/12/connection",
       R"({"boardId":"12","connected":false,"timestamp":T,"message":"No response after 3 attempts"})"},
      {"tavrin/7/lock/2/status", R"({"boardId":"7","lockNumber":2,"status":"unlocked","timestamp":T})"},
  };
  ASSERT_EQ(main.size(), std::size(expected));
  for (std::size_t i = 0; i < main.size(); ++i) {
    EXPECT_EQ(main[i].topic, expected[i].topic);
    EXPECT_EQ(untimed(main[i].payload), expected[i].payload);
  }
  // Only the board connection is kept by the broker for later subscribers.
  testing::MqttProbe late(broker_.port(), {"tavrin/12/connection"});
  auto kept = late.wait_for([](const ReceivedMessage& m) { return m.topic == "tavrin/12/connection"; });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retain);
  std::vector<std::string> mirrored;
  for (const auto& m : on("pcb-control")) {
    mirrored.push_back(m.payload);
    EXPECT_FALSE(m.retain);
  }
  const std::vector<std::string> texts = {"shelf-sensor/open", "dropbox-sensor/close", "dropbox-sensor/open"};
  EXPECT_EQ(mirrored, texts);
  // The pump logs its stop once the closed queue is drained.
  EXPECT_TRUE(logs_.contains(Level::kDebug, "event pump stopped", "tavrin::controller"));
}

TEST_F(EventPumpTest, WithoutLegacyEveryEventIsOneMainMessage) {
  // Without start_legacy the legacy client stays empty, so nothing reaches "pcb-control".
  pump(kEvents);
  ASSERT_TRUE(
      probe_->wait_for_count([](const ReceivedMessage& m) { return m.topic.starts_with("tavrin/"); }, 6));
  EXPECT_EQ(on("tavrin/").size(), kEvents.size());
  EXPECT_TRUE(on("pcb-control").empty());
  EXPECT_TRUE(logs_.contains(Level::kDebug, "event pump stopped", "tavrin::controller"));
}

}  // namespace
}  // namespace tavrin::controller
