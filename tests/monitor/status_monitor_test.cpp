#include "monitor/status_monitor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/recv_until.hpp"
#include "support/run_task.hpp"
#include "support/scripted_link.hpp"
#include "support/sim_bridge.hpp"

namespace tavrin::monitor {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::drop_on_loop;
using testing::DropOnLoop;
using testing::LogCapture;
using testing::on_loop;
using testing::run_task;
using testing::ScriptedLink;
using testing::SimBridge;
using E = MonitorEvent;
using Kind = transport::LinkRequest::Kind;

// Long enough that no tick falls due by itself during a test: passes come only from the first tick
// and from each change of the period, whose first tick is due at once.
constexpr std::chrono::milliseconds kNoTicks = 3600s;

E lock_event(std::uint8_t board, std::uint8_t lock, bool unlocked) {
  return E{E::LockStatus{unlocked, board, lock}};
}
E door_event(std::uint8_t board, std::uint8_t lock, bool open) { return E{E::DoorStatus{open, board, lock}}; }
E connection(std::uint8_t board, bool connected, std::string message) {
  return E{E::BoardConnection{std::move(message), connected, board}};
}
E responding(std::uint8_t board) { return connection(board, true, "Board responding normally"); }

// The monitor's settings as the configuration resolves them from these keys.
config::Config resolved(std::uint64_t poll_ms, std::uint32_t failures) {
  config::Config config;
  config.file.boards.pollInterval = poll_ms;
  config.file.boards.maxConsecutiveFailures = failures;
  config::resolve_values(config);
  return config;
}

class MonitorTest : public ::testing::Test {
 protected:
  ~MonitorTest() override {
    stop();
    drop_on_loop(rt_, events_);
  }

  void start(config::LockTopology topology, std::uint32_t threshold = 3,
             std::chrono::milliseconds interval = kNoTicks, bool keep_event_receiver = true) {
    // The receiver of the last run is the loop's to drop.
    on_loop(rt_, [&] {
      auto [tx, rx] = runtime::make_queue<MonitorEvent>(kEventQueueCapacity);
      if (keep_event_receiver) {
        events_ = std::move(rx);
      } else {
        // Gone before the monitor runs.
        auto gone = std::move(rx);
      }
      MonitorSettings settings;
      settings.poll_interval = interval;
      settings.link = link_.handle();
      settings.events = std::move(tx);
      settings.topology = std::move(topology);
      settings.failure_threshold = threshold;
      settings.stop = stop_;
      std::tie(handle_, task_) = spawn_status_monitor(rt_.executor(), std::move(settings));
    });
  }

  void run(Task<void> step) { run_task(rt_, std::move(step)); }

  // One more pass, started by a new period (alternating, so each request changes it); waits until the
  // pass has asked each of `boards` boards.
  void poll_once(std::size_t boards) {
    const std::size_t before = link_.requests_of(Kind::Status).size();
    period_ = period_ == kNoTicks ? kNoTicks + 1ms : kNoTicks;
    run(handle_.set_poll_interval(period_));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (link_.requests_of(Kind::Status).size() < before + boards) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no pass";
      link_.wait_requests(link_.requests().size() + 1, 100ms);
    }
  }

  // Gives the monitor many due ticks (each new period has one at once), then waits until it has
  // handled every request sent so far: the passes those ticks started have been asked for by then.
  void offer_ticks() {
    for (int i = 0; i < 12; ++i) {
      period_ = period_ == kNoTicks ? kNoTicks + 1ms : kNoTicks;
      run(handle_.set_poll_interval(period_));
    }
    ++threshold_;
    run(handle_.set_failure_threshold(threshold_));
    ASSERT_TRUE(
        logs_.wait_for("a board is absent after " + std::to_string(threshold_) + " unanswered poll(s)"));
  }

  // Drops every handle, waits for the monitor's end and gives every event it sent.
  std::vector<MonitorEvent> stop() {
    link_.hold(false);
    link_.release(1000);
    drop_on_loop(rt_, handle_);
    link_.release_handle();
    std::vector<MonitorEvent> events;
    if (task_) {
      run(task_.join());
      task_ = runtime::TaskHandle();
      for (;;) {
        auto event = run_task(rt_, events_.recv());
        if (!event) break;
        events.push_back(std::move(*event));
      }
    }
    return events;
  }

