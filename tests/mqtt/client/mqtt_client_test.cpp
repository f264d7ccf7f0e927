/*
 * Runs MqttClient end to end against a private mosquitto broker provided by the fixture. An
 * MqttProbe subscribes to everything and also publishes commands toward the client. start_client
 * creates a 64-slot LockCommand queue, starts the client and its pump on the runtime's loop, and
 * keeps the receiving end for next_command(). Tests then check the broker's own log, the captured
 * service log and what the probes receive. The later tests cover reconnection, retained status and
 * last will, packet size limits, bounded queues under outage and load, and brokers that refuse or
 * never answer.
 */
#include "mqtt/client/mqtt_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "config/config.hpp"
#include "config/sample_config.hpp"
#include "mqtt/client/broker_client_fixture.hpp"
#include "mqtt/client/log_wait.hpp"
#include "mqtt/wire/packets.hpp"
#include "runtime/runtime.hpp"
#include "support/locker_mqtt_config.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::mqtt::client {
namespace {

using logging::Level;
using testing::dump;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::MqttProbe;
using testing::ReceivedMessage;
using testing::run_task;
using testing::wait_for_prefix;

// Log target that the client's lines are expected under.
constexpr const char* kTarget = "tavrin::mqtt::client";
// Must match the status topic built for client id locker-1 from the shared test config.
constexpr const char* kStatusTopic = "svc/locker-1/status";

std::shared_ptr<const TopicSet> make_topics() {
  return std::make_shared<const TopicSet>(make_topic_set(testing::locker_mqtt_config()));
}

// A missing "connected" key defaults to the opposite of the wanted value, so such a payload never
// matches; text that is not JSON is discarded instead of throwing.
bool is_status(const ReceivedMessage& m, bool connected) {
  if (m.topic != kStatusTopic) return false;
  auto json = nlohmann::json::parse(m.payload, nullptr, false);
  return !json.is_discarded() && json.value("connected", !connected) == connected;
}

// One main client against a private broker, with a probe listening to everything.
class MainClientTest : public testing::CommandClientTest<MqttClient> {
 protected:
  using testing::CommandClientTest<MqttClient>::CommandClientTest;

  // The command queue ends and the client are created and assigned on the loop thread, so a client
  // and pump left from an earlier start_client are released there too.
  void start_client(std::string host = "127.0.0.1", std::string client_id = "locker-1") {
    // What a client started before left is the loop's to drop.
    testing::on_loop(rt_, [&] {
      auto [tx, rx] = runtime::make_queue<LockCommand>(64);
      commands_ = std::move(rx);
      auto [client, pump] =
          MqttClient::start(rt_.executor(), config::BrokerAddress{std::move(host), broker_.port()},
                            std::move(client_id), topics_, std::move(tx), PumpSettings{50ms});
      client_ = std::move(client);
      pump_ = std::move(pump);
    });
  }

  // Waits for the client to be subscribed and announced.
  void wait_until_ready(std::size_t connections = 1) {
    // Counting per connection lets a reconnect test wait for the second subscription and second
    // online status instead of matching the first ones again.
    ASSERT_TRUE(wait_for_prefix(log_, "subscribed to tavrin/+/lock/+/command", connections));
    ASSERT_TRUE(
        probe_->wait_for_count([](const ReceivedMessage& m) { return is_status(m, true); }, connections));
  }

  // Shared with the client; a test may replace it before start_client to use other topics.
  std::shared_ptr<const TopicSet> topics_ = make_topics();
};

TEST_F(MainClientTest, SubscribesAnnouncesAndTurnsCommandsIntoLockCommands) {
  start_client();
  wait_until_ready();
  EXPECT_TRUE(log_.contains(Level::kInfo, "connected to MQTT broker", kTarget));
  EXPECT_TRUE(log_.contains(Level::kInfo, "subscribed to tavrin/+/lock/+/command", kTarget));

  auto status = probe_->wait_for([](const ReceivedMessage& m) { return is_status(m, true); });
  ASSERT_TRUE(status);
  auto json = nlohmann::json::parse(status->payload);
  EXPECT_EQ(json["serviceId"], "locker-1");
  EXPECT_EQ(json["version"], std::string(service_version()));
  EXPECT_TRUE(json.contains("uptime"));
  // Retained: a newcomer learns it at once.
  MqttProbe late(broker_.port(), {kStatusTopic});
  auto retained = late.wait_for([](const ReceivedMessage& m) { return is_status(m, true); });
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->retain);

