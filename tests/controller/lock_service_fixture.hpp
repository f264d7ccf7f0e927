#pragma once
// What the lock-service tests share: a private broker with a probe that records everything, the main
// client of a generation connected to it, and the generation's topic set.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/wire/client_packets.hpp"
#include "runtime/runtime.hpp"
#include "support/locker_mqtt_config.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_task.hpp"

namespace tavrin::testing {

inline std::shared_ptr<const mqtt::client::TopicSet> lock_service_topics() {
  auto mqtt = locker_mqtt_config();
  mqtt.topics.lockDetection = "tavrin/{boardId}/detection";
  return std::make_shared<const mqtt::client::TopicSet>(mqtt::client::make_topic_set(mqtt));
}

// One lock response as the broker delivered it.
struct Response {
  std::string topic;
  std::string board_id;
  int lock = 0;
  bool success = false;
  std::string message;
  friend bool operator==(const Response&, const Response&) = default;
};

inline bool is_response(const ReceivedMessage& m) { return m.topic.ends_with("/response"); }

class LockServiceTest : public ::testing::Test {
 protected:
  // The main client, connected and announced before the test goes on. Its commands go to `commands`,
  // or nowhere.
  void start_client(runtime::Sender<mqtt::client::LockCommand> commands = {}) {
    auto [tx, rx] = runtime::make_queue<mqtt::client::LockCommand>(64);
    unused_commands_ = std::move(rx);
    if (commands) tx = std::move(commands);
    on_loop(rt_, [&] {
      auto [client, pump] = mqtt::client::MqttClient::start(
          rt_.executor(), config::BrokerAddress{broker_.host(), broker_.port()}, "locker-1", topics_,
          std::move(tx), mqtt::client::PumpSettings{std::chrono::milliseconds(50)});
      client_ = std::move(client);
      client_pump_ = std::move(pump);
    });
    ASSERT_TRUE(probe_->wait_for([](const ReceivedMessage& m) { return m.topic == "svc/locker-1/status"; }));
  }

  void TearDown() override {
    if (client_pump_) {
      client_pump_.abort();
      run_task(rt_, client_pump_.join_for(std::chrono::seconds(10)));
    }
    // The client's queues belong to the loop, which outlives the fixture's members.
    drop_on_loop(rt_, client_, unused_commands_);
  }

  // Waits for at least `n` lock responses and gives all of them in arrival order.
  std::vector<Response> responses(std::size_t n) {
    EXPECT_TRUE(probe_->wait_for_count(is_response, n)) << n << " responses";
    std::vector<Response> out;
    for (const auto& m : probe_->messages()) {
      if (!is_response(m)) continue;
      auto json = nlohmann::json::parse(m.payload);
      out.push_back(Response{m.topic, json["boardId"], json["lockNumber"], json["success"], json["message"]});
      // Validation sizes the response topic's packets with the longest answer; a longer one could
      // make a valid configuration's answers unpublishable.
      if (out.back().lock >= 1 && out.back().lock <= 16) {
        EXPECT_LE(out.back().message.size(), mqtt::wire::kLongestLockAnswer.size()) << out.back().message;
      }
    }
    return out;
  }

  LogCapture logs_;
  MosquittoBroker broker_;
  runtime::Runtime rt_;
  std::unique_ptr<MqttProbe> probe_ = std::make_unique<MqttProbe>(
      broker_.port(), std::vector<std::string>{"tavrin/#", "pcb-control", "svc/#"});
  std::shared_ptr<const mqtt::client::TopicSet> topics_ = lock_service_topics();
  runtime::Receiver<mqtt::client::LockCommand> unused_commands_;
  mqtt::client::MqttClient client_;
  runtime::TaskHandle client_pump_;
};

}  // namespace tavrin::testing