  // The next `n` events, waiting for each with a generous bound.
  std::vector<MonitorEvent> next_events(std::size_t n) {
    std::vector<MonitorEvent> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto event = run_task(rt_, testing::recv_until(events_, std::chrono::steady_clock::now() + 20s));
      if (!event) break;
      out.push_back(std::move(*event));
    }
    return out;
  }

  LogCapture logs_;
  runtime::Runtime rt_;
  ScriptedLink link_{rt_.executor()};
  runtime::Receiver<MonitorEvent> events_;
  MonitorHandle handle_;
  runtime::TaskHandle task_;
  std::chrono::milliseconds period_ = kNoTicks;
  std::uint32_t threshold_ = 100;
  // The stop state of the generation the monitor belongs to.
  std::shared_ptr<runtime::StopState> stop_ = std::make_shared<runtime::StopState>();
};

TEST_F(MonitorTest, StartLineCountsBoardsAndLocks) {
  struct Case {
    config::LockTopology topology;
    std::chrono::milliseconds interval;
    std::string line;
  };
  const Case cases[] = {
      {{}, 1000ms, "status monitoring every 1s across 0 board(s), 0 lock(s)"},
      {{{0, {{1, false}, {2, true}}}, {3, {{16, false}}}},
       1500ms,
       "status monitoring every 1.5s across 2 board(s), 3 lock(s)"},
      {{{0, {{1, false}}}},
       resolved(50, 3).poll_interval,
       "status monitoring every 100ms across 1 board(s), 1 lock(s)"},
  };
  for (const auto& c : cases) {
    start(c.topology, 3, c.interval);
    EXPECT_TRUE(logs_.wait_for(c.line)) << c.line;
    stop();
    EXPECT_TRUE(logs_.contains(Level::kDebug, "status monitoring stopped", "tavrin::monitor"));
    logs_.clear();
  }
}

// A board that misses polls is reported absent once, at the threshold; its return reports only the
// flags that differ from its last reply before the outage, lock before door, locks ascending.
TEST_F(MonitorTest, PresenceLostOnceAtThresholdAndRegainedWithChangedFlagsOnly) {
  link_.set_hook(0, 1, true);
  link_.script(0, {true, false, false, false, false, false});
  start({{0, {{1, false}, {2, false}}}}, 3);
  ASSERT_TRUE(link_.wait_requests(1));
  for (int miss = 0; miss < 5; ++miss) poll_once(1);
  link_.set_door(0, 1, true);
  link_.set_hook(0, 2, true);
  link_.set_door(0, 2, true);
  poll_once(1);
  const std::vector<MonitorEvent> expected = {
      responding(0),           lock_event(0, 1, true),  door_event(0, 1, false),
      lock_event(0, 2, false), door_event(0, 2, false), connection(0, false, "No response after 3 attempts"),
      responding(0),           door_event(0, 1, true),  lock_event(0, 2, true),
      door_event(0, 2, true),
  };
  EXPECT_EQ(stop(), expected);
}

// A board that has not answered since the start is reported absent too, once, so that a "connected"
// left on the broker by an earlier run does not stand; its first reply then reports it in full.
TEST_F(MonitorTest, ABoardThatNeverAnsweredIsReportedAbsentOnceAtTheThreshold) {
  link_.script(0, {false, false, false, false, false, true});
  start({{0, {{1, false}}}}, 3);
  ASSERT_TRUE(link_.wait_requests(1));
  for (int poll = 0; poll < 5; ++poll) poll_once(1);
  const std::vector<MonitorEvent> expected = {
      connection(0, false, "No response after 3 attempts"),
      responding(0),
      lock_event(0, 1, false),
      door_event(0, 1, false),
  };
  EXPECT_EQ(stop(), expected);
}

