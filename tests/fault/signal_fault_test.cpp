// SIGTERM at awkward moments: in the middle of a batch and while the broker is away. The daemon ends
// with status 0 within the stop's bounds either way, and says goodbye where the broker can hear it.

#include "fault/daemon_fault_fixture.hpp"

namespace tavrin::fault {
namespace {

TEST_F(DaemonFault, SigtermDuringABatchStopsInOrder) {
  // Long spacing: the batch is still running when the signal comes.
  set_spacing("1000");
  start();
  publish(commands_for(0, "unlock", 1, 8));
  ASSERT_TRUE(wait_log("executing batch of ")) << daemon_->out();
  ASSERT_TRUE(sim_.wait_received(1));
  ASSERT_TRUE(probe_->wait_for([](const ReceivedMessage& m) {
    return m.topic == "tavrin/0/lock/1/response";
  })) << daemon_->out();

  const ProgramResult r = stop_daemon();
  EXPECT_NE(r.out.find("received SIGTERM"), std::string::npos) << r.out;
  sync_probe();
  EXPECT_TRUE(probe_->wait_for([](const ReceivedMessage& m) {
    if (m.topic != "svc/locker-1/status") return false;
    const auto j = nlohmann::json::parse(m.payload, nullptr, false);
    return !j.is_discarded() && j.value("connected", true) == false && j.value("timestamp", 0) != 0;
  }));
  EXPECT_EQ(probe_->count("presence/locker-1", "disconnected"), 1u);
  EXPECT_EQ(probe_->count("legacy/lockers", "disconnected"), 1u);
}

TEST_F(DaemonFault, SigtermDuringABrokerOutageStillEnds) {
  start();
  const std::size_t errors = log_count("MQTT connection error: ");
  broker_.kill();
  ASSERT_TRUE(wait_log("MQTT connection error: ", errors + 1)) << daemon_->out();
  const ProgramResult r = stop_daemon();
  EXPECT_NE(r.out.find("stopping tavrin-controller"), std::string::npos) << r.out;
  broker_.start();
}

}  // namespace
}  // namespace tavrin::fault
