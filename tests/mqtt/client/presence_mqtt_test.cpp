/*
 * Drives a presence client against a broker fixture and checks what reaches the broker,
 * subscribers and the log. Each fixture test starts the client on the runtime loop, which gives
 * back a client plus pump and heartbeat task handles. A probe subscriber watches the presence
 * topic, a fresh late subscriber reads the broker's retained value, and some tests search the
 * broker's own log. TearDown aborts both tasks, waits for them and drops the client on the loop,
 * so a test may leave them running. Outages are made by stopping and restarting the broker and
 * rebuilding the probe.
 */
#include "mqtt/client/presence_mqtt.hpp"

#include <gtest/gtest.h>

#include "mqtt/client/broker_client_fixture.hpp"
#include "mqtt/client/log_wait.hpp"
#include "mqtt/wire/packets.hpp"
#include "runtime/runtime.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_task.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

namespace tavrin::mqtt::client {
namespace {

using logging::Level;
using testing::dump;
using testing::MqttProbe;
using testing::ReceivedMessage;
using testing::run_task;
using testing::wait_for_prefix;

constexpr const char* kTopic = "presence/locker";

// Builds settings on the fixed topic with payloads "up" and "down"; callers vary only the
// heartbeat interval and retain flag, and may change fields afterwards, as the oversized-payload
// test does.
config::PresenceSettings settings(std::chrono::milliseconds heartbeat, bool retain = true) {
  config::PresenceSettings s;
  s.topic = kTopic;
  s.connectedPayload = "up";
  s.disconnectedPayload = "down";
  s.heartbeatInterval = heartbeat;
  s.retain = retain;
  return s;
}

// A default-constructed handle with no running client must report a failed announcement and still
// let shutdown complete, with no runtime passed to run_task.
TEST(PresenceHandle, NeverStartedFailsInsteadOfCrashing) {
  PresenceMqtt never;
  EXPECT_FALSE(run_task(never.announce()));
  run_task(never.shutdown());
}

class PresenceClientTest : public testing::BrokerClientTest {
 protected:
  void start_client(config::PresenceSettings s) {
    // What a client started before left is the loop's to drop.
    testing::on_loop(rt_, [&] {
      // The 50 ms pump setting and the client id are passed unchanged; the id is what the
      // broker-log checks below look for.
      auto started =
          PresenceMqtt::start(rt_.executor(), config::BrokerAddress{broker_.host(), broker_.port()},
                              "locker-1-presence", std::move(s), PumpSettings{50ms});
      client_ = std::move(started.client);
      pump_ = std::move(started.pump);
      heartbeat_ = std::move(started.heartbeat);
    });
  }

  // The retained payload a newcomer sees on the presence topic.
  std::optional<ReceivedMessage> retained_now() {
    // A new subscriber is handed the retained message on subscribing, so the first delivery with
    // the retain flag set is the broker's current value; ten seconds without one gives an empty
    // optional.
    MqttProbe late(broker_.port(), {kTopic});
    return late.wait_for([](const ReceivedMessage& m) { return m.retain; }, 10s);
  }

  void TearDown() override {
    // Aborting before joining lets the joins finish even for tests that left the tasks running;
    // the client is dropped on the loop only after both tasks were waited for.
    pump_.abort();
    heartbeat_.abort();
    run_task(rt_, pump_.join_for(10s));
    run_task(rt_, heartbeat_.join_for(10s));
    testing::drop_on_loop(rt_, client_);
  }

  PresenceMqtt client_;
  runtime::TaskHandle pump_;
  runtime::TaskHandle heartbeat_;
};

// Covers both ends of the lifetime: the connect announcement reaches a live subscriber and is
// retained, and after shutdown the retained value is "down"; no record may reach warning level.
TEST_F(PresenceClientTest, RetainedConnectedWhileRunningAndDisconnectedAfterShutdown) {
  start_client(settings(5s));
  ASSERT_TRUE(wait_for_prefix(log_, "presence connected; announcing up on presence/locker"));
  EXPECT_TRUE(log_.contains(Level::kInfo, "presence connected; announcing up on presence/locker",
                            "tavrin::mqtt::client"));
  ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
  auto running = retained_now();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->payload, "up");

  run_task(rt_, client_.shutdown());
  // The pump ends by itself after shutdown; join_for reports whether it finished within the limit.
  EXPECT_TRUE(run_task(rt_, pump_.join_for(20s)));
  EXPECT_TRUE(log_.contains(Level::kDebug, "presence pump stopped", "tavrin::mqtt::client"));
  // The heartbeat ended with the shutdown, so a stop need not abort it.
  EXPECT_TRUE(run_task(rt_, heartbeat_.join_for(20s)));
  auto stopped = retained_now();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->payload, "down");
  // Announcements after the end fail quietly.
  EXPECT_FALSE(run_task(rt_, client_.announce()));
  for (const auto& r : log_.records()) EXPECT_LT(r.level, Level::kWarn) << r.message;
}