TEST_F(MonitorTest, LoweredThresholdJudgesTheMissesAlreadyCounted) {
  link_.script(0, {true, false, false, false, false, false, false});
  start({{0, {{1, false}}}}, 10);
  ASSERT_TRUE(link_.wait_requests(1));
  for (int miss = 0; miss < 5; ++miss) poll_once(1);
  run(handle_.set_failure_threshold(3));
  poll_once(1);
  EXPECT_TRUE(
      logs_.contains(Level::kInfo, "a board is absent after 3 unanswered poll(s)", "tavrin::monitor"));
  const auto events = stop();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), connection(0, false, "No response after 6 attempts"));
}

// The change handler hands over the values the configuration resolved: a poll interval of 50 or 100
// is 100 ms, a threshold of 0 or 1 is one poll, and only a real change is applied and logged.
TEST_F(MonitorTest, ResolvedSettingsChangesIgnoreNoChange) {
  start({{0, {{1, false}}}}, 3, 1000ms);
  run(handle_.set_poll_interval(resolved(50, 3).poll_interval));
  run(handle_.set_poll_interval(resolved(100, 3).poll_interval));
  run(handle_.set_failure_threshold(resolved(1000, 0).failure_threshold));
  run(handle_.set_failure_threshold(resolved(1000, 1).failure_threshold));
  run(handle_.set_poll_interval(resolved(2000, 3).poll_interval));
  ASSERT_TRUE(logs_.wait_for("status monitoring every 2s"));
  // Requests are applied in order, so the no-op ones have been seen by the time the last one logs.
  EXPECT_EQ(logs_.count("status monitoring every 100ms"), 1u);
  EXPECT_EQ(logs_.count("a board is absent after 1 unanswered poll(s)"), 1u);
  EXPECT_TRUE(logs_.contains(Level::kInfo, "status monitoring every 100ms", "tavrin::monitor"));
  std::size_t monitor_lines = 0;
  for (const auto& r : logs_.records()) monitor_lines += r.target == "tavrin::monitor" ? 1 : 0;
  EXPECT_EQ(monitor_lines, 4u);  // start, 100ms, threshold 1, 2s
}