  // An explicit "status" action is sent first. The next publish uses zero-padded numbers and an
  // empty object, which parse as board 15, lock 16 and default to unlock.
  ASSERT_TRUE(probe_->publish("tavrin/3/lock/5/command", R"({"action":"status"})"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kStatus, 3, 5}));
  ASSERT_TRUE(probe_->publish("tavrin/015/lock/016/command", "{}"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 15, 16}));
}

// What reaches the broker, from its own log: MQTT 3.1.1 (p2), clean session (c1), keep-alive 30 s,
// the retained QoS 1 will on the status topic, and on the connection acknowledgement the
// subscription before the retained status.
TEST_F(MainClientTest, ConnectsWithTheFixedOptionsAndSubscribesBeforeAnnouncing) {
  start_client();
  wait_until_ready();
  // Time stamps are stripped so that consecutive broker lines can be found as one string.
  const std::string log = testing::without_times(broker_.log());
  const std::string will = service_offline_will(*topics_).payload;
  // The will size in the broker's line is taken from service_offline_will, so any change to the
  // will's bytes is tracked here.
  EXPECT_NE(log.find("as locker-1 (p2, c1, k30).\nWill message specified (" + std::to_string(will.size()) +
                     " bytes) (r1, q1).\n\t" + kStatusTopic + "\n"),
            std::string::npos)
      << log;
  const auto subscribe = log.find("Received SUBSCRIBE from locker-1\n\ttavrin/+/lock/+/command (QoS 1)");
  const auto announce = log.find("Received PUBLISH from locker-1 (d0, q1, r1, ");
  ASSERT_NE(subscribe, std::string::npos) << log;
  ASSERT_NE(announce, std::string::npos) << log;
  // The subscription must come before the retained announcement, so the service is never shown
  // online before it can take commands.
  EXPECT_LT(subscribe, announce);
}

// Names are looked up away from the runtime's threads; the client gets there all the same.
TEST_F(MainClientTest, ReachesABrokerNamedByHostName) {
  start_client("localhost");
  wait_until_ready();
  ASSERT_TRUE(probe_->publish("tavrin/2/lock/3/command", "{}"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 2, 3}));
}

TEST_F(MainClientTest, AHostNameWithoutAddressIsAConnectionErrorThatIsRetried) {
  start_client("no-such-host.invalid");
  // The .invalid domain never resolves. Two matching lines show the attempt is repeated; the line
  // is also logged as a warning, and the pump keeps running.
  const std::string error = "MQTT connection error: could not look up no-such-host.invalid: ";
  ASSERT_TRUE(wait_for_prefix(log_, error, 2)) << dump(log_);
  testing::expect_level(log_, error, Level::kWarn);
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return pump_.finished(); }));
}

TEST_F(MainClientTest, BadBodiesGiveOneWarningEachAndNoCommand) {
  start_client();
  wait_until_ready();
  struct Case {
    std::string payload;
    std::string shown;
  };
  // 5000 nested brackets: well formed but deep, and it must still end as one warning and no
  // command.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const Case cases[] = {
      {R"({"action":"open"})", R"({"action":"open"})"},
      {"unlock", "unlock"},
      {"", ""},
      {"\xFF\xFEnot json\xC3", "\xEF\xBF\xBD\xEF\xBF\xBDnot json\xEF\xBF\xBD"},
      {deep, deep},
      {std::string("{\0}", 3), std::string("{\0}", 3)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(probe_->publish("tavrin/1/lock/2/command", c.payload));
    const std::string line = "ignoring unparseable command on tavrin/1/lock/2/command: " + c.shown;
    ASSERT_TRUE(log_.wait_for(line)) << c.payload.substr(0, 40);
    // Exactly one warning per bad body, not one per attempt or per parse stage.
    EXPECT_EQ(log_.count(line), 1u);
  }
  // A good command afterwards still goes through, and nothing came before it.
  ASSERT_TRUE(probe_->publish("tavrin/1/lock/2/command", "{}"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 1, 2}));
  // The bad bodies queued nothing else.
  EXPECT_EQ(waiting_command(), std::nullopt);
  for (const auto& r : log_.records()) {
    if (r.level == Level::kWarn) {
      EXPECT_TRUE(r.message.starts_with("ignoring unparseable command")) << r.message;
    }
  }
}

