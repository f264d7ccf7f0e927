/*
 * Checks the legacy MQTT client, which uses one topic for both directions. `parse_legacy_command`
 * turns exactly two trimmed texts into unlock commands for board 0. `legacy_mirror_text` turns
 * lock 1 and lock 2 status events into fixed sensor texts. `LegacyClientTest` starts a
 * `LegacyMqtt` against a test broker and uses a probe client on the same topic to publish commands
 * and observe what the client sends. The cases cover connect options, the will message,
 * reconnection, shutdown and how the pump ends.
 */
#include "mqtt/client/legacy_mqtt.hpp"

#include <gtest/gtest.h>

#include "mqtt/client/broker_client_fixture.hpp"
#include "mqtt/client/log_wait.hpp"
#include "runtime/runtime.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::mqtt::client {
namespace {

using logging::Level;
using testing::dump;
using testing::MqttProbe;
using testing::run_task;
using testing::wait_for_prefix;

// Commands arrive on this topic and mirrored texts, announcements and the will go out on it.
constexpr const char* kTopic = "pcb-control";

// Leading and trailing whitespace is trimmed, including the multi-byte sequences in the fourth
// case. Case and inner spacing must match exactly. A trailing invalid byte or NUL makes the text
// unknown. Commands always target board 0.
TEST(LegacyCommand, OnlyTheTwoFixedTextsAfterTrimming) {
  struct Case {
    std::string payload;
    std::optional<LockCommand> command;
  };
  const Case cases[] = {
      {"lock/1/open", LockCommand{CommandAction::kUnlock, 0, 1}},
      {"lock/2/open", LockCommand{CommandAction::kUnlock, 0, 2}},
      {"  lock/1/open \r\n", LockCommand{CommandAction::kUnlock, 0, 1}},
      {"\t\xC2\xA0lock/2/open\xE2\x80\x83", LockCommand{CommandAction::kUnlock, 0, 2}},
      {"LOCK/1/OPEN", std::nullopt},
      {"lock/3/open", std::nullopt},
      {"lock/1/close", std::nullopt},
      {"lock/1/open/", std::nullopt},
      {"lock /1/open", std::nullopt},
      {"lock/1/open\xFF", std::nullopt},
      {"connected", std::nullopt},
      {"disconnected", std::nullopt},
      {"shelf-sensor/open", std::nullopt},
      {"", std::nullopt},
      {std::string("lock/1/open\0", 12), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_legacy_command(c.payload), c.command) << c.payload;
}

// Lock 1 gives "shelf-sensor" and lock 2 gives "dropbox-sensor", on any board, with "open" or
// "close" taken from the status flag. Other locks, door status and board connection events give no
// text.
TEST(LegacyMirror, LocksOneAndTwoOfAnyBoardOnly) {
  using E = MonitorEvent;
  struct Case {
    MonitorEvent event;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {{E::LockStatus{true, 0, 1}}, "shelf-sensor/open"},
      {{E::LockStatus{false, 3, 1}}, "shelf-sensor/close"},
      {{E::LockStatus{true, 7, 2}}, "dropbox-sensor/open"},
      {{E::LockStatus{false, 15, 2}}, "dropbox-sensor/close"},
      {{E::LockStatus{true, 0, 3}}, std::nullopt},
      {{E::LockStatus{true, 0, 16}}, std::nullopt},
      {{E::DoorStatus{true, 0, 1}}, std::nullopt},
      {{E::BoardConnection{"Board responding normally", true, 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_mirror_text(c.event), c.text);
}

class LegacyClientTest : public testing::CommandClientTest<LegacyMqtt> {
 protected:
  // Runs on the runtime loop, so assigning over an earlier `client_` or `pump_` releases it there.
  // The receiving end of the 64-slot queue is kept for `next_command`.
  void start_client() {
    // What a client started before left is the loop's to drop.
    testing::on_loop(rt_, [&] {
      auto [tx, rx] = runtime::make_queue<LockCommand>(64);
      commands_ = std::move(rx);
      auto [client, pump] =
          LegacyMqtt::start(rt_.executor(), config::BrokerAddress{broker_.host(), broker_.port()},
                            "locker-1-legacy", kTopic, std::move(tx), PumpSettings{200ms});
      client_ = std::move(client);
      pump_ = std::move(pump);
    });
  }

  // `connections` is how many times the connect log line must have appeared. The marker text
  // differs per connection, so a second call cannot be satisfied by the first call's marker coming
  // back.
  void wait_until_subscribed(std::size_t connections = 1) {
    ASSERT_TRUE(wait_for_prefix(log_, "legacy MQTT connected; subscribing to pcb-control", connections));
    // The broker has taken the subscription once a text the client sends after it comes through:
    // both travel on the same connection.
    const std::string marker = "marker-" + std::to_string(connections);
    std::string payload = marker;
    ASSERT_TRUE(run_task(rt_, client_.publish(std::move(payload))));
    ASSERT_TRUE(probe_->wait_for(kTopic, marker));
  }
};

// The texts published between the two valid commands must queue nothing and log nothing at warning
// level or above. `waiting_command` confirms the queue is empty afterwards.
TEST_F(LegacyClientTest, AcceptsTheFixedCommandsAndIgnoresOtherTexts) {
  start_client();
  wait_until_subscribed();
  ASSERT_TRUE(probe_->publish(kTopic, "  lock/1/open \n"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 0, 1}));
  for (const char* text : {"LOCK/1/OPEN", "lock/3/open", "lock/1/close", "\xFF\xFE", "connected"}) {
    ASSERT_TRUE(probe_->publish(kTopic, text));
  }
  ASSERT_TRUE(probe_->publish(kTopic, "lock/2/open"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 0, 2}));
  EXPECT_EQ(waiting_command(), std::nullopt);
  for (const auto& r : log_.records()) EXPECT_LT(r.level, Level::kWarn) << r.message;
}

// In the broker log, p2 is the protocol, c1 is a clean session and k30 is the keepalive. The
// 12-byte will matches the length of "disconnected", sent with retain 0 and QoS 1 on pcb-control.
TEST_F(LegacyClientTest, ConnectsWithTheFixedOptionsAndANonRetainedWill) {
  start_client();
  wait_until_subscribed();
  const std::string log = testing::without_times(broker_.log());
  EXPECT_NE(log.find("as locker-1-legacy (p2, c1, k30).\nWill message specified (12 bytes) (r0, q1).\n"
                     "\tpcb-control\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Received SUBSCRIBE from locker-1-legacy\n\tpcb-control (QoS 1)"), std::string::npos)
      << log;
}

// The door event and the lock 3 event mirror nothing, so only two texts arrive. They are published
// in order on one connection, so waiting for the last one is enough. Markers left by
// `wait_until_subscribed` are filtered out.
TEST_F(LegacyClientTest, MirrorsLockEventsAsPlainNonRetainedTexts) {
  start_client();
  wait_until_subscribed();
  run_task(rt_, client_.mirror_event(MonitorEvent{MonitorEvent::LockStatus{true, 7, 2}}));
  run_task(rt_, client_.mirror_event(MonitorEvent{MonitorEvent::DoorStatus{true, 7, 2}}));
  run_task(rt_, client_.mirror_event(MonitorEvent{MonitorEvent::LockStatus{true, 7, 3}}));
  run_task(rt_, client_.mirror_event(MonitorEvent{MonitorEvent::LockStatus{false, 0, 1}}));
  auto closed = probe_->wait_for(kTopic, "shelf-sensor/close");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->retain);
  std::vector<std::string> texts;
  for (const auto& m : probe_->messages_on(kTopic)) {
    if (!m.payload.starts_with("marker")) texts.push_back(m.payload);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"dropbox-sensor/open", "shelf-sensor/close"}));
}

