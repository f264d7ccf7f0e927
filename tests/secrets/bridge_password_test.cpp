// The bridge module's web password goes to the module's login form and nowhere else: every program
// path that reads or uses it (the daemon's network check, refusal reboot and reload, the config tool,
// the direct tool, the bridge tool, and their error paths) runs with a recognisable password at the
// most verbose log level, and neither it nor its form-encoded text appears in anything they write.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/run_program.hpp"
#include "support/sim_bridge.hpp"
#include "support/sim_bridge_web.hpp"

using namespace std::chrono_literals;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ProgramResult;

const std::string kSecret = "Tv&Secret 7391";
const std::string kSecretEncoded = "Tv%26Secret%207391";
const std::string kNextSecret = "Nx&Secret 2846";

class BridgePassword : public ::testing::Test {
 protected:
  BridgePassword() {
    sim_.add_board(0);
    dir_ = fs::temp_directory_path() / ("tavrin-password-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    auto settings = web_.settings();
    settings.mode = "1";
    settings.ip = {"127", "0", "0", "1"};
    web_.set_settings(settings);
  }
  ~BridgePassword() override { fs::remove_all(dir_); }

  static testing::SimBridgeWeb::Options web_options() {
    testing::SimBridgeWeb::Options o;
    o.password = kSecret;
    o.reboot_downtime = 100ms;
    return o;
  }

  // `password_line` is the whole YAML line of the password, so a test can damage it.
  std::string config_text(const std::string& password_line, const std::string& extra = "") const {
    return "connection:\n  host: 127.0.0.1\n  port: " + std::to_string(sim_.port()) +
           "\nmqtt:\n  broker: 127.0.0.1:" + std::to_string(broker_.port()) +
           "\n  clientId: pw\n  topics:\n"
           "    serviceStatus: s/{serviceId}\n    boardConnection: b/{boardId}\n"
           "    lockCommand: c/{boardId}/{lockNumber}\n    lockResponse: r/{boardId}/{lockNumber}\n"
           "    lockStatus: l/{boardId}/{lockNumber}\n    doorStatus: d/{boardId}/{lockNumber}\n"
           "boards:\n  addresses: [0]\n  pollInterval: 100\n  maxConsecutiveFailures: 2\n"
           "lockDetection:\n  connectedLocks:\n    0: [1]\n"
           "logging:\n  level: trace\n"
           "advanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 500\n  interUnlockDelay: 0\n"
           "presence:\n  heartbeatInterval: 60000\n"
           "reload:\n  watchInterval: 500\n"
           "bridgeAdmin:\n  enabled: true\n" +
           password_line + "  webPort: " + std::to_string(web_.port()) +
           "\n  ensureStaticIp: true\n  resetOnRefused: true\n  refusalsBeforeReset: 1\n" + extra;
  }
  static std::string password_line(const std::string& password) {
    return "  password: \"" + password + "\"\n";
  }

  void write(const std::string& name, const std::string& text) { testing::replace_file(dir_ / name, text); }

  static void expect_hidden(const std::string& what, const std::string& text) {
    for (const std::string& secret : {kSecret, kSecretEncoded, kNextSecret}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows the password:\n" << text;
    }
  }

  testing::MosquittoBroker broker_;
  testing::SimBridge sim_;
  testing::SimBridgeWeb web_{web_options()};
  fs::path dir_;
};

TEST_F(BridgePassword, NoToolWritesIt) {
  write("good.yaml", config_text(password_line(kSecret)));
  // Valid in itself, but with other problems beside the password, so the error paths show.
  write("invalid.yaml", config_text(password_line(kSecret), "boards:\n  addresses: [99]\n"));
  write("nul.yaml", config_text("  password: \"" + kSecret + "\\0\"\n"));
  write("wrong-type.yaml", config_text("  password: [\"" + kSecret + "\"]\n"));
  write("mapping.yaml", config_text("  password: {\"" + kSecret + "\": 1}\n"));
  write("broken.yaml", config_text("  password: \"" + kSecret + "\n"));
  struct Run {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
  for (const char* config :
       {"good.yaml", "invalid.yaml", "nul.yaml", "wrong-type.yaml", "mapping.yaml", "broken.yaml"}) {
    for (const char* command : {"validate", "show", "topology", "host"}) {
      runs.push_back({"tavrin-config", {"--config", config, command}});
    }
    runs.push_back({"tavrin-direct", {"--config", config, "status", "0"}});
    runs.push_back({"bridge", {"--config", config, "show"}});
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"apply"}, {"set-ip", "127.0.0.1", "127.0.0.254", "255.255.255.0"}, {"reset"}}) {
    std::vector<std::string> full{"--config", "good.yaml"};
    full.insert(full.end(), args.begin(), args.end());
    runs.push_back({"bridge", full});
  }
  for (const auto& run : runs) {
    const ProgramResult r = testing::run_with_env(testing::program_path(run.program), run.args,
                                                  {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "trace"}}, dir_);
    const std::string what = run.program + " " + run.args[1] + " " + run.args[2];
    expect_hidden(what + " (stdout)", r.out);
    expect_hidden(what + " (stderr)", r.err);
  }
  // A wrong password is refused by the module; the refusal names no password either.
  web_.set_password("another");
  const ProgramResult rejected =
      testing::run_with_env(testing::program_path("bridge"), {"--config", "good.yaml", "show"},
                            {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "trace"}}, dir_);
  EXPECT_NE(rejected.exit_status, 0);
  expect_hidden("bridge show, rejected", rejected.out + rejected.err);
  // The password did reach the module, inside the login bodies.
  bool sent = false;
  for (const auto& request : web_.requests())
    sent = sent || request.body.find(kSecretEncoded) != std::string::npos;
  EXPECT_TRUE(sent);
}