TEST_F(MainClientTest, PublishesRetainedAndPlainMessagesAndRefusesWildcardTopics) {
  start_client();
  wait_until_ready();
  // No timestamp argument is passed, so these builders use the real-time clock.
  const auto board = event_message(
      *topics_, MonitorEvent{MonitorEvent::BoardConnection{"Board responding normally", true, 2}});
  const auto lock = event_message(*topics_, MonitorEvent{MonitorEvent::LockStatus{true, 2, 7}});
  EXPECT_TRUE(run_task(rt_, client_.publish(board)));
  EXPECT_TRUE(run_task(rt_, client_.publish(lock)));
  auto got_lock = probe_->wait_for(lock.topic, lock.payload);
  ASSERT_TRUE(got_lock);
  // Lock status is sent without retain, so the late probe below must not get it, while it does get
  // the retained board message.
  EXPECT_FALSE(got_lock->retain);
  MqttProbe late(broker_.port(), {"tavrin/#"});
  auto got_board = late.wait_for(board.topic, board.payload);
  ASSERT_TRUE(got_board);
  EXPECT_TRUE(got_board->retain);
  EXPECT_EQ(late.messages_on(lock.topic).size(), 0u);

  OutboundMessage wild{"tavrin/+/x", "{}", false, 1};
  // Wildcard topics are refused locally with a warning; the marker that follows shows that neither
  // reached the broker.
  EXPECT_FALSE(run_task(rt_, client_.publish(wild)));
  EXPECT_TRUE(log_.contains(
      Level::kWarn, "failed to publish tavrin/+/x: wildcards (+ and #) are not allowed in a topic name"));
  OutboundMessage hash{"tavrin/#", "{}", false, 1};
  EXPECT_FALSE(run_task(rt_, client_.publish(hash)));
  // Nothing of them reached the broker: a marker published afterwards arrives with nothing before it.
  OutboundMessage marker{"marker", "m", false, 1};
  EXPECT_TRUE(run_task(rt_, client_.publish(marker)));
  ASSERT_TRUE(probe_->wait_for("marker", "m"));
  for (const auto& m : probe_->messages()) EXPECT_EQ(m.topic.find_first_of("+#"), std::string::npos);
}

TEST_F(MainClientTest, ShutdownLeavesTheRetainedOfflineStatusAndNoWill) {
  start_client();
  wait_until_ready();
  // A graceful shutdown publishes a timed offline status; then the pump ends and logs that it
  // stopped.
  run_task(rt_, client_.shutdown(*topics_));
  EXPECT_TRUE(run_task(rt_, pump_.join_for(20s)));
  EXPECT_TRUE(log_.contains(Level::kDebug, "MQTT pump stopped", kTarget));
  auto offline = probe_->wait_for([](const ReceivedMessage& m) { return is_status(m, false); });
  ASSERT_TRUE(offline) << dump(log_);
  auto json = nlohmann::json::parse(offline->payload);
  // Unlike the will, this status has a real timestamp and the version, which tells the two apart.
  EXPECT_NE(json["timestamp"], 0);
  EXPECT_EQ(json["version"], std::string(service_version()));
  // The retained value a newcomer sees is this status, not the will.
  MqttProbe late(broker_.port(), {kStatusTopic});
  auto retained = late.wait_for([](const ReceivedMessage& m) { return m.topic == kStatusTopic; });
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->payload, offline->payload);
  // The will never appears on the status topic, because a clean disconnect makes the broker
  // discard it.
  EXPECT_EQ(probe_->count(kStatusTopic, service_offline_will(*topics_).payload), 0u) << broker_.log();
  // Publishing after the end fails instead of waiting.
  EXPECT_FALSE(run_task(rt_, client_.publish(service_status(*topics_, true))));
}

TEST_F(MainClientTest, LosingTheConnectionWithoutShutdownPublishesTheWill) {
  start_client();
  wait_until_ready();
  // Abort ends the pump without a clean disconnect, so the broker publishes the stored will.
  pump_.abort();
  ASSERT_TRUE(run_task(rt_, pump_.join_for(20s)));
  const std::string will = R"({"serviceId":"locker-1","connected":false,"timestamp":0})";
  auto got = probe_->wait_for(kStatusTopic, will);
  ASSERT_TRUE(got);
  MqttProbe late(broker_.port(), {kStatusTopic});
  auto retained = late.wait_for(kStatusTopic, will);
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->retain);
}

