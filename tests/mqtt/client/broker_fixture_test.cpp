/*
 * Tests the MosquittoBroker fixture, a broker started on a loopback port that MqttProbe clients
 * connect to. The tests check that it relays and retains messages. They check that it can be
 * stopped and started again on the same port with nothing kept across the restart. They check that
 * on start it waits for its own listener rather than any other process on that port, and that
 * brokers running side by side get distinct ports.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {
namespace {

TEST(MosquittoBroker, RelaysMessagesAndSurvivesARestartOnTheSamePort) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  const auto port = broker.port();
  {
    MqttProbe listener(port, {"t/#"});
    MqttProbe sender(port, {});
    // The third argument publishes the message retained. A subscriber already present receives it
    // without the retain flag, while one that subscribes later gets the stored copy with retain
    // set.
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
  // Once the broker is stopped, constructing a probe against its port throws runtime_error.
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

// Another process holding the port answers connects too; the fixture must not take that listener for
// its broker.
TEST(MosquittoBroker, ARestartWaitsForItsOwnListenerNotAnotherOnThePort) {
  MosquittoBroker broker;
  const auto port = broker.port();
  broker.stop();
  // A second listener takes the port the stopped broker used. SO_REUSEADDR lets it bind even
  // though the broker's socket was recently closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in addr = testing::loopback(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // Holds the port until the broker has visibly failed to take it at least once.
  std::atomic<bool> released{false};
  // The holder closes its socket only after the broker's log shows a failed bind, waiting at most
  // 20 s. So start() can return before that only if it mistook the holder's listener for its own.
  std::thread holder([&] {
    testing::wait_until([&] { return broker.log().find("Address already in use") != std::string::npos; },
                        std::chrono::seconds(20));
    released = true;
    ::close(fd);
  });
  broker.start();
  // Read before join, so it records whether the port had been released by the time start()
  // returned.
  const bool was_released = released;
  holder.join();
  EXPECT_TRUE(was_released) << "start() returned while another listener held the port";
  MqttProbe listener(port, {"t/#"});
  MqttProbe sender(port, {});
  ASSERT_TRUE(sender.publish("t/c", "three"));
  EXPECT_TRUE(listener.wait_for("t/c", "three"));
}

TEST(MosquittoBroker, TwoBrokersGetTwoPorts) {
  MosquittoBroker a;
  MosquittoBroker b;
  EXPECT_NE(a.port(), b.port());
  EXPECT_EQ(a.address(), "127.0.0.1:" + std::to_string(a.port()));
}

}  // namespace
}  // namespace tavrin::testing
