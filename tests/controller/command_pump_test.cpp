#include "controller/command_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "controller/event_pump.hpp"
#include "controller/lock_service_fixture.hpp"
#include "mqtt/client/log_wait.hpp"
#include "runtime/time.hpp"
#include "support/scripted_link.hpp"
#include "support/sim_bridge.hpp"

namespace tavrin::controller {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using monitor::MonitorControl;
using mqtt::client::CommandAction;
using mqtt::client::LockCommand;
using testing::drop_on_loop;
using testing::on_loop;
using testing::Response;
using testing::run_task;
using testing::ScriptedLink;
using testing::SimBridge;
using Kind = transport::LinkRequest::Kind;

constexpr std::uint64_t kHour = 3'600'000;

LockCommand unlock(std::uint8_t board, std::uint8_t lock) { return {CommandAction::kUnlock, board, lock}; }
LockCommand status(std::uint8_t board, std::uint8_t lock) { return {CommandAction::kStatus, board, lock}; }

// The stop's drain as the controller runs it: draining from now on, then waiting, at most `limit`, until
// the pump holds no command and none is queued for it; gives whether it got there.
Task<bool> drain(std::shared_ptr<runtime::StopState> stop, std::chrono::steady_clock::duration limit) {
  stop->enter(runtime::StopPhase::kDraining);
  co_return co_await stop->drained_by(std::chrono::steady_clock::now() + limit);
}

Response answer(std::uint8_t board, std::uint8_t lock, bool success, std::string message) {
  return Response{"tavrin/" + std::to_string(board) + "/lock/" + std::to_string(lock) + "/response",
                  std::to_string(board), lock, success, std::move(message)};
}

class CommandPumpTest : public testing::LockServiceTest {
 protected:
  void SetUp() override { start_client(); }

  void TearDown() override {
    stop_pump();
    drop_on_loop(rt_, monitor_requests_);
    LockServiceTest::TearDown();
  }

  // The pump with the scripted link (or `link`), a monitor stand-in whose requests the test reads, and
  // the given topology and spacing.
  void start_pump(config::LockTopology topology, std::uint64_t spacing_ms,
                  std::optional<transport::LinkHandle> link = std::nullopt,
                  std::shared_ptr<runtime::StopState> stop = nullptr, CommandPumpSettings settings = {}) {
    // The queues of the last run, the client and the link are the loop's.
    on_loop(rt_, [&] {
      auto [tx, rx] = runtime::make_queue<LockCommand>(kLockCommandQueueCapacity);
      commands_ = std::move(tx);
      auto [monitor_tx, monitor_rx] = runtime::make_queue<MonitorControl>(monitor::kControlQueueCapacity);
      monitor_requests_ = std::move(monitor_rx);
      topology_ = std::make_shared<SharedTopology>(std::move(topology));
      spacing_ = std::make_shared<UnlockSpacing>(spacing_ms);
      CommandPumpParts parts{link ? *link : link_.handle(),
                             client_,
                             topics_,
                             monitor::MonitorHandle(std::move(monitor_tx)),
                             topology_,
                             spacing_};
      pump_ = spawn_command_pump(rt_.executor(), std::move(rx), std::move(parts), settings, std::move(stop));
      link.reset();
    });
  }

  void stop_pump() {
    drop_on_loop(rt_, commands_);
    if (pump_) run_task(rt_, pump_.join());
    pump_ = runtime::TaskHandle();
  }

  // Queued without a suspension in between, so they arrive within one gathering window.
  void send(std::vector<LockCommand> commands) {
    run_task(rt_, [this, commands]() -> Task<void> {
      for (const auto& command : commands) {
        const bool sent = co_await commands_.send(command);
        EXPECT_TRUE(sent);
      }
    }());
  }

  // The kinds of monitor requests seen so far: 'P' pause, 'R' resume.
  std::string monitor_requests() {
    std::string out;
    on_loop(rt_, [&] {
      while (auto request = monitor_requests_.try_recv()) {
        out += std::holds_alternative<MonitorControl::Pause>(request->value)    ? 'P'
               : std::holds_alternative<MonitorControl::Resume>(request->value) ? 'R'
                                                                                : '?';
      }
    });
    return out;
  }