TEST_F(PresenceClientTest, ConnectsWithTheFixedOptionsAndTheConfiguredWillAndSubscribesToNothing) {
  struct Case {
    bool retain;
    const char* flags;
  };
  // Both retain settings run in one test, restarting the client each round; the flags text is how
  // the broker log shows the will's retain flag, with QoS 1 either way.
  for (const Case c : {Case{true, "(r1, q1)"}, Case{false, "(r0, q1)"}}) {
    SCOPED_TRACE(c.flags);
    start_client(settings(5s, c.retain));
    ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
    const std::string log = testing::without_times(broker_.log());
    // The expected line joins the client id, the fixed option string p2, c1, k30, and a will of 4
    // bytes, the length of "down", on the presence topic.
    EXPECT_NE(log.find(std::string("as locker-1-presence (p2, c1, k30).\nWill message specified (4 bytes) ") +
                       c.flags + ".\n\tpresence/locker\n"),
              std::string::npos)
        << log;
    // No SUBSCRIBE line from this client id shows the presence client only publishes.
    EXPECT_EQ(log.find("Received SUBSCRIBE from locker-1-presence"), std::string::npos) << log;
    run_task(rt_, client_.shutdown());
    ASSERT_TRUE(run_task(rt_, pump_.join_for(20s)));
    heartbeat_.abort();
    ASSERT_TRUE(run_task(rt_, heartbeat_.join_for(20s)));
    // Clearing the probe keeps the second round's wait from matching the first round's "up".
    probe_->clear();
  }
}

// The heartbeat's first tick used to run at once, so every start said "connected" twice within a
// millisecond. The shutdown's payload goes through the same request queue, behind anything queued
// before it, so the count before it is exact; the second case shows the first beat's place.
TEST_F(PresenceClientTest, AnnouncesOnceAtStartAndBeatsOneIntervalAfterTheAnnouncement) {
  const auto up = [](const ReceivedMessage& m) { return m.payload == "up"; };
  {
    SCOPED_TRACE("long interval: one announcement before the stop");
    // With a one-hour interval no beat can fire, so every "up" before the queued "down" is the
    // connection's announcement.
    start_client(settings(1h));
    ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
    run_task(rt_, client_.shutdown());
    ASSERT_TRUE(probe_->wait_for(kTopic, "down"));
    EXPECT_EQ(probe_->count(kTopic, "up"), 1u) << dump(log_);
    ASSERT_TRUE(run_task(rt_, pump_.join_for(20s)));
    ASSERT_TRUE(run_task(rt_, heartbeat_.join_for(20s)));
    probe_->clear();
  }
  {
    SCOPED_TRACE("short interval: the second copy is the first beat");
    // Before the start, so the announcement, and a full interval after it, come later.
    const auto before = std::chrono::steady_clock::now();
    constexpr auto kInterval = 1s;
    start_client(settings(kInterval));
    ASSERT_TRUE(probe_->wait_for_count(up, 2));
    // The second "up" must come at least one full interval after a time taken before start; a beat
    // fired at start would arrive too early and fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - before, kInterval) << dump(log_);
  }
}

TEST_F(PresenceClientTest, HeartbeatRepublishesTheConnectedPayload) {
  start_client(settings(100ms));
  // Five copies at a 100 ms interval need several beats, and the beats leave the payload retained.
  ASSERT_TRUE(probe_->wait_for_count([](const ReceivedMessage& m) { return m.payload == "up"; }, 5));
  ASSERT_TRUE(retained_now());
}

TEST_F(PresenceClientTest, WithoutRetainNothingIsRetainedTheWillIncluded) {
  // With retain off neither the announcements nor the will are retained: aborting the pump drops
  // the connection so the broker sends the will, and a late subscriber then sees nothing retained.
  start_client(settings(100ms, false));
  ASSERT_TRUE(probe_->wait_for_count([](const ReceivedMessage& m) { return m.payload == "up"; }, 2));
  heartbeat_.abort();
  pump_.abort();
  ASSERT_TRUE(run_task(rt_, pump_.join_for(20s)));
  auto will = probe_->wait_for(kTopic, "down");
  ASSERT_TRUE(will);
  for (const auto& m : probe_->messages_on(kTopic)) EXPECT_FALSE(m.retain);
  MqttProbe late(broker_.port(), {kTopic});
  ASSERT_TRUE(late.publish("marker", "m"));
  EXPECT_TRUE(late.messages_on(kTopic).empty());
}

