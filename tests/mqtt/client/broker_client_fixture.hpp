#pragma once
// What the broker-client tests share: a private broker with a probe that records everything on it, the
// loop the client runs on, and the log it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mqtt/client/command.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/recv_until.hpp"
#include "support/run_task.hpp"

namespace tavrin::testing {

class BrokerClientTest : public ::testing::Test {
 protected:
  explicit BrokerClientTest(MosquittoBroker::Options broker = {}) : broker_(broker) {}

  LogCapture log_;
  MosquittoBroker broker_;
  runtime::Runtime rt_;
  std::unique_ptr<MqttProbe> probe_ =
      std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{"#"});
};

// For a client that turns what it receives into lock commands: the client, the commands it gives and
// its pump, which each test leaves stopped.
template <class Client>
class CommandClientTest : public BrokerClientTest {
 protected:
  using BrokerClientTest::BrokerClientTest;

  std::optional<mqtt::client::LockCommand> next_command(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return run_task(rt_, recv_until(commands_, std::chrono::steady_clock::now() + limit));
  }

  // The command the client gave, if one waits.
  std::optional<mqtt::client::LockCommand> waiting_command() {
    std::optional<mqtt::client::LockCommand> command;
    on_loop(rt_, [&] { command = commands_.try_recv(); });
    return command;
  }

  void TearDown() override {
    pump_.abort();
    run_task(rt_, pump_.join_for(std::chrono::seconds(10)));
    // Their queues belong to the loop, which outlives the fixture's members.
    drop_on_loop(rt_, commands_, client_);
  }

  runtime::Receiver<mqtt::client::LockCommand> commands_;
  Client client_;
  runtime::TaskHandle pump_;
};

}  // namespace tavrin::testing