  std::vector<std::pair<int, int>> unlocks() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : link_.requests_of(Kind::Unlock)) out.emplace_back(r.board, r.lock);
    return out;
  }

  ScriptedLink link_{rt_.executor()};
  runtime::Sender<LockCommand> commands_;
  runtime::Receiver<MonitorControl> monitor_requests_;
  std::shared_ptr<SharedTopology> topology_;
  std::shared_ptr<UnlockSpacing> spacing_;
  runtime::TaskHandle pump_;
};

const config::LockTopology kBoards01 = {
    {0, {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {7, false}, {12, false}}},
    {1, {{3, false}}},
};

// Ordered by board, then lock, stable, duplicates kept, whatever the action; one pause and one resume
// around the batch.
TEST_F(CommandPumpTest, BatchRunsInBoardThenLockOrder) {
  struct Case {
    std::vector<LockCommand> sent;
    std::string line;
    std::vector<Response> answers;
  };
  const Case cases[] = {
      {{unlock(0, 5), unlock(0, 2), unlock(0, 2)},
       "executing batch of 3 command(s): locks [2, 2, 5]",
       {answer(0, 2, true, "Lock 2 unlocked"), answer(0, 2, true, "Lock 2 unlocked"),
        answer(0, 5, true, "Lock 5 unlocked")}},
      {{unlock(1, 3), unlock(0, 7)},
       "executing batch of 2 command(s): locks [7, 3]",
       {answer(0, 7, true, "Lock 7 unlocked"), answer(1, 3, true, "Lock 3 unlocked")}},
      {{status(0, 4), unlock(0, 3), status(0, 3)},
       "executing batch of 3 command(s): locks [3, 3, 4]",
       {answer(0, 3, true, "Lock 3 unlocked"), answer(0, 3, true, "Lock 3 is locked"),
        answer(0, 4, true, "Lock 4 is locked")}},
  };
  start_pump(kBoards01, 0);
  std::vector<Response> expected;
  for (const auto& c : cases) {
    send(c.sent);
    expected.insert(expected.end(), c.answers.begin(), c.answers.end());
    EXPECT_EQ(responses(expected.size()), expected) << c.line;
    EXPECT_TRUE(logs_.contains(Level::kInfo, c.line, "tavrin::controller")) << c.line;
    EXPECT_EQ(monitor_requests(), "PR") << c.line;
  }
  const std::vector<std::pair<int, int>> order = {{0, 2}, {0, 2}, {0, 5}, {0, 7}, {1, 3}, {0, 3}};
  EXPECT_EQ(unlocks(), order);
  EXPECT_TRUE(testing::wait_for_prefix(logs_, "batch complete in ", 3));
}

TEST_F(CommandPumpTest, UnlocksAreSpacedWithinAndAcrossBatches) {
  constexpr auto kSpacing = 200ms;
  start_pump(kBoards01, kSpacing.count());
  send({unlock(0, 5), unlock(0, 2), unlock(0, 2)});
  ASSERT_TRUE(link_.wait_requests(1));
  // A change during a batch waits for the next one: were it read now, the batch would wait an hour.
  on_loop(rt_, [&] { spacing_->set(kHour); });
  ASSERT_EQ(responses(3).size(), 3u);
  on_loop(rt_, [&] { spacing_->set(2 * kSpacing.count()); });
  send({unlock(0, 7)});
  ASSERT_EQ(responses(4).size(), 4u);
  const auto sent = link_.requests_of(Kind::Unlock);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_GE(sent[1].at - sent[0].at, kSpacing);
  EXPECT_GE(sent[2].at - sent[1].at, kSpacing);
  // Measured from the last unlock of the previous batch, with the new batch's spacing.
  EXPECT_GE(sent[3].at - sent[2].at, 2 * kSpacing);
}