TEST_F(MainClientTest, ReconnectsAfterABrokerRestartAndAnnouncesAgain) {
  start_client();
  wait_until_ready();
  // The probe is dropped before the broker stops and rebuilt after it restarts, since its
  // connection does not survive the restart.
  probe_.reset();
  broker_.stop();
  // Two errors show that the client kept retrying while the broker was down.
  ASSERT_TRUE(wait_for_prefix(log_, "MQTT connection error: ", 2));
  broker_.start();
  probe_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{"#"});
  ASSERT_TRUE(wait_for_prefix(log_, "subscribed to tavrin/+/lock/+/command", 2));
  EXPECT_TRUE(probe_->wait_for([](const ReceivedMessage& m) { return is_status(m, true); }));
  // A JSON array body is also taken as an unlock, here for board 0, lock 1.
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", "[\"unlock\",100]"));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 0, 1}));
  // Every connection error logged during the outage must be a warning.
  testing::expect_level(log_, "MQTT connection error: ", Level::kWarn);
}

// A stopping client leaves its command filter: every command that came before is on the queue when
// that is done, and a later reconnection does not subscribe again.
TEST_F(MainClientTest, StopTakingHandsOnWhatCameAndSubscribesNoMore) {
  start_client();
  wait_until_ready();
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", "{}"));
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/2/command", R"({"action":"status"})"));
  // Once stop_taking returns, both commands published before it are already queued, so zero-wait
  // reads get them in order.
  EXPECT_TRUE(run_task(rt_, client_.stop_taking(*topics_, 20s)));
  EXPECT_EQ(next_command(0ms), (LockCommand{CommandAction::kUnlock, 0, 1}));
  EXPECT_EQ(next_command(0ms), (LockCommand{CommandAction::kStatus, 0, 2}));

  probe_.reset();
  broker_.stop();
  broker_.start();
  ASSERT_TRUE(wait_for_prefix(log_, "connected to MQTT broker", 2));
  // The second connection logs "connected" but makes no new subscription, leaving one subscribe
  // line in total.
  EXPECT_EQ(testing::count_prefix(log_, "subscribed to "), 1u);
}

TEST_F(MainClientTest, EndsWhenACommandFindsTheCommandPumpGone) {
  start_client();
  wait_until_ready();
  // Dropping the receiver makes the next command's hand-off fail, which ends the pump.
  testing::drop_on_loop(rt_, commands_);
  ASSERT_TRUE(probe_->publish("tavrin/0/lock/1/command", "{}"));
  EXPECT_TRUE(run_task(rt_, pump_.join_for(20s)));
  EXPECT_TRUE(log_.contains(Level::kDebug, "command receiver dropped; stopping MQTT pump", kTarget));
  // This end is logged by its own debug line instead of the normal stop line.
  EXPECT_EQ(log_.count("MQTT pump stopped"), 0u);
}

