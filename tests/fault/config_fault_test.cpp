// The configuration file damaged under a running daemon: each damage is reported, the running
// configuration keeps serving commands, and a good file afterwards is compared with what was running.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "fault/daemon_fault_fixture.hpp"

namespace tavrin::fault {
namespace {

namespace fs = std::filesystem;

struct Damage {
  std::string name;
  std::function<void(const fs::path& config, const std::string& good)> apply;
};

void replace_with(const fs::path& config, const std::function<void(const fs::path&)>& make) {
  const fs::path next = config.string() + ".damage";
  fs::remove_all(next);
  make(next);
  fs::remove_all(config);
  fs::rename(next, config);
}

// A good file edited in one place.
void edited(const fs::path& config, const std::string& good, const std::string& from, const std::string& to) {
  std::string text = good;
  text.replace(text.find(from), from.size(), to);
  replace_with(config, [&](const fs::path& n) { std::ofstream(n) << text; });
}

// `writers` keeps the write ends of FIFOs open until the test ends.
std::vector<Damage> damages(std::vector<int>& writers) {
  return {
      {"garbage",
       [](const fs::path& p, const std::string&) {
         replace_with(p, [](const fs::path& n) { std::ofstream(n) << "\x01\x02 not: [yaml\n\xff\xfe"; });
       }},
      {"truncated",
       [](const fs::path& p, const std::string& good) {
         replace_with(p, [&](const fs::path& n) { std::ofstream(n) << good.substr(0, good.size() / 2); });
       }},
      {"deleted", [](const fs::path& p, const std::string&) { fs::remove(p); }},
      {"unreadable",
       [](const fs::path& p, const std::string& good) {
         if (::geteuid() != 0) {
           replace_with(p, [&](const fs::path& n) {
             std::ofstream(n) << good;
             fs::permissions(n, fs::perms::none);
           });
         } else {
           // Root reads past any permission bits; a link to itself cannot be opened by anyone.
           replace_with(p, [&](const fs::path& n) { fs::create_symlink(p.filename(), n); });
         }
       }},
      {"fifo",
       [](const fs::path& p, const std::string&) {
         replace_with(p, [](const fs::path& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0644), 0); });
       }},
      {"directory",
       [](const fs::path& p, const std::string&) {
         replace_with(p, [](const fs::path& n) { fs::create_directory(n); });
       }},
      // A writer that never writes used to hold the read, and with it every later reload.
      {"fifo with a silent writer",
       [&writers](const fs::path& p, const std::string&) {
         replace_with(p, [&](const fs::path& n) {
           ASSERT_EQ(::mkfifo(n.c_str(), 0644), 0);
           writers.push_back(::open(n.c_str(), O_RDWR | O_CLOEXEC));
           ASSERT_GE(writers.back(), 0);
         });
       }},
      {"client id the broker clients cannot use",
       [](const fs::path& p, const std::string& good) {
         edited(p, good, "clientId: locker-1", "clientId: locker+1");
       }},
      {"client id too long for the packets built from it",
       [](const fs::path& p, const std::string& good) {
         edited(p, good, "clientId: locker-1", "clientId: " + std::string(65500, 'i'));
       }},
      {"larger than 1 MiB",
       [](const fs::path& p, const std::string& good) {
         replace_with(
             p, [&](const fs::path& n) { std::ofstream(n) << good << "#" << std::string(1 << 20, 'x'); });
       }},
      {"credentials in the broker address",
       [](const fs::path& p, const std::string& good) {
         edited(p, good, "broker: 127.0.0.1:", "broker: mqtt://bob:S3cret@127.0.0.1:");
       }},
  };
}

TEST_F(DaemonFault, ADamagedConfigurationKeepsTheRunningOne) {
  start();
  const std::string good = config_.text();
  const std::string warning = config_path_.string() + " was not applied, keeping the running configuration: ";
  std::size_t warned = 0, restored = 0, lock = 0;
  std::vector<Command> sent;
  std::vector<int> writers;
  const auto all = damages(writers);
  for (const auto& damage : all) {
    SCOPED_TRACE(damage.name);
    damage.apply(config_path_, good);
    ASSERT_TRUE(wait_log(warning, ++warned)) << daemon_->out();
    // The running configuration still serves.
    const std::vector<Command> one{Command{0, static_cast<int>(++lock), "unlock"}};
    publish(one);
    ASSERT_TRUE(wait_answered(one)) << daemon_->out();
    sent.insert(sent.end(), one.begin(), one.end());
    // The good file again: no effective change against the running configuration.
    replace_with(config_path_, [&](const fs::path& n) { std::ofstream(n) << good; });
    ASSERT_TRUE(wait_log("was rewritten with no effective change", ++restored)) << daemon_->out();
  }
  EXPECT_EQ(expect_answered_once(sent), sent.size());
  EXPECT_EQ(log_count("tavrin-controller is running"), 1u);
  EXPECT_EQ(log_count(warning), all.size());
  EXPECT_EQ(daemon_->out().find("S3cret"), std::string::npos) << daemon_->out();
  for (const int fd : writers) ::close(fd);

  // A real edit is still compared with what runs.
  config_.set("boards.pollInterval", "150");
  write_config();
  EXPECT_TRUE(wait_log("applying without a restart: boards.pollInterval: 100 -> 150")) << daemon_->out();
  stop_daemon();
}

}  // namespace
}  // namespace tavrin::fault

