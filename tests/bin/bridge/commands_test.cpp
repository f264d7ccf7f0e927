/*
 * Unit tests for the bridge tool's commands. They check the exact text `print_report` writes for a
 * sweep report, how `set_ip` behaves against a simulated module that is slow to come back, and
 * which password, port and timeout `admin_from_config` picks.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/run_task.hpp"
#include "support/sim_bridge_web.hpp"

namespace tavrin::bridge_tool {
namespace {

using namespace std::chrono_literals;
using testing::SimBridgeWeb;

TEST(PrintReport, SkippedRangesFirstThenBridgesWithMacAndAlias) {
  bridge::discovery::SweepReport report;
  report.bridges = {{"10.213.1.2", "Zlgmcu Corporation", "02:13:00:00:00:02", std::nullopt},
                    {"192.168.1.7", "micro-OS II", std::nullopt, "192.168.1.254/24 dev eth0"}};
  report.skipped = {{"bogus", "invalid IP/CIDR: bogus"},
                    {"10.9.0.0/16", "no up network interface to alias onto"}};
  std::ostringstream out;
  // Skipped ranges print before any bridges. A missing MAC prints as "[unknown]", and an alias
  // adds "via" with its address.
  print_report(report, out);
  EXPECT_EQ(out.str(),
            "  skipped bogus: invalid IP/CIDR: bogus\n"
            "  skipped 10.9.0.0/16: no up network interface to alias onto\n"
            "  10.213.1.2 [02:13:00:00:00:02] Zlgmcu Corporation\n"
            "  192.168.1.7 [unknown] micro-OS II via 192.168.1.254/24 dev eth0\n");

  std::ostringstream none;
  // An empty report still prints a line.
  print_report({}, none);
  EXPECT_EQ(none.str(), "no bridges found\n");
}

TEST(SetIp, AModuleThatStaysDownIsAnOrdinaryOutcome) {
  SimBridgeWeb::Options options;
  // The module stays down for 60 s, far longer than the millisecond answer wait set below.
  // `set_ip` gives up waiting, yet still succeeds and reports the timeout.
  options.reboot_downtime = 60s;
  SimBridgeWeb sim(options);
  auto admin = sim.admin();
  admin.answer_wait = bridge::admin::AnswerWait{10ms, 100ms, 10ms};
  std::ostringstream out;
  const auto r = testing::run_task(set_ip(admin, SetIp{"10.0.0.5", std::nullopt, std::nullopt}, out));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      out.str(),
      "wrote static 10.0.0.5 and rebooted the bridge\nbridge did not answer within the reboot timeout\n");
  const auto stored = sim.settings();
  // Mode "1" is what the module stores for the static address written.
  EXPECT_EQ(stored.mode, "1");
  EXPECT_EQ(stored.ip, (std::array<std::string, 4>{"10", "0", "0", "5"}));
  // Left out of the command: kept as the module had them.
  EXPECT_EQ(stored.gateway, SimBridgeWeb::Settings{}.gateway);
  EXPECT_EQ(stored.netmask, SimBridgeWeb::Settings{}.netmask);
}

TEST(AdminFromConfig, ConfiguredPasswordAndPortElseTheFactoryDefaults) {
  config::Config config;
  config.file.connection.host = "10.0.0.9";
  auto admin = admin_from_config(config);
  EXPECT_EQ(admin.host, "10.0.0.9");
  EXPECT_EQ(admin.password, "40317");
  EXPECT_EQ(admin.web_port, 80);
  EXPECT_EQ(admin.timeout, 8s);
  config.file.bridgeAdmin.password = "x";
  config.file.bridgeAdmin.webPort = 8080;
  // The edited fields are resolved before `admin_from_config` reads them again.
  config::resolve_values(config);
  admin = admin_from_config(config);
  EXPECT_EQ(admin.password, "x");
  EXPECT_EQ(admin.web_port, 8080);
}

}  // namespace
}  // namespace tavrin::bridge_tool
