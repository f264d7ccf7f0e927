// The bridge module's web password goes to the module's login form and nowhere else: every program
// path that reads or uses it (the daemon's network check, refusal reboot and reload, the config tool,
// the direct tool, the bridge tool, and their error paths) runs with a recognisable password at the
// most verbose log level, and neither it nor its form-encoded text appears in anything they write.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/daemon_under_test.hpp"
#include "support/files.hpp"
#include "support/sim_bridge_web.hpp"

using namespace std::chrono_literals;

namespace tavrin {
namespace {

using testing::ProgramResult;

const std::string kSecret = "Tv&Secret 7391";
const std::string kSecretEncoded = "Tv%26Secret%207391";
const std::string kNextSecret = "Nx&Secret 2846";

class BridgePassword : public testing::DaemonUnderTest {
 protected:
  BridgePassword() {
    sim_.remove_board(1);
    auto settings = web_.settings();
    settings.mode = "1";
    settings.ip = {"127", "0", "0", "1"};
    web_.set_settings(settings);
    config_.set("boards.addresses", "[0]")
        .set("boards.pollInterval", "100")
        .set("lockDetection.connectedLocks", "")
        .set("lockDetection.connectedLocks.0", "[1]")
        .set("logging.level", "trace")
        .remove("legacy")
        .remove("presence.topic")
        .set("presence.heartbeatInterval", "60000")
        .set("bridgeAdmin.enabled", "true")
        .set("bridgeAdmin.password", quoted(kSecret))
        .set("bridgeAdmin.webPort", std::to_string(web_.port()))
        .set("bridgeAdmin.ensureStaticIp", "true")
        .set("bridgeAdmin.resetOnRefused", "true")
        .set("bridgeAdmin.refusalsBeforeReset", "1");
  }

  static testing::SimBridgeWeb::Options web_options() {
    testing::SimBridgeWeb::Options o;
    o.password = kSecret;
    o.reboot_downtime = 100ms;
    return o;
  }

  // The configuration text with this password value, written as given so a test can damage it.
  std::string with_password(const std::string& value) {
    config_.set("bridgeAdmin.password", value);
    return config_.text();
  }
  static std::string quoted(const std::string& password) { return "\"" + password + "\""; }

  void write(const std::string& name, const std::string& text) { testing::replace_file(dir_ / name, text); }

  static void expect_hidden(const std::string& what, const std::string& text) {
    for (const std::string& secret : {kSecret, kSecretEncoded, kNextSecret}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows the password:\n" << text;
    }
  }

  testing::SimBridgeWeb web_{web_options()};
};

TEST_F(BridgePassword, NoToolWritesIt) {
  write("good.yaml", config_.text());
  // Valid in itself, but with other problems beside the password, so the error paths show.
  write("invalid.yaml", config_.text() + "boards:\n  addresses: [99]\n");
  write("nul.yaml", with_password("\"" + kSecret + "\\0\""));
  write("wrong-type.yaml", with_password("[\"" + kSecret + "\"]"));
  write("mapping.yaml", with_password("{\"" + kSecret + "\": 1}"));
  write("broken.yaml", with_password("\"" + kSecret));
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
           {"apply"}, {"set-ip", "10.0.0.5", "10.0.0.254", "255.255.255.0"}, {"reset"}}) {
    std::vector<std::string> full{"--config", "good.yaml"};
    full.insert(full.end(), args.begin(), args.end());
    runs.push_back({"bridge", full});
  }
  for (const auto& run : runs) {
    const ProgramResult r = testing::run_with_env(testing::program_path(run.program), run.args,
                                                  {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "trace"}}, dir_.path());
    const std::string what = run.program + " " + run.args[1] + " " + run.args[2];
    expect_hidden(what + " (stdout)", r.out);
    expect_hidden(what + " (stderr)", r.err);
  }
  // A wrong password is refused by the module; the refusal names no password either.
  web_.set_password("another");
  const ProgramResult rejected =
      testing::run_with_env(testing::program_path("bridge"), {"--config", "good.yaml", "show"},
                            {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "trace"}}, dir_.path());
  EXPECT_NE(rejected.exit_status, 0);
  expect_hidden("bridge show, rejected", rejected.out + rejected.err);
  // The password did reach the module, inside the login bodies.
  bool sent = false;
  for (const auto& request : web_.requests())
    sent = sent || request.body.find(kSecretEncoded) != std::string::npos;
  EXPECT_TRUE(sent);
}

TEST_F(BridgePassword, TheDaemonNeverWritesIt) {
  start();
  // The start-up check logged in with it.
  EXPECT_FALSE(web_.requests_for("POST", "/LOGIN").empty()) << daemon_->out();

  // Refusals make the link reboot the module with it.
  sim_.set_refuse_all(true);
  sim_.drop_session();
  ASSERT_TRUE(web_.wait_for_reboots(1)) << daemon_->out();
  sim_.set_refuse_all(false);

  // A configuration that fails to load while it holds the password.
  write_config(with_password("[\"" + kSecret + "\"]"));
  ASSERT_TRUE(daemon_->wait_for_output("was not applied, keeping the running configuration"))
      << daemon_->out();

  // A changed password restarts the subsystem; the new generation's check is refused by the module.
  write_config(with_password(quoted(kNextSecret)));
  ASSERT_TRUE(daemon_->wait_for_output("bridgeAdmin.password: changed")) << daemon_->out();
  ASSERT_TRUE(wait_log("tavrin-controller is running", 2)) << daemon_->out();

  daemon_->signal(SIGTERM);
  const ProgramResult r = daemon_->finish();
  EXPECT_EQ(r.exit_status, 0) << r.out;
  expect_hidden("tavrin-controller (stdout)", r.out);
  expect_hidden("tavrin-controller (stderr)", r.err);
}

TEST_F(BridgePassword, AFailedStartDoesNotShowIt) {
  // A broker address that cannot be used ends the first start; the password is in the same file.
  config_.set("mqtt.broker", "\"ws://127.0.0.1:1883\"");
  write_config();
  const ProgramResult r = testing::run_with_env(testing::program_path("tavrin-controller"),
                                                {config_path_.string()}, {{"NO_COLOR", "1"}}, dir_.path());
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  expect_hidden("tavrin-controller (stdout)", r.out);
  expect_hidden("tavrin-controller (stderr)", r.err);
}

}  // namespace
}  // namespace tavrin