// One message too big, from any client allowed to publish, is dropped with one warning that names
// the topic and size and never shows the body; the connection and the commands around it carry on.
TEST_F(MainClientTest, PacketsAboveTheSizeLimitAreDroppedAndTheConnectionKept) {
  start_client();
  wait_until_ready();
  const std::string topic = "tavrin/1/lock/2/command";
  // 1 + 2 (remaining length) + 2 + topic + 2 (packet id) + payload = 10240 bytes exactly.
  const std::size_t fits = 10240 - 7 - topic.size();
  const std::string body = R"({"x":")";
  // 6 bytes of prefix, 10202 letters and 2 closing bytes make 10210; the unknown key still leaves
  // a valid unlock command.
  const std::string at_limit = body + std::string(fits - body.size() - 2, 'a') + R"("})";
  ASSERT_EQ(at_limit.size(), fits);
  ASSERT_TRUE(probe_->publish(topic, at_limit));
  EXPECT_EQ(next_command(), (LockCommand{CommandAction::kUnlock, 1, 2}));

  // One more letter gives 10211 payload bytes and a 10241-byte packet; huge carries about 1 MiB of
  // letters.
  const std::string over = body + std::string(fits - body.size() - 1, 'b') + R"("})";
  const std::string huge = body + std::string(1 << 20, 'c') + R"("})";
  for (const std::string* big : {&over, &huge}) {
    ASSERT_TRUE(probe_->publish(topic, *big));
    // A command right after each oversized one must still arrive, showing that the connection was
    // kept.
    ASSERT_TRUE(probe_->publish("tavrin/3/lock/4/command", R"({"action":"status"})"));
    EXPECT_EQ(next_command(), (LockCommand{CommandAction::kStatus, 3, 4}));
  }
  EXPECT_TRUE(log_.contains(Level::kWarn,
                            "ignoring oversized message on tavrin/1/lock/2/command: incoming packet of 10241 "
                            "bytes exceeds the limit of 10240 bytes",
                            kTarget))
      << dump(log_);
  EXPECT_TRUE(log_.contains(Level::kWarn,
                            "ignoring oversized message on tavrin/1/lock/2/command: incoming packet of " +
                                std::to_string(publish_packet_size(topic.size(), huge.size(), 1)) +
                                " bytes exceeds the limit of 10240 bytes",
                            kTarget))
      << dump(log_);
  EXPECT_EQ(testing::count_prefix(log_, "ignoring oversized message on "), 2u);
  for (const auto& r : log_.records()) {
    // Runs of the filler letters must appear in no log line, so the body is never logged.
    EXPECT_EQ(r.message.find("bbbbbbbb"), std::string::npos) << r.message.substr(0, 200);
    EXPECT_EQ(r.message.find("cccccccc"), std::string::npos) << r.message.substr(0, 200);
  }
  EXPECT_EQ(testing::count_prefix(log_, "MQTT connection error: "), 0u);
  // Still the first connection: no drop and reconnect happened.
  EXPECT_EQ(log_.count("connected to MQTT broker"), 1u);
  EXPECT_EQ(waiting_command(), std::nullopt);
  // Whatever the broker published before the marker has reached the probe: no will among it.
  ASSERT_TRUE(probe_->publish("test/marker", "m"));
  ASSERT_TRUE(probe_->wait_for("test/marker", "m"));
  for (const auto& m : probe_->messages()) EXPECT_FALSE(is_status(m, false)) << m.payload;
  // Our own packets are bounded the same way, before anything is sent.
  OutboundMessage big{"big", std::string(10240, 'b'), false, 1};
  EXPECT_FALSE(run_task(rt_, client_.publish(big)));
  EXPECT_TRUE(log_.contains(Level::kWarn,
                            "failed to publish big: packet of 10250 bytes exceeds the limit of 10240 bytes"));
  // A long topic shows cut in the line.
  OutboundMessage long_topic{std::string(20000, 't'), "x", false, 1};
  EXPECT_FALSE(run_task(rt_, client_.publish(long_topic)));
  EXPECT_TRUE(
      log_.contains(Level::kWarn, "failed to publish " + std::string(200, 't') +
                                      "\u2026 (20000 bytes): packet of 20009 bytes exceeds the limit of "
                                      "10240 bytes"))
      << dump(log_).substr(0, 2000);
}

// A broker that drops a client for a packet above the clients' own limit.
class StrictBrokerTest : public MainClientTest {
 protected:
  // The broker is set to the client's own packet limit, so any packet over it would cost the
  // connection.
  StrictBrokerTest() : MainClientTest(MosquittoBroker::Options{.max_packet_size = wire::kMaxPacketSize}) {}
};

