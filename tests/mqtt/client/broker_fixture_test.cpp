#include <gtest/gtest.h>

#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"

namespace tavrin::testing {
namespace {

TEST(MosquittoBroker, RelaysMessagesAndSurvivesARestartOnTheSamePort) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  const auto port = broker.port();
  {
    MqttProbe listener(port, {"t/#"});
    MqttProbe sender(port, {});
    ASSERT_TRUE(sender.publish("t/a", "one", true));
    ASSERT_TRUE(listener.wait_for("t/a", "one"));
    EXPECT_FALSE(listener.messages().front().retain);
    MqttProbe late(port, {"t/#"});
    auto retained = late.wait_for("t/a", "one");
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->retain);
  }
  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_THROW(MqttProbe(port, {}), std::runtime_error);
  broker.start();
  EXPECT_EQ(broker.port(), port);
  MqttProbe listener(port, {"t/#"});
  MqttProbe sender(port, {});
  ASSERT_TRUE(sender.publish("t/b", "two"));
  EXPECT_TRUE(listener.wait_for("t/b", "two"));
  // Nothing persists across the restart.
  EXPECT_EQ(listener.count("t/a", "one"), 0u);
}

TEST(MosquittoBroker, TwoBrokersGetTwoPorts) {
  MosquittoBroker a;
  MosquittoBroker b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.address(), "127.0.0.1:" + std::to_string(a.port()));
}

}  // namespace
}  // namespace tavrin::testing
