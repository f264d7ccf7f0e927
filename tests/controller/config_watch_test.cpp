#include "controller/config_watch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "controller/command_pump.hpp"
#include "controller/lock_service_fixture.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/scripted_link.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tavrin::controller {
namespace {

using namespace std::chrono_literals;
using monitor::PauseHolder;
using mqtt::client::CommandAction;
using mqtt::client::LockCommand;
using testing::drop_on_loop;
using testing::on_loop;
using testing::run_task;
using testing::ScriptedLink;
using Kind = transport::LinkRequest::Kind;

// No tick falls due by itself: the monitor polls only at its first tick and at each new period.
constexpr std::chrono::milliseconds kNoTicks = 3600s;
constexpr std::uint64_t kHour = 3'600'000;

// A hot change of the unlock dwell time makes the change handler pause the monitor around its write.
// That write must not resume polling that someone else paused: a batch under way, or a stop.
class DwellWritePauseTest : public testing::LockServiceTest {
 protected:
  void SetUp() override {
    start_client();
    testing::replace_file(path_, text_.text());
    auto loaded = config::load_config(path_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    on_loop(rt_, [&] {
      monitor::MonitorSettings settings;
      settings.poll_interval = kNoTicks;
      settings.link = link_.handle();
      auto [events_tx, events_rx] = runtime::make_queue<monitor::MonitorEvent>(monitor::kEventQueueCapacity);
      settings.events = std::move(events_tx);
      events_ = std::move(events_rx);
      settings.topology = loaded->locks;
      settings.stop = stop_;
      std::tie(monitor_, monitor_task_) = monitor::spawn_status_monitor(rt_.executor(), std::move(settings));

      auto [notify, notifications] = runtime::make_queue<WatchKind>(4);
      notify_ = std::move(notify);
      auto [reloads_tx, reloads_rx] = runtime::make_queue<config::Config>(1);
      reloads_ = std::move(reloads_rx);
      WatchParts parts{link_.handle(), monitor_, client_, topics_, topology_, spacing_, DwellSettings{0ms}};
      handler_ = runtime::spawn(rt_.executor(),
                                config_change_handler(std::move(*loaded), std::move(notifications),
                                                      std::move(parts), std::move(reloads_tx)),
                                "config change handler");
    });
    // The first pass, before anyone pauses the monitor.
    ASSERT_TRUE(link_.wait_requests(1));
  }

  void TearDown() override {
    run_task(rt_, drain_commands());
    drop_on_loop(rt_, commands_, notify_, monitor_);
    link_.hold(false, Kind::SetUnlockTime);
    link_.release(100);
    for (auto* task : {&pump_, &handler_, &monitor_task_}) {
      if (*task) {
        EXPECT_TRUE(run_task(rt_, task->join_for(20s)));
      }
    }
    drop_on_loop(rt_, events_, reloads_);
    link_.release_handle();
    LockServiceTest::TearDown();
  }

  // A batch of two unlocks of lock 1 an hour apart: the second waits out the spacing, under the
  // batch's pause, until the test ends it with a stop of command execution.
  void start_batch() {
    on_loop(rt_, [&] {
      auto [tx, rx] = runtime::make_queue<LockCommand>(kLockCommandQueueCapacity);
      commands_ = std::move(tx);
      spacing_->set(kHour);
      CommandPumpParts parts{link_.handle(), client_, topics_, monitor_, topology_, spacing_};
      pump_ = spawn_command_pump(rt_.executor(), std::move(rx), std::move(parts), {}, stop_);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(commands_.try_send(LockCommand{CommandAction::kUnlock, 0, 1}), runtime::TrySend::kSent);
      }
    });
    ASSERT_TRUE(testing::wait_until([&] { return link_.requests_of(Kind::Unlock).size() == 1; }));
  }

  // The stop's drain of command execution, as the controller runs it.
  Task<void> drain_commands() {
    auto stop = stop_;
    stop->enter(runtime::StopPhase::kDraining);
    EXPECT_TRUE(co_await stop->drained_by(std::chrono::steady_clock::now() + 20s));
  }