TEST_F(MonitorTest, NewPeriodStartsAPassAtOnce) {
  start({{0, {{1, false}}}, {1, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(2));
  poll_once(2);
  const auto polled = link_.requests_of(Kind::Status);
  ASSERT_EQ(polled.size(), 4u);
  EXPECT_EQ(polled[2].board, 0);  // boards one after another, ascending
  EXPECT_EQ(polled[3].board, 1);
}

TEST_F(MonitorTest, TopologyDroppingAndReaddingABoardReportsItInFullAgain) {
  start({{0, {{1, false}}}, {2, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(2));
  run(handle_.set_topology({{0, {{1, false}}}}));
  poll_once(1);
  run(handle_.set_topology({{0, {{1, false}}}, {2, {{1, false}}}}));
  poll_once(2);
  const auto polled = link_.requests_of(Kind::Status);
  ASSERT_EQ(polled.size(), 5u);
  EXPECT_EQ(polled[2].board, 0);  // board 2 not polled while out of the topology
  EXPECT_EQ(logs_.count("lock topology re-applied: 0:10,;"), 1u);
  EXPECT_EQ(logs_.count("lock topology re-applied: 0:10,;2:10,;"), 1u);
  const std::vector<MonitorEvent> expected = {
      responding(0), lock_event(0, 1, false), door_event(0, 1, false),
      responding(2), lock_event(2, 1, false), door_event(2, 1, false),
      responding(2), lock_event(2, 1, false), door_event(2, 1, false),
  };
  EXPECT_EQ(stop(), expected);
}

// A lock added to a watched board, or a flipped invert flag, is reported only once its sensor changes.
TEST_F(MonitorTest, TopologyChangesOnAWatchedBoardWaitForASensorChange) {
  start({{0, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(1));
  run(handle_.set_topology({{0, {{1, true}, {5, false}}}}));
  poll_once(1);
  EXPECT_EQ(logs_.count("lock topology re-applied: 0:11,50,;"), 1u);
  link_.set_hook(0, 1, true);
  link_.set_door(0, 5, true);
  poll_once(1);
  const std::vector<MonitorEvent> expected = {
      responding(0),           lock_event(0, 1, false),
      door_event(0, 1, false), lock_event(0, 1, false),  // hook set on an inverted lock
      door_event(0, 5, true),
  };
  EXPECT_EQ(stop(), expected);
}

TEST_F(MonitorTest, LockNumbersOutOfRangeAreNotReported) {
  start({{0, {{0, false}, {1, false}, {17, true}}}});
  ASSERT_TRUE(link_.wait_requests(1));
  const std::vector<MonitorEvent> expected = {responding(0), lock_event(0, 1, false),
                                              door_event(0, 1, false)};
  EXPECT_EQ(stop(), expected);
}

TEST_F(MonitorTest, PauseLetsTheRunningPassFinish) {
  link_.hold(true);
  start({{0, {{1, false}}}, {1, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(1));
  run(handle_.pause(PauseHolder::kCommandBatch));
  link_.release(2);
  EXPECT_EQ(next_events(6).size(), 6u);  // both boards reported
  EXPECT_EQ(link_.requests_of(Kind::Status).size(), 2u);
}

TEST_F(MonitorTest, PausedTicksGoByWithoutAPass) {
  start({{0, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(1));
  run(handle_.pause(PauseHolder::kCommandBatch));
  // Each new period has a tick due at once; paused, each is used up without a pass.
  for (int i = 0; i < 12; ++i) {
    period_ = period_ == kNoTicks ? kNoTicks + 1ms : kNoTicks;
    run(handle_.set_poll_interval(period_));
  }
  stop();
  EXPECT_EQ(link_.requests().size(), 1u);
  EXPECT_TRUE(logs_.contains(Level::kDebug, "status monitoring stopped", "tavrin::monitor"));
}

TEST_F(MonitorTest, ResumeStartsNoPass) {
  start({{0, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(1));
  run(handle_.pause(PauseHolder::kCommandBatch));
  run(handle_.resume(PauseHolder::kCommandBatch));
  stop();
  EXPECT_EQ(link_.requests().size(), 1u);
}

// Pauses of different holders overlap (a dwell-time write inside a batch, a stop during either): polling
// goes on only once every holder released its own, and never once the generation's stop drains.
TEST_F(MonitorTest, APauseHoldsUntilItsLastHolderReleasesIt) {
  start({{0, {{1, false}}}});
  ASSERT_TRUE(link_.wait_requests(1));
  run(handle_.pause(PauseHolder::kCommandBatch));
  run(handle_.pause(PauseHolder::kDwellWrite));
  run(handle_.resume(PauseHolder::kDwellWrite));
  offer_ticks();
  EXPECT_EQ(link_.requests_of(Kind::Status).size(), 1u) << "polled while the batch held its pause";

  run(handle_.resume(PauseHolder::kCommandBatch));
  poll_once(1);

  on_loop(rt_, [&] { stop_->enter(runtime::StopPhase::kDraining); });
  run(handle_.pause(PauseHolder::kDwellWrite));
  run(handle_.resume(PauseHolder::kDwellWrite));
  offer_ticks();
  stop();
  EXPECT_EQ(link_.requests_of(Kind::Status).size(), 2u) << "polled after the stop paused it";
}

TEST_F(MonitorTest, ClosedEventQueueWarnsPerEventAndPollingGoesOn) {
  start({{0, {{1, false}, {2, false}}}}, 3, kNoTicks, /*keep_event_receiver=*/false);
  ASSERT_TRUE(link_.wait_requests(1));
  link_.set_hook(0, 1, true);
  poll_once(1);
  stop();
  // 1 connection + 2 locks + 2 doors, then the changed hook.
  EXPECT_EQ(logs_.count("event receiver dropped; status updates are going nowhere"), 6u);
  EXPECT_EQ(link_.requests().size(), 2u);
}

// A due tick and a control request ready together, in both orders many times over: every request is
// applied in order and the tick gives exactly one pass, whichever goes first.
TEST(MonitorRace, DueTickAndControlRequestsLoseNothing) {
  LogCapture logs;
  runtime::Runtime rt;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    ScriptedLink link(rt.executor());
    auto [tx, rx] = runtime::make_queue<MonitorControl>(kControlQueueCapacity);
    auto [event_tx, event_rx] = runtime::make_queue<MonitorEvent>(kEventQueueCapacity);
    // Queued before the monitor runs, so its first tick and all of these are ready at once.
    for (std::uint32_t n = 2; n < 2 + kControlQueueCapacity; ++n) {
      MonitorControl request{MonitorControl::SetFailureThreshold{n}};
      ASSERT_EQ(tx.try_send(std::move(request)), runtime::TrySend::kSent);
    }
    MonitorSettings settings;
    settings.poll_interval = kNoTicks;
    settings.link = link.handle();
    settings.events = std::move(event_tx);
    settings.topology = {{0, {{1, false}}}};
    auto task = runtime::spawn(rt.executor(), status_monitor(std::move(settings), std::move(rx)));
    const std::string last = "a board is absent after 17 unanswered poll(s)";
    ASSERT_TRUE(logs.wait_for(last));
    ASSERT_TRUE(link.wait_requests(1));
    drop_on_loop(rt, tx, event_rx);
    link.release_handle();
    run_task(rt, task.join());
    EXPECT_EQ(link.requests().size(), 1u) << "round " << round;
    std::vector<std::string> applied;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("a board is absent after ")) applied.push_back(r.message);
    }
    ASSERT_EQ(applied.size(), kControlQueueCapacity) << "round " << round;
    for (std::uint32_t i = 0; i < kControlQueueCapacity; ++i) {
      EXPECT_EQ(applied[i], "a board is absent after " + std::to_string(i + 2) + " unanswered poll(s)");
    }
    logs.clear();
  }
}

// Real frames through the link task: a present board and a silent one, with a threshold the silent
// one does not reach while the test runs.
TEST(MonitorOverLink, PassOverAPresentAndASilentBoard) {
  LogCapture logs;
  SimBridge sim;
  sim.add_board(0);
  sim.add_board(1);
  sim.set_silent(1, true);
  sim.set_hook(0, 3, true);
  sim.set_hook(0, 4, true);
  sim.set_door(0, 4, true);
  runtime::Runtime rt;
  transport::LinkSettings link_settings;
  link_settings.reply_deadline = 1s;
  auto [link, link_task] = transport::LinkHandle::spawn(
      rt.executor(), "127.0.0.1", sim.port(), protocol::BoardProtocol::ncu16l, std::nullopt, link_settings);
  auto [tx, rx] = runtime::make_queue<MonitorEvent>(kEventQueueCapacity);
  MonitorSettings settings;
  settings.poll_interval = 10ms;
  settings.link = std::move(link);
  settings.events = std::move(tx);
  settings.topology = {{0, {{3, false}, {4, true}}}, {1, {{1, false}}}};
  settings.failure_threshold = 1000;
  auto [handle, task] = spawn_status_monitor(rt.executor(), std::move(settings));
  const DropOnLoop drop_events(rt, rx);
  // Three passes: both boards asked each time, in order.
  ASSERT_TRUE(sim.wait_received(6));
  drop_on_loop(rt, handle);
  run_task(rt, task.join());
  std::vector<MonitorEvent> events;
  for (;;) {
    auto event = run_task(rt, rx.recv());
    if (!event) break;
    events.push_back(std::move(*event));
  }
  const std::vector<MonitorEvent> expected = {
      responding(0),           lock_event(0, 3, true),   // hook set, not inverted: unlocked
      door_event(0, 3, false), lock_event(0, 4, false),  // hook set, inverted: locked
      door_event(0, 4, true),                            // doors are never inverted
  };
  EXPECT_EQ(events, expected);
  const auto received = sim.received();
  for (std::size_t i = 0; i + 1 < 6; i += 2) {
    EXPECT_EQ(received[i].board, 0);
    EXPECT_EQ(received[i + 1].board, 1);
  }
}

}  // namespace
}  // namespace tavrin::monitor
