// The broker goes away under the daemon: killed in the middle of a stream of commands and started
// again, and the daemon's own connection killed or closed in order.

#include "fault/daemon_fault_fixture.hpp"

namespace tavrin::fault {
namespace {

bool is_service_status(const ReceivedMessage& m, bool connected) {
  if (m.topic != "svc/locker-1/status") return false;
  const auto j = nlohmann::json::parse(m.payload, nullptr, false);
  return !j.is_discarded() && j.value("connected", !connected) == connected;
}

TEST_F(DaemonFault, ABrokerKilledDuringCommandsLosesNoAcceptedCommand) {
  // Spaced unlocks keep the batch running across the outage, so answers are made while it lasts.
  set_spacing("150");
  start();
  const auto before_kill = commands_for(0, "unlock");
  publish(before_kill);
  ASSERT_TRUE(wait_taken(before_kill.size())) << daemon_->out();
  ASSERT_TRUE(probe_->wait_for([](const ReceivedMessage& m) { return m.topic.ends_with("/response"); }));

  const std::size_t seen_before_kill = probe_->messages().size();
  const std::size_t errors_before = log_count("MQTT connection error: ");
  broker_.kill();
  // Restarted only after the daemon failed to reconnect at least once.
  ASSERT_TRUE(wait_log("MQTT connection error: ", errors_before + 2)) << daemon_->out();
  broker_.start();
  ASSERT_TRUE(wait_log("connected to MQTT broker", 2)) << daemon_->out();
  ASSERT_TRUE(wait_answered(before_kill)) << daemon_->out();

  // Commands after the restart reach the daemon: it subscribed again.
  publisher_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{});
  const auto after_restart = commands_for(1, "status");
  publish(after_restart);
  ASSERT_TRUE(wait_answered(after_restart)) << daemon_->out();
  sync_probe();

  EXPECT_EQ(commands_taken(), before_kill.size() + after_restart.size());
  EXPECT_EQ(expect_answered_once(before_kill), before_kill.size());
  EXPECT_EQ(expect_answered_once(after_restart), after_restart.size());
  EXPECT_EQ(sim_.unlocks().size(), before_kill.size());
  expect_no_stuck_batch();

  // Announced again on the new connections: service status, presence and the legacy topic (each
  // connection comes back on its own retry, so each is waited for).
  auto seen_after = [&](auto match) {
    return testing::wait_until(
        [&] {
          const auto all = probe_->messages();
          return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(seen_before_kill), all.end(), match);
        },
        20s);
  };
  EXPECT_TRUE(seen_after([](const ReceivedMessage& m) { return is_service_status(m, true); }));
  EXPECT_TRUE(seen_after(
      [](const ReceivedMessage& m) { return m.topic == "presence/locker-1" && m.payload == "connected"; }));
  EXPECT_TRUE(seen_after(
      [](const ReceivedMessage& m) { return m.topic == "legacy/lockers" && m.payload == "connected"; }));
  // A newcomer learns the current state from the retained messages.
  MqttProbe late(broker_.port(), {"svc/#", "presence/#"});
  EXPECT_TRUE(late.wait_for([](const ReceivedMessage& m) { return is_service_status(m, true) && m.retain; }));
  EXPECT_TRUE(late.wait_for("presence/locker-1", "connected"));
  stop_daemon();
}

// Any client allowed to publish commands sends a body past the 10 KiB packet limit: it is dropped
// with one warning naming the topic and size, and the connection, and the commands around it, stay.
TEST_F(DaemonFault, AnOversizedCommandNeitherDropsTheConnectionNorLosesCommands) {
  start();
  ASSERT_TRUE(probe_->wait_for([](const ReceivedMessage& m) { return is_service_status(m, true); }));
  const std::string body = R"({"action":"status","x":")";
  const std::vector<std::pair<std::string, std::size_t>> big = {{"tavrin/0/lock/16/command", 11 * 1024},
                                                                {"tavrin/1/lock/16/command", 1 << 20},
                                                                {"legacy/lockers", 11 * 1024}};
  std::vector<Command> sent;
  for (std::size_t round = 0; round < big.size(); ++round) {
    const auto around = commands_for(static_cast<int>(round % 2), "status", static_cast<int>(round) * 5 + 1,
                                     static_cast<int>(round) * 5 + 5);
    publish(std::vector<Command>(around.begin(), around.begin() + 2));
    ASSERT_TRUE(publisher_->publish(big[round].first, body + std::string(big[round].second, 'Z') + R"("})"));
    publish(std::vector<Command>(around.begin() + 2, around.end()));
    sent.insert(sent.end(), around.begin(), around.end());
  }
  ASSERT_TRUE(wait_answered(sent)) << daemon_->out();
  ASSERT_TRUE(wait_log("ignoring oversized message on ", big.size())) << daemon_->out();
  sync_probe();
  EXPECT_EQ(expect_answered_once(sent), sent.size());
  EXPECT_EQ(commands_taken(), sent.size());
  for (const auto& [topic, size] : big) {
    EXPECT_EQ(log_count("ignoring oversized message on " + topic + ": incoming packet of "), 1u)
        << daemon_->out();
  }
  EXPECT_EQ(daemon_->out().find("ZZZZZZZZ"), std::string::npos);
  EXPECT_EQ(log_count("MQTT connection error"), 0u) << daemon_->out();
  EXPECT_EQ(log_count("connected to MQTT broker"), 1u);
  for (const auto& m : probe_->messages_on("svc/locker-1/status")) {
    EXPECT_TRUE(is_service_status(m, true)) << m.payload;
  }
  stop_daemon();
}

