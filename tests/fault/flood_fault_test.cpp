// A flood of commands from several publishers at once, valid ones mixed with every kind of malformed
// one. The daemon stays up, its memory stays bounded by its queues, and every accepted command gets
// exactly one answer while every rejected one gets none.

#include <atomic>
#include <cstdlib>

#include "fault/daemon_fault_fixture.hpp"

namespace tavrin::fault {
namespace {

struct Message {
  std::string topic;
  std::string payload;
  std::optional<std::string> answer_topic;  // where the one answer comes, when accepted
};

// The i-th message of publisher p: mostly valid commands, every seventh of them malformed in its own way.
Message message(int p, int i) {
  const int board = (i + p) % 3 == 2 ? 5 : (i + p) % 2;  // board 5 is answered with a failure
  const int lock = 1 + (i * 7 + p) % 16;
  const std::string base = "tavrin/" + std::to_string(board) + "/lock/" + std::to_string(lock);
  const std::string answer = base + "/response";
  switch (i % 14) {
    case 1:
      return {base + "/command", "{\"action\":\"open\"}", std::nullopt};
    case 3:
      return {base + "/command", "{\"action\":", std::nullopt};
    case 5:
      return {"tavrin/0/lock/17/command", "{}", std::nullopt};
    case 7:
      return {base + "/command", "\xff\xfe{\"action\":\"unlock\"}", std::nullopt};
    case 9:
      return {base + "/command", "[\"status\", -1]", std::nullopt};
    case 11:
      return {base + "/command", std::string(2000, '['), std::nullopt};
    case 13:
      return {"legacy/lockers", "lock/2/open", "tavrin/0/lock/2/response"};
    case 0:
      return {base + "/command", "{\"action\":\"status\",\"unlockTime\":null}", answer};
    case 2:
      return {base + "/command", "[null, 4294967295]", answer};
    default:
      return {base + "/command", i % 4 == 0 ? "{}" : "{\"action\":\"status\"}", answer};
  }
}

class CommandFlood : public DaemonFault {
 protected:
  CommandFlood() : DaemonFault({.persistence = false}) {}
};

TEST_F(CommandFlood, IsAnsweredExactlyOnceInBoundedMemory) {
  constexpr int kPublishers = 4;
  constexpr int kRounds = 2;
  constexpr int kPerRound = 1250;  // per publisher: 4 x 1250 x 2 = 10 000 messages
  // A small quarantine keeps the sanitizer's own retention out of the measurement.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  start({{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4"}});
  const int pid = daemon_->pid();
  const std::uint64_t baseline = rss_kib(pid);

  std::vector<std::unique_ptr<MqttProbe>> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.push_back(std::make_unique<MqttProbe>(broker_.port(), std::vector<std::string>{}));
  }
  std::map<std::string, std::size_t> expected;
  std::size_t accepted = 0;
  std::uint64_t peak = baseline;
  std::vector<std::uint64_t> after_round;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failed_publishes{0};
    for (int p = 0; p < kPublishers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
          const Message m = message(p, i);
          if (!publishers[static_cast<std::size_t>(p)]->publish(m.topic, m.payload)) ++failed_publishes;
        }
      });
    }
    for (int p = 0; p < kPublishers; ++p) {
      for (int i = round * kPerRound; i < (round + 1) * kPerRound; ++i) {
        const Message m = message(p, i);
        if (m.answer_topic) {
          ++expected[*m.answer_topic];
          ++accepted;
        }
      }
    }
    // Sampled while the flood runs, until every accepted command so far was taken and answered.
    auto answered = [&] {
      std::size_t n = 0;
      for (const auto& m : probe_->messages()) n += m.topic.ends_with("/response");
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline && answered() < accepted) {
      peak = std::max(peak, rss_kib(pid));
      std::this_thread::sleep_for(50ms);
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed_publishes.load(), 0);
    ASSERT_EQ(::kill(pid, 0), 0) << "the daemon died\n" << daemon_->out().substr(0, 20000);
    ASSERT_GE(answered(), accepted) << commands_taken();
    after_round.push_back(rss_kib(pid));
  }
  sync_probe();

  std::map<std::string, std::size_t> got;
  for (const auto& m : probe_->messages()) {
    if (m.topic.ends_with("/response")) ++got[m.topic];
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(commands_taken(), accepted);
  expect_no_stuck_batch();
  // The rejected ones were each reported, not answered.
  EXPECT_EQ(log_count("ignoring unparseable command on "),
            static_cast<std::size_t>(kPublishers * kRounds * kPerRound) - accepted);

  // Bounded: the queues hold at most a few hundred small values, so the flood may not grow the process
  // by more than a few MiB, and a second flood of the same size may not grow it further.
  RecordProperty("rss_baseline_kib", std::to_string(baseline));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  EXPECT_LT(peak, baseline + 64 * 1024) << "baseline " << baseline << " KiB";
  EXPECT_LT(after_round[1], after_round[0] + 8 * 1024) << after_round[0] << " -> " << after_round[1];
  stop_daemon();
}

}  // namespace
}  // namespace tavrin::fault
