/*
 * Runs the tavrin-direct program as a child process against a simulated bridge and checks its
 * exact stdout, stderr and exit status. The DirectTool fixture writes config.yaml into a temporary
 * directory that points at the simulator's port. Each test then adds boards, sets hook and door
 * bits, runs a subcommand (status, open or watch) and compares the output with text built by table
 * and connect_line. Loops that reuse the fixture's simulator call wait_session_open(false) between
 * runs. The watch tests start the program in the background, wait for given lines, then send
 * SIGINT and collect everything it printed.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"
#include "support/child_process.hpp"
#include "support/config_text.hpp"
#include "support/sim_bridge.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using protocol::BoardProtocol;
using testing::ChildProcess;
using testing::ProgramResult;
using testing::SimBridge;

// One board with lock 1, which reads inverted.
std::string config_text(std::uint16_t port, BoardProtocol protocol) {
  // Only the port, the protocol and one invertSensor flag are set; everything else is left as
  // ConfigText produces it.
  return testing::ConfigText()
      .set("connection.port", std::to_string(port))
      .set("connection.protocol", std::string(protocol::to_string(protocol)))
      .set("lockDetection.lockOptions.0.1.invertSensor", "true")
      .text();
}

// The table for a board whose set hook and door flags are the given locks.
std::string table(int board, std::set<int> hooks, std::set<int> doors) {
  // The header row is fixed text; the loop below always lists all 16 locks, whichever are set.
  std::string text = "board " + std::to_string(board) + ":\n  lock  hook       door\n";
  for (int lock = 1; lock <= 16; ++lock) {
    // Padding right-aligns the lock number under "lock": lock 9 gets five spaces ("     9") and
    // lock 16 gets four ("    16"). "locked   " and "unlocked " are both nine characters, so the
    // door column lines up.
    text += (lock < 10 ? "     " : "    ") + std::to_string(lock) + "  " +
            (hooks.contains(lock) ? "locked   " : "unlocked ") + "  " +
            (doors.contains(lock) ? "open" : "closed") + "\n";
  }
  // The program prints this note after every table, so each expected table must end with it.
  return text + "(raw board bits; per-lock invertSensor is NOT applied here)\n";
}

// Every test gets a fresh simulator and temporary directory. Programs run with that directory as
// their working directory, so a relative "config.yaml" resolves to config_.
class DirectTool : public ::testing::Test {
 protected:
  // Tests that never call use() run against an ncu16l configuration.
  void SetUp() override { use(BoardProtocol::ncu16l); }

  // Overwrites config.yaml. The port is always sim_'s, so only the protocol changes between calls.
  void use(BoardProtocol protocol) {
    config_ = (dir_ / "config.yaml").string();
    std::ofstream(config_) << config_text(sim_.port(), protocol);
  }

  // This is the first stdout line of every run that gets past reading its configuration. The
  // protocol must match the one written by use().
  std::string connect_line(BoardProtocol protocol = BoardProtocol::ncu16l) const {
    return "connecting to 127.0.0.1:" + std::to_string(sim_.port()) + " (" +
           std::string(protocol::to_string(protocol)) + ")\n";
  }

  static fs::path program() { return testing::program_path("tavrin-direct"); }

  // The default environment only sets NO_COLOR so the output compares byte for byte. Passing env
  // replaces it entirely, which is why callers that add TAVRIN_LOG repeat NO_COLOR.
  ProgramResult run(std::vector<std::string> args, ChildProcess::Env env = {{"NO_COLOR", "1"}}) {
    return testing::run_with_env(program(), args, env, dir_.path());
  }

  // Starts the program without waiting for it; the caller must signal it and call finish() to
  // collect its output.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    return std::make_unique<ChildProcess>(program(), args, ChildProcess::Env{{"NO_COLOR", "1"}}, dir_.path());
  }

  SimBridge sim_;
  testing::TempDir dir_{"tavrin-direct"};
  std::string config_;
};

// The board numbers 0, 15 and 2 all accumulate on the same sim_, each case rewriting the
// configuration for its own protocol first.
TEST_F(DirectTool, StatusPrintsRawBitsOfEitherFamily) {
  struct Case {
    BoardProtocol protocol;
    std::vector<std::string> args;
    int board;
    std::set<int> hooks, doors, shown_doors;
  };
  // Lock 1 of board 0 is inverted in the configuration: the table ignores it. An ncu6l reply carries no
  // door bits, so its doors read closed whatever the board holds.
  const Case cases[] = {
      {BoardProtocol::ncu16l, {"status"}, 0, {1, 3, 16}, {3, 9}, {3, 9}},
      {BoardProtocol::ncu16l, {"status", "15", "--config", "config.yaml"}, 15, {}, {}, {}},
      {BoardProtocol::ncu6l, {"status", "2", "--config", "config.yaml"}, 2, {1, 6}, {3, 9}, {}},
  };
  // Lock 1 of board 0 shows "locked" in the first case even though it is inverted, which confirms
  // the table prints raw bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::string(protocol::to_string(c.protocol)));
    use(c.protocol);
    // SimBridge takes board and lock numbers as uint8_t, so the int fields are narrowed here.
    const auto board = static_cast<std::uint8_t>(c.board);
    sim_.add_board(board, c.protocol);
    for (int lock : c.hooks) sim_.set_hook(board, static_cast<std::uint8_t>(lock), true);
    for (int lock : c.doors) sim_.set_door(board, static_cast<std::uint8_t>(lock), true);
    std::vector<std::string> args = c.args;
    // A bare {"status"} becomes {"--config", "config.yaml", "status"}. That checks the option
    // before the subcommand, while the other two cases give it after the board number.
    if (args.size() == 1) args.insert(args.begin(), {"--config", "config.yaml"});
    const auto r = run(args);
    // Doors are compared against shown_doors, not doors. In the ncu6l case, doors 3 and 9 are set
    // on the board but expected closed.
    EXPECT_EQ(r.out, connect_line(c.protocol) + table(c.board, c.hooks, c.shown_doors));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // Waits until the simulator has no open session before the next case connects.
    ASSERT_TRUE(sim_.wait_session_open(false));
  }
}

TEST_F(DirectTool, OpenUnlocksBetweenTwoTables) {
  struct Case {
    BoardProtocol protocol;
    std::vector<std::string> args;
    int board;
    int lock;
    // The exact bytes the simulator must receive for the single unlock request.
    SimBridge::Bytes frame;
  };
  // The subcommand takes the lock first and then the board: "open 5 3" is lock 5 on board 3. With
  // one number the board is 0.
  const Case cases[] = {
      {BoardProtocol::ncu16l, {"open", "5", "3"}, 3, 5, {0x02, 0x34, 0x31, 0x03, 0x6A}},
      {BoardProtocol::ncu16l, {"open", "3"}, 0, 3, {0x02, 0x02, 0x31, 0x03, 0x38}},
      {BoardProtocol::ncu6l, {"open", "5", "3"}, 3, 5, {0x02, 0x03, 0x04, 0x81, 0x00, 0x00, 0x03, 0x8D}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    // A separate simulator per case, so its unlocks() holds only this case's request.
    SimBridge sim;
    sim_.set_refuse_all(true);  // keep the fixture's module out of it
    // The configuration is written here rather than through use(), because use() would point it at
    // sim_'s port.
    std::ofstream(config_) << config_text(sim.port(), c.protocol);
    sim.add_board(static_cast<std::uint8_t>(c.board), c.protocol);
    // Lock 1's hook is set beforehand so the table before the unlock shows {1} and the table after
    // shows {1, c.lock}.
    sim.set_hook(static_cast<std::uint8_t>(c.board), 1, true);
    std::vector<std::string> args{"--config", "config.yaml"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args);
    // connect_line() cannot be used here because it formats sim_'s port, not the local sim's.
    const std::string connect = "connecting to 127.0.0.1:" + std::to_string(sim.port()) + " (" +
                                std::string(protocol::to_string(c.protocol)) + ")\n";
    // The simulated board reports the unlocked lock's hook bit set.
    EXPECT_EQ(r.out, connect + table(c.board, {1}, {}) + "\nunlocking lock " + std::to_string(c.lock) +
                         " on board " + std::to_string(c.board) + "...\n\n" +
                         table(c.board, {1, c.lock}, {}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    // Exactly one unlock is sent, between the two status reads.
    ASSERT_EQ(sim.unlocks().size(), 1u);
    EXPECT_EQ(sim.unlocks()[0].bytes, c.frame);
    EXPECT_TRUE(sim.unlock_times().empty());
  }
}

TEST_F(DirectTool, RangeErrorsFollowTheConnectLineWithoutARequest) {
  // "open 17 16" has both numbers out of range, and the board is the one reported.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"status", "16"}, "board address 16 out of range (valid 0..=15)"},
      {{"status", "255"}, "board address 255 out of range (valid 0..=15)"},
      {{"open", "17", "3"}, "lock number 17 out of range (valid 1..=16)"},
      {{"open", "0"}, "lock number 0 out of range (valid 1..=16)"},
      {{"open", "17", "16"}, "board address 16 out of range (valid 0..=15)"},
      {{"watch", "16"}, "board address 16 out of range (valid 0..=15)"},
  };
  // Board 0 is present so a session could be accepted if one were attempted; the checks after the
  // loop show none was.
  sim_.add_board(0);
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    std::vector<std::string> full{"--config", "config.yaml"};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = run(full);
    EXPECT_EQ(r.out, connect_line());
    EXPECT_EQ(r.err, "error: " + error + "\n");
    EXPECT_EQ(r.exit_status, 1);
  }
  // Across all six runs the connect line is printed, yet no session is accepted and no byte
  // arrives. Range checks therefore happen before the simulator is contacted.
  EXPECT_EQ(sim_.sessions_accepted(), 0u);
  EXPECT_TRUE(sim_.received().empty());
}

TEST_F(DirectTool, SilentBoard) {
  // A silent board is registered but never answers, so both status and open fail with exit status
  // 1 after the connect line.
  sim_.add_board(1);
  sim_.set_silent(1, true);

  auto r = run({"--config", "config.yaml", "status", "1"});
  EXPECT_EQ(r.out, connect_line());
  EXPECT_EQ(r.err, "error: board 1 did not answer\n");
  EXPECT_EQ(r.exit_status, 1);

  // The first table is left out, the unlock still goes out, the silence after it is the error.
  ASSERT_TRUE(sim_.wait_session_open(false));
  r = run({"--config", "config.yaml", "open", "2", "1"});
  EXPECT_EQ(r.out, connect_line() + "\nunlocking lock 2 on board 1...\n\n");
  EXPECT_EQ(r.err, "error: board 1 did not answer\n");
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(sim_.unlocks().size(), 1u);
  // The expected frame is built by the protocol library for ncu16l, board 1 and lock 2, in that
  // argument order.
  EXPECT_EQ(sim_.unlocks()[0].bytes, protocol::build_unlock_frame(BoardProtocol::ncu16l, 1, 2));
}

TEST_F(DirectTool, UnreachableModuleFailsTheUnlock) {
  // With every connection refused, the transport logs a WARN line to stdout and retries after 1s
  // until the tool gives up on the unlock.
  sim_.set_refuse_all(true);
  const auto r = run({"--config", "config.yaml", "open", "2"});
  // Only the start, the end and one WARN line of stdout are fixed; the rest is left open.
  EXPECT_TRUE(r.out.starts_with(connect_line())) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nunlocking lock 2 on board 0...\n")) << r.out;
  EXPECT_NE(r.out.find(" WARN tavrin::transport: TCP link to 127.0.0.1:" + std::to_string(sim_.port()) +
                       " unavailable (connect failed: Connection refused); retrying in 1s\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "error: the unlock command did not reach the board\n");
  EXPECT_EQ(r.exit_status, 1);
}

// A configuration that cannot be read ends the run before anything goes to stdout.
TEST_F(DirectTool, ConfigurationErrorComesBeforeTheConnectLine) {
  const auto r = run({"--config", "missing.yaml", "status"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: could not read missing.yaml: No such file or directory\n");
  EXPECT_EQ(r.exit_status, 1);
}

// Every usage error exits 2 with nothing on stdout; the exact messages are checked in the next
// test. "status 256" is a usage error, whereas "status 255" parses and fails the range check with
// exit 1. "18446744073709551616" is 2^64, one more than the largest 64-bit unsigned value. "-c" is
// not accepted as a short form of --config.
TEST_F(DirectTool, UsageErrorsAndHelp) {
  const std::vector<std::string> usage_errors[] = {
      {},
      {"status", "256"},
      {"status", "-1"},
      {"status", "0x1"},
      {"status", "x"},
      {"status", "1", "2"},
      {"open"},
      {"watch", "--interval", "1.5"},
      {"watch", "--interval", "-1"},
      {"watch", "--interval", "18446744073709551616"},
      {"frob"},
      {"status", "--verbose"},
      {"-c", "config.yaml", "status"},
  };
  for (const auto& args : usage_errors) {
    // Labels each case with its first two arguments, or "(none)" for the empty argument list.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " " + (args.size() > 1 ? args[1] : ""));
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }

  // Each help form exits 0 and prints to stdout. A subcommand's help contains that subcommand's
  // own text, such as the watch interval option.
  const std::pair<std::vector<std::string>, std::string> help[] = {
      {{"--help"}, "Drive the lock board directly, without MQTT"},
      {{"-h"}, "Drive the lock board directly, without MQTT"},
      {{"help"}, "Drive the lock board directly, without MQTT"},
      {{"help", "watch"}, "Poll continuously and print transitions until interrupted"},
      {{"status", "--help"}, "Read and print every lock and door sensor on a board"},
      {{"open", "-h"}, "Unlock one lock"},
      {{"watch", "--help"}, "Poll interval in milliseconds"},
  };
  for (const auto& [args, text] : help) {
    SCOPED_TRACE(text);
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Unrecognised arguments are listed in the order given, and every message ends with the same hint
// line.
TEST_F(DirectTool, UsageErrorsNameWhatWasNotUnderstoodInTheOrderGiven) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"bogus"}, "Unrecognised subcommand: bogus"},
      {{"--config", "config.yaml", "bogus"}, "Unrecognised subcommand: bogus"},
      {{"status", "1", "2", "3"}, "The following arguments were not expected: 2 3"},
      {{"-c", "config.yaml", "status"}, "The following arguments were not expected: -c config.yaml"},
      {{"status", "--verbose", "--quiet"}, "The following arguments were not expected: --verbose --quiet"},
  };
  for (const auto& [args, said] : cases) {
    SCOPED_TRACE(said);
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, said + "\nRun with --help for more information.\n");
  }
}

// Writing to /dev/full fails. Both a status run and --help must exit 1 with the write error on
// stderr.
TEST_F(DirectTool, OutputThatCannotBeWrittenIsAFailure) {
  sim_.add_board(0);
  const std::vector<std::string> cases[] = {{"--config", "config.yaml", "status"}, {"--help"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    ASSERT_TRUE(sim_.wait_session_open(false));
    // sh -c takes the next argument as $0, so the program path becomes "$0" and the remaining
    // arguments "$@". The exec keeps the redirect on the program itself.
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" >/dev/full", program().string()};
    shell.insert(shell.end(), args.begin(), args.end());
    const auto r = testing::run_with_env("/bin/sh", shell, {{"NO_COLOR", "1"}}, dir_.path());
    EXPECT_EQ(r.err, "error: could not write to standard output\n");
    EXPECT_EQ(r.exit_status, 1);
  }
}

// The connect's INFO line names the simulator's port, so it is built once and searched for in the
// second run.
TEST_F(DirectTool, LogFilterFromTheEnvironmentWhenValid) {
  sim_.add_board(0);
  const std::string connected =
      "INFO tavrin::transport: TCP connected to 127.0.0.1:" + std::to_string(sim_.port());

  // Not a valid filter: the tool keeps "warn", so the connect's INFO line stays out.
  auto r = run({"--config", "config.yaml", "status"},
               {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "tavrin::transport=loud"}});
  // An exact match proves no INFO line slipped in when the filter was rejected.
  EXPECT_EQ(r.out, connect_line() + table(0, {}, {}));
  EXPECT_EQ(r.exit_status, 0);

  ASSERT_TRUE(sim_.wait_session_open(false));
  // A valid "info" filter lets the transport's INFO line through to stdout.
  r = run({"--config", "config.yaml", "status"}, {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "info"}});
  EXPECT_NE(r.out.find(connected), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_status, 0);
}

// Board 2 is polled every 100ms; changes are reported one line per lock and field.
TEST_F(DirectTool, WatchReportsChangesInLockOrderUntilInterrupted) {
  sim_.add_board(2);
  auto watch = start({"--config", "config.yaml", "watch", "--interval", "100", "2"});
  // Bits are changed only after the baseline read, so they are reported as changes rather than
  // folded into the baseline.
  ASSERT_TRUE(watch->wait_for_output("baseline read; reporting changes from here\n")) << watch->out();
  // Set in the order they are reported, so a poll between the calls still prints the same lines.
  sim_.set_hook(2, 3, true);
  sim_.set_door(2, 3, true);
  sim_.set_hook(2, 5, true);
  // Waiting for the last expected line before SIGINT makes sure all three changes were printed.
  ASSERT_TRUE(watch->wait_for_output("  lock 5: hook -> locked\n")) << watch->out();
  // SIGINT ends the watch with "\nstopped\n" and exit status 0.
  watch->signal(SIGINT);
  const auto r = watch->finish();
  EXPECT_EQ(r.out, connect_line() +
                       "watching board 2 every 100ms; press Ctrl-C to stop\n\n"
                       "baseline read; reporting changes from here\n"
                       "  lock 3: hook -> locked\n"
                       "  lock 3: door -> open\n"
                       "  lock 5: hook -> locked\n"
                       "\nstopped\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
}

// Without a board or --interval, watch polls board 0 every 250ms, and --config is accepted after
// the subcommand.
TEST_F(DirectTool, WatchComparesAcrossASilence) {
  sim_.add_board(0);
  sim_.set_hook(0, 1, true);
  auto watch = start({"watch", "--config", "config.yaml"});
  ASSERT_TRUE(watch->wait_for_output("baseline read; reporting changes from here\n")) << watch->out();
  // While the board is silent, its hook and door change. Once it answers again, they are reported
  // against the last answered read: lock 1 goes back to unlocked and door 16 opens.
  sim_.set_silent(0, true);
  ASSERT_TRUE(watch->wait_for_output("  (no reply)\n")) << watch->out();
  sim_.set_hook(0, 1, false);
  sim_.set_door(0, 16, true);
  sim_.set_silent(0, false);
  ASSERT_TRUE(watch->wait_for_output("  lock 16: door -> open\n")) << watch->out();
  watch->signal(SIGINT);
  auto r = watch->finish();

  // However many polls went unanswered, one "(no reply)" line stands for them.
  std::string out = r.out;
  const std::string silent = "  (no reply)\n";
  // Each pass removes one copy of a doubled line, so a run of three becomes two and then one; the
  // comparison below sees one line per silent stretch.
  for (auto at = out.find(silent + silent); at != std::string::npos; at = out.find(silent + silent)) {
    out.erase(at, silent.size());
  }
  EXPECT_EQ(out, connect_line() +
                     "watching board 0 every 250ms; press Ctrl-C to stop\n\n"
                     "baseline read; reporting changes from here\n"
                     "  (no reply)\n"
                     "  lock 1: hook -> unlocked\n"
                     "  lock 16: door -> open\n"
                     "\nstopped\n");
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(DirectTool, WatchIntervalHasAFloor) {
  // An interval of 0 is raised to 100ms. An interval of 1500 is shown as "1.5s" rather than in
  // milliseconds.
  const std::pair<std::string, std::string> cases[] = {{"0", "100ms"}, {"100", "100ms"}, {"1500", "1.5s"}};
  sim_.add_board(0);
  for (const auto& [interval, shown] : cases) {
    SCOPED_TRACE(interval);
    // Waits until the previous iteration's session has closed before starting the next watch.
    ASSERT_TRUE(sim_.wait_session_open(false));
    auto watch = start({"--config", "config.yaml", "watch", "--interval", interval});
    const std::string header = "watching board 0 every " + shown + "; press Ctrl-C to stop\n\n";
    ASSERT_TRUE(watch->wait_for_output(header)) << watch->out();
    watch->signal(SIGINT);
    const auto r = watch->finish();
    EXPECT_TRUE(r.out.starts_with(connect_line() + header)) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nstopped\n")) << r.out;
    EXPECT_EQ(r.exit_status, 0);
  }
}

}  // namespace
}  // namespace tavrin
