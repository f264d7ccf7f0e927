/*
 * Checks the message builders against exact topics, payload bytes, retain flags and QoS. A fixed
 * clock value, kNow, is passed in so the timestamps are deterministic. topics() builds one
 * TopicSet from an MQTT section whose start time is five seconds before kNow, and each test
 * derives its messages from that set. Payloads are compared as whole strings, so key order and
 * escaping are checked along with the values.
 */
#include "mqtt/client/messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrin::mqtt::client {
namespace {

// Fixed "now" in epoch milliseconds. Every expected payload carries it as its timestamp, and
// topics() starts the service 5000 ms earlier so the uptimes come out as 5000.
constexpr std::uint64_t kNow = 1700000000123;

TopicSet topics() {
  config::MqttConfig mqtt;
  mqtt.clientId = "locker-7";
  mqtt.topics.serviceStatus = "svc/{serviceId}/status";
  mqtt.topics.boardConnection = "tavrin/{boardId}/connection/{lockNumber}";
  mqtt.topics.lockCommand = "tavrin/{boardId}/lock/{lockNumber}/command";
  mqtt.topics.lockResponse = "tavrin/{boardId}/lock/{lockNumber}/response";
  mqtt.topics.lockStatus = "tavrin/{serviceId}/{boardId}/lock/{lockNumber}/status";
  mqtt.topics.doorStatus = "tavrin/{boardId}/door/{lockNumber}/status";
  // The start time passed here becomes started_at; with kNow it gives the uptime of 5000 checked
  // in the ServiceStatus test.
  return make_topic_set(mqtt, kNow - 5000);
}

TEST(TopicSet, BuiltFromTheMqttSection) {
  const auto set = topics();
  EXPECT_EQ(set.service_id, "locker-7");
  EXPECT_EQ(set.started_at, kNow - 5000);
  // No detection template is configured above, yet the set has one; expanding it with board 4
  // fills only the board placeholder.
  EXPECT_EQ(set.lock_detection.expand({{}, 4, {}}), "tavrin/4/locks/detection");
  // The filter puts + in place of each placeholder, giving the form the client subscribes to.
  EXPECT_EQ(set.lock_command.filter(), "tavrin/+/lock/+/command");
}

TEST(EventMessage, EachVariantWithItsTopicPayloadAndRetainFlag) {
  const auto set = topics();
  struct Case {
    MonitorEvent event;
    OutboundMessage message;
  };
  // Placeholders the event has no value for stay in the topic verbatim: lock status keeps
  // {serviceId} and board connection keeps {lockNumber}. LockStatus maps its first flag true to
  // "unlocked" and false to "locked". Only board connection messages are retained, and every case
  // uses QoS 1.
  const Case cases[] = {
      {{MonitorEvent::LockStatus{true, 3, 5}},
       {"tavrin/{serviceId}/3/lock/5/status",
        R"({"boardId":"3","lockNumber":5,"status":"unlocked","timestamp":1700000000123})", false, 1}},
      {{MonitorEvent::LockStatus{false, 12, 16}},
       {"tavrin/{serviceId}/12/lock/16/status",
        R"({"boardId":"12","lockNumber":16,"status":"locked","timestamp":1700000000123})", false, 1}},
      {{MonitorEvent::DoorStatus{true, 0, 1}},
       {"tavrin/0/door/1/status",
        R"({"boardId":"0","lockNumber":1,"doorOpen":true,"timestamp":1700000000123})", false, 1}},
      {{MonitorEvent::DoorStatus{false, 15, 2}},
       {"tavrin/15/door/2/status",
        R"({"boardId":"15","lockNumber":2,"doorOpen":false,"timestamp":1700000000123})", false, 1}},
      {{MonitorEvent::BoardConnection{"No response after 3 attempts", false, 12}},
       {"tavrin/12/connection/{lockNumber}",
        R"({"boardId":"12","connected":false,"timestamp":1700000000123,"message":"No response after 3 attempts"})",
        true, 1}},
      {{MonitorEvent::BoardConnection{"Board responding normally", true, 1}},
       {"tavrin/1/connection/{lockNumber}",
        R"({"boardId":"1","connected":true,"timestamp":1700000000123,"message":"Board responding normally"})",
        true, 1}},
  };
  // Streaming the payload into the failure output names the failing case.
  for (const auto& c : cases) EXPECT_EQ(event_message(set, c.event, kNow), c.message) << c.message.payload;
}

TEST(LockResponseMessage, NotRetainedWithTheAnswerText) {
  const auto m = lock_response_message(topics(), LockCommand{CommandAction::kUnlock, 2, 9}, true,
                                       "Lock 9 unlocked", kNow);
  EXPECT_EQ(
      m,
      (OutboundMessage{
          "tavrin/2/lock/9/response",
          R"({"boardId":"2","lockNumber":9,"success":true,"message":"Lock 9 unlocked","timestamp":1700000000123})",
          false, 1}));
}

TEST(LockResponseMessage, MessageTextIsEscapedAndStillValidJson) {
  // A quote, a newline, a tab and a control byte, each of which must be escaped for the payload to
  // parse.
  const std::string text = "lock \"3\" failed:\nno reply\t\x01";
  const auto m =
      lock_response_message(topics(), LockCommand{CommandAction::kStatus, 0, 3}, false, text, kNow);
  EXPECT_EQ(
      m.payload,
      R"({"boardId":"0","lockNumber":3,"success":false,"message":"lock \"3\" failed:\nno reply\t\u0001","timestamp":1700000000123})");
  // Parsing the payload back must give the original text, so the escaping loses nothing.
  EXPECT_EQ(nlohmann::json::parse(m.payload)["message"], text);
}

