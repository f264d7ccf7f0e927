// scripts/demo as a user runs it: it starts a broker, the simulated module and the daemon, an unlock
// sent through the broker is answered, and Ctrl-C leaves nothing running.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/mqtt_probe.hpp"

namespace tavrin {
namespace {

using testing::ChildProcess;
using testing::MqttProbe;
using testing::ReceivedMessage;

std::string match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// Processes whose command line mentions `text`.
int processes_mentioning(const std::string& text) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (testing::read_file(entry.path() / "cmdline").find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(Demo, ServesAnUnlockAndLeavesNothingRunningAfterCtrlC) {
  const auto repo = std::filesystem::path(TAVRIN_TEST_DATA_DIR).parent_path().parent_path();
  ChildProcess demo(repo / "scripts" / "demo", {},
                    ChildProcess::Env{{"TAVRIN_BIN_DIR", TAVRIN_BIN_DIR}, {"NO_COLOR", "1"}}, repo);
  // The script's helpers run in sessions of their own: a failing test must stop them through the
  // script, not kill the script and leave them behind.
  bool finished = false;
  struct StopOnExit {
    ChildProcess& demo;
    bool& finished;
    ~StopOnExit() {
      if (finished) return;
      demo.signal(SIGTERM);
      demo.finish(std::chrono::seconds(30));
    }
  } stop_on_exit{demo, finished};
  if (!demo.wait_for_output("tavrin-controller is running", std::chrono::seconds(60))) {
    demo.signal(SIGTERM);
    const auto r = demo.finish(std::chrono::seconds(30));
    finished = true;
    FAIL() << r.out << r.err;
  }
  const std::string out = demo.out();
  const int broker_port = std::stoi(match(out, R"(broker: +127\.0\.0\.1:(\d+))"));
  const int module_port = std::stoi(match(out, R"(bridge module: +127\.0\.0\.1:(\d+))"));
  const std::string work = std::filesystem::path(match(out, R"(configuration: (\S+))")).parent_path();
  ASSERT_FALSE(work.empty());
  // The printed command, as a user would paste it, names the topic and body used here.
  EXPECT_NE(out.find("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_port) +
                     " -q 1 -t tavrin/0/lock/2/command -m '{\"action\":\"unlock\"}'"),
            std::string::npos);
  EXPECT_NE(out.find("mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker_port) + " -v -t '#'"),
            std::string::npos);

  {
    MqttProbe probe(static_cast<std::uint16_t>(broker_port), {"tavrin/0/lock/2/response"});
    ASSERT_TRUE(probe.publish("tavrin/0/lock/2/command", R"({"action":"unlock"})"));
    auto response =
        probe.wait_for([](const ReceivedMessage& m) { return m.topic == "tavrin/0/lock/2/response"; });
    ASSERT_TRUE(response) << demo.out();
    EXPECT_NE(response->payload.find("\"success\":true"), std::string::npos) << response->payload;
  }

  demo.signal(SIGINT);
  auto result = demo.finish(std::chrono::seconds(30));
  finished = true;
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_NE(result.out.find("tavrin-controller stopped"), std::string::npos) << result.out;
  EXPECT_EQ(processes_mentioning(work), 0);
  EXPECT_FALSE(testing::accepts_connections(static_cast<std::uint16_t>(broker_port)));
  EXPECT_FALSE(testing::accepts_connections(static_cast<std::uint16_t>(module_port)));
  EXPECT_FALSE(std::filesystem::exists(work));
}

}  // namespace
}  // namespace tavrin