  // Edits the file with a new dwell time and tells the handler.
  void change_dwell_time(const std::string& ms) {
    text_.set("advanced.defaultUnlockTime", ms);
    testing::replace_file(path_, text_.text());
    notify(WatchKind::ConfigurationFile);
  }

  void notify(WatchKind kind) {
    on_loop(rt_, [&] { EXPECT_EQ(notify_.try_send(std::move(kind)), runtime::TrySend::kSent); });
  }

  // Waits until the handler has finished with every notification so far: it handles them in order,
  // and one for a file that did not change only logs.
  void handler_idle() {
    const std::string line = path_.string() + " was rewritten with no effective change";
    const std::size_t before = logs_.count(line);
    notify(WatchKind::ConfigurationFile);
    ASSERT_TRUE(testing::wait_until([&] { return logs_.count(line) > before; }));
  }

  // Gives the monitor many due ticks (each new period has one at once), then waits until it has
  // handled every request sent so far: the passes those ticks started have been asked for by then.
  void offer_ticks() {
    for (int i = 0; i < 12; ++i) {
      period_ = period_ == kNoTicks ? kNoTicks + 1ms : kNoTicks;
      run_task(rt_, monitor_.set_poll_interval(period_));
    }
    run_task(rt_, monitor_.set_failure_threshold(42));
    ASSERT_TRUE(logs_.wait_for("a board is absent after 42 unanswered poll(s)"));
  }

  std::size_t polls() const { return link_.requests_of(Kind::Status).size(); }

  testing::TempDir dir_{"tavrin-config-watch"};
  std::filesystem::path path_ = dir_ / "config.yaml";
  testing::ConfigText text_;
  ScriptedLink link_{rt_.executor()};
  std::shared_ptr<SharedTopology> topology_ =
      std::make_shared<SharedTopology>(config::LockTopology{{0, {{1, false}}}});
  std::shared_ptr<UnlockSpacing> spacing_ = std::make_shared<UnlockSpacing>(0);
  monitor::MonitorHandle monitor_;
  runtime::TaskHandle monitor_task_;
  runtime::Receiver<monitor::MonitorEvent> events_;
  runtime::Sender<WatchKind> notify_;
  runtime::Receiver<config::Config> reloads_;
  runtime::TaskHandle handler_;
  runtime::Sender<LockCommand> commands_;
  // The stop state of the generation the monitor and the pump belong to.
  std::shared_ptr<runtime::StopState> stop_ = std::make_shared<runtime::StopState>();
  runtime::TaskHandle pump_;
  std::chrono::milliseconds period_ = kNoTicks;
};

TEST_F(DwellWritePauseTest, ADwellWriteInsideABatchLeavesPollingPausedUntilTheBatchEnds) {
  start_batch();
  change_dwell_time("700");
  ASSERT_TRUE(logs_.wait_for("unlock dwell time set to 700 ms on 1 board(s)"));
  handler_idle();
  offer_ticks();
  EXPECT_EQ(polls(), 1u) << "polled inside the batch";
  EXPECT_EQ(link_.requests_of(Kind::Unlock).size(), 1u) << "the batch had ended";
}

TEST_F(DwellWritePauseTest, ADwellWriteThatEndsAfterTheStopBeganDoesNotResumePolling) {
  link_.hold(true, Kind::SetUnlockTime);
  change_dwell_time("700");
  ASSERT_TRUE(testing::wait_until([&] { return link_.requests_of(Kind::SetUnlockTime).size() == 1; }));
  // The stop begins while the write is under way.
  on_loop(rt_, [&] { stop_->enter(runtime::StopPhase::kDraining); });
  link_.release();
  ASSERT_TRUE(logs_.wait_for("unlock dwell time set to 700 ms on 1 board(s)"));
  handler_idle();
  offer_ticks();
  EXPECT_EQ(polls(), 1u) << "polled after the stop began";
}

}  // namespace
}  // namespace tavrin::controller