// The longest client id that validation accepts for these topics connects with its last will,
// subscribes and announces the service, says goodbye the same way, and one byte more is refused.
TEST_F(StrictBrokerTest, TheLongestAcceptedClientIdConnectsAndAnnounces) {
  config::ConfigFile file = config::testing::required_keys_only();
  file.mqtt = testing::locker_mqtt_config();
  file.mqtt.broker = broker_.address();
  file.lockDetection.connectedLocks[0] = {1};
  // Returns the validation error text for an id of the given size, or an empty string when the
  // config is valid.
  const auto problems = [&](std::size_t size) {
    file.mqtt.clientId = std::string(size, 'i');
    const auto valid = config::validate_config(file, "c.yaml");
    return valid ? std::string() : valid.error().message();
  };
  // An id of 5100 bytes is refused, and the error names the longest id that fits, which is parsed
  // out below.
  const std::string refused = problems(5100);
  const std::string named = "the longest id that fits is ";
  ASSERT_NE(refused.find(named), std::string::npos) << refused;
  const std::size_t longest = std::stoul(refused.substr(refused.find(named) + named.size()));
  EXPECT_EQ(problems(longest), "");
  // The bound is exact: the named length passes and one byte more fails.
  EXPECT_NE(problems(longest + 1), "");

  const std::string id(longest, 'i');
  file.mqtt.clientId = id;
  // The topics are rebuilt from the long id before the start, so the will and status topics carry
  // it.
  topics_ = std::make_shared<const TopicSet>(make_topic_set(file.mqtt));
  const std::string status_topic = "svc/" + id + "/status";
  const auto status = [&](bool connected) {
    return probe_->wait_for([&](const ReceivedMessage& m) {
      if (m.topic != status_topic) return false;
      const auto json = nlohmann::json::parse(m.payload, nullptr, false);
      return !json.is_discarded() && json.value("connected", !connected) == connected &&
             json.contains("uptime");
    });
  };
  start_client("127.0.0.1", id);
  ASSERT_TRUE(wait_for_prefix(log_, "subscribed to tavrin/+/lock/+/command")) << dump(log_);
  const auto online = status(true);
  ASSERT_TRUE(online) << dump(log_);
  EXPECT_EQ(nlohmann::json::parse(online->payload)["serviceId"], id);
  run_task(rt_, client_.shutdown(*topics_));
  EXPECT_TRUE(run_task(rt_, pump_.join_for(20s)));
  EXPECT_TRUE(status(false)) << dump(log_);
  EXPECT_EQ(testing::count_prefix(log_, "could not announce service status"), 0u);
  EXPECT_EQ(testing::count_prefix(log_, "failed to publish "), 0u);
  EXPECT_EQ(testing::count_prefix(log_, "MQTT connection error: "), 0u);
  // The broker logged no oversize event, so every packet from this client, including the CONNECT
  // with its will, stayed within the limit.
  EXPECT_EQ(broker_.log().find("oversize"), std::string::npos);
}

// libmosquitto's failure path for an id it refuses closes descriptor 0, which it never opened;
// whatever socket held that number lost it every second.
TEST_F(MainClientTest, AnUnusableClientIdFailsEachAttemptAndClosesNoForeignDescriptor) {
  // Descriptor 0 must be open for the check to mean anything; open returns the lowest free number,
  // so here it returns 0.
  if (::fcntl(0, F_GETFD) < 0) {
    ASSERT_EQ(::open("/dev/null", O_RDONLY), 0);
  }
  struct stat before {};
  // Device and inode identify what descriptor 0 refers to, so a later close and reuse of that
  // number shows up as a change.
  ASSERT_EQ(::fstat(0, &before), 0);
  const std::string failed = "MQTT connection error: could not set up the client: ";
  // An empty id, one with a control byte and one with a byte that is not valid UTF-8.
  for (const std::string id : {"", "a\x7f", "a\xff"}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    const std::size_t before_start = testing::count_prefix(log_, failed);
    start_client("127.0.0.1", id);
    // Two more failures than before this start show that each attempt fails and is retried.
    ASSERT_TRUE(wait_for_prefix(log_, failed, before_start + 2)) << dump(log_);
    pump_.abort();
    ASSERT_TRUE(run_task(rt_, pump_.join_for(10s)));
    struct stat after {};
    ASSERT_EQ(::fstat(0, &after), 0);
    EXPECT_EQ(after.st_dev, before.st_dev);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The warning carries the same text that config::check_client_id gives for the id.
    EXPECT_TRUE(log_.contains(Level::kWarn, failed + config::check_client_id(id).error(), kTarget))
        << dump(log_);
  }
}

