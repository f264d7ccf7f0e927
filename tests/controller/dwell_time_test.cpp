/*
 * Drives write_unlock_dwell_time three ways: against a scripted link that records each request and
 * refuses writes for chosen boards, with pauses timed from the request stamps, and through a real
 * link task to a simulated bridge. Each run checks the same contract. One SetUnlockTime request
 * goes to every board of the topology in ascending order, a warning is logged for each board that
 * refuses, and one summary line follows. The pause comes only after a board that accepted.
 */
#include "controller/dwell_time.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/scripted_link.hpp"
#include "support/sim_bridge.hpp"

namespace tavrin::controller {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::DropOnLoop;
using testing::LogCapture;
using testing::run_task;
using testing::ScriptedLink;
using testing::SimBridge;
using Kind = transport::LinkRequest::Kind;

constexpr const char* kTarget = "tavrin::controller";

// Gives each address a single lock entry, which is enough for it to count as a board of the
// topology.
config::LockTopology boards(std::initializer_list<std::uint8_t> addresses) {
  config::LockTopology topology;
  for (auto a : addresses) topology[a][1] = false;
  return topology;
}

struct Line {
  Level level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};

// Keeps only the controller's own records, so lines from the link or runtime never upset the
// whole-vector comparisons below.
std::vector<Line> controller_lines(const LogCapture& logs) {
  std::vector<Line> out;
  for (const auto& r : logs.records()) {
    if (r.target == kTarget) out.push_back({r.level, r.message});
  }
  return out;
}

TEST(DwellTime, EveryBoardAscendingWithASummary) {
  struct Case {
    std::string name;
    config::LockTopology topology;
    std::vector<std::uint8_t> refusing;
    std::vector<Line> lines;
  };
  // The summary counts accepted and refused boards. With {0, 3, 5} and board 3 refusing it reads
  // "2 board(s); 1 did not accept". An empty topology sends nothing and logs nothing, not even a
  // summary.
  const Case cases[] = {
      {"all accept",
       boards({5, 0, 3}),
       {},
       {{Level::kInfo, "unlock dwell time set to 2500 ms on 3 board(s)"}}},
      {"the second refuses",
       boards({0, 3, 5}),
       {3},
       {{Level::kWarn, "could not write the unlock dwell time to board 3"},
        {Level::kWarn,
         "unlock dwell time set to 2500 ms on 2 board(s); 1 did not accept it and keep the value already in "
         "their flash"}}},
      {"all refuse",
       boards({0, 3}),
       {0, 3},
       {{Level::kWarn, "could not write the unlock dwell time to board 0"},
        {Level::kWarn, "could not write the unlock dwell time to board 3"},
        {Level::kWarn,
         "no board accepted the unlock dwell time of 2500 ms; each keeps the value already in its flash"}}},
      {"no board", {}, {}, {}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    runtime::Runtime rt;
    ScriptedLink link(rt.executor());
    for (auto board : c.refusing) link.refuse_writes(board);
    // A 1 ms pause keeps the accepting cases fast while still passing through the pause step.
    run_task(rt, write_unlock_dwell_time(link.handle(), 2500, c.topology, DwellSettings{1ms}));
    EXPECT_EQ(controller_lines(logs), c.lines) << c.name;
    std::vector<std::uint8_t> asked;
    for (const auto& r : link.requests()) {
      EXPECT_EQ(r.kind, Kind::SetUnlockTime);
      EXPECT_EQ(r.unlock_ms, 2500u);
      asked.push_back(r.board);
    }
    std::vector<std::uint8_t> ascending;
    // Iterating the topology yields its boards in ascending order. Listing {5, 0, 3} must
    // therefore be asked as 0, 3, 5.
    for (const auto& [board, locks] : c.topology) ascending.push_back(board);
    EXPECT_EQ(asked, ascending) << c.name;
  }
}

// The pause follows each board that took the value; a refusal goes on at once (with an hour's pause
// after a refusal the write would not end).
TEST(DwellTime, PausesAfterAcceptingBoardsOnly) {
  runtime::Runtime rt;
  {
    ScriptedLink link(rt.executor());
    link.refuse_writes(0);
    link.refuse_writes(1);
    run_task(rt, write_unlock_dwell_time(link.handle(), 1000, boards({0, 1}), DwellSettings{3600s}));
  }
  ScriptedLink link(rt.executor());
  link.refuse_writes(1);
  run_task(rt, write_unlock_dwell_time(link.handle(), 1000, boards({0, 1, 2}), DwellSettings{200ms}));
  const auto asked = link.requests();
  ASSERT_EQ(asked.size(), 3u);
  // Board 0 accepted, so board 1 is asked at least the 200 ms pause later. Board 1 refused, so no
  // such gap is checked before board 2.
  EXPECT_GE(asked[1].at - asked[0].at, 200ms);
}

// Through the link task: a silent board takes the value like any other, since no answer is awaited;
// with the module refusing connections no board does.
TEST(DwellTime, OverTheLinkSilentBoardsAcceptAndAnUnreachableModuleRefuses) {
  LogCapture logs;
  SimBridge sim;
  sim.add_board(0);
  sim.add_board(4, protocol::BoardProtocol::ncu16l);
  sim.set_silent(4, true);
  runtime::Runtime rt;
  transport::LinkSettings settings;
  // An hour's backoff means a refused connection is never retried while the test runs.
  settings.first_backoff = 3600s;
  settings.max_backoff = 3600s;
  {
    auto [link, task] = transport::LinkHandle::spawn(rt.executor(), "127.0.0.1", sim.port(),
                                                     protocol::BoardProtocol::ncu16l, std::nullopt, settings);
    // The link handle is released on the loop when the block ends, before the session is dropped
    // for the second half.
    const DropOnLoop drop_link(rt, link);
    run_task(rt, write_unlock_dwell_time(std::move(link), 2500, boards({4, 0}), DwellSettings{1ms}));
  }
  ASSERT_TRUE(sim.wait_received(2));
  const auto written = sim.unlock_times();
  ASSERT_EQ(written.size(), 2u);
  // The topology listed 4 before 0, yet board 0 is written first.
  EXPECT_EQ(written[0].board, 0);
  EXPECT_EQ(written[1].board, 4);
  // The simulated bridge records the 2500 ms as 250 units.
  EXPECT_EQ(written[0].units, 250);
  EXPECT_TRUE(logs.contains(Level::kInfo, "unlock dwell time set to 2500 ms on 2 board(s)", kTarget));

  logs.clear();
  sim.drop_session();
  sim.set_refuse_all(true);
  // Waits until no session is open, so the second link must connect anew and meet the refusal.
  ASSERT_TRUE(sim.wait_session_open(false));
  auto [link, task] = transport::LinkHandle::spawn(rt.executor(), "127.0.0.1", sim.port(),
                                                   protocol::BoardProtocol::ncu16l, std::nullopt, settings);
  const DropOnLoop drop_link(rt, link);
  run_task(rt, write_unlock_dwell_time(std::move(link), 2500, boards({0, 4}), DwellSettings{1ms}));
  EXPECT_TRUE(logs.contains(Level::kWarn, "could not write the unlock dwell time to board 0", kTarget));
  EXPECT_TRUE(logs.contains(Level::kWarn, "could not write the unlock dwell time to board 4", kTarget));
  EXPECT_TRUE(logs.contains(
      Level::kWarn,
      "no board accepted the unlock dwell time of 2500 ms; each keeps the value already in its flash",
      kTarget));
}

}  // namespace
}  // namespace tavrin::controller