// A stopping generation must not open locks whose answers could no longer go out: the rest of the
// batch and anything taken later is answered as failed at once, the spacing wait is cut short, and
// the monitor stays paused.
TEST_F(CommandPumpTest, AStopEndsTheBatchWithFailedAnswersAndOpensNothingMore) {
  auto stop = std::make_shared<runtime::StopState>();
  start_pump(kBoards01, kHour, std::nullopt, stop);
  send({unlock(0, 3), status(0, 4), unlock(0, 2)});
  ASSERT_TRUE(link_.wait_requests(1));
  const bool idle = run_task(rt_, drain(stop, std::chrono::seconds(20)));
  EXPECT_TRUE(idle);
  send({unlock(0, 5)});
  const std::vector<Response> expected = {
      answer(0, 2, true, "Lock 2 unlocked"), answer(0, 3, false, "Failed to unlock lock 3"),
      answer(0, 4, false, "Failed to get lock status"), answer(0, 5, false, "Failed to unlock lock 5")};
  EXPECT_EQ(responses(4), expected);
  EXPECT_EQ(unlocks(), (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_EQ(monitor_requests(), "PP");
}

// Commands the pump has taken but not executed (gathering, or queued behind a running batch) are all
// answered as failed by the time the stop's wait ends, without waiting out the gathering window.
TEST_F(CommandPumpTest, AStopAnswersWhatIsGatheringOrQueuedBeforeItsWaitEnds) {
  struct Case {
    std::string name;
    std::chrono::milliseconds window;
    std::uint64_t spacing_ms;
    std::vector<LockCommand> running;  // the batch under way when the others come
    std::vector<Response> expected;
  };
  const Case cases[] = {
      {"gathering",
       3600s,
       0,
       {},
       {answer(0, 1, false, "Failed to unlock lock 1"), answer(0, 4, false, "Failed to get lock status")}},
      {"queued",
       50ms,
       kHour,
       {unlock(0, 2), unlock(0, 3)},
       {answer(0, 2, true, "Lock 2 unlocked"), answer(0, 3, false, "Failed to unlock lock 3"),
        answer(0, 1, false, "Failed to unlock lock 1"), answer(0, 4, false, "Failed to get lock status")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe_->clear();
    const std::size_t unlocked = unlocks().size();
    auto stop = std::make_shared<runtime::StopState>();
    CommandPumpSettings settings;
    settings.gathering_window = c.window;
    start_pump(kBoards01, c.spacing_ms, std::nullopt, stop, settings);
    if (!c.running.empty()) {
      send(c.running);
      ASSERT_TRUE(link_.wait_requests(1));
    }
    send({unlock(0, 1), status(0, 4)});
    EXPECT_TRUE(run_task(rt_, drain(stop, std::chrono::seconds(20))));
    EXPECT_EQ(responses(c.expected.size()), c.expected);
    EXPECT_EQ(unlocks().size() - unlocked, c.running.empty() ? 0u : 1u);
    stop_pump();
  }
}

// A status command that the link holds (a connect that hangs) keeps a stop waiting until the stop
// gives up on the link and refuses its writes; then it is answered as failed at once, while the link
// still holds it.
TEST_F(CommandPumpTest, AStopThatGivesUpOnTheLinkAnswersTheStatusItHolds) {
  link_.hold(true);
  auto stop = std::make_shared<runtime::StopState>();
  start_pump(kBoards01, 0, std::nullopt, stop);
  send({status(0, 4)});
  ASSERT_TRUE(link_.wait_requests(1));
  EXPECT_FALSE(run_task(rt_, drain(stop, 200ms)));
  on_loop(rt_, [&] { stop->enter(runtime::StopPhase::kWritesRefused); });
  EXPECT_TRUE(run_task(rt_, drain(stop, std::chrono::seconds(20))));
  EXPECT_EQ(responses(1), (std::vector<Response>{answer(0, 4, false, "Failed to get lock status")}));
  link_.release();
}

TEST_F(CommandPumpTest, ACommandWellAfterTheWindowStartsTheNextBatch) {
  start_pump(kBoards01, 0);
  run_task(rt_, [this]() -> Task<void> {
    const bool first = co_await commands_.send(unlock(0, 1));
    // The late arrival is the case itself: three gathering windows after the first.
    const bool slept = co_await runtime::sleep_for(150ms);
    const bool second = co_await commands_.send(unlock(0, 2));
    EXPECT_TRUE(first && slept && second);
  }());
  ASSERT_EQ(responses(2).size(), 2u);
  EXPECT_EQ(logs_.count("executing batch of 1 command(s): locks [1]"), 1u);
  EXPECT_EQ(logs_.count("executing batch of 1 command(s): locks [2]"), 1u);
}

// Refused without a link request; it waits out a running spacing but does not start one.
TEST_F(CommandPumpTest, UnconfiguredLockIsRefusedWithoutRestartingTheSpacing) {
  start_pump(kBoards01, kHour);
  send({unlock(0, 12), unlock(0, 9)});
  const std::vector<Response> expected = {answer(0, 9, false, "Lock 9 is not configured or not connected"),
                                          answer(0, 12, true, "Lock 12 unlocked")};
  EXPECT_EQ(responses(2), expected);
  const std::vector<std::pair<int, int>> order = {{0, 12}};
  EXPECT_EQ(unlocks(), order);
  // Unknown boards likewise.
  send({status(9, 1)});
  EXPECT_EQ(responses(3).back(), answer(9, 1, false, "Lock 1 is not configured or not connected"));
  EXPECT_EQ(link_.requests().size(), 1u);
}

// Lock numbers out of range never index a reply's flags, even when a topology holds them.
TEST_F(CommandPumpTest, OutOfRangeLockNumbersAreRefused) {
  start_pump({{0, {{0, false}, {17, false}}}}, 0);
  send({status(0, 0), status(0, 17)});
  const std::vector<Response> expected = {answer(0, 0, false, "Lock 0 is not configured or not connected"),
                                          answer(0, 17, false, "Lock 17 is not configured or not connected")};
  EXPECT_EQ(responses(2), expected);
  EXPECT_TRUE(link_.requests().empty());
}

TEST_F(CommandPumpTest, UnconfiguredUnlockWaitsOutTheSpacing) {
  constexpr auto kSpacing = 300ms;
  start_pump(kBoards01, kSpacing.count());
  send({unlock(0, 1), unlock(0, 9), status(0, 12)});
  const std::vector<Response> expected = {answer(0, 1, true, "Lock 1 unlocked"),
                                          answer(0, 9, false, "Lock 9 is not configured or not connected"),
                                          answer(0, 12, true, "Lock 12 is locked")};
  EXPECT_EQ(responses(3), expected);
  const auto sent = link_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_GE(sent[1].at - sent[0].at, kSpacing);
}

TEST_F(CommandPumpTest, FailedUnlockDoesNotDelayTheNext) {
  link_.refuse_writes(0, 1);
  start_pump(kBoards01, kHour);
  send({unlock(0, 2), unlock(0, 1)});
  const std::vector<Response> expected = {answer(0, 1, false, "Failed to unlock lock 1"),
                                          answer(0, 2, true, "Lock 2 unlocked")};
  EXPECT_EQ(responses(2), expected);
}

TEST_F(CommandPumpTest, QueueEndingWhileGatheringStillAnswersTheBatch) {
  start_pump(kBoards01, 0);
  run_task(rt_, [this]() -> Task<void> {
    const bool a = co_await commands_.send(unlock(0, 2));
    const bool b = co_await commands_.send(status(0, 1));
    EXPECT_TRUE(a && b);
    commands_.reset();
  }());
  run_task(rt_, pump_.join());
  EXPECT_EQ(responses(2).size(), 2u);
  EXPECT_TRUE(logs_.contains(Level::kInfo, "executing batch of 2 command(s): locks [1, 2]"));
  EXPECT_TRUE(logs_.contains(Level::kDebug, "command pump stopped", "tavrin::controller"));
  EXPECT_EQ(monitor_requests(), "PR");
}

TEST_F(CommandPumpTest, GoneMonitorIsIgnored) {
  start_pump(kBoards01, 0);
  drop_on_loop(rt_, monitor_requests_);
  send({unlock(0, 1)});
  EXPECT_EQ(responses(1), (std::vector<Response>{answer(0, 1, true, "Lock 1 unlocked")}));
}

// Status answers from real board frames: the hook flag against the invert flag; a silent board fails.
TEST_F(CommandPumpTest, StatusAnswersFollowTheHookAndInvertFlags) {
  SimBridge sim;
  sim.add_board(0);
  sim.add_board(1, protocol::BoardProtocol::ncu16l);
  sim.add_board(2);
  sim.set_silent(2, true);
  sim.set_hook(0, 4, true);
  sim.set_hook(1, 4, true);
  sim.set_door(0, 5, true);
  transport::LinkSettings settings;
  settings.reply_deadline = 1s;
  auto [link, link_task] = transport::LinkHandle::spawn(
      rt_.executor(), "127.0.0.1", sim.port(), protocol::BoardProtocol::ncu16l, std::nullopt, settings);
  start_pump({{0, {{4, false}, {5, false}}}, {1, {{4, true}, {5, true}}}, {2, {{4, false}}}}, 0,
             std::move(link));
  send({status(0, 4), status(0, 5), status(1, 4), status(1, 5), status(2, 4)});
  const std::vector<Response> expected = {
      answer(0, 4, true, "Lock 4 is unlocked"),         answer(0, 5, true, "Lock 5 is locked"),
      answer(1, 4, true, "Lock 4 is locked"),           answer(1, 5, true, "Lock 5 is unlocked"),
      answer(2, 4, false, "Failed to get lock status"),
  };
  EXPECT_EQ(responses(5), expected);
  stop_pump();
}

// Thousands of commands from several publishers through a full queue, while the monitor polls the
// same boards and the event pump publishes: one response per command, each batch in its order.
TEST_F(CommandPumpTest, FloodIsAnsweredOncePerCommandInBatchOrder) {
  SimBridge sim;
  for (std::uint8_t board = 0; board < 3; ++board) sim.add_board(board);
  transport::LinkSettings link_settings;
  link_settings.reply_deadline = 2s;
  config::LockTopology topology;
  for (std::uint8_t lock = 1; lock <= 8; ++lock) {
    topology[0][lock] = false;
    topology[1][lock] = lock % 2 == 0;
  }
  auto [event_tx, event_rx] = runtime::make_queue<mqtt::client::MonitorEvent>(monitor::kEventQueueCapacity);
  monitor::MonitorSettings monitor_settings;
  monitor_settings.poll_interval = 5ms;
  monitor_settings.events = std::move(event_tx);
  monitor_settings.topology = topology;
  auto [tx, rx] = runtime::make_queue<LockCommand>(kLockCommandQueueCapacity);
  auto spacing = std::make_shared<UnlockSpacing>(0);
  transport::LinkHandle link;
  monitor::MonitorHandle monitor;
  runtime::TaskHandle link_task, monitor_task, event_pump_task, pump;
  on_loop(rt_, [&] {
    std::tie(link, link_task) =
        transport::LinkHandle::spawn(rt_.executor(), "127.0.0.1", sim.port(), protocol::BoardProtocol::ncu16l,
                                     std::nullopt, link_settings);
    monitor_settings.link = link;
    std::tie(monitor, monitor_task) =
        monitor::spawn_status_monitor(rt_.executor(), std::move(monitor_settings));
    event_pump_task = spawn_event_pump(rt_.executor(), std::move(event_rx), client_, std::nullopt, topics_);
    CommandPumpParts parts{link,   client_, topics_, monitor, std::make_shared<SharedTopology>(topology),
                           spacing};
    pump = spawn_command_pump(rt_.executor(), std::move(rx), std::move(parts));
  });

  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 750;
  std::vector<runtime::TaskHandle> publishers;
  auto publisher = [](runtime::Sender<LockCommand> out, unsigned seed) -> Task<void> {
    std::mt19937 random(seed);
    for (int i = 0; i < kPerPublisher; ++i) {
      LockCommand command{random() % 4 == 0 ? CommandAction::kUnlock : CommandAction::kStatus,
                          static_cast<std::uint8_t>(random() % 3),
                          static_cast<std::uint8_t>(1 + random() % 16)};
      const bool sent = co_await out.send(command);
      if (!sent) co_return;
    }
  };
  on_loop(rt_, [&] {
    for (int p = 0; p < kPublishers; ++p)
      publishers.push_back(runtime::spawn(rt_.executor(), publisher(tx, 17u + p)));
    tx.reset();
  });
  for (auto& publisher : publishers) run_task(rt_, publisher.join());
  run_task(rt_, pump.join(), 240s);

  constexpr std::size_t kTotal = kPublishers * kPerPublisher;
  const auto answered = responses(kTotal);
  EXPECT_EQ(answered.size(), kTotal);
  // The responses follow the batches' lock lists one for one.
  std::vector<int> listed;
  std::size_t batched = 0;
  for (const auto& r : logs_.records()) {
    if (!r.message.starts_with("executing batch of ")) continue;
    batched += std::stoul(r.message.substr(std::string("executing batch of ").size()));
    const auto open = r.message.find('[');
    std::string list = r.message.substr(open + 1, r.message.size() - open - 2);
    for (std::size_t at = 0; at < list.size();) {
      const auto comma = list.find(", ", at);
      listed.push_back(std::stoi(list.substr(at, comma - at)));
      at = comma == std::string::npos ? list.size() : comma + 2;
    }
  }
  EXPECT_EQ(batched, kTotal);
  ASSERT_EQ(listed.size(), answered.size());
  for (std::size_t i = 0; i < listed.size(); ++i) ASSERT_EQ(answered[i].lock, listed[i]) << "response " << i;

  drop_on_loop(rt_, monitor, link);
  run_task(rt_, monitor_task.join());
  run_task(rt_, event_pump_task.join());
}

// The same through the broker: several publishers flood the command topic while the pump executes.
// The main client keeps sending the responses while the lock-command queue is full.
class CommandFloodTest : public testing::LockServiceTest {};

TEST_F(CommandFloodTest, OverTheBrokerEveryCommandIsAnsweredOnce) {
  auto& fixture = *this;
  auto& rt = rt_;
  testing::ScriptedLink link(rt.executor());
  auto [tx, rx] = runtime::make_queue<LockCommand>(kLockCommandQueueCapacity);
  fixture.start_client(tx);
  tx.reset();
  config::LockTopology topology;
  for (std::uint8_t lock = 1; lock <= 16; ++lock) topology[0][lock] = false;
  // Spaced unlocks keep the pump slower than the publishers, so the lock-command queue fills.
  runtime::TaskHandle pump;
  testing::on_loop(rt, [&] {
    CommandPumpParts parts{link.handle(),
                           fixture.client_,
                           fixture.topics_,
                           monitor::MonitorHandle(),
                           std::make_shared<SharedTopology>(topology),
                           std::make_shared<UnlockSpacing>(1)};
    pump = spawn_command_pump(rt.executor(), std::move(rx), std::move(parts));
  });

  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 500;
  std::vector<std::thread> publishers;
  std::atomic<int> refused{0};
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      testing::MqttProbe publisher(fixture.broker_.port(), {}, "flood-" + std::to_string(p));
      for (int i = 0; i < kPerPublisher; ++i) {
        const int lock = 1 + (i + p) % 16;
        const char* body = i % 2 == 0 ? R"({"action":"status"})" : "{}";
        if (!publisher.publish("tavrin/0/lock/" + std::to_string(lock) + "/command", body)) ++refused;
      }
    });
  }
  for (auto& t : publishers) t.join();
  EXPECT_EQ(refused.load(), 0);
  constexpr std::size_t kTotal = kPublishers * kPerPublisher;
  EXPECT_EQ(fixture.responses(kTotal).size(), kTotal);
  EXPECT_EQ(link.requests().size(), kTotal);
  // Nothing beyond one response per command.
  fixture.client_pump_.abort();
  run_task(rt, fixture.client_pump_.join_for(10s));
  fixture.client_pump_ = runtime::TaskHandle();
  run_task(rt, pump.join());
  EXPECT_EQ(fixture.responses(kTotal).size(), kTotal);
}

}  // namespace
}  // namespace tavrin::controller