// No "connected" text follows the first connection. After the takeover and reconnect, the pump
// sends exactly one.
TEST_F(LegacyClientTest, AnnouncesAgainOnlyAfterAReconnection) {
  start_client();
  wait_until_subscribed();
  // The first connection is announced by the caller, not by the pump.
  EXPECT_EQ(probe_->count(kTopic, "connected"), 0u);
  // Another client with our id takes the session over: the broker drops our connection while the
  // probe stays subscribed and sees everything that follows.
  { MqttProbe impostor(broker_.port(), {}, "locker-1-legacy"); }
  ASSERT_TRUE(wait_for_prefix(log_, "legacy MQTT connection error: "));
  ASSERT_TRUE(wait_for_prefix(log_, "legacy MQTT connected; subscribing to pcb-control", 2));
  ASSERT_TRUE(probe_->wait_for(kTopic, "connected"));
  wait_until_subscribed(2);
  EXPECT_EQ(probe_->count(kTopic, "connected"), 1u);
  ASSERT_TRUE(probe_->publish(kTopic, "lock/1/open"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 0, 1}));
  // A connection lost to a takeover is logged as a warning, not an error.
  testing::expect_level(log_, "legacy MQTT connection error: ", Level::kWarn);
}

// Shutdown sends "disconnected" without retain, then a clean disconnect, so the broker does not
// also send the will. That is why the count stays at 1 after the later marker.
TEST_F(LegacyClientTest, ShutdownSaysDisconnectedAndStopsWithoutTheWill) {
  start_client();
  wait_until_subscribed();
  run_task(rt_, client_.shutdown());
  EXPECT_TRUE(run_task(rt_, pump_.join_for(20s)));
  EXPECT_TRUE(log_.contains(Level::kDebug, "legacy MQTT pump stopped", "tavrin::mqtt::client")) << dump(log_);
  auto bye = probe_->wait_for(kTopic, "disconnected");
  ASSERT_TRUE(bye);
  EXPECT_FALSE(bye->retain);
  // The broker saw DISCONNECT: no will follows. A marker after it proves the order.
  ASSERT_TRUE(probe_->publish(kTopic, "after"));
  ASSERT_TRUE(probe_->wait_for(kTopic, "after"));
  EXPECT_EQ(probe_->count(kTopic, "disconnected"), 1u);
  std::string late = "late";
  // Once the client's loop has ended, `publish` fails and logs the reason.
  EXPECT_FALSE(run_task(rt_, client_.publish(std::move(late))));
  EXPECT_TRUE(
      log_.contains(Level::kWarn, "legacy MQTT failed to publish late: the client's event loop has ended"));
}