TEST(LockDetectionMessage, ListsTheBoardsLocksInOrderWithTheirInvertFlags) {
  const auto set = topics();
  config::LockTopology topology;
  // The topology maps board to lock number to invert flag. Locks are inserted out of order and a
  // second board is added, so the output must be sorted by lock number (1, 2, 16) and limited to
  // board 4, giving totalConnected 3.
  topology[4][2] = false;
  topology[4][16] = true;
  topology[4][1] = false;
  topology[5][3] = true;
  const auto m = lock_detection_message(set, 4, topology, kNow);
  EXPECT_EQ(m.topic, "tavrin/4/locks/detection");
  EXPECT_TRUE(m.retain);
  EXPECT_EQ(m.qos, 1);
  EXPECT_EQ(
      m.payload,
      R"({"boardId":"4","boardAddress":4,"detectedLocks":[)"
      R"({"lockNumber":1,"isConnected":true,"hasLockSensor":true,"hasDoorSensor":true,"invertSensor":false},)"
      R"({"lockNumber":2,"isConnected":true,"hasLockSensor":true,"hasDoorSensor":true,"invertSensor":false},)"
      R"({"lockNumber":16,"isConnected":true,"hasLockSensor":true,"hasDoorSensor":true,"invertSensor":true}],)"
      R"("totalConnected":3,"timestamp":1700000000123})");
}

TEST(LockDetectionMessage, UnknownBoardStillReportsAnEmptyList) {
  // Board 11 is absent from the topology, yet it still yields a retained message with an empty
  // list and a total of 0.
  const auto m = lock_detection_message(topics(), 11, config::LockTopology{{4, {{1, false}}}}, kNow);
  EXPECT_EQ(
      m,
      (OutboundMessage{
          "tavrin/11/locks/detection",
          R"({"boardId":"11","boardAddress":11,"detectedLocks":[],"totalConnected":0,"timestamp":1700000000123})",
          true, 1}));
}

// The payload with the build's version in place of "@".
std::string with_version(std::string payload) {
  // The version is not fixed in the test, so expected payloads carry "@" and this splices in
  // whatever service_version() returns.
  payload.replace(payload.find('@'), 1, service_version());
  return payload;
}

TEST(ServiceStatus, CarriesVersionAndUptimeSinceTheStart) {
  const auto set = topics();
  EXPECT_EQ(
      service_status(set, true, kNow),
      (OutboundMessage{
          "svc/locker-7/status",
          with_version(
              R"({"serviceId":"locker-7","connected":true,"timestamp":1700000000123,"version":"@","uptime":5000})"),
          true, 1}));
  EXPECT_EQ(
      service_status(set, false, kNow).payload,
      with_version(
          R"({"serviceId":"locker-7","connected":false,"timestamp":1700000000123,"version":"@","uptime":5000})"));
  // A clock that reads before the start gives no negative uptime.
  EXPECT_EQ(
      service_status(set, true, set.started_at - 1).payload,
      with_version(
          R"({"serviceId":"locker-7","connected":true,"timestamp":1699999995122,"version":"@","uptime":0})"));
}

TEST(ServiceOfflineWill, ExactBytes) {
  auto set = topics();
  // The will is built without a clock: its timestamp is 0 and it has no version or uptime, unlike
  // service_status.
  EXPECT_EQ(service_offline_will(set),
            (OutboundMessage{"svc/locker-7/status",
                             R"({"serviceId":"locker-7","connected":false,"timestamp":0})", true, 1}));
  set.service_id = "S";
  EXPECT_EQ(service_offline_will(set).payload, R"({"serviceId":"S","connected":false,"timestamp":0})");
  // A quote in the service id is escaped, so the will stays valid JSON.
  set.service_id = "a\"b";
  EXPECT_EQ(service_offline_will(set).payload, R"({"serviceId":"a\"b","connected":false,"timestamp":0})");
}

TEST(ServiceStatusMessage, OptionalKeysAreLeftOutNotNull) {
  // The fields are, in order, service id, connected, timestamp, optional version and uptime; the
  // nullopt version must drop its key, not print null.
  ServiceStatusPayload p{"x", true, 5, std::nullopt, 7};
  EXPECT_EQ(
      service_status_message("t", p),
      (OutboundMessage{"t", R"({"serviceId":"x","connected":true,"timestamp":5,"uptime":7})", true, 1}));
}

TEST(Payloads, TimestampComesFromTheRealTimeClockByDefault) {
  const auto before = epoch_millis();
  // No timestamp argument is passed, so the builder reads the real-time clock; the two
  // epoch_millis() readings bracket the call to check that.
  const auto p = lock_status_payload(1, 2, false);
  EXPECT_GE(p.timestamp, before);
  EXPECT_LE(p.timestamp, epoch_millis());
}

}  // namespace
}  // namespace tavrin::mqtt::client
