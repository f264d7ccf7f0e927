#include "controller/controller.hpp"

#include <gtest/gtest.h>

#include <string>

#include "controller/config_watch.hpp"
#include "runtime/runtime.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/recv_until.hpp"
#include "support/run_task.hpp"
#include "support/sim_bridge.hpp"
#include "support/sim_bridge_web.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavrin::controller {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::LogCapture;
using testing::run_task;
using testing::SimBridgeWeb;

constexpr const char* kTarget = "tavrin::controller";

config::Config bridge_config(std::uint16_t web_port, const std::string& password) {
  config::Config config;
  config.file.connection.host = "127.0.0.1";
  config.bridge_admin.enabled = true;
  config.bridge_admin.ensure_static_ip = true;
  config.bridge_admin.web_port = web_port;
  config.bridge_admin.password = password;
  return config;
}

TEST(BridgeNetworkCheck, AModuleAlreadyHoldingTheAddressIsOnlyVerified) {
  LogCapture log;
  SimBridgeWeb web;
  SimBridgeWeb::Settings settings;
  settings.mode = "1";
  settings.ip = {"127", "0", "0", "1"};
  web.set_settings(settings);
  run_task(check_bridge_network(bridge_config(web.port(), web.admin().password)));
  EXPECT_TRUE(log.contains(
      Level::kInfo, "bridge network verified: static 127.0.0.1 gw 192.168.0.1 mask 255.255.255.0", kTarget));
  EXPECT_EQ(web.reboots(), 0u);
}

// The simulated module is reached through loopback, as a real one might be through a tunnel: it
// could never be reached at that address, so it is not given it. (The rewrite itself is tested in
// network namespaces, where the module is reached at an address it can hold.)
TEST(BridgeNetworkCheck, AModuleIsNeverGivenALoopbackAddress) {
  LogCapture log;
  SimBridgeWeb web;
  run_task(check_bridge_network(bridge_config(web.port(), web.admin().password)));
  EXPECT_TRUE(log.contains(Level::kWarn,
                           "bridge web UI unreachable, skipping network check: ip 127.0.0.1 is loopback "
                           "(127.0.0.0/8); a module needs a unicast host address",
                           kTarget));
  EXPECT_EQ(web.reboots(), 0u);
  EXPECT_EQ(web.settings().ip, (std::array<std::string, 4>{"192", "168", "0", "178"}));
  EXPECT_TRUE(web.requests_for("POST", "/system.html").empty());
}