// With no broker and 64 publishes waiting, `shutdown` still returns within 30 seconds. The
// "disconnected" text is dropped with a warning because the request queue stayed full.
TEST_F(LegacyClientTest, ShutdownWithTheBrokerDownAndAFullQueueComesBack) {
  broker_.stop();
  probe_.reset();
  start_client();
  ASSERT_TRUE(wait_for_prefix(log_, "legacy MQTT connection error: "));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(run_task(rt_, client_.publish("shelf-sensor/open")));
  run_task(rt_, client_.shutdown(), 30s);
  EXPECT_TRUE(log_.contains(Level::kWarn,
                            "legacy MQTT failed to publish disconnected: the request queue stayed full"))
      << dump(log_);
}

// Aborting the pump ends the connection without a disconnect, so the broker publishes the
// non-retained will.
TEST_F(LegacyClientTest, LostConnectionLeavesTheWill) {
  start_client();
  wait_until_subscribed();
  pump_.abort();
  ASSERT_TRUE(run_task(rt_, pump_.join_for(20s)));
  auto will = probe_->wait_for(kTopic, "disconnected");
  ASSERT_TRUE(will);
  EXPECT_FALSE(will->retain);
}

// Dropping the command receiver makes the pump end on the next command it takes, without the "pump
// stopped" log line.
TEST_F(LegacyClientTest, EndsSilentlyWhenACommandFindsTheCommandPumpGone) {
  start_client();
  wait_until_subscribed();
  testing::drop_on_loop(rt_, commands_);
  ASSERT_TRUE(probe_->publish(kTopic, "lock/2/open"));
  EXPECT_TRUE(run_task(rt_, pump_.join_for(20s)));
  EXPECT_EQ(log_.count("legacy MQTT pump stopped"), 0u);
}

}  // namespace
}  // namespace tavrin::mqtt::client
