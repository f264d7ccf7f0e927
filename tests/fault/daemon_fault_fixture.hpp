#pragma once
// The built daemon under injected faults: a private broker that keeps persistent sessions across a
// kill, the simulated bridge module with two boards of sixteen locks, and a probe (a persistent session)
// that records everything published. Helpers publish commands and check the daemon's promises afterwards:
// every accepted command answered exactly once, no batch left unfinished, board connection reports in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_under_test.hpp"
#include "support/wait.hpp"

namespace tavrin::fault {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::MosquittoBroker;
using testing::MqttProbe;
using testing::ProgramResult;
using testing::ReceivedMessage;
using testing::SimBridge;

struct Command {
  int board = 0;
  int lock = 1;
  std::string action = "unlock";
  std::string response_topic() const {
    return "tavrin/" + std::to_string(board) + "/lock/" + std::to_string(lock) + "/response";
  }
  std::string command_topic() const {
    return "tavrin/" + std::to_string(board) + "/lock/" + std::to_string(lock) + "/command";
  }
  std::string body() const { return R"({"action":")" + action + R"("})"; }
};

// Commands of one action for a run of locks of one board.
inline std::vector<Command> commands_for(int board, const std::string& action, int first = 1, int last = 16) {
  std::vector<Command> out;
  for (int lock = first; lock <= last; ++lock) out.push_back(Command{board, lock, action});
  return out;
}

// A publisher of its own that streams QoS 1 commands (unlocks and status requests over the locks of
// boards 0 and 1) from its own thread until stopped.
class CommandStream {
 public:
  explicit CommandStream(std::uint16_t port) : publisher_(port, {}), thread_([this] { run(); }) {}
  ~CommandStream() { stop(); }
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (int i = 0; running_; ++i) {
      const Command c{i / 16 % 2, i % 16 + 1, i % 3 == 0 ? "status" : "unlock"};
      (void)publisher_.publish(c.command_topic(), c.body());
      // About 300 commands a second, the traffic of a busy installation, which the daemon keeps up with.
      std::this_thread::sleep_for(3ms);
    }
  }

  MqttProbe publisher_;
  std::atomic<bool> running_{true};
  std::thread thread_;  // last: it starts with everything above in place
};

class DaemonFault : public testing::DaemonUnderTest {
 protected:
  static constexpr int kLocks = 16;

  // The broker saves every change by default, for the tests that kill it. Saving the whole store on each
  // message costs a flood most of its time, so tests whose broker is never killed may keep it in memory.
  explicit DaemonFault(MosquittoBroker::Options broker = {.persistence = true})
      : DaemonUnderTest(Options{.broker = broker, .persistent_probe = true}) {
    config_.set("boards.pollInterval", "100")
        .set("legacy.enabled", "true")
        .set("presence.heartbeatInterval", "60000");
    set_boards({0, 1});
  }

  // Configures these boards, each with 16 locks; the module has 0 and 1.
  void set_boards(const std::vector<int>& boards) {
    config_.set("boards.addresses", testing::flow_list(boards)).set("lockDetection.connectedLocks", "");
    for (const int board : boards) {
      config_.set("lockDetection.connectedLocks." + std::to_string(board), testing::flow_list(1, kLocks));
    }
  }
  void set_spacing(const std::string& ms) { config_.set("advanced.interUnlockDelay", ms); }

  // Starts the daemon and waits until it runs and is connected to the broker.
  void start(ChildProcess::Env env = {}) {
    DaemonUnderTest::start(std::move(env));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_log("connected to MQTT broker", 1)) << daemon_->out();
  }

  // Commands the daemon took into batches so far, from its "executing batch of {n} command(s)" lines.
  std::size_t commands_taken() const {
    const std::string out = daemon_->out();
    const std::string marker = "executing batch of ";
    std::size_t n = 0;
    for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
      n += std::stoul(out.substr(at + marker.size()));
    }
    return n;
  }

  bool wait_taken(std::size_t n) const {
    return testing::wait_until([&] { return commands_taken() >= n; });
  }

  void publish(const std::vector<Command>& commands) {
    for (const auto& c : commands) ASSERT_TRUE(publisher_->publish(c.command_topic(), c.body()));
  }

  // Publishes `commands` and waits until the daemon's main client has read every one and handed it
  // on: a malformed command behind them is logged when it is read, and the broker keeps their order.
  void publish_taken(const std::vector<Command>& commands) {
    ASSERT_FALSE(commands.empty());
    const std::string unparseable = "ignoring unparseable command on ";
    const std::size_t seen = log_count(unparseable);
    publish(commands);
    ASSERT_TRUE(publisher_->publish(commands.back().command_topic(), "not json"));
    ASSERT_TRUE(wait_log(unparseable, seen + 1)) << daemon_->out();
  }

  // Distinct answers per response topic: a QoS 1 redelivery repeats a payload byte for byte, a second
  // answer would carry its own text or timestamp.
  std::map<std::string, std::set<std::string>> answers(std::size_t from = 0) const {
    std::map<std::string, std::set<std::string>> out;
    const auto all = probe_->messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& m = all[i];
      if (m.topic.size() > 9 && m.topic.ends_with("/response")) out[m.topic].insert(m.payload);
    }
    return out;
  }

  // Waits until every command of `commands` (one per response topic) has an answer.
  bool wait_answered(const std::vector<Command>& commands) const {
    return testing::wait_until(
        [&] {
          const auto got = answers();
          return std::all_of(commands.begin(), commands.end(),
                             [&](const Command& c) { return got.count(c.response_topic()) > 0; });
        },
        40s);
  }

  // Each command of `commands` (distinct response topics) answered exactly once; gives how many
  // answers said success.
  std::size_t expect_answered_once(const std::vector<Command>& commands) const {
    const auto got = answers();
    std::size_t succeeded = 0;
    for (const auto& c : commands) {
      const auto it = got.find(c.response_topic());
      if (it == got.end()) {
        ADD_FAILURE() << "no answer on " << c.response_topic() << "\n" << daemon_->out();
        continue;
      }
      EXPECT_EQ(it->second.size(), 1u) << c.response_topic();
      const auto j = nlohmann::json::parse(*it->second.begin(), nullptr, false);
      if (!j.is_discarded() && j.value("success", false)) ++succeeded;
    }
    return succeeded;
  }

  // Every batch that started also completed.
  void expect_no_stuck_batch() const {
    EXPECT_TRUE(wait_log("batch complete in ", log_count("executing batch of "), 20s)) << daemon_->out();
  }

  // Sends SIGTERM and expects the orderly end: exit status 0 within the stop's bounds.
  ProgramResult stop_daemon() {
    daemon_->signal(SIGTERM);
    ProgramResult r = daemon_->finish(20s);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_NE(r.out.find("tavrin-controller stopped"), std::string::npos) << r.out;
    return r;
  }

  // Everything the broker had to deliver before this call has reached the probe.
  void sync_probe() const {
    static int n = 0;
    const std::string marker = "m" + std::to_string(++n);
    EXPECT_TRUE(publisher_->publish("fault/marker", marker));
    EXPECT_TRUE(probe_->wait_for("fault/marker", marker));
  }

  static std::uint64_t rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
  }

  std::unique_ptr<MqttProbe> publisher_ =
      std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{});
};

}  // namespace tavrin::fault