TEST(BridgeNetworkCheck, FailuresOnlyWarnAndNeverShowThePassword) {
  struct Case {
    const char* name;
    SimBridgeWeb::Fault fault;
    bool closed_port;
  };
  const Case cases[] = {
      {"wrong password", SimBridgeWeb::Fault::kWrongPassword, false},
      {"not the module's pages", SimBridgeWeb::Fault::kNotFound, false},
      {"nothing listening", SimBridgeWeb::Fault::kNone, true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    SimBridgeWeb web;
    web.set_fault(c.fault);
    std::uint16_t port = web.port();
    if (c.closed_port) {
      SimBridgeWeb gone;
      port = gone.port();
    }
    run_task(check_bridge_network(bridge_config(port, "s3cret-w3b")));
    bool warned = false;
    for (const auto& r : log.records()) {
      if (r.level == Level::kWarn &&
          r.message.starts_with("bridge web UI unreachable, skipping network check: ")) {
        warned = true;
      }
      EXPECT_EQ(r.message.find("s3cret-w3b"), std::string::npos) << c.name << ": " << r.message;
    }
    EXPECT_TRUE(warned) << c.name;
    EXPECT_EQ(web.reboots(), 0u) << c.name;
  }
}

TEST(BoardsWithoutLocks, EachListedBoardWithoutLocksIsReportedInListOrder) {
  LogCapture log;
  config::Config config;
  config.file.boards.addresses = {3, 0, 16, -1, 3, 5};
  config.locks[0][1] = false;
  config.locks[5][2] = false;
  report_boards_without_locks(config);
  std::vector<std::string> lines;
  for (const auto& r : log.records()) {
    if (r.level == Level::kError && r.target == kTarget) lines.push_back(r.message);
  }
  const std::string line = "board 3 is listed in boards.addresses but has no configured locks";
  EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
}

// With the machine-configuration file and the configuration file both watched, every generation runs
// one watcher per file, and its stop ends every task it started. A watcher left behind polled its file
// for good, so a service that restarted its lock subsystem often watched one file many times over.
TEST(ControllerRestarts, EveryGenerationEndsTheTasksItStarted) {
  LogCapture log;
  testing::MosquittoBroker broker;
  testing::SimBridge sim;
  sim.add_board(0);
  const testing::TempDir dir("tavrin-restarts");
  const auto machine = dir / "machine.yaml";
  const auto path = dir / "config.yaml";
  testing::replace_file(machine, "machine_config:\n  tavrin_board: 0\n  doors: 2\n");
  testing::ConfigText text;
  text.set("connection.port", std::to_string(sim.port()))
      .set("mqtt.broker", broker.address())
      .set("machineConfig.enabled", "true")
      .set("machineConfig.path", machine.string())
      .set("machineConfig.watchInterval", "500")
      .set("reload.watchInterval", "500");
  testing::replace_file(path, text.text());
  auto loaded = config::load_config(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  config::Config current = std::move(*loaded);

  runtime::Runtime rt;
  ControllerSettings settings;
  settings.dwell.pause_after_accept = 0ms;
  constexpr std::size_t kRestarts = 15;
  for (std::size_t generation = 0; generation <= kRestarts; ++generation) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    auto started = run_task(rt, Controller::start(std::move(current), settings));
    ASSERT_TRUE(started) << started.error();
    std::shared_ptr<Controller> running = std::move(*started);
    // Counted through the generation's task group, on its loop.
    const auto live = [&](std::string_view name) {
      return testing::on_loop(rt, [&] { return running->tasks().running(name); });
    };
    ASSERT_TRUE(testing::wait_until([&] { return live(kFileWatcher) >= 2; }));
    EXPECT_EQ(live(kFileWatcher), 2u) << "one watcher per watched file";
    if (generation < kRestarts) {
      // An edit that needs a restart; the reload goes where the main loop would take it.
      text.set("mqtt.topics.lockStatus", "gen" + std::to_string(generation) + "/{boardId}/{lockNumber}");
      testing::replace_file(path, text.text());
      auto next =
          run_task(rt, testing::recv_until(running->reloads(), std::chrono::steady_clock::now() + 30s));
      ASSERT_TRUE(next) << "no restart handed over";
      current = std::move(*next);
    }
    run_task(rt, running->stop());
    EXPECT_EQ(live(kFileWatcher), 0u);
    EXPECT_EQ(live({}), 0u) << "a task of the stopped generation runs on";
    for (const char* line : {"command pump stopped", "status monitoring stopped", "event pump stopped"}) {
      EXPECT_EQ(log.count(line), generation + 1) << line;
    }
    testing::drop_on_loop(rt, running);
    settings.link.after_restart = true;
  }
  // The handlers of the restarted generations ended by handing their restart over; the last one
  // waited for changes when its generation stopped, and ended with its watchers.
  EXPECT_EQ(log.count("config watching stopped"), 1u);
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find("did not stop in time"), std::string::npos) << r.message;
  }
}

// The warning of a topic that legacy and presence share shows it cut, as every log line shows a topic.
TEST(TopicClash, TheWarningShowsALongTopicCut) {
  LogCapture log;
  testing::MosquittoBroker broker;
  testing::SimBridge sim;
  sim.add_board(0);
  const testing::TempDir dir("tavrin-topic-clash");
  const auto path = dir / "config.yaml";
  const std::string topic(300, 't');
  testing::ConfigText text;
  text.set("connection.port", std::to_string(sim.port()))
      .set("mqtt.broker", broker.address())
      .set("legacy.enabled", "true")
      .set("legacy.topic", topic)
      .set("presence.topic", topic)
      .set("reload.enabled", "false");
  testing::replace_file(path, text.text());
  auto loaded = config::load_config(path);
  ASSERT_TRUE(loaded) << loaded.error().message();

  runtime::Runtime rt;
  ControllerSettings settings;
  settings.dwell.pause_after_accept = 0ms;
  auto started = run_task(rt, Controller::start(std::move(*loaded), settings));
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<Controller> running = std::move(*started);
  run_task(rt, running->stop());
  testing::drop_on_loop(rt, running);
  const std::string cut = "\"" + std::string(200, 't') + "\u2026 (300 bytes)\"";
  std::size_t warned = 0;
  for (const auto& r : log.records()) {
    if (!r.message.starts_with("legacy and presence are both enabled on topic ")) continue;
    ++warned;
    EXPECT_EQ(r.level, Level::kWarn);
    EXPECT_NE(r.message.find("topic " + cut + "; they will publish"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(topic), std::string::npos) << r.message;
  }
  EXPECT_EQ(warned, 1u);
}

}  // namespace
}  // namespace tavrin::controller