// A command left retained on the broker (a mistaken `mosquitto_pub -r`), on the command topic and on the
// legacy topic, comes back at every start and every reconnection: it opens nothing and is answered by
// nothing, one warning each time, without its body. A live command afterwards still works.
TEST_F(DaemonFault, ARetainedCommandOpensNothingAtStartOrReconnection) {
  ASSERT_TRUE(publisher_->publish("tavrin/0/lock/9/command", R"({"action":"unlock","x":"BODY"})", true));
  ASSERT_TRUE(publisher_->publish("legacy/lockers", "lock/1/open", true));
  const std::vector<std::string> warnings = {"ignoring retained command on tavrin/0/lock/9/command\n",
                                             "ignoring retained command on legacy/lockers\n"};
  start();
  for (const auto& warning : warnings) ASSERT_TRUE(wait_log(warning, 1)) << daemon_->out();
  // Retained messages outlive the broker; both clients reconnect and subscribe again.
  broker_.stop();
  broker_.start();
  for (const auto& warning : warnings) ASSERT_TRUE(wait_log(warning, 2)) << daemon_->out();

  publisher_ = std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{});
  const std::vector<Command> live{Command{0, 9, "unlock"}};
  publish(live);
  ASSERT_TRUE(wait_answered(live)) << daemon_->out();
  sync_probe();
  EXPECT_EQ(expect_answered_once(live), 1u);
  EXPECT_EQ(answers().count("tavrin/0/lock/1/response"), 0u);
  EXPECT_EQ(commands_taken(), 1u) << daemon_->out();
  ASSERT_TRUE(wait_unlocks(1));
  ASSERT_EQ(sim_.unlocks().size(), 1u);
  EXPECT_EQ(sim_.unlocks()[0].lock, 9);
  for (const auto& warning : warnings) EXPECT_EQ(log_count(warning), 2u) << daemon_->out();
  EXPECT_EQ(daemon_->out().find("BODY"), std::string::npos);
  stop_daemon();
}

// Waits until the broker's log shows `n` ends of the connection of `client_id`, orderly or not.
bool broker_saw_end(const MosquittoBroker& broker, const std::string& client_id, std::size_t n) {
  return testing::wait_until(
      [&] {
        const std::string log = broker.log();
        std::size_t seen = 0;
        for (const std::string& line :
             {"Client " + client_id + " disconnected", "Client " + client_id + " closed its connection"}) {
          for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++seen;
        }
        return seen >= n;
      },
      20s);
}

TEST_F(DaemonFault, TheWillFiresOnAKilledConnectionAndNotOnAnOrderlyStop) {
  struct Case {
    int signal;
    bool will;
  };
  std::size_t ended = 0;
  for (const Case c : {Case{SIGKILL, true}, Case{SIGTERM, false}}) {
    SCOPED_TRACE(c.signal);
    probe_->clear();
    start();
    ASSERT_TRUE(probe_->wait_for([](const ReceivedMessage& m) { return is_service_status(m, true); }));
    ASSERT_TRUE(probe_->wait_for("presence/locker-1", "connected"));
    daemon_->signal(c.signal);
    const ProgramResult r = daemon_->finish(20s);
    EXPECT_EQ(r.exit_status, c.will ? -1 : 0) << r.out;
    // Once the broker has noted the end of each of the three connections, any will has been published.
    ++ended;
    for (const std::string id : {"locker-1", "locker-1-legacy", "locker-1-presence"}) {
      EXPECT_TRUE(broker_saw_end(broker_, id, ended)) << id << "\n" << broker_.log();
    }
    sync_probe();

    std::size_t offline = 0, will = 0;
    for (const auto& m : probe_->messages()) {
      if (!is_service_status(m, false)) continue;
      ++offline;
      const auto j = nlohmann::json::parse(m.payload);
      if (j.value("timestamp", std::uint64_t{1}) == 0) ++will;
    }
    EXPECT_EQ(offline, 1u);
    EXPECT_EQ(will, c.will ? 1u : 0u);
    // An orderly stop says goodbye itself; the will would be a second "disconnected".
    EXPECT_EQ(probe_->count("presence/locker-1", "disconnected"), 1u);
    EXPECT_EQ(probe_->count("legacy/lockers", "disconnected"), 1u);
    daemon_.reset();
  }
}

}  // namespace
}  // namespace tavrin::fault