TEST_F(PresenceClientTest, LostConnectionLeavesTheRetainedWill) {
  // Aborting the pump without a shutdown drops the connection, so the broker publishes the will;
  // with retain on it becomes the retained value.
  start_client(settings(5s));
  ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
  heartbeat_.abort();
  pump_.abort();
  ASSERT_TRUE(run_task(rt_, pump_.join_for(20s)));
  ASSERT_TRUE(probe_->wait_for(kTopic, "down"));
  auto left = retained_now();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->payload, "down");
}

TEST_F(PresenceClientTest, ZeroIntervalMeansNoHeartbeatButStillAnnouncesOnConnection) {
  // A zero interval ends the heartbeat task at once, yet after the broker restarts the client
  // announces "up" again, so the announcement belongs to each connection and not to the heartbeat.
  start_client(settings(0ms));
  EXPECT_TRUE(run_task(rt_, heartbeat_.join_for(20s)));
  ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
  // The probe is dropped before the broker stops and rebuilt after it restarts, since its
  // connection cannot survive the outage.
  probe_.reset();
  broker_.stop();
  ASSERT_TRUE(wait_for_prefix(log_, "presence MQTT error (will keep retrying): "));
  broker_.start();
  probe_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{kTopic});
  ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
}

// A payload the client cannot publish (its packet above the limit) is a warning on every connection
// and once for the heartbeat, never an "announcing" line, and the goodbye still goes out.
TEST_F(PresenceClientTest, AnAnnouncementThatCannotBePublishedIsAWarning) {
  config::PresenceSettings s = settings(20ms);
  // A payload as long as the packet limit cannot fit once the topic and header are added, so every
  // publish of it is refused.
  s.connectedPayload = std::string(wire::kMaxPacketSize, 'u');
  // The expected text takes the packet size from the same helper the client is checked against, so
  // only the 10240-byte limit is spelled out.
  const std::string refused =
      "presence MQTT failed to publish " + s.connectedPayload + " on presence/locker: " + "packet of " +
      std::to_string(wire::publish_packet_size(std::string(kTopic).size(), s.connectedPayload.size(), 1)) +
      " bytes exceeds the limit of 10240 bytes";
  start_client(s);
  // The connection's own announcement and the heartbeat's.
  const auto warned = [&] {
    std::size_t n = 0;
    for (const auto& r : log_.records()) n += r.level == Level::kWarn && r.message == refused;
    return n;
  };
  // The substr keeps failure output bounded, since each refusal line holds the whole payload.
  ASSERT_TRUE(testing::wait_until([&] { return warned() >= 2; }, 20s)) << dump(log_).substr(0, 2000);
  run_task(rt_, client_.shutdown());
  EXPECT_TRUE(probe_->wait_for(kTopic, "down"));
  // However many beats came meanwhile.
  EXPECT_EQ(warned(), 2u);
  for (const auto& r : log_.records()) {
    EXPECT_FALSE(r.message.starts_with("presence connected; announcing")) << r.message.substr(0, 80);
    EXPECT_TRUE(r.level < Level::kWarn || r.message == refused) << r.message.substr(0, 200);
  }
}

TEST_F(PresenceClientTest, ShutdownWithTheBrokerDownAndAFullQueueComesBack) {
  broker_.stop();
  probe_.reset();
  start_client(settings(0ms));
  ASSERT_TRUE(wait_for_prefix(log_, "presence MQTT error (will keep retrying): "));
  // What a heartbeat leaves behind after a long outage.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(run_task(rt_, client_.announce()));
  run_task(rt_, client_.shutdown(), 30s);
  for (const auto& r : log_.records()) EXPECT_LE(r.level, Level::kInfo) << r.message;
}

TEST_F(PresenceClientTest, BrokerOutageGivesOnlyDebugLines) {
  // Repeated connection failures are logged only at debug level, both tasks stay alive through the
  // outage, and the client announces once the broker returns.
  broker_.stop();
  probe_.reset();
  start_client(settings(100ms));
  ASSERT_TRUE(wait_for_prefix(log_, "presence MQTT error (will keep retrying): ", 3));
  // The heartbeat meanwhile queues its announcements; nothing ends.
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return heartbeat_.finished(); }));
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return pump_.finished(); }));
  broker_.start();
  probe_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{kTopic});
  ASSERT_TRUE(probe_->wait_for(kTopic, "up"));
  for (const auto& r : log_.records()) {
    EXPECT_EQ(r.target, "tavrin::mqtt::client");
    EXPECT_LE(r.level, Level::kInfo) << r.message;
    if (r.message.starts_with("presence MQTT error")) {
      EXPECT_EQ(r.level, Level::kDebug);
    }
  }
}

}  // namespace
}  // namespace tavrin::mqtt::client
