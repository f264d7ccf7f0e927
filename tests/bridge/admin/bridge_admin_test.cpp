/*
 * Tests BridgeAdmin, a client for a bridge module's web admin pages, against SimBridgeWeb, a
 * simulated server that records every request and can be given a Fault to act out. run_task drives
 * an operation to completion and yields a result that tests as bool, dereferences to the value and
 * carries an error() string. The tests fix the exact HTTP/1.0 request text, the login form
 * encoding, the error wording for connect and time-out failures, and the order of paths fetched,
 * compared through paths_of. They also cover how write_static and ensure_static_ip check an
 * address, post the whole system form back, read it back and reboot. Device names travel and are
 * stored as Latin-1 bytes; reads return them as UTF-8.
 */
#include "bridge/admin/bridge_admin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/run_task.hpp"
#include "support/sim_bridge_web.hpp"

namespace tavrin::bridge::admin {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::SimBridgeWeb;
using Fault = SimBridgeWeb::Fault;

// Gives one "METHOD path" string per recorded request, in the order received, so a whole request
// sequence can be compared in one assertion.
std::vector<std::string> paths_of(const SimBridgeWeb& sim) {
  std::vector<std::string> out;
  for (const auto& r : sim.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(BridgeAdminDefaults, Limits) {
  BridgeAdmin admin;
  EXPECT_EQ(admin.timeout, 8s);
  EXPECT_EQ(admin.web_port, 80);
  EXPECT_EQ(admin.answer_wait.pause, 3s);
  EXPECT_EQ(admin.answer_wait.window, 40s);
  EXPECT_EQ(admin.answer_wait.retry, 2s);
}

// The request carries only the Host and Connection: close headers, and the result is the reply
// body without its headers.
TEST(BridgeAdminRequest, SendsExactRequestTextAndReturnsTheBody) {
  SimBridgeWeb sim;
  auto admin = sim.admin();
  auto body = run_task(admin.request("GET", "/"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, SimBridgeWeb::login_page());
  ASSERT_EQ(sim.requests().size(), 1u);
  EXPECT_EQ(sim.requests()[0].raw, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Content-Length 34 is the body length: "DEVPASS=" (8) + "p%26s%3Dw%2Brd%20x" (18) + "&DEVSMT="
// (8). '&', '=' and '+' are escaped, and the space becomes %20 rather than '+'.
TEST(BridgeAdminLogin, PasswordIsPercentEncodedInTheBody) {
  const std::string password = "p&s=w+rd x";
  SimBridgeWeb::Options options;
  options.password = password;
  SimBridgeWeb sim(options);
  auto admin = sim.admin();
  auto ok = run_task(admin.login());
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(sim.requests().size(), 1u);
  EXPECT_EQ(sim.requests()[0].raw,
            "POST /LOGIN HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 34\r\n\r\n"
            "DEVPASS=p%26s%3Dw%2Brd%20x&DEVSMT=");
}

TEST(BridgeAdminLogin, APasswordKeepsItsConfiguredUtf8Bytes) {
  // It never came from a page, so nothing turns it into Latin-1.
  const std::string password = "p\u00e9\u20ac";
  SimBridgeWeb::Options options;
  options.password = password;
  SimBridgeWeb sim(options);
  auto ok = run_task(sim.admin().login());
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(sim.requests().size(), 1u);
  // Each UTF-8 byte is escaped on its own: é is the two bytes C3 A9 and € the three bytes E2 82
  // AC.
  EXPECT_EQ(sim.requests()[0].body, "DEVPASS=p%C3%A9%E2%82%AC&DEVSMT=");
}

// Each error is compared whole, so none of them can contain the password set below.
TEST(BridgeAdminLogin, ErrorsNeverCarryThePassword) {
  struct Case {
    Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {Fault::kWrongPassword, "bridge web login rejected: wrong password"},
      {Fault::kNotFound, "bridge web login: unexpected response"},
      {Fault::kHugeReply, "bridge web request failed: reply larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SimBridgeWeb sim;
    sim.set_fault(c.fault);
    auto admin = sim.admin();
    admin.password = "s3cret-Pa55";
    auto r = run_task(admin.login());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A reply with no header block still counts, both as a login answer and as a page body.
TEST(BridgeAdminLogin, ReplyWithoutHeadersIsTakenWhole) {
  SimBridgeWeb sim;
  sim.set_fault(Fault::kNoHeaders);
  auto admin = sim.admin();
  EXPECT_TRUE(run_task(admin.login()));
  auto page = run_task(admin.request("GET", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, SimBridgeWeb::login_page());
}

// The device name comes back as UTF-8 ("é"), and fsipmd "0" is the form's value for DHCP mode.
TEST(BridgeAdminForm, ReadsTheFormAfterLogin) {
  SimBridgeWeb sim;
  auto admin = sim.admin();
  ASSERT_TRUE(run_task(admin.login()));
  auto form = run_task(admin.read_system_form());
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form_field(*form, "ftip1"), "192");
  EXPECT_EQ(form_field(*form, "fsipmd"), "0");
  EXPECT_EQ(form_field(*form, "ftdvname"), "Entr\u00e9e-Nord");
}

// The fault is set after any login, so the login itself succeeds and only the form read meets the
// fault.
TEST(BridgeAdminForm, ErrorsOfWrongPages) {
  struct Case {
    const char* what;
    Fault fault;
    bool login_first;
    std::string error;
  };
  const Case cases[] = {
      {"no login since the last reset", Fault::kNone, false, "bridge web session not authenticated"},
      {"login page served for the form", Fault::kLoginPageForForm, true,
       "bridge web session not authenticated"},
      {"page without network fields", Fault::kNotFound, false,
       "bridge system page did not contain network fields"},
  };
  for (const auto& c : cases) {
    SimBridgeWeb sim;
    auto admin = sim.admin();
    if (c.login_first) {
      ASSERT_TRUE(run_task(admin.login())) << c.what;
    }
    sim.set_fault(c.fault);
    auto form = run_task(admin.read_system_form());
    ASSERT_FALSE(form) << c.what;
    EXPECT_EQ(form.error(), c.error) << c.what;
  }
}

// sim.admin(200ms) gives the client a 200ms time limit. The error names the phase, the method and
// the path.
TEST(BridgeAdminRequest, ModuleThatNeverClosesTimesOut) {
  SimBridgeWeb sim;
  sim.set_fault(Fault::kNeverClose);
  auto admin = sim.admin(200ms);
  auto r = run_task(admin.read_system_form());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge web request timed out: GET /system.html");
  // The module had sent part of a reply; the time limit applies all the same.
  for (int i = 0; i < 4000 && sim.held_connections() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sim.held_connections(), 1u);
}

TEST(BridgeAdminRequest, RefusedConnectIsAConnectError) {
  // A reserved port has nothing accepting on it, so the connect is refused at once.
  const testing::ReservedPort refusing;
  SimBridgeWeb sim;
  BridgeAdmin admin = sim.admin();
  admin.web_port = refusing.port();
  auto r = run_task(admin.reboot());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge web connect failed: Connection refused");
}

TEST(BridgeAdminRequest, ConnectThatNeverCompletesTimesOut) {
  // A listener whose queue is full never completes a connect, so the 300ms limit ends it with the
  // "connecting" form of the time-out error.
  const testing::FullListener full;
  BridgeAdmin admin;
  admin.host = "127.0.0.1";
  admin.web_port = full.port();
  admin.timeout = 300ms;
  auto r = run_task(admin.login());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge web request timed out connecting: POST /LOGIN");
}

TEST(BridgeAdminRequest, UnresolvableHostIsAConnectError) {
  BridgeAdmin admin;
  admin.host = "no-such-host.invalid";
  // The long limit leaves a slow resolver time to fail, so either branch of the check below can
  // occur.
  admin.timeout = 20s;
  auto r = run_task(admin.request("GET", "/"));
  ASSERT_FALSE(r);
  // Whatever the host's resolver does, the failure belongs to the connect phase.
  EXPECT_TRUE(r.error().rfind("bridge web connect failed: ", 0) == 0 ||
              r.error() == "bridge web request timed out connecting: GET /")
      << r.error();
}

// The module is down for 300ms after the reboot request; wait_until_answering returns true once it
// answers, and its last request is GET /.
TEST(BridgeAdminReboot, ModuleGoesAwayAndComesBack) {
  SimBridgeWeb::Options options;
  options.reboot_downtime = 300ms;
  SimBridgeWeb sim(options);
  auto admin = sim.admin();
  ASSERT_TRUE(run_task(admin.reboot()));
  EXPECT_EQ(sim.reboots(), 1u);
  EXPECT_TRUE(run_task(admin.wait_until_answering()));
  EXPECT_EQ(sim.requests().back().path, "/");
}

TEST(BridgeAdminReboot, WaitGivesUpWhenNothingAnswers) {
  // Reserved, not merely freed: a simulator of a test running beside could take a freed port and answer.
  const testing::ReservedPort silent;
  SimBridgeWeb sim;
  // AnswerWait{10ms, 100ms, 10ms} replaces the defaults checked above, so giving up takes a
  // fraction of a second.
  BridgeAdmin admin = sim.admin(200ms);
  admin.web_port = silent.port();
  admin.answer_wait = AnswerWait{10ms, 100ms, 10ms};
  EXPECT_FALSE(run_task(admin.wait_until_answering()));
}

// The client object is destroyed before the task is spawned, yet the reboot still completes. The
// task therefore does not depend on the BridgeAdmin that created it.
TEST(BridgeAdminReboot, OperationOutlivesTheClientObject) {
  SimBridgeWeb sim;
  runtime::Runtime rt;
  auto future = [&] {
    auto admin = std::make_unique<BridgeAdmin>(sim.admin());
    auto task = admin->reboot();
    admin.reset();
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  }();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_EQ(sim.reboots(), 1u);
}

// One login and one form read are enough; fsipmd "0" comes back as dhcp true.
TEST(BridgeAdminNetwork, ReadsTheSettingsTheFormShows) {
  SimBridgeWeb sim;
  auto net = run_task(sim.admin().read_network());
  ASSERT_TRUE(net) << net.error();
  EXPECT_EQ(*net, (BridgeNetwork{"Entr\u00e9e-Nord", "192.168.0.178", "192.168.0.1", "255.255.255.0", true}));
  EXPECT_EQ(paths_of(sim), (std::vector<std::string>{"POST /LOGIN", "GET /system.html"}));
}

TEST(BridgeAdminNetwork, WriteSendsEveryFieldBackThenApplyAndReboots) {
  SimBridgeWeb sim;
  StaticNetwork desired{"10.0.0.5", "10.0.0.1", std::nullopt};
  auto r = run_task(sim.admin().write_static(desired));
  ASSERT_TRUE(r) << r.error();
  // The settings are read back before the reboot is asked for.
  EXPECT_EQ(paths_of(sim), (std::vector<std::string>{"POST /LOGIN", "GET /system.html", "POST /system.html",
                                                     "POST /LOGIN", "GET /system.html", "GET /reset.html"}));
  const auto posts = sim.requests_for("POST", "/system.html");
  ASSERT_EQ(posts.size(), 1u);
  const std::string body =
      "ftdvname=Entr%E9e-Nord&fhver=132&fsipmd=1&ftip1=10&ftip2=0&ftip3=0&ftip4=5&ftgw1=10&ftgw2=0&ftgw3="
      "0&"
      "ftgw4=1&ftsm1=255&ftsm2=255&ftsm3=255&ftsm4=0&ftwbpt=80&fcwbon=1&formbutton1=Apply";
  EXPECT_EQ(posts[0].body, body);
  // The Content-Length header must match this exact body length.
  EXPECT_NE(posts[0].raw.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  const auto stored = sim.settings();
  EXPECT_EQ(stored.mode, "1");
  EXPECT_EQ(stored.ip, (std::array<std::string, 4>{"10", "0", "0", "5"}));
  EXPECT_EQ(stored.gateway, (std::array<std::string, 4>{"10", "0", "0", "1"}));
  EXPECT_EQ(stored.netmask, (std::array<std::string, 4>{"255", "255", "255", "0"}));
  // The name the operator never touched is stored again as the module sent it.
  EXPECT_EQ(stored.device_name,
            "Entr\xE9"
            "e-Nord");
  EXPECT_EQ(sim.reboots(), 1u);
}

// Three writes in a row must each send and store the same bytes. Each write reboots the module, so
// every iteration first waits for it to answer.
TEST(BridgeAdminNetwork, ANameWithBytesAboveAsciiSurvivesRepeatedWritesByteForByte) {
  // Latin-1 bytes, among them a pair that would read as UTF-8 "é" and the highest byte.
  const std::string name =
      "Entr\xE9"
      "e \xC3\xA9\xFF\x80";
  SimBridgeWeb sim;
  auto settings = sim.settings();
  settings.device_name = name;
  sim.set_settings(settings);
  for (const char* ip : {"10.0.0.5", "10.0.0.6", "10.0.0.7"}) {
    SCOPED_TRACE(ip);
    ASSERT_TRUE(run_task(sim.admin().wait_until_answering()));  // back from the previous reboot
    auto written = run_task(sim.admin().write_static(StaticNetwork{ip, std::nullopt, std::nullopt}));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(sim.settings().device_name, name);
    const auto posts = sim.requests_for("POST", "/system.html");
    ASSERT_FALSE(posts.empty());
    // Every byte above ASCII is escaped on its own, so C3 A9 stays two bytes rather than becoming
    // one character.
    EXPECT_TRUE(posts.back().body.starts_with("ftdvname=Entr%E9e%20%C3%A9%FF%80&")) << posts.back().body;
  }
  EXPECT_EQ(sim.requests_for("POST", "/system.html").size(), 3u);
  ASSERT_TRUE(run_task(sim.admin().wait_until_answering()));
  auto net = run_task(sim.admin().read_network());
  ASSERT_TRUE(net) << net.error();
  // Reading converts the stored Latin-1 bytes to UTF-8, while writes keep the page's raw bytes.
  EXPECT_EQ(net->device_name, latin1_to_utf8(name));
  EXPECT_EQ(net->ip, "10.0.0.7");
}

TEST(BridgeAdminNetwork, InvalidAddressesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    StaticNetwork desired;
    std::string error;
  };
  // This case's gateway "x" is invalid too, but the ip is checked first and is the one reported.
  const Case cases[] = {
      {{"10.0.0.256", "x", "y"}, "invalid ip: \"10.0.0.256\""},
      {{"bridge.local", {}, {}}, "invalid ip: \"bridge.local\""},
      {{"10.0.0.5", "10.0.0", {}}, "invalid gateway: \"10.0.0\""},
      {{"10.0.0.5", {}, "255.255.255.0 "}, "invalid netmask: \"255.255.255.0 \""},
      {{"10.0.0.5\"\\", {}, {}}, "invalid ip: \"10.0.0.5\\\"\\\\\""},
      // The resolver reads a leading zero as octal: 010 would be 8.
      {{"010.077.000.101", {}, {}}, "invalid ip: \"010.077.000.101\""},
      {{"10.0.0.5", "10.0.0.01", {}}, "invalid gateway: \"10.0.0.01\""},
      {{"10.0.0.5", {}, "255.255.255.000"}, "invalid netmask: \"255.255.255.000\""},
      // Addresses a module could hold but never be reached at.
      {{"127.0.0.1", {}, {}},
       "ip 127.0.0.1 is loopback (127.0.0.0/8); a module needs a unicast host address"},
      {{"10.0.0.5", {}, "255.0.255.0"},
       "netmask 255.0.255.0 is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)"},
      {{"10.0.0.5", "10.0.0.5", {}},
       "gateway 10.0.0.5 is the module's own address; give 0.0.0.0 for none or another address"},
  };
  SimBridgeWeb sim;
  for (const auto& c : cases) {
    auto r = run_task(sim.admin().write_static(c.desired));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the cases sent a request, not even a login.
  EXPECT_TRUE(sim.requests().empty());
}

TEST(BridgeAdminNetwork, AnAddressAtTheEdgeOfTheModulesSubnetIsRefusedBeforeTheWrite) {
  SimBridgeWeb sim;  // netmask 255.255.255.0
  for (const char* ip : {"10.1.2.0", "10.1.2.255"}) {
    SCOPED_TRACE(ip);
    auto r = run_task(sim.admin().write_static(StaticNetwork{ip, {}, {}}));
    ASSERT_FALSE(r);
    const std::string which = std::string_view(ip).ends_with(".0") ? "network" : "broadcast";
    EXPECT_EQ(r.error(), std::string("ip ") + ip + " is the " + which +
                             " address of 10.1.2.0/24; a module needs a unicast host address");
  }
  // Under the netmask it is given instead, the same address is a host's.
  auto r = run_task(sim.admin().write_static(StaticNetwork{"10.1.2.255", {}, "255.255.0.0"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sim.requests_for("POST", "/system.html").size(), 1u);
}

// Odd name text, an extra input and a cut page are each fed in through the simulator's settings.
// Only the missing netmask stops the write; the rest are written as usual.
TEST(BridgeAdminNetwork, WhatAPageHoldsNeverChangesWhatIsSentBackOrWhetherItIsWritten) {
  struct Case {
    const char* what;
    std::string device_name;  // Latin-1, as the page holds it
    bool show_netmask;
    std::string extra_fields;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {"a name holding \">\"", "Nord>Sud", true, "", ""},
      {"a name holding the word LOGIN", "LOGIN-Hall", true, "", ""},
      {"a repeated address field", "Nord", true, R"(<input type="text" name="ftip1" value="99">)", ""},
      {"a page cut after the gateway", "Nord", false, "", "the module's page is incomplete; nothing written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimBridgeWeb sim;
    auto s = sim.settings();
    s.device_name = c.device_name;
    s.show_netmask = c.show_netmask;
    s.extra_fields = c.extra_fields;
    sim.set_settings(s);
    auto r = run_task(sim.admin().write_static(StaticNetwork{"10.0.0.5", {}, {}}));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(sim.requests_for("POST", "/system.html").empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const auto stored = sim.settings();
    EXPECT_EQ(stored.device_name, c.device_name);
    EXPECT_EQ(stored.ip, (std::array<std::string, 4>{"10", "0", "0", "5"}));
    const auto posts = sim.requests_for("POST", "/system.html");
    ASSERT_EQ(posts.size(), 1u);
    // Searches for a second "ftip1=" after the first, so a duplicated field on the page must not
    // be posted twice.
    EXPECT_EQ(posts[0].body.find("ftip1=", posts[0].body.find("ftip1=") + 1), std::string::npos)
        << posts[0].body;
  }
}

TEST(BridgeAdminNetwork, OnlyWhatTheModuleShowsAfterTheSubmissionMakesAWrite) {
  struct Case {
    const char* what;
    Fault fault;
    std::chrono::milliseconds reply_delay;
    bool stored;
    std::string error;  // empty: written, and the reboot requested; else its start
  };
  // Error prefixes shared by several cases. Each case's error only has to start with its text.
  const std::string lost = "its reply was lost (bridge web request failed: ";
  const std::string shows =
      ": it shows mode dhcp instead of static, ip \"192.168.0.178\" instead of \"10.0.0.5\"";
  // The admin's limit is 1s, so the 3s reply delay outlasts it. The case still succeeds because
  // the read-back shows the settings stored.
  const Case cases[] = {
      {"an ordinary reply", Fault::kNone, 0ms, true, ""},
      // Whatever the reply, the read-back decides.
      {"HTTP 500", Fault::kFormServerError, 0ms, false,
       "the module did not store the settings (it answered with HTTP status 500)" + shows},
      {"HTTP 500 after storing", Fault::kFormStoreThenServerError, 0ms, true, ""},
      {"the login page", Fault::kFormLoginPage, 0ms, false,
       "the module did not store the settings (it answered with its login page)" + shows},
      {"the login page after storing", Fault::kFormStoreThenLoginPage, 0ms, true, ""},
      {"an empty page", Fault::kFormEmptyPage, 0ms, false,
       "the module did not store the settings (it answered with an empty page)" + shows},
      {"an empty page after storing", Fault::kFormStoreThenEmptyPage, 0ms, true, ""},
      {"a reset after storing", Fault::kFormStoreThenReset, 0ms, true, ""},
      {"a reply after the time-out", Fault::kNone, 3s, true, ""},
      {"a reset without storing", Fault::kFormReset, 0ms, false,
       "the module did not store the settings (its reply was lost: bridge web request failed: "},
      {"storing, then no more answers", Fault::kFormStoreThenDown, 0ms, true,
       "the module may already hold static 10.0.0.5: " + lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimBridgeWeb::Options options;
    options.form_reply_delay = c.reply_delay;
    SimBridgeWeb sim(options);
    sim.set_fault(c.fault);
    auto r = run_task(sim.admin(1s).write_static(StaticNetwork{"10.0.0.5", {}, {}}));
    // The first ip octet tells whether the module stored the write: "10" when it did, the original
    // "192" when not.
    EXPECT_EQ(sim.settings().ip[0], c.stored ? "10" : "192");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(sim.reboots(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // A failed write never asks for a reboot.
    EXPECT_EQ(sim.reboots(), 0u);
  }
}

// When the read-back differs, every differing field is named with its shown and wanted value, here
// mode, ip and netmask.
TEST(BridgeAdminNetwork, TheErrorsSayWhatTheModuleShowsAndHowToCheckIt) {
  {
    SimBridgeWeb sim;
    sim.set_fault(Fault::kFormReset);
    auto r = run_task(sim.admin().write_static(StaticNetwork{"10.0.0.5", {}, "255.255.0.0"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(
        "): it shows mode dhcp instead of static, ip \"192.168.0.178\" instead of \"10.0.0.5\", netmask "
        "\"255.255.255.0\" instead of \"255.255.0.0\""))
        << r.error();
  }
  SimBridgeWeb sim;
  sim.set_fault(Fault::kFormStoreThenDown);
  auto r = run_task(sim.admin().write_static(StaticNetwork{"10.0.0.5", {}, {}}));
  ASSERT_FALSE(r);
  // When the settings cannot be read back, the error points the operator to the module's system
  // page.
  EXPECT_TRUE(r.error().ends_with(
      ") and its settings could not be read back (bridge web connect failed: Connection refused); it would "
      "take them at its next restart. Check its page http://127.0.0.1:" +
      std::to_string(sim.port()) + "/system.html before trying again"))
      << r.error();
}

// Whether or not the gateway is shown, a page without the netmask cannot be read.
TEST(BridgeAdminNetwork, APageWithoutTheAddressFieldsCannotBeRead) {
  for (const bool gateway : {false, true}) {
    SCOPED_TRACE(gateway);
    SimBridgeWeb sim;
    auto s = sim.settings();
    s.show_gateway = gateway;
    s.show_netmask = false;
    sim.set_settings(s);
    auto net = run_task(sim.admin().read_network());
    ASSERT_FALSE(net);
    EXPECT_EQ(net.error(), "the module's page is incomplete");
  }
}

// A form without fsipmd reads as static, but writing needs that field, so ensure_static_ip stops
// before any POST.
TEST(BridgeAdminNetwork, FormWithoutModeFieldReadsStaticAndCannotBeWritten) {
  SimBridgeWeb sim;
  auto s = sim.settings();
  s.show_mode = false;
  sim.set_settings(s);
  auto net = run_task(sim.admin().read_network());
  ASSERT_TRUE(net);
  EXPECT_FALSE(net->dhcp);
  auto r = run_task(sim.admin().ensure_static_ip(StaticNetwork{"10.0.0.5", {}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge form missing field fsipmd");
  EXPECT_TRUE(sim.requests_for("POST", "/system.html").empty());
}

// The module already holds these exact static settings, so ensure returns Verified after one login
// and one read, and logs nothing.
TEST(BridgeAdminEnsure, VerifiedWithoutWriting) {
  SimBridgeWeb sim;
  auto s = sim.settings();
  s.mode = "1";
  sim.set_settings(s);
  testing::LogCapture log;
  auto r =
      run_task(sim.admin().ensure_static_ip(StaticNetwork{"192.168.0.178", "192.168.0.1", "255.255.255.0"}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_NE(r->as_verified(), nullptr);
  EXPECT_EQ(r->as_verified()->network.ip, "192.168.0.178");
  EXPECT_FALSE(r->as_verified()->network.dhcp);
  EXPECT_EQ(paths_of(sim), (std::vector<std::string>{"POST /LOGIN", "GET /system.html"}));
  EXPECT_TRUE(log.records().empty());
}

TEST(BridgeAdminEnsure, UpdatedThenVerifiedOnTheNextCall) {
  SimBridgeWeb sim;
  auto admin = sim.admin();
  admin.password = sim.admin().password;
  const StaticNetwork desired{"10.0.0.5", std::nullopt, "255.255.0.0"};
  testing::LogCapture log;
  // The first call reads the form once to compare, then write_static reads it again before
  // posting. It reads it back, reboots and waits on GET /, giving the nine requests below.
  auto r = run_task(admin.ensure_static_ip(desired));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->as_verified(), nullptr);
  EXPECT_EQ(r->as_updated()->before.ip, "192.168.0.178");
  EXPECT_TRUE(r->as_updated()->before.dhcp);
  EXPECT_EQ(r->as_updated()->written, desired);
  EXPECT_TRUE(log.contains(logging::Level::kInfo,
                           "bridge network needs mode dhcp -> static, ip 192.168.0.178 -> 10.0.0.5, "
                           "netmask 255.255.255.0 -> 255.255.0.0; rewriting and rebooting",
                           "tavrin::bridge::admin"));
  EXPECT_EQ(log.count("bridge did not answer again within the reboot timeout"), 0u);
  const std::vector<std::string> expected{"POST /LOGIN",      "GET /system.html",  "POST /LOGIN",
                                          "GET /system.html", "POST /system.html", "POST /LOGIN",
                                          "GET /system.html", "GET /reset.html",   "GET /"};
  EXPECT_EQ(paths_of(sim), expected);
  // The gateway was not configured: it went back as the form showed it.
  EXPECT_EQ(sim.settings().gateway, (std::array<std::string, 4>{"192", "168", "0", "1"}));

  sim.clear_requests();
  // The second call finds the settings in place, so no second reboot follows.
  auto again = run_task(admin.ensure_static_ip(desired));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->as_verified(), nullptr);
  EXPECT_EQ(sim.reboots(), 1u);
  // No log record may contain the password.
  for (const auto& rec : log.records()) EXPECT_EQ(rec.message.find(admin.password), std::string::npos);
}

TEST(BridgeAdminEnsure, ModuleSilentAfterRebootStillCountsAsUpdated) {
  SimBridgeWeb::Options options;
  // A 3s downtime against a 100ms answer window means the wait gives up. The result is still
  // Updated, with a WARN record instead of a failure.
  options.reboot_downtime = 3s;
  SimBridgeWeb sim(options);
  auto admin = sim.admin(500ms);
  admin.answer_wait = AnswerWait{10ms, 100ms, 10ms};
  testing::LogCapture log;
  // Only the mode differs from what the module holds, so the log line names only the mode.
  auto r = run_task(admin.ensure_static_ip(StaticNetwork{"192.168.0.178", {}, {}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->as_verified(), nullptr);
  EXPECT_TRUE(log.contains(logging::Level::kWarn, "bridge did not answer again within the reboot timeout",
                           "tavrin::bridge::admin"));
  EXPECT_TRUE(log.contains(logging::Level::kInfo,
                           "bridge network needs mode dhcp -> static; rewriting and rebooting"));
}

// The needed changes are logged after the comparison read, and only then is the address checked.
// The failure leaves just the login and one form read.
TEST(BridgeAdminEnsure, InvalidDesiredAddressIsReportedAfterTheChangesAreLogged) {
  SimBridgeWeb sim;
  testing::LogCapture log;
  auto r = run_task(sim.admin().ensure_static_ip(StaticNetwork{"10.0.0.256", {}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid ip: \"10.0.0.256\"");
  EXPECT_TRUE(
      log.contains(logging::Level::kInfo,
                   "bridge network needs mode dhcp -> static, ip 192.168.0.178 -> 10.0.0.256; rewriting and "
                   "rebooting"));
  EXPECT_EQ(paths_of(sim), (std::vector<std::string>{"POST /LOGIN", "GET /system.html"}));
}

}  // namespace
}  // namespace tavrin::bridge::admin