TEST_F(BridgePassword, TheDaemonNeverWritesIt) {
  write("config.yaml", config_text(password_line(kSecret)));
  ChildProcess daemon(testing::program_path("tavrin-controller"), {(dir_ / "config.yaml").string()},
                      {{"NO_COLOR", "1"}});
  ASSERT_TRUE(daemon.wait_for_output("tavrin-controller is running")) << daemon.out();
  // The start-up check logged in with it.
  EXPECT_FALSE(web_.requests_for("POST", "/LOGIN").empty()) << daemon.out();

  // Refusals make the link reboot the module with it.
  sim_.set_refuse_all(true);
  sim_.drop_session();
  ASSERT_TRUE(web_.wait_for_reboots(1)) << daemon.out();
  sim_.set_refuse_all(false);

  // A configuration that fails to load while it holds the password.
  write("config.yaml", config_text("  password: [\"" + kSecret + "\"]\n"));
  ASSERT_TRUE(daemon.wait_for_output("was not applied, keeping the running configuration")) << daemon.out();

  // A changed password restarts the subsystem; the new generation's check is refused by the module.
  write("config.yaml", config_text(password_line(kNextSecret)));
  ASSERT_TRUE(daemon.wait_for_output("bridgeAdmin.password: changed")) << daemon.out();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto running_twice = [&] {
    const std::string out = daemon.out();
    const auto first = out.find("tavrin-controller is running");
    return first != std::string::npos &&
           out.find("tavrin-controller is running", first + 1) != std::string::npos;
  };
  while (!running_twice() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(running_twice()) << daemon.out();

  daemon.signal(SIGTERM);
  const ProgramResult r = daemon.finish();
  EXPECT_EQ(r.exit_status, 0) << r.out;
  expect_hidden("tavrin-controller (stdout)", r.out);
  expect_hidden("tavrin-controller (stderr)", r.err);
}

TEST_F(BridgePassword, AFailedStartDoesNotShowIt) {
  // A broker address that cannot be used ends the first start; the password is in the same file.
  std::string text = config_text(password_line(kSecret));
  const std::string broker = "broker: 127.0.0.1:" + std::to_string(broker_.port());
  text.replace(text.find(broker), broker.size(), "broker: \"ws://127.0.0.1:1883\"");
  write("config.yaml", text);
  const ProgramResult r = testing::run_with_env(testing::program_path("tavrin-controller"),
                                                {(dir_ / "config.yaml").string()}, {{"NO_COLOR", "1"}}, dir_);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  expect_hidden("tavrin-controller (stdout)", r.out);
  expect_hidden("tavrin-controller (stderr)", r.err);
}

}  // namespace
}  // namespace tavrin