TEST_F(MainClientTest, WhileTheBrokerIsDownPublishesWaitInTheBoundedQueue) {
  // The broker is down before the client starts, so nothing can leave the request queue.
  broker_.stop();
  probe_.reset();
  start_client();
  ASSERT_TRUE(wait_for_prefix(log_, "MQTT connection error: "));
  // These 64 publishes fill the request queue without failing.
  for (int i = 0; i < 64; ++i) {
    OutboundMessage m{"q/" + std::to_string(i), std::to_string(i), true, 1};
    ASSERT_TRUE(run_task(rt_, client_.publish(m)));
  }
  // The 65th waits for room; it neither fails nor is dropped.
  runtime::TaskHandle blocked;
  testing::on_loop(rt_, [&] {
    // The client is a coroutine parameter, so the suspended frame holds its own copy rather than a
    // lambda capture that could dangle.
    blocked = runtime::spawn(rt_.executor(), [](MqttClient client) -> Task<void> {
      OutboundMessage m{"q/64", "64", true, 1};
      co_await client.publish(std::move(m));
    }(client_));
  });
  const std::size_t errors = testing::count_prefix(log_, "MQTT connection error: ");
  // Three more failed attempts give the blocked publish time to finish; it must still be pending,
  // and the pump still alive.
  ASSERT_TRUE(wait_for_prefix(log_, "MQTT connection error: ", errors + 3));
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return blocked.finished(); }));
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return pump_.finished(); }));

  broker_.start();
  // Once the broker is back, the queue drains and the waiting publish completes.
  EXPECT_TRUE(run_task(rt_, blocked.join_for(20s)));
  MqttProbe late(broker_.port(), {"q/#"});
  // Retained when they came before the subscription, live when after: all of them either way.
  ASSERT_TRUE(late.wait_for_count([](const ReceivedMessage& m) { return m.topic.starts_with("q/"); }, 65));
  for (int i = 0; i <= 64; ++i) EXPECT_EQ(late.count("q/" + std::to_string(i), std::to_string(i)), 1u) << i;
}

// A client that is not connected takes nothing from its queue; a stop during a long broker outage
// must still come back instead of waiting for room that never comes.
TEST_F(MainClientTest, ShutdownWithTheBrokerDownAndAFullQueueComesBack) {
  broker_.stop();
  probe_.reset();
  start_client();
  ASSERT_TRUE(wait_for_prefix(log_, "MQTT connection error: "));
  for (int i = 0; i < 64; ++i) {
    OutboundMessage m{"q/" + std::to_string(i), std::to_string(i), false, 1};
    ASSERT_TRUE(run_task(rt_, client_.publish(m)));
  }
  // The offline status cannot enter the full queue, so shutdown must give up with a warning and
  // return within 30 s.
  run_task(rt_, client_.shutdown(*topics_), 30s);
  EXPECT_TRUE(log_.contains(Level::kWarn,
                            "failed to publish svc/locker-1/status: the request queue stayed full", kTarget))
      << dump(log_);
  // The pump keeps trying to connect after shutdown gave up.
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return pump_.finished(); }));
}

// Several tasks publish far more than the request queue holds: every message reaches the broker once.
TEST_F(MainClientTest, AQos1FloodFromSeveralTasksDeliversEveryMessage) {
  // 12000 messages from four tasks, far beyond the 64-slot request queue.
  constexpr int kTasks = 4;
  constexpr int kEach = 3000;
  MqttProbe flood(broker_.port(), {"flood/#"});
  start_client();
  wait_until_ready();
  std::vector<runtime::TaskHandle> publishers;
  testing::on_loop(rt_, [&] {
    for (int t = 0; t < kTasks; ++t) {
      // The client and the task number are coroutine parameters, copied into each frame.
      publishers.push_back(runtime::spawn(rt_.executor(), [](MqttClient client, int t) -> Task<void> {
        for (int i = 0; i < kEach; ++i) {
          OutboundMessage m{"flood/" + std::to_string(t), std::to_string(i), false, 1};
          co_await client.publish(std::move(m));
        }
      }(client_, t)));
    }
  });
  for (auto& p : publishers) ASSERT_TRUE(run_task(rt_, p.join_for(60s)));
  ASSERT_TRUE(flood.wait_for_count([](const ReceivedMessage& m) { return m.topic.starts_with("flood/"); },
                                   kTasks * kEach, 60s));
  std::set<std::pair<std::string, std::string>> seen;
  // Each topic and payload pair must arrive once; a duplicate makes the emplace fail.
  for (const auto& m : flood.messages()) EXPECT_TRUE(seen.emplace(m.topic, m.payload).second) << m.topic;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks * kEach));
  EXPECT_FALSE(log_.contains(Level::kWarn, "failed to publish", kTarget)) << dump(log_);
}

