// Commands that keep coming while a generation stops: every command the daemon's main client
// acknowledged to the broker is answered, whatever moment of the stop or restart it arrived at. The
// broker's record of the acknowledgements is the count: the daemon cannot hide one it took.

#include "fault/daemon_fault_fixture.hpp"

namespace tavrin::fault {
namespace {

// Stops and restarts per test: each lost a command in more than half of them before the daemon stopped
// taking commands ahead of its last answers.
constexpr int kRounds = 6;

class CommandsThroughAStop : public DaemonFault {
 protected:
  CommandsThroughAStop() : DaemonFault({.persistence = false}) { set_spacing("0"); }

  // The commands the daemon's main client took: the broker logs each PUBACK it receives.
  std::size_t acknowledged() const {
    const std::string log = broker_.log();
    const std::string marker = "Received PUBACK from locker-1 (";
    std::size_t n = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
    return n;
  }

  std::size_t responses() const {
    const auto all = probe_->messages();
    return std::count_if(all.begin(), all.end(),
                         [](const ReceivedMessage& m) { return m.topic.ends_with("/response"); });
  }

  // Every acknowledged command has its answer. An answer never comes without its acknowledgement, so
  // the two counts meet only when nothing is missing.
  void expect_every_taken_command_answered() const {
    testing::wait_until([&] { return responses() >= acknowledged(); }, 20s);
    const std::size_t taken = acknowledged();
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(responses(), taken) << daemon_->out();
    EXPECT_EQ(daemon_->out().find(" did not "), std::string::npos) << daemon_->out() << broker_.log();
  }
};

TEST_F(CommandsThroughAStop, EveryCommandTakenThroughASigtermIsAnswered) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    start();
    ASSERT_FALSE(HasFatalFailure());
    CommandStream stream(broker_.port());
    ASSERT_TRUE(wait_taken(40)) << daemon_->out();
    const ProgramResult r = stop_daemon();
    stream.stop();
    EXPECT_EQ(r.out.find("did not stop in time"), std::string::npos) << r.out;
    expect_every_taken_command_answered();
  }
}

TEST_F(CommandsThroughAStop, EveryCommandTakenThroughARestartIsAnswered) {
  start();
  CommandStream stream(broker_.port());
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_taken(commands_taken() + 40)) << daemon_->out();
    config_.set("presence.topic", round % 2 == 1 ? "presence/locker-1b" : "presence/locker-1");
    write_config();
    ASSERT_TRUE(wait_log("tavrin-controller is running", round + 1)) << daemon_->out();
  }
  // The last generation has subscribed afresh and serves the stream.
  ASSERT_TRUE(wait_taken(commands_taken() + 40)) << daemon_->out();
  stream.stop();
  expect_every_taken_command_answered();
  stop_daemon();
}

}  // namespace
}  // namespace tavrin::fault
