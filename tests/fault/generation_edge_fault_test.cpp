// The edge of a generation: a stop (SIGTERM, or a restart edit) that comes while commands are gathering,
// queued or executing answers every one of them once and opens no lock after it began; a restart finds
// the module free for the next generation and leaves no gap in which commands go unheard.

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
