/*
 * Runs the built bridge program end to end against SimBridgeWeb, a simulated module web server
 * whose settings, faults, password, requests and reboot count the tests set and read. The
 * BridgeTool fixture writes config.yaml into a temporary directory with the module's password and
 * the simulator's port. It sets the simulator up as a static module at 127.0.0.1. Every run goes
 * through run_tool, and as root the tool gets a /run of its own. run also drops a lock-wait line
 * and checks the password is in neither output. Tests check stdout, stderr, exit status and,
 * through paths, the requests sent and their order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/config_text.hpp"
#include "support/loopback.hpp"
#include "support/sim_bridge_web.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using testing::ChildProcess;
using testing::ProgramResult;
using testing::SimBridgeWeb;
using testing::without_timestamps;

// Distinctive enough that any leak into an output or log line shows.
const std::string kPassword = "Pw&d=8 q+Z!";

class BridgeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written as a double-quoted YAML scalar, so the blank and punctuation reach the tool as one
    // string.
    config_.set("bridgeAdmin.password", "\"" + kPassword + "\"")
        .set("bridgeAdmin.webPort", std::to_string(sim_.port()));
    write_config();
    SimBridgeWeb::Settings settings;
    // Mode "1" is shown as static and "0" as dhcp, as the show tests check.
    settings.mode = "1";
    settings.ip = {"127", "0", "0", "1"};
    sim_.set_settings(settings);
  }
  // Called again after each config_.set a test makes, since the tool reads the file, not config_.
  void write_config() { std::ofstream(dir_ / "config.yaml") << config_.text(); }

  static SimBridgeWeb::Options sim_options() {
    SimBridgeWeb::Options options;
    options.password = kPassword;
    return options;
  }

  static fs::path program() { return testing::program_path("bridge"); }

  // A sweep or adoption of a test running beside may hold the machine's run lock for a moment; the
  // wait is the namespace tests' subject (each with a lock of its own), not these tests'.
  static void drop_waiting_line(ProgramResult& r) {
    constexpr std::string_view kWaiting =
        "another bridge sweep or adoption is running; waiting for it to finish\n";
    // Only a leading occurrence is dropped; the same text later in the output still reaches the
    // checks.
    if (r.out.starts_with(kWaiting)) r.out.erase(0, kWaiting.size());
  }

  // As root the tool locks its runs in /run/tavrin-bridge: the run gets a /run of its own, so that no
  // test leaves anything in the machine's.
  static ProgramResult run_tool(const std::string& program, std::vector<std::string> args,
                                const ChildProcess::Env& env, const fs::path& dir) {
    if (::geteuid() != 0) return testing::run_with_env(program, args, env, dir);
    // For {"show"} the command becomes unshare --mount --propagation private /bin/sh -c "...",
    // then sh, the program path and show. "sh" fills $0, so "$@" is the program and its arguments,
    // and exec runs them once tmpfs covers /run.
    args.insert(args.begin(), {"--mount", "--propagation", "private", "/bin/sh", "-c",
                               "mount -n -t tmpfs tavrin-run /run && exec \"$@\"", "sh", program});
    return testing::run_with_env("/usr/bin/unshare", args, env, dir);
  }

  ProgramResult run(std::vector<std::string> args, ChildProcess::Env env = {{"NO_COLOR", "1"}}) {
    auto r = run_tool(program().string(), args, env, dir_.path());
    drop_waiting_line(r);
    // Each run fails if the password shows on either stream, whatever the test itself checks.
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    return r;
  }
  ProgramResult run_configured(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", "config.yaml"});
    // Every event the tool may write, so a password in any of them shows.
    return run(args, {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "trace"}});
  }

  // Method and path of each request the simulator received, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // sim_options gives the simulator the same password SetUp writes into config.yaml.
  SimBridgeWeb sim_{sim_options()};
  testing::TempDir dir_{"tavrin-bridge"};
  testing::ConfigText config_;
};

TEST_F(BridgeTool, ShowWritesWhatThePageHoldsAsOneLineOfText) {
  struct Case {
    std::string name;  // Latin-1, as the page holds it
    std::string shown;
  };
  // The literal is split after \xE9 because a hex escape takes every hex digit that follows, and
  // \xE9e would be one escape.
  const Case cases[] = {
      {"Nord>Sud", "Nord>Sud"},
      {"LOGIN-Hall", "LOGIN-Hall"},
      {"A\x1B[2JB", "A\\u{1B}[2JB"},
      {"one\ntwo\tthree\r", "one\\ntwo\\tthree\\r"},
      {"del\x7F c1\x9B", "del\\u{7F} c1\\u{9B}"},
      {"Entr\xE9"
       "e",
       "Entrée"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto settings = sim_.settings();
    settings.device_name = c.name;
    sim_.set_settings(settings);
    const auto r = run_configured({"show"});
    EXPECT_TRUE(r.out.starts_with("device name : " + c.shown + "\nmode        : ")) << r.out;
    EXPECT_EQ(r.exit_status, 0);
  }
}

// A second run sees mode "0" as dhcp, with the octets exactly as stored, "001" included. Each show
// logs in and reads system.html once, so two runs leave four requests.
TEST_F(BridgeTool, ShowPrintsTheStoredSettingsWithAlignedLabels) {
  auto r = run_configured({"show"});
  EXPECT_EQ(r.out,
            "device name : Entrée-Nord\n"
            "mode        : static\n"
            "ip          : 127.0.0.1\n"
            "gateway     : 192.168.0.1\n"
            "netmask     : 255.255.255.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);

  auto settings = sim_.settings();
  settings.mode = "0";
  settings.ip = {"192", "168", "001", "10"};
  sim_.set_settings(settings);
  r = run({"show", "--config", "config.yaml"});
  EXPECT_EQ(r.out,
            "device name : Entrée-Nord\n"
            "mode        : dhcp\n"
            "ip          : 192.168.001.10\n"
            "gateway     : 192.168.0.1\n"
            "netmask     : 255.255.255.0\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"POST /LOGIN", "GET /system.html", "POST /LOGIN", "GET /system.html"}));
}

// The netmask is hidden in both runs and the gateway only in the first. Missing either field ends
// show with empty stdout and exit 1.
TEST_F(BridgeTool, ShowRefusesAPageWithoutTheAddressFields) {
  for (const bool gateway : {false, true}) {
    SCOPED_TRACE(gateway);
    auto settings = sim_.settings();
    settings.show_gateway = gateway;
    settings.show_netmask = false;
    sim_.set_settings(settings);
    const auto r = run_configured({"show"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: the module's page is incomplete\n");
    EXPECT_EQ(r.exit_status, 1);
  }
}

// The module answers the form with status 500 and keeps its address. The tool reads the page back,
// names both addresses in the error, and never reboots.
TEST_F(BridgeTool, SetIpReportsAWriteTheModuleDidNotTake) {
  sim_.set_fault(SimBridgeWeb::Fault::kFormServerError);
  auto r = run_configured({"set-ip", "10.0.0.5"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: the module did not store the settings (it answered with HTTP status 500): it shows ip "
            "\"127.0.0.1\" instead of \"10.0.0.5\"\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(sim_.settings().ip, (std::array<std::string, 4>{"127", "0", "0", "1"}));
  EXPECT_EQ(sim_.reboots(), 0u);
}

// With module and configuration agreeing, apply only logs in, reads the page once and reports on
// stdout.
TEST_F(BridgeTool, ApplyLeavesAMatchingModuleAlone) {
  // No gateway: the loopback host has none inside its subnet.
  auto settings = sim_.settings();
  settings.gateway = {"0", "0", "0", "0"};
  sim_.set_settings(settings);
  config_.set("bridgeAdmin.gateway", "0.0.0.0").set("bridgeAdmin.netmask", "255.255.255.0");
  write_config();
  const auto r = run_configured({"apply"});
  EXPECT_EQ(without_timestamps(r.out), "already correct: static 127.0.0.1 gw 0.0.0.0 mask 255.255.255.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /LOGIN", "GET /system.html"}));
}

TEST_F(BridgeTool, ApplyNeverWritesALoopbackHostToTheModule) {
  // The module is reached through loopback here, as through a tunnel it might be: it could never hold
  // that address and still be reached. (A rewrite that succeeds is a namespace test's.)
  auto settings = sim_.settings();
  settings.mode = "0";
  settings.ip = {"192", "168", "0", "178"};
  sim_.set_settings(settings);
  config_.set("bridgeAdmin.gateway", "10.0.0.1");
  write_config();
  // The INFO line with the plan still reaches stdout, followed by the refusal. No POST is sent, no
  // reboot happens, and the mode stays "0".
  const auto r = run({"--config", "config.yaml", "apply"});
  EXPECT_EQ(without_timestamps(r.out),
            " INFO tavrin::bridge::admin: bridge network needs mode dhcp -> static, ip 192.168.0.178 -> "
            "127.0.0.1, gateway 192.168.0.1 -> 10.0.0.1; rewriting and rebooting\n"
            "bridge unreachable: ip 127.0.0.1 is loopback (127.0.0.0/8); a module needs a unicast host "
            "address\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(sim_.reboots(), 0u);
  EXPECT_EQ(sim_.settings().mode, "0");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /LOGIN", "GET /system.html"}));
}

// A refused connection is reported on stdout, and apply still exits 0.
TEST_F(BridgeTool, ApplyReportsAnUnreachableModuleAndSucceeds) {
  const testing::ReservedPort closed;
  config_.set("bridgeAdmin.webPort", std::to_string(closed.port()));
  write_config();
  auto r = run_configured({"apply"});
  EXPECT_EQ(without_timestamps(r.out), "bridge unreachable: bridge web connect failed: Connection refused\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);

  // A host name reaches the module but is no address to store: a failed step too.
  config_.set("bridgeAdmin.webPort", std::to_string(sim_.port())).set("connection.host", "localhost");
  write_config();
  r = run({"--config", "config.yaml", "apply"});
  EXPECT_EQ(without_timestamps(r.out),
            " INFO tavrin::bridge::admin: bridge network needs ip 127.0.0.1 -> localhost; rewriting and "
            "rebooting\n"
            "bridge unreachable: invalid ip: \"localhost\"\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(sim_.reboots(), 0u);
}

TEST_F(BridgeTool, SetIpWritesRebootsAndWaitsAtTheConfiguredHost) {
  // The simulated module stays where it is, whatever it stores.
  const auto r = run_configured({"set-ip", "10.1.0.5", "10.1.1.1", "255.255.0.0"});
  EXPECT_EQ(without_timestamps(r.out),
            "wrote static 10.1.0.5 and rebooted the bridge\nbridge is answering again\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  const auto stored = sim_.settings();
  EXPECT_EQ(stored.gateway, (std::array<std::string, 4>{"10", "1", "1", "1"}));
  EXPECT_EQ(stored.netmask, (std::array<std::string, 4>{"255", "255", "0", "0"}));
  // The expected order is a login and read, then the form post. A second login and read check the
  // stored values, then come the reboot request and GET / while waiting at the configured host.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"POST /LOGIN", "GET /system.html", "POST /system.html", "POST /LOGIN",
                                      "GET /system.html", "GET /reset.html", "GET /"}));
}

TEST_F(BridgeTool, SetIpChecksAddressesBeforeSendingAnything) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"set-ip", "10.0.0.300"}, "error: invalid IP: 10.0.0.300\n"},
      {{"set-ip", "10.0.0.256"}, "error: invalid IP: 10.0.0.256\n"},
      {{"set-ip", " 10.0.0.5"}, "error: invalid IP:  10.0.0.5\n"},
      {{"set-ip", "10.0.0.5", "10.0.0"}, "error: invalid gateway: \"10.0.0\"\n"},
      {{"set-ip", "10.0.0.5", "10.0.0.1", "255.255.255.0x"}, "error: invalid netmask: \"255.255.255.0x\"\n"},
      {{"set-ip", "010.0.0.5"}, "error: invalid IP: 010.0.0.5\n"},
      {{"set-ip", "10.0.0.5", "10.0.0.01"}, "error: invalid gateway: \"10.0.0.01\"\n"},
      {{"set-ip", "10.0.0.5", "10.0.0.1", "255.255.255.00"}, "error: invalid netmask: \"255.255.255.00\"\n"},
      // Addresses that would leave the module out of reach.
      {{"set-ip", "0.0.0.0"},
       "error: ip 0.0.0.0 is \"this network\" (0.0.0.0/8); a module needs a unicast host address\n"},
      {{"set-ip", "10.0.0.5", "10.0.0.1", "0.0.0.0"},
       "error: netmask 0.0.0.0 is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)\n"},
      {{"set-ip", "10.0.0.5", "10.0.0.1", "255.0.255.0"},
       "error: netmask 255.0.255.0 is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)\n"},
      {{"set-ip", "10.0.0.5", "10.0.0.5"},
       "error: gateway 10.0.0.5 is the module's own address; give 0.0.0.0 for none or another address\n"},
      {{"set-ip", "10.0.0.255", "0.0.0.0", "255.255.255.0"},
       "error: ip 10.0.0.255 is the broadcast address of 10.0.0.0/24; a module needs a unicast host "
       "address\n"},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(err);
    const auto r = run_configured(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.exit_status, 1);
  }
  EXPECT_TRUE(sim_.requests().empty());
}

// reset sends only GET /reset.html, without logging in, and does not wait for the module.
TEST_F(BridgeTool, ResetRequestsTheRebootWithoutWaiting) {
  const auto r = run_configured({"reset"});
  EXPECT_EQ(without_timestamps(r.out), "reboot requested\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /reset.html"}));
}

// A wrong password fails both show and set-ip at login. With the right password again,
// kLoginPageForForm makes the tool report an unauthenticated session.
TEST_F(BridgeTool, WebClientFailuresAreTheErrors) {
  sim_.set_password("another");
  auto r = run_configured({"show"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: bridge web login rejected: wrong password\n");
  EXPECT_EQ(r.exit_status, 1);
  r = run_configured({"set-ip", "10.0.0.5"});
  EXPECT_EQ(r.err, "error: bridge web login rejected: wrong password\n");
  EXPECT_EQ(r.exit_status, 1);

  sim_.set_fault(SimBridgeWeb::Fault::kLoginPageForForm);
  sim_.set_password(kPassword);
  r = run_configured({"show"});
  EXPECT_EQ(r.err, "error: bridge web session not authenticated\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(sim_.reboots(), 0u);
}

// An explicit missing file fails with the system's message. Without --config the search runs, so a
// host where /etc/tavrin-controller exists skips that part. Nothing is sent in either case.
TEST_F(BridgeTool, ConfigurationErrorsEndTheAdministrationCommands) {
  auto r = run({"--config", "missing.yaml", "reset"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: could not read missing.yaml: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 1);

  if (fs::exists("/etc/tavrin-controller")) GTEST_SKIP() << "this host has a system configuration";
  fs::remove(dir_ / "config.yaml");
  r = run({"show"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: configuration file not found; searched:\n")) << r.err;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(BridgeTool, DiscoverNeverReadsTheConfiguration) {
  std::ofstream(dir_ / "broken.yaml") << "connection: [\n";
  // Only ranges that cannot be swept: nothing leaves the host.
  const auto r = run({"--config", "broken.yaml", "discover", "bogus", "10.0.0.0/21", "bogus", "10.0.0.0/x"});
  // A /21 holds 2^11 - 2 = 2046 host addresses, over the limit of 1024. The other two ranges do
  // not parse, so nothing is swept and exit is 0 even with broken.yaml as the config.
  EXPECT_EQ(r.out,
            "sweeping for bridges (port 80 only; 4001 is never probed)...\n"
            "  skipped bogus: invalid IP/CIDR: bogus\n"
            "  skipped 10.0.0.0/21: range 10.0.0.0/21 has 2046 hosts; keep it at 1024 or fewer (/22+)\n"
            "  skipped 10.0.0.0/x: invalid prefix in 10.0.0.0/x\n"
            "no bridges found\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

// env starts the tool with PATH naming a missing directory, so running `ip` fails with ENOENT; the
// range is skipped and discover still exits 0.
TEST_F(BridgeTool, AnIpCommandThatCannotRunSkipsTheForeignRange) {
  // Without `ip` no alias can exist, so the foreign range is never probed.
  auto r = run_tool("/usr/bin/env",
                    {"PATH=" + (dir_ / "no-such-dir").string(), program().string(), "discover",
                     "10.213.250.0/29", "--iface", "tvnone"},
                    {{"NO_COLOR", "1"}}, dir_.path());
  drop_waiting_line(r);
  EXPECT_EQ(r.out,
            "sweeping for bridges (port 80 only; 4001 is never probed)...\n"
            "  skipped 10.213.250.0/29: could not run `ip`: No such file or directory\n"
            "no bridges found\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(BridgeTool, AdoptChecksTheNewAddressBeforeAnySweep) {
  struct Case {
    std::string new_ip;
    std::string error;
  };
  const Case cases[] = {
      {"192.168.1.300", "error: invalid IP: 192.168.1.300\n"},
      // The resolver would wait for the module at 8.63.0.101.
      {"010.077.000.101", "error: invalid IP: 010.077.000.101\n"},
      {"10.0.0.07", "error: invalid IP: 10.0.0.07\n"},
      {"127.0.0.9", "error: 127.0.0.9 is an address of this host; give the module a free one\n"},
      {"0.0.0.0",
       "error: ip 0.0.0.0 is \"this network\" (0.0.0.0/8); a module needs a unicast host address\n"},
      {"224.0.0.1",
       "error: ip 224.0.0.1 is multicast (224.0.0.0/4); a module needs a unicast host address\n"},
      {"239.1.1.1",
       "error: ip 239.1.1.1 is multicast (224.0.0.0/4); a module needs a unicast host address\n"},
      {"240.0.0.1", "error: ip 240.0.0.1 is reserved (240.0.0.0/4); a module needs a unicast host address\n"},
      {"255.255.255.255",
       "error: ip 255.255.255.255 is the broadcast address; a module needs a unicast host address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_ip);
    const auto r = run({"adopt", c.new_ip, "--from", "10.213.250.1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.exit_status, 1);
  }
}

TEST_F(BridgeTool, LogFilterFromTheEnvironmentOnlyWhenValid) {
  const std::string line = "INFO tavrin::bridge::admin: bridge network needs ip 127.0.0.2 -> 127.0.0.1";
  auto settings = sim_.settings();
  for (const auto& [filter, shown] : {std::pair{"warn", false}, std::pair{"tavrin=loud", true}}) {
    SCOPED_TRACE(filter);
    settings.ip = {"127", "0", "0", "2"};
    sim_.set_settings(settings);
    const auto r = run({"--config", "config.yaml", "apply"}, {{"NO_COLOR", "1"}, {"TAVRIN_LOG", filter}});
    EXPECT_EQ(r.out.find(line) != std::string::npos, shown) << r.out;
    EXPECT_EQ(r.exit_status, 0);
  }
}

// Usage errors exit 2 with empty stdout and a message on stderr. This covers --version and -c, an
// empty --config value and a flag given any value. Help goes to stdout with exit 0, except that no
// arguments print it to stderr with exit 2.
TEST_F(BridgeTool, UsageErrorsAndHelp) {
  const std::vector<std::string> usage_errors[] = {
      {"frob"},
      {"set-ip"},
      {"adopt"},
      {"adopt", "--dry-run"},
      {"--config"},
      {"--config", "", "show"},
      {"show", "--config", ""},
      {"--config=", "show"},
      {"show", "--config="},
      {"show", "extra"},
      {"discover", "--iface"},
      {"-c", "config.yaml", "show"},
      {"set-ip", "1.2.3.4", "1.2.3.1", "255.0.0.0", "extra"},
      {"--version"},
      // A flag takes no value, not even one that means what the flag means.
      {"adopt", "10.0.0.7", "--dry-run=0"},
      {"adopt", "10.0.0.7", "--dry-run=1"},
      {"adopt", "10.0.0.7", "--dry-run=true"},
      {"adopt", "10.0.0.7", "--dry-run="},
      {"--config", "config.yaml", "adopt", "10.0.0.7", "--dry-run=false"},
  };
  for (const auto& args : usage_errors) {
    // The trace names the first two arguments, enough to tell the cases apart.
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  auto named = run({"frob"});
  EXPECT_TRUE(named.err.starts_with("Unrecognised subcommand: frob\n")) << named.err;
  named = run({"--config=", "show"});
  EXPECT_TRUE(named.err.starts_with("--config: a value is required\n")) << named.err;
  named = run({"adopt", "10.0.0.7", "--dry-run=0"});
  EXPECT_TRUE(named.err.starts_with("The flag --dry-run takes no value: --dry-run=0\n")) << named.err;

  // No arguments at all: the help, as a usage error.
  auto r = run({});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Administer the ZLG bridge module fronting the lock board"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Usage: bridge [OPTIONS] SUBCOMMAND"), std::string::npos) << r.err;

  const std::pair<std::vector<std::string>, std::vector<std::string>> help[] = {
      {{"--help"},
       {"Administer the ZLG bridge module fronting the lock board", "--config CONFIG",
        "Path to config.yaml. Defaults to the usual search order",
        "Read and print the bridge's stored network configuration",
        "Verify, and if needed rewrite, the stored static IP to match config.yaml",
        "Write a static address and reboot", "Reboot the module. Frees a wedged TCP slot on port 4001",
        "Sweep for bridges. With no range, every local subnet plus the factory defaults",
        "Find a factory-fresh module, give it an address, and point config.yaml at it"}},
      {{"help"}, {"Administer the ZLG bridge module fronting the lock board"}},
      {{"-h"}, {"Administer the ZLG bridge module fronting the lock board"}},
      {{"set-ip", "--help"}, {"IP [GATEWAY] [NETMASK]"}},
      {{"help", "discover"}, {"RANGES", "--iface IFACE", "Interface to alias onto for a foreign range"}},
      {{"adopt", "-h"},
       {"NEW_IP", "The address to settle the module on", "--from FROM",
        "Restrict the search to this IP or range", "--iface IFACE", "--dry-run",
        "Find and report, but change nothing"}},
  };
  for (const auto& [args, texts] : help) {
    SCOPED_TRACE(args[0]);
    r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& text : texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }

  // The global option is taken after every subcommand, so every subcommand's help shows it.
  for (const char* subcommand : {"show", "apply", "set-ip", "reset", "discover", "adopt"}) {
    SCOPED_TRACE(subcommand);
    for (const auto& args :
         {std::vector<std::string>{subcommand, "--help"}, std::vector<std::string>{"help", subcommand}}) {
      r = run(args);
      EXPECT_EQ(r.exit_status, 0);
      const auto global = r.out.find("Global options:\n");
      ASSERT_NE(global, std::string::npos) << r.out;
      EXPECT_NE(
          r.out.find("--config CONFIG             Path to config.yaml. Defaults to the usual search order",
                     global),
          std::string::npos)
          << r.out;
    }
  }
  r = run({"--help"});
  EXPECT_EQ(r.out.find("Global options"), std::string::npos) << r.out;
}

// /dev/full makes every write to stdout fail. In sh -c, $0 is the program path and "$@" its
// arguments. The failure is reported on stderr with exit 1.
TEST_F(BridgeTool, OutputThatCannotBeWrittenIsAFailure) {
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" >/dev/full", program().string(), "discover",
                                 "bogus"};
  const auto r = run_tool("/bin/sh", shell, {{"NO_COLOR", "1"}}, dir_.path());
  EXPECT_EQ(r.err, "error: could not write to standard output\n");
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace tavrin