// Nobody takes commands, so the command queue fills; the pump must still send what other tasks ask
// it to publish (the command pump answers through this client while the queue is full), and hand on
// every command once the queue has room again.
TEST_F(MainClientTest, AFullCommandQueueStillLetsPublishesThroughAndLosesNoCommand) {
  start_client();
  wait_until_ready();
  // 150 commands exceed the 64-slot command queue, and nothing reads that queue until the
  // publishes below are done.
  constexpr int kCommands = 150;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(probe_->publish(
        "tavrin/" + std::to_string(i % 16) + "/lock/" + std::to_string(i % 16 + 1) + "/command", "{}"));
  }
  for (int i = 0; i < 200; ++i) {
    OutboundMessage m{"answers/" + std::to_string(i), "a", false, 1};
    // Each publish must finish within 30 s even though the pump holds commands it cannot hand on.
    ASSERT_TRUE(run_task(rt_, client_.publish(m), 30s)) << i;
  }
  ASSERT_TRUE(
      probe_->wait_for_count([](const ReceivedMessage& m) { return m.topic.starts_with("answers/"); }, 200));
  for (int i = 0; i < kCommands; ++i) {
    auto command = next_command();
    ASSERT_TRUE(command) << i;
    // Commands come out in publish order, with i % 16 as the board and i % 16 + 1 as the lock.
    EXPECT_EQ(*command, (LockCommand{CommandAction::kUnlock, static_cast<std::uint8_t>(i % 16),
                                     static_cast<std::uint8_t>(i % 16 + 1)}));
  }
  EXPECT_EQ(waiting_command(), std::nullopt);
}

TEST(MainClientRefused, ARefusingBrokerIsRetriedWithoutEndingThePump) {
  LogCapture log;
  // Anonymous clients are refused, so every attempt fails with "connection refused".
  MosquittoBroker broker(MosquittoBroker::Options{.allow_anonymous = false});
  runtime::Runtime rt;
  auto [tx, rx] = runtime::make_queue<LockCommand>(64);
  auto [client, pump] = MqttClient::start(rt.executor(), config::BrokerAddress{broker.host(), broker.port()},
                                          "locker-1", make_topics(), std::move(tx), PumpSettings{50ms});
  // Three refusals show that the retry loop continues.
  ASSERT_TRUE(wait_for_prefix(log, "MQTT connection error: connection refused", 3)) << dump(log);
  EXPECT_FALSE(testing::on_loop(rt, [&] { return pump.finished(); }));
  EXPECT_EQ(log.count("connected to MQTT broker"), 0u);
  // Publishing still queues instead of failing or blocking.
  EXPECT_TRUE(run_task(rt, client.publish(OutboundMessage{"a/b", "x", false, 1})));
  pump.abort();
  EXPECT_TRUE(run_task(rt, pump.join_for(10s)));
  // The client and the receiver are released on the loop thread.
  testing::drop_on_loop(rt, client, rx);
}

// A peer that completes the TCP handshake (the kernel does, from the listen backlog) and never says
// a word: no CONNACK ever comes.
class SilentPeer {
 public:
  // Listening with a backlog of 16 lets the kernel complete connections that are never accepted or
  // answered.
  SilentPeer() { fd_ = testing::listen_loopback(port_, 16); }
  ~SilentPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(MainClientSilentPeer, NoAcknowledgementWithinTheKeepAliveIsAConnectionError) {
  LogCapture log;
  SilentPeer peer;
  runtime::Runtime rt;
  auto [tx, rx] = runtime::make_queue<LockCommand>(64);
  // The second setting is 5 s, so the missing acknowledgement becomes an error well within the 60
  // s wait below.
  PumpSettings settings{50ms, std::chrono::seconds(5)};
  auto [client, pump] = MqttClient::start(rt.executor(), config::BrokerAddress{"127.0.0.1", peer.port()},
                                          "locker-1", make_topics(), std::move(tx), settings);
  ASSERT_TRUE(wait_for_prefix(log, "MQTT connection error: ", 1, 60s)) << dump(log);
  EXPECT_TRUE(log.contains(Level::kWarn,
                           "MQTT connection error: no answer from the broker within the keep-alive interval"))
      << dump(log);
  // The pump survives this error and keeps running.
  EXPECT_FALSE(testing::on_loop(rt, [&] { return pump.finished(); }));
  EXPECT_EQ(log.count("connected to MQTT broker"), 0u);
  pump.abort();
  EXPECT_TRUE(run_task(rt, pump.join_for(10s)));
  testing::drop_on_loop(rt, client, rx);
}

}  // namespace
}  // namespace tavrin::mqtt::client