namespace tavrin::fault {
namespace {

// However the commands fall into batches (one, or a first batch and the rest queued behind it), the
// stop answers every one of them.
TEST_F(DaemonFault, ARestartingEditDuringABatchLeavesNoCommandUnanswered) {
  // Spacing long enough that unlocks are still waiting however late the edit is noticed.
  set_spacing("1000");
  start();
  const auto commands = commands_for(0, "unlock", 1, 8);
  publish_taken(commands);
  ASSERT_TRUE(wait_unlocks(1)) << daemon_->out();
  // A change that needs a new generation, while the batch still has unlocks to make.
  config_.set("mqtt.clientId", "locker-2");
  write_config();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();
  ASSERT_TRUE(wait_answered(commands)) << daemon_->out();
  sync_probe();
  // What was left of the batch when the generation stopped is answered as failed, and not executed:
  // every lock that opened was reported opened.
  const std::size_t succeeded = expect_answered_once(commands);
  EXPECT_GE(succeeded, 1u);
  EXPECT_LT(succeeded, commands.size());
  // The old generation's session ended before the new one's began: the module has seen all it got.
  ASSERT_TRUE(sim_.wait_sessions(2));
  EXPECT_EQ(sim_.unlocks().size(), succeeded);
  stop_daemon();
}

}  // namespace
}  // namespace tavrin::fault

namespace tavrin::fault {
namespace {

// An edit saved while a generation stops or starts. Its watchers start from the files as the
// configuration they run was read, so such an edit is applied once they run; they used to start
// from the files as found when they were spawned, and the edit waited for the next one.
class EditDuringARestart : public DaemonFault {
 protected:
  EditDuringARestart() : DaemonFault(MosquittoBroker::Options{}) {}

  // Whether the broker saw a service-status message of this client id.
  bool announced(const std::string& client_id) const {
    return wait_topic("svc/" + client_id + "/status").has_value();
  }
};

TEST_F(EditDuringARestart, ASecondEditWrittenWhileTheDaemonStopsIsApplied) {
  start();
  config_.set("mqtt.clientId", "locker-2");
  write_config();
  // The handler has read the first edit and handed it over; the operator saves a corrected one.
  ASSERT_TRUE(wait_log("stopping tavrin-controller", 1)) << daemon_->out();
  config_.set("mqtt.clientId", "locker-three");
  write_config();
  ASSERT_TRUE(wait_log("restarting the lock subsystem: mqtt.clientId: locker-2 -> locker-three", 1))
      << daemon_->out();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 3)) << daemon_->out();
  EXPECT_TRUE(announced("locker-three")) << daemon_->out();
  // The file was read once per edit, no more.
  EXPECT_EQ(log_count("was rewritten with no effective change"), 0u) << daemon_->out();
  stop_daemon();
}

// Sixteen boards make the start long: each takes the unlock dwell time, then a pause for its flash.
TEST_F(EditDuringARestart, AHotEditWrittenDuringASlowStartIsApplied) {
  std::vector<int> boards;
  for (int board = 0; board < 16; ++board) {
    boards.push_back(board);
    if (board > 1) sim_.add_board(static_cast<std::uint8_t>(board));
  }
  set_boards(boards);
  launch();
  // The start writes the dwell time board by board; its watchers are not running yet.
  ASSERT_TRUE(wait_unlock_times(1)) << daemon_->out();
  config_.set("advanced.defaultUnlockTime", "2500");
  write_config();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 1, 60s)) << daemon_->out();
  ASSERT_TRUE(wait_log("applying without a restart: advanced.defaultUnlockTime")) << daemon_->out();
  EXPECT_TRUE(wait_log("unlock dwell time set to 2500 ms on 16 board(s)")) << daemon_->out();
  EXPECT_EQ(log_count("tavrin-controller is running"), 1u);
  stop_daemon();
}

// The control: with both files watched and nothing changed since they were read, neither is read
// again, at the start nor after a restart; each edit is read once.
TEST_F(EditDuringARestart, AnUnchangedFileIsNotReadAgain) {
  const auto machine = dir_ / "machine.yaml";
  testing::replace_file(machine, "machine_config:\n  tavrin_board: 0\n  doors: 2\n");
  config_.set("machineConfig.enabled", "true")
      .set("machineConfig.path", machine.string())
      .set("machineConfig.watchInterval", "500");
  start();
  const std::string read = "machine_config override: board 0 locks";
  config_.set("mqtt.clientId", "locker-2");
  write_config();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();
  testing::replace_file(machine, "machine_config:\n  tavrin_board: 0\n  doors: 3\n");
  ASSERT_TRUE(wait_log("lock topology changed: ", 1)) << daemon_->out();
  // Last, so that every notification before it has been handled.
  config_.set("boards.pollInterval", "150");
  write_config();
  ASSERT_TRUE(wait_log("applying without a restart: boards.pollInterval: 100 -> 150")) << daemon_->out();
  // The start's load, the restart's, the machine-configuration edit's and the hot edit's.
  EXPECT_EQ(log_count(read), 4u) << daemon_->out();
  EXPECT_EQ(log_count("was rewritten with no effective change"), 0u) << daemon_->out();
  EXPECT_EQ(log_count("tavrin-controller is running"), 2u);
  stop_daemon();
}

}  // namespace
}  // namespace tavrin::fault
