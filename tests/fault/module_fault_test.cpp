// The bridge module misbehaving under a running daemon: refusing connects, a silent board, a half-open
// path, noise, a session closed in the middle of a reply, a reboot in the middle of a batch. Each case
// checks the link's log lines, the board connection reports, and that every command was answered once
// while the fault lasted and succeeds again after it.

#include <algorithm>
#include <functional>

#include "fault/daemon_fault_fixture.hpp"
#include "support/sim_bridge_web.hpp"

namespace tavrin::fault {
namespace {

using testing::SimBridgeWeb;

class ModuleFault;

struct ModuleCase {
  std::string name;
  std::string spacing = "0";  // advanced.interUnlockDelay
  // Puts the fault in place; runs after the daemon is up with both boards connected.
  std::function<void(ModuleFault&)> begin;
  // Commands sent while the fault lasts.
  std::vector<Command> during;
  // Log lines the fault must produce (each at least once).
  std::vector<std::string> logged;
  // Board 0 is reported gone during the fault and back after it.
  bool board_gone = true;
  std::function<void(ModuleFault&)> end;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleFault : public DaemonFault, public ::testing::WithParamInterface<ModuleCase> {
 public:
  SimBridge& sim() { return sim_; }
  SimBridgeWeb& web() { return web_; }
  bool logged(const std::string& text, std::size_t n = 1) const { return wait_log(text, n); }

  static SimBridgeWeb::Options web_options() {
    SimBridgeWeb::Options o;
    o.password = "rb-Secret";
    return o;
  }
  SimBridgeWeb web_{web_options()};
};

std::vector<std::uint8_t> status_reply_of(std::uint8_t board) {
  return testing::build_status_reply(protocol::BoardProtocol::ncu16l, board, {});
}

std::vector<Command> mixed(int board) {
  auto out = commands_for(board, "unlock", 1, 3);
  auto status = commands_for(board, "status", 4, 6);
  out.insert(out.end(), status.begin(), status.end());
  return out;
}

std::vector<ModuleCase> cases() {
  std::vector<ModuleCase> out;
  out.push_back(
      ModuleCase{.name = "Refusing",
                 // bridgeAdmin is filled in by the test: it needs the web simulator's port.
                 .begin =
                     [](ModuleFault& f) {
                       f.sim().set_refuse_all(true);
                       f.sim().drop_session();
                     },
                 .during = mixed(0),
                 .logged = {"refused 2 connects in a row", "rebooting the module through its web admin",
                            "bridge reboot requested; retrying the TCP link after backoff"},
                 .end =
                     [](ModuleFault& f) {
                       // The reboot is what ends the refusals, as a real module's reboot drops the foreign
                       // session.
                       ASSERT_TRUE(f.web().wait_for_reboots(1));
                       f.sim().set_refuse_all(false);
                     }});
  out.push_back(ModuleCase{.name = "SilentBoard",
                           .begin = [](ModuleFault& f) { f.sim().set_silent(0, true); },
                           .during = mixed(0),
                           .logged = {},
                           .end = [](ModuleFault& f) { f.sim().set_silent(0, false); }});
  out.push_back(ModuleCase{.name = "HalfOpen",
                           .begin = [](ModuleFault& f) { f.sim().set_half_open(true); },
                           .during = mixed(0),
                           .logged = {"no reply to 5 consecutive requests; assuming a half-open socket"},
                           .end = [](ModuleFault& f) { f.sim().set_half_open(false); }});
  out.push_back(
      ModuleCase{.name = "Noise",
                 // Noise before every reply; the finder skips it, but past 1 KiB the buffer is thrown away.
                 .begin = [](ModuleFault& f) { f.sim().set_noise(std::vector<std::uint8_t>(1100, 0x5A)); },
                 .during = mixed(0),
                 .logged = {"receive buffer exceeded 1024 bytes; discarding"},
                 .board_gone = false,
                 .end = [](ModuleFault& f) { f.sim().set_noise({}); }});
  out.push_back(ModuleCase{.name = "ClosingMidFrame",
                           .begin =
                               [](ModuleFault& f) {
                                 f.sim().set_close_after_frame(true);
                                 // Half a reply, then the session ends.
                                 auto partial = status_reply_of(0);
                                 partial.resize(partial.size() / 2);
                                 f.sim().inject(partial);
                                 f.sim().drop_session();
                               },
                           .during = mixed(0),
                           .logged = {"peer closed the connection"},
                           .end = [](ModuleFault& f) { f.sim().set_close_after_frame(false); }});
  out.push_back(ModuleCase{.name = "RebootingMidBatch",
                           .spacing = "200",
                           .begin = [](ModuleFault&) {},
                           .during = commands_for(0, "unlock", 1, 8),
                           .logged = {"connect failed: "},
                           .end = [](ModuleFault& f) { f.sim().set_refuse_all(false); }});
  return out;
}

TEST_P(ModuleFault, EveryCommandIsAnsweredAndTheLinkRecovers) {
  const ModuleCase& c = GetParam();
  set_spacing(c.spacing);
  if (c.name == "Refusing") {
    config_.set("bridgeAdmin.enabled", "true")
        .set("bridgeAdmin.password", "rb-Secret")
        .set("bridgeAdmin.webPort", std::to_string(web_.port()))
        .set("bridgeAdmin.resetOnRefused", "true")
        .set("bridgeAdmin.refusalsBeforeReset", "2");
  }
  start();
  ASSERT_TRUE(connection_report(0, true)) << daemon_->out();
  const std::size_t sessions_before = sim_.sessions_accepted();

  c.begin(*this);
  publish(c.during);
  if (c.name == "RebootingMidBatch") {
    // The module goes down once the batch has begun writing (the commands may arrive as two batches).
    ASSERT_TRUE(wait_log("executing batch of ")) << daemon_->out();
    ASSERT_TRUE(wait_unlocks(1)) << daemon_->out();
    sim_.set_refuse_all(true);
    sim_.drop_session();
  }
  ASSERT_TRUE(wait_answered(c.during)) << daemon_->out();
  expect_answered_once(c.during);
  for (const auto& line : c.logged) EXPECT_TRUE(logged(line)) << line << "\n" << daemon_->out();
  std::optional<std::size_t> gone;
  if (c.board_gone) {
    gone = connection_report(0, false);
    ASSERT_TRUE(gone) << daemon_->out();
  }
  c.end(*this);
  if (gone) {
    ASSERT_TRUE(connection_report(0, true, *gone + 1)) << daemon_->out();
  }
  // Nothing of the fault's commands answered twice, also not late.
  sync_probe();
  expect_answered_once(c.during);
  // The link may still be backing off from the fault: probe until a status of board 0 succeeds.
  std::size_t probes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (bool serving = false; !serving && std::chrono::steady_clock::now() < deadline;) {
    probe_->clear();
    const std::vector<Command> probe{Command{0, 16, "status"}};
    publish(probe);
    ++probes;
    ASSERT_TRUE(wait_answered(probe)) << daemon_->out();
    serving = probe_->messages_on(probe[0].response_topic())[0].payload.find("\"success\":true") !=
              std::string::npos;
    if (!serving) std::this_thread::sleep_for(200ms);
  }
  probe_->clear();

  // Serving again: commands on the other board, then on this one, all succeed, each answered once.
  const auto after = mixed(1);
  publish(after);
  ASSERT_TRUE(wait_answered(after)) << daemon_->out();
  auto again = commands_for(0, "unlock", 9, 11);
  const auto status = commands_for(0, "status", 12, 14);
  again.insert(again.end(), status.begin(), status.end());
  publish(again);
  ASSERT_TRUE(wait_answered(again)) << daemon_->out();
  sync_probe();
  EXPECT_EQ(expect_answered_once(after), after.size()) << daemon_->out();
  EXPECT_EQ(expect_answered_once(again), again.size()) << daemon_->out();

  EXPECT_EQ(commands_taken(), c.during.size() + probes + after.size() + again.size());
  expect_no_stuck_batch();
  if (c.name == "Refusing") {
    EXPECT_GT(sim_.sessions_accepted(), sessions_before);
    EXPECT_EQ(web_.reboots(), 1u);
    EXPECT_EQ(log_count("rebooting the module through its web admin"), 1u);
  }
  stop_daemon();
}

INSTANTIATE_TEST_SUITE_P(Faults, ModuleFault, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

struct SilentBoardsCase {
  std::string name;
  std::vector<int> present;  // of the seven configured boards; the rest are switched off
};

void PrintTo(const SilentBoardsCase& c, std::ostream* os) { *os << c.name; }

class SilentBoards : public DaemonFault, public ::testing::WithParamInterface<SilentBoardsCase> {
 protected:
  std::size_t status_queries() const {
    const auto all = sim_.received();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const SimBridge::Received& r) {
      return r.kind == SimBridge::Received::Kind::kStatus;
    }));
  }
  bool wait_status_queries(std::size_t n) const {
    return testing::wait_until([&] { return status_queries() >= n; });
  }
};

// Seven boards configured and two installed: wherever the five silent ones sit in the pass, they never
// take the link down under the working ones, and a module that then answers nobody is still dropped.
TEST_P(SilentBoards, NeverTakeTheLinkDownUnderTheWorkingBoards) {
  const auto& present = GetParam().present;
  sim_.remove_board(0);
  sim_.remove_board(1);
  for (const int board : present) sim_.add_board(static_cast<std::uint8_t>(board));
  set_boards({0, 1, 2, 3, 4, 5, 6});
  start();
  for (const int board : present) ASSERT_TRUE(connection_report(board, true)) << daemon_->out();

  // An unlock about every second for some 20 s: each one once the monitor has asked three more boards
  // (a silent board costs its 400 ms reply deadline), so the unlocks land all over the pass.
  std::vector<Command> unlocks;
  for (int i = 0; i < 20; ++i) {
    const std::size_t asked = status_queries();
    const std::vector<Command> one{Command{present[static_cast<std::size_t>(i) % 2], i / 2 + 1, "unlock"}};
    publish(one);
    ASSERT_TRUE(wait_answered(one)) << daemon_->out();
    unlocks.push_back(one[0]);
    ASSERT_TRUE(wait_status_queries(asked + 3)) << daemon_->out();
  }
  sync_probe();
  EXPECT_EQ(expect_answered_once(unlocks), unlocks.size()) << daemon_->out();
  EXPECT_EQ(sim_.unlocks().size(), unlocks.size());
  EXPECT_EQ(log_count("assuming a half-open socket"), 0u) << daemon_->out();
  EXPECT_EQ(sim_.sessions_accepted(), 1u);

  sim_.set_half_open(true);
  EXPECT_TRUE(wait_log("assuming a half-open socket")) << daemon_->out();
  sim_.set_half_open(false);
  stop_daemon();
}

INSTANTIATE_TEST_SUITE_P(Positions, SilentBoards,
                         ::testing::Values(SilentBoardsCase{"First", {5, 6}},
                                           SilentBoardsCase{"Last", {0, 1}},
                                           SilentBoardsCase{"Between", {0, 6}}),
                         [](const ::testing::TestParamInfo<SilentBoardsCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tavrin::fault
