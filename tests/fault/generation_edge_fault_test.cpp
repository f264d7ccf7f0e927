// The edge of a generation: a stop (SIGTERM, or a restart edit) that comes while commands are gathering,
// queued or executing answers every one of them once and opens no lock after it began; a restart finds
// the module free for the next generation and leaves no gap in which commands go unheard.

#include <optional>
#include <thread>

#include "fault/daemon_fault_fixture.hpp"

namespace tavrin::fault {
namespace {

enum class Trigger { kSigterm, kRestartEdit };

struct StopCase {
  std::string name;
  Trigger trigger;
  // With a spacing, a batch of two unlocks is running (waiting out the spacing) when the commands come,
  // so they wait in the queue; without, they are gathered and executed at once.
  std::string spacing;
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class CommandsAtAStop : public DaemonFault, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CommandsAtAStop, EveryCommandTakenIsAnsweredOnceAndNoLockOpensAfterTheStop) {
  const StopCase& c = GetParam();
  set_spacing(c.spacing);
  start();
  std::vector<Command> running;
  if (c.spacing != "0") {
    running = commands_for(1, "unlock", 1, 2);
    publish_taken(running);
    ASSERT_TRUE(wait_unlocks(1)) << daemon_->out();
  }
  // Three unlocks and three status commands, taken by the daemon just before the stop.
  std::vector<Command> unlocks = commands_for(0, "unlock", 1, 3);
  std::vector<Command> all = commands_for(0, "status", 4, 6);
  all.insert(all.end(), unlocks.begin(), unlocks.end());
  publish_taken(all);
  all.insert(all.end(), running.begin(), running.end());
  unlocks.insert(unlocks.end(), running.begin(), running.end());

  if (c.trigger == Trigger::kSigterm) {
    const ProgramResult r = stop_daemon();
    EXPECT_EQ(r.out.find("did not stop in time"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/response: "), std::string::npos) << r.out;  // no answer failed to go out
    // The daemon has gone: what its link wrote has all reached the module.
    ASSERT_TRUE(sim_.wait_session_open(false));
  } else {
    config_.set("mqtt.clientId", "locker-2");
    write_config();
    ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();
    ASSERT_TRUE(sim_.wait_sessions(2)) << daemon_->out();
  }
  ASSERT_TRUE(wait_answered(all)) << daemon_->out();
  sync_probe();
  expect_answered_once(all);
  // Every lock that opened was answered as opened; whatever the stop caught was answered as failed.
  EXPECT_EQ(sim_.unlocks().size(), expect_answered_once(unlocks)) << daemon_->out();
  if (c.trigger == Trigger::kRestartEdit) {
    EXPECT_EQ(daemon_->out().find("/response: "), std::string::npos) << daemon_->out();
    stop_daemon();
  }
}

INSTANTIATE_TEST_SUITE_P(DaemonFault, CommandsAtAStop,
                         ::testing::Values(StopCase{"SigtermWhileGathering", Trigger::kSigterm, "0"},
                                           StopCase{"SigtermWhileQueued", Trigger::kSigterm, "1000"},
                                           StopCase{"RestartEditWhileGathering", Trigger::kRestartEdit, "0"},
                                           StopCase{"RestartEditWhileQueued", Trigger::kRestartEdit, "1000"}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

enum class Load { kOneUnlock, kStream };

struct SlowConnectCase {
  std::string name;
  Trigger trigger;
  // One unlock alone, or beside a stream of commands that keeps coming through the stop.
  Load load;
  // When the module takes the connect, counted from the stop's start: while the stop still waits for
  // the unlock, or once it has given up waiting (its two rounds of a second after the clients left
  // their command topics).
  std::chrono::milliseconds accept_after;
  friend void PrintTo(const SlowConnectCase& c, std::ostream* os) { *os << c.name; }
};

class SlowConnectAtAStop : public DaemonFault, public ::testing::WithParamInterface<SlowConnectCase> {
 protected:
  SlowConnectAtAStop() { set_spacing("0"); }

  // Distinct answers that say a lock opened; a QoS 1 redelivery repeats one byte for byte.
  std::size_t unlocks_answered() const {
    std::set<std::string> opened;
    for (const auto& m : probe_->messages()) {
      if (!m.topic.ends_with("/response")) continue;
      const auto j = nlohmann::json::parse(m.payload, nullptr, false);
      if (j.is_discarded() || !j.value("success", false)) continue;
      const std::string text = j.value("message", "");
      if (text.ends_with(" unlocked") && !text.ends_with(" is unlocked")) opened.insert(m.payload);
    }
    return opened.size();
  }
};

// A module slow to take the link's connect (its listen queue full), an unlock waiting on that connect,
// and a stop 0.3 s later; the module takes the connect some seconds into the stop. Taken while the stop
// still waits, the unlock goes out and is answered as opened; taken after the stop gave up waiting, it
// never goes out, as the answer that it failed has gone before the main client left. Either way every
// unlock frame the module got was answered as opened.
TEST_P(SlowConnectAtAStop, NoUnlockReachesTheModuleWithoutItsAnswer) {
  const SlowConnectCase& c = GetParam();
  start();
  sim_.set_accept_held(true);
  sim_.drop_session();
  // The link finds the session gone and, after its back-off, connects again.
  ASSERT_TRUE(testing::wait_until([&] { return sim_.connects_waiting() > 0; })) << daemon_->out();
  std::optional<CommandStream> stream;
  if (c.load == Load::kStream) stream.emplace(broker_.port());
  const Command unlock{0, 5, "unlock"};
  const std::size_t taken = commands_taken();
  publish_taken({unlock});
  ASSERT_TRUE(wait_taken(taken + 1)) << daemon_->out();

  std::this_thread::sleep_for(300ms);
  const std::size_t stops = log_count("stopping tavrin-controller");
  if (c.trigger == Trigger::kSigterm) {
    daemon_->signal(SIGTERM);
  } else {
    config_.set("mqtt.clientId", "locker-2");
    write_config();
  }
  ASSERT_TRUE(wait_log("stopping tavrin-controller", stops + 1)) << daemon_->out();
  std::this_thread::sleep_for(c.accept_after);
  sim_.set_accept_held(false);

  if (c.trigger == Trigger::kSigterm) {
    const ProgramResult r = daemon_->finish(30s);
    stream.reset();
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("tavrin-controller stopped"), std::string::npos) << r.out;
  } else {
    ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();
    stream.reset();
    stop_daemon();
  }
  // The daemon has gone: what its links wrote has all reached the module.
  ASSERT_TRUE(sim_.wait_session_open(false));
  ASSERT_TRUE(wait_answered({unlock})) << daemon_->out();
  sync_probe();
  const std::string out = daemon_->out();
  EXPECT_EQ(out.find("/response: "), std::string::npos) << out;  // no answer failed to go out
  EXPECT_EQ(sim_.unlocks().size(), unlocks_answered()) << out;
  if (c.load == Load::kOneUnlock) expect_answered_once({unlock});
}

INSTANTIATE_TEST_SUITE_P(
    DaemonFault, SlowConnectAtAStop,
    ::testing::Values(
        SlowConnectCase{"SigtermOneUnlockTakenWhileWaited", Trigger::kSigterm, Load::kOneUnlock, 1500ms},
        SlowConnectCase{"SigtermOneUnlockTakenLate", Trigger::kSigterm, Load::kOneUnlock, 4200ms},
        SlowConnectCase{"SigtermInAStreamTakenLate", Trigger::kSigterm, Load::kStream, 4200ms},
        SlowConnectCase{"RestartEditOneUnlockTakenWhileWaited", Trigger::kRestartEdit, Load::kOneUnlock,
                        1500ms},
        SlowConnectCase{"RestartEditOneUnlockTakenLate", Trigger::kRestartEdit, Load::kOneUnlock, 4200ms},
        SlowConnectCase{"RestartEditInAStreamTakenLate", Trigger::kRestartEdit, Load::kStream, 4200ms}),
    [](const ::testing::TestParamInfo<SlowConnectCase>& info) { return info.param.name; });

// A restart edit that also changes the dwell time, with a module that takes half a second to re-arm
// its one session once the old link has let go of it: the new generation reaches the module as soon as
// it takes connects again, writes the new dwell time to every board, and serves commands sent as soon
// as it runs. The stop waits for nothing that has already finished.
TEST_F(DaemonFault, ARestartFindsTheModuleFreeAndServesAtOnce) {
  sim_.set_rearm_delay(500ms);
  start();
  config_.set("mqtt.clientId", "locker-2").set("advanced.defaultUnlockTime", "900");
  write_config();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();
  // The new generation's main client: subscribed before a command can reach it.
  ASSERT_TRUE(wait_log("subscribed to ", 2)) << daemon_->out();
  const std::vector<Command> commands{Command{0, 1, "status"}, Command{1, 5, "unlock"}};
  publish(commands);
  ASSERT_TRUE(wait_answered(commands)) << daemon_->out();
  EXPECT_EQ(expect_answered_once(commands), 2u) << daemon_->out();

  std::set<int> boards;
  for (const auto& write : sim_.unlock_times()) {
    if (write.units == 90) boards.insert(write.board);  // 900 ms in the module's 10 ms units
  }
  EXPECT_EQ(boards, (std::set<int>{0, 1})) << daemon_->out();
  const std::string out = daemon_->out();
  EXPECT_EQ(out.find("no board accepted the unlock dwell time"), std::string::npos) << out;
  EXPECT_EQ(out.find("connect failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not stop in time"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not close its connection in time"), std::string::npos) << out;

  const ProgramResult r = stop_daemon();
  EXPECT_EQ(r.out.find("did not stop in time"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavrin::fault
