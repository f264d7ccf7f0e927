#include "transport/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <thread>
#include <tuple>

#include "config/bridge_admin_settings.hpp"
#include "runtime/time.hpp"
#include "support/link_probe.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/run_task.hpp"
#include "support/sim_bridge.hpp"
#include "support/sim_bridge_web.hpp"
#include "support/wait.hpp"

namespace tavrin::transport {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using protocol::BoardProtocol;
using testing::drop_on_loop;
using testing::DropOnLoop;
using testing::LogCapture;
using testing::run_task;
using testing::SimBridge;

// Replies come back within a few milliseconds on loopback; a long deadline keeps slow (sanitizer)
// runs from missing them. Tests that expect silence shorten it.
LinkSettings answering() {
  LinkSettings s;
  s.reply_deadline = 3s;
  s.first_backoff = 10ms;
  s.max_backoff = 150ms;
  return s;
}

// For requests that go unanswered while whatever the module does send still arrives in time.
LinkSettings short_wait() {
  LinkSettings s = answering();
  s.reply_deadline = 300ms;
  return s;
}

// For requests where nothing needs to arrive.
LinkSettings no_wait() {
  LinkSettings s = answering();
  s.reply_deadline = 20ms;
  return s;
}

class LinkTest : public ::testing::Test {
 protected:
  // The link's one handle, which the fixture drops on the loop when the test ends. The link reads the
  // fixture's stop state.
  LinkHandle& start(LinkSettings settings, BoardProtocol dialect = BoardProtocol::ncu16l,
                    std::optional<RefusalReboot> reboot = std::nullopt) {
    auto [handle, task] = LinkHandle::spawn(rt_.executor(), "127.0.0.1", sim_.port(), dialect,
                                            std::move(reboot), settings, stop_);
    drop_on_loop(rt_, link_);
    link_ = std::move(handle);
    task_ = task;
    return link_;
  }

  void TearDown() override { drop_on_loop(rt_, link_); }

  std::string unavailable(const std::string& reason) const {
    return "TCP link to 127.0.0.1:" + std::to_string(sim_.port()) + " unavailable (" + reason +
           "); retrying in ";
  }

  // The delays of the retry warnings with this reason, in order.
  std::vector<std::string> retry_delays(const std::string& reason) const {
    std::vector<std::string> delays;
    const auto prefix = unavailable(reason);
    for (const auto& r : logs_.records()) {
      if (r.level == Level::kWarn && r.message.starts_with(prefix))
        delays.push_back(r.message.substr(prefix.size()));
    }
    return delays;
  }

  std::size_t warnings_starting(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : logs_.records()) n += r.level == Level::kWarn && r.message.starts_with(prefix);
    return n;
  }

  // Sends status requests until `done` holds (each failed request in the back-off wait returns at once).
  template <class Pred>
  void poll_until(LinkHandle& link, Pred done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "condition not reached";
      run_task(rt_, link.status(0));
      std::this_thread::sleep_for(1ms);
    }
  }

  LogCapture logs_;
  SimBridge sim_;
  runtime::Runtime rt_;
  LinkHandle link_;
  runtime::TaskHandle task_;
  std::shared_ptr<runtime::StopState> stop_ = std::make_shared<runtime::StopState>();
};

TEST_F(LinkTest, FirstRequestConnectsAndReadsStatusOfEitherFamily) {
  for (auto dialect : {BoardProtocol::ncu16l, BoardProtocol::ncu6l}) {
    SCOPED_TRACE(std::string(protocol::to_string(dialect)));
    SimBridge sim;
    sim.add_board(3, dialect);
    sim.set_hook(3, 2, true);
    sim.set_hook(3, 16, true);
    auto [link, task] =
        LinkHandle::spawn(rt_.executor(), "127.0.0.1", sim.port(), dialect, std::nullopt, answering());
    const DropOnLoop drop_link(rt_, link);
    EXPECT_EQ(sim.sessions_accepted(), 0u);  // spawning does not connect

    auto status = run_task(rt_, link.status(3));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->address, 3);
    EXPECT_TRUE(status->hook(2));
    EXPECT_TRUE(status->hook(16));
    EXPECT_FALSE(status->hook(1));
    EXPECT_TRUE(logs_.contains(Level::kInfo, "TCP connected to 127.0.0.1:" + std::to_string(sim.port()),
                               "tavrin::transport"));

    EXPECT_TRUE(run_task(rt_, link.unlock(3, 5)));
    EXPECT_TRUE(run_task(rt_, link.set_unlock_time(3, 70000)));
    ASSERT_TRUE(sim.wait_received(3));
    EXPECT_EQ(sim.unlocks().at(0).bytes, protocol::build_unlock_frame(dialect, 3, 5));
    EXPECT_EQ(sim.unlock_times().at(0).units, 6000);
    EXPECT_EQ(sim.unlock_times().at(0).bytes, protocol::build_set_unlock_time(dialect, 3, 60000));
    EXPECT_EQ(sim.sessions_accepted(), 1u);
  }
}

TEST_F(LinkTest, FramesOtherThanTheAwaitedReplyAreDiscarded) {
  sim_.add_board(2);
  sim_.add_board(5);
  auto reply2 = testing::build_status_reply(BoardProtocol::ncu16l, 2, {});
  auto unlock_echo = protocol::build_unlock_frame(BoardProtocol::ncu16l, 5, 1);
  auto noise = reply2;
  noise.insert(noise.end(), unlock_echo.begin(), unlock_echo.end());
  sim_.set_noise(noise);
  auto& link = start(answering());

  auto status = run_task(rt_, link.status(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->address, 5);
  EXPECT_TRUE(logs_.contains(Level::kDebug, "discarding status reply from board 2 while waiting for 5"));
  EXPECT_TRUE(logs_.contains(Level::kDebug, "discarding non-status frame (5 bytes)"));
}

TEST_F(LinkTest, ReplyFromAnotherBoardDoesNotAnswerTheRequest) {
  sim_.add_board(2);
  sim_.add_board(5);
  sim_.set_silent(5, true);
  sim_.set_noise(testing::build_status_reply(BoardProtocol::ncu16l, 2, {}));
  auto& link = start(short_wait());

  EXPECT_FALSE(run_task(rt_, link.status(5)));
  EXPECT_TRUE(logs_.contains(Level::kDebug, "discarding status reply from board 2 while waiting for 5"));
}

TEST_F(LinkTest, NoiseBeyondTheBufferBoundIsDiscarded) {
  sim_.add_board(0);
  sim_.set_silent(0, true);
  sim_.set_noise(SimBridge::Bytes(1100, 0x00));
  auto& link = start(short_wait());

  EXPECT_FALSE(run_task(rt_, link.status(0)));
  const std::string prefix = "receive buffer exceeded 1024 bytes; discarding ";
  std::vector<std::size_t> discarded;
  for (const auto& r : logs_.records()) {
    if (r.level == Level::kWarn && r.message.starts_with(prefix)) {
      discarded.push_back(std::stoul(r.message.substr(prefix.size())));
      EXPECT_TRUE(r.message.ends_with(" bytes of desynchronised stream")) << r.message;
    }
  }
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_GT(discarded[0], kReceiveLimit);
  EXPECT_LE(discarded[0], kReceiveLimit + kReadChunk);

  // The link carries on.
  sim_.set_noise({});
  sim_.set_silent(0, false);
  EXPECT_TRUE(run_task(rt_, link.status(0)));
}

// Whatever the module sends, the buffer stays bounded, every request ends by its deadline and the link
// keeps serving.
TEST_F(LinkTest, RandomNoiseNeverGrowsTheBufferOrStopsTheLink) {
  sim_.add_board(0);
  auto [sender, receiver] = runtime::make_queue<LinkRequest>(1);
  const DropOnLoop drop_sender(rt_, sender);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), size(0, 700);
  run_task(rt_, [&]() -> Task<void> {
    Link link("127.0.0.1", sim_.port(), BoardProtocol::ncu16l, std::nullopt, std::move(receiver), no_wait());
    for (int round = 0; round < 60; ++round) {
      SimBridge::Bytes noise(static_cast<std::size_t>(size(rng)));
      for (auto& b : noise) b = static_cast<std::uint8_t>(byte(rng) % 4 == 0 ? 0x02 : byte(rng));
      sim_.set_noise(noise);
      sim_.set_silent(0, round % 2 == 0);
      co_await link.status(0);
      EXPECT_LE(LinkProbe::buffered(link), kReceiveLimit);
    }
  }());
  ASSERT_TRUE(sim_.wait_session_open(false));
  sim_.set_noise({});
  sim_.set_silent(0, false);
  auto& link = start(answering());
  EXPECT_TRUE(run_task(rt_, link.status(0)));
}

TEST_F(LinkTest, FiveSilentRequestsDropTheLinkAsHalfOpen) {
  sim_.add_board(0);
  sim_.add_board(1);
  sim_.set_silent(1, true);
  auto& link = start(short_wait());
  const auto half_open = unavailable("no reply to 5 consecutive requests; assuming a half-open socket");

  // A reply in between restarts the count.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(run_task(rt_, link.status(1)));
  EXPECT_TRUE(run_task(rt_, link.status(0)));
  sim_.set_half_open(true);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(run_task(rt_, link.status(0)));
  EXPECT_EQ(warnings_starting(half_open), 0u);
  EXPECT_TRUE(sim_.session_open());

  EXPECT_FALSE(run_task(rt_, link.status(0)));
  EXPECT_EQ(warnings_starting(half_open), 1u);
  EXPECT_TRUE(logs_.contains(Level::kWarn, half_open + "10ms"));
  EXPECT_TRUE(sim_.wait_session_open(false));
}

// Seven boards configured; the monitor asks each in turn.
constexpr std::uint8_t kConfiguredBoards = 7;

struct SilentBoardsCase {
  const char* name;
  std::vector<std::uint8_t> present;  // the others never answer
};

void PrintTo(const SilentBoardsCase& c, std::ostream* os) { *os << c.name; }

class SilentBoards : public LinkTest, public ::testing::WithParamInterface<SilentBoardsCase> {};

// Boards switched off or not installed say nothing about the socket, wherever they sit in the pass;
// a module that then stops answering altogether is still dropped within two passes.
TEST_P(SilentBoards, NeverCondemnTheLinkTheWorkingBoardsAnswerOn) {
  const auto& present = GetParam().present;
  for (const std::uint8_t board : present) sim_.add_board(board);
  auto& link = start(short_wait());
  auto is_present = [&](std::uint8_t b) {
    return std::find(present.begin(), present.end(), b) != present.end();
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint8_t board = 0; board < kConfiguredBoards; ++board) {
      EXPECT_EQ(run_task(rt_, link.status(board)).has_value(), is_present(board)) << int(board);
      if (is_present(board)) {
        EXPECT_TRUE(run_task(rt_, link.unlock(board, 1)));
      }
    }
  }
  const std::string half_open = "assuming a half-open socket";
  auto half_open_warnings = [&] {
    std::size_t n = 0;
    for (const auto& r : logs_.records()) n += r.message.find(half_open) != std::string::npos;
    return n;
  };
  EXPECT_EQ(half_open_warnings(), 0u);
  EXPECT_EQ(sim_.sessions_accepted(), 1u);

  sim_.set_half_open(true);
  std::size_t asked = 0;
  for (int pass = 0; pass < 2 && half_open_warnings() == 0; ++pass) {
    for (std::uint8_t board = 0; board < kConfiguredBoards && half_open_warnings() == 0; ++board) {
      EXPECT_FALSE(run_task(rt_, link.status(board)));
      ++asked;
    }
  }
  EXPECT_EQ(half_open_warnings(), 1u) << asked << " requests";
  EXPECT_TRUE(sim_.wait_session_open(false));
}

INSTANTIATE_TEST_SUITE_P(Positions, SilentBoards,
                         ::testing::Values(SilentBoardsCase{"First", {5, 6}},
                                           SilentBoardsCase{"Last", {0, 1}},
                                           SilentBoardsCase{"Between", {0, 6}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Until a board answers on a connection, each board asked must have stayed silent twice: a fresh
// connection to a module that answers nobody goes after two full passes, not before.
TEST_F(LinkTest, AModuleThatAnswersNobodyIsDroppedAfterTwoPasses) {
  sim_.set_half_open(true);
  auto& link = start(no_wait());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint8_t board = 0; board < kConfiguredBoards; ++board) {
      EXPECT_EQ(warnings_starting(unavailable("no reply to ")), 0u) << pass << "/" << int(board);
      EXPECT_FALSE(run_task(rt_, link.status(board)));
    }
  }
  EXPECT_TRUE(logs_.contains(
      Level::kWarn,
      unavailable("no reply to 14 consecutive requests; assuming a half-open socket") + "10ms"));
  EXPECT_TRUE(sim_.wait_session_open(false));
}

// A babbling module overflows the buffer every few reads: one warning per interval and connection,
// counting every byte thrown away since the one before.
TEST_F(LinkTest, ABabblingModuleIsWarnedAboutOncePerIntervalWithEveryByteCounted) {
  sim_.add_board(0);
  LinkSettings settings = answering();
  settings.reply_deadline = 1s;  // the silent board's requests read all the noise meanwhile
  settings.overflow_warning_interval = std::chrono::hours(1);
  auto& link = start(settings);
  ASSERT_TRUE(run_task(rt_, link.status(0)));
  const std::string prefix = "receive buffer exceeded 1024 bytes; discarding ";
  auto reported = [&] {
    std::vector<std::size_t> n;
    for (const auto& r : logs_.records()) {
      if (r.level == Level::kWarn && r.message.starts_with(prefix))
        n.push_back(std::stoul(r.message.substr(prefix.size())));
    }
    return n;
  };
  constexpr std::size_t kBabble = 3000;
  sim_.set_silent(0, true);
  sim_.set_noise(SimBridge::Bytes(kBabble, 0x00));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_task(rt_, link.status(0)));
  auto once = reported();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_GT(once[0], kReceiveLimit);
  EXPECT_LE(once[0], kReceiveLimit + kReadChunk);

  // A new connection warns at its first overflow, with what the last one left unreported.
  sim_.set_noise({});
  sim_.set_silent(0, false);
  sim_.drop_session();
  poll_until(link, [&] { return sim_.sessions_accepted() == 2 && sim_.session_open(); });
  sim_.set_silent(0, true);
  sim_.set_noise(SimBridge::Bytes(1100, 0x00));
  EXPECT_FALSE(run_task(rt_, link.status(0)));
  const auto twice = reported();
  ASSERT_EQ(twice.size(), 2u);
  // Thrown away on the first connection: all it read but at most one buffer that was still held
  // when the session ended.
  EXPECT_GE(twice[0] + twice[1], 3 * kBabble - kReceiveLimit + 1100);
  EXPECT_LE(twice[0] + twice[1], 3 * kBabble + 1100);
}

TEST_F(LinkTest, AnEarlierRequestsDeadlineDoesNotCutALaterRequestShort) {
  // The first reply comes well inside its deadline; the second request's reply comes after the first
  // request's deadline would have passed, and well inside its own.
  sim_.add_board(0);
  sim_.set_latency(800ms);
  LinkSettings settings = answering();
  settings.reply_deadline = 1500ms;
  auto& link = start(settings);
  EXPECT_TRUE(run_task(rt_, link.status(0)));
  EXPECT_TRUE(run_task(rt_, link.status(0)));
  EXPECT_EQ(sim_.sessions_accepted(), 1u);
}

TEST_F(LinkTest, BackoffDoublesUpToItsCap) {
  sim_.set_refuse_all(true);
  auto& link = start(answering());
  const std::string reason = "connect failed: Connection refused";
  poll_until(link, [&] { return retry_delays(reason).size() >= 6; });
  EXPECT_EQ(retry_delays(reason),
            (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "150ms", "150ms"}));

  // A successful connect starts the back-off again from the first delay.
  sim_.set_refuse_all(false);
  sim_.add_board(0);
  poll_until(link, [&] { return sim_.sessions_accepted() == 1; });
  sim_.drop_session();
  ASSERT_TRUE(sim_.wait_session_open(false));
  EXPECT_FALSE(run_task(rt_, link.status(0)));
  EXPECT_EQ(retry_delays("peer closed the connection"), std::vector<std::string>{"10ms"});
}

TEST_F(LinkTest, SpecifiedTimingIsTheDefault) {
  const LinkSettings s;
  EXPECT_EQ(s.connect_timeout, 5s);
  EXPECT_EQ(s.reply_deadline, 400ms);
  EXPECT_EQ(s.first_backoff, 1s);
  EXPECT_EQ(s.max_backoff, 15s);
  EXPECT_FALSE(s.after_restart);
  EXPECT_EQ(s.rearm_interval, 100ms);
  EXPECT_EQ(s.rearm_window, 2s);
}

TEST_F(LinkTest, RequestsFailAtOnceWhileWaitingToRetry) {
  sim_.add_board(0);
  sim_.set_refuse_all(true);
  LinkSettings s = answering();
  s.first_backoff = 10min;
  auto& link = start(s);
  EXPECT_FALSE(run_task(rt_, link.status(0)));
  ASSERT_EQ(logs_.records().size(), 1u);

  // The module is back, but the back-off has not run out: no connect, no log line.
  sim_.set_refuse_all(false);
  EXPECT_FALSE(run_task(rt_, link.status(0)));
  EXPECT_FALSE(run_task(rt_, link.unlock(0, 1)));
  EXPECT_FALSE(run_task(rt_, link.set_unlock_time(0, 1000)));
  EXPECT_EQ(logs_.records().size(), 1u);
  EXPECT_EQ(sim_.sessions_accepted(), 0u);
}

TEST_F(LinkTest, ModuleClosingAfterAnUnlockIsSeenByTheNextStatus) {
  sim_.add_board(0);
  sim_.set_close_after_frame(true);
  auto& link = start(answering());
  EXPECT_TRUE(run_task(rt_, link.unlock(0, 1)));
  ASSERT_TRUE(sim_.wait_session_open(false));
  EXPECT_FALSE(run_task(rt_, link.status(0)));
  EXPECT_EQ(retry_delays("peer closed the connection"), std::vector<std::string>{"10ms"});
}

struct RefusalCase {
  const char* what;
  std::optional<std::uint32_t> configured;
  bool web_answers;
  std::uint32_t reboot_after;
};

TEST_F(LinkTest, RefusalsRebootTheModuleOnceUntilAConnectSucceeds) {
  const RefusalCase cases[] = {
      {"threshold 3", 3, true, 3},
      {"threshold 0 acts as 1", 0, true, 1},
      {"default threshold", std::nullopt, true, 6},
      {"failed reboot", 2, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    SimBridge sim;
    sim.add_board(0);
    sim.set_refuse_all(true);
    // No downtime after a reset, so the second reboot reaches the pages too.
    testing::SimBridgeWeb::Options options;
    options.reboot_downtime = 0ms;
    testing::SimBridgeWeb web(options);
    config::BridgeAdminConfig section;
    section.refusalsBeforeReset = c.configured;
    RefusalReboot reboot{web.admin(), config::BridgeAdminSettings::resolve(section).refusals_before_reset};
    // A web port that refuses connects makes the reboot fail.
    if (!c.web_answers) reboot.admin.web_port = sim.port();
    // Reboots the link asked for, whether the module took them or not.
    auto reboots = [&] {
      return logs_.count("bridge reboot requested; retrying the TCP link after backoff") +
             warnings_starting("bridge reboot via web admin failed");
    };
    auto [link, task] = LinkHandle::spawn(rt_.executor(), "127.0.0.1", sim.port(), BoardProtocol::ncu16l,
                                          std::move(reboot), answering());
    const DropOnLoop drop_link(rt_, link);
    const std::string refused = "TCP link to 127.0.0.1:" + std::to_string(sim.port()) +
                                " unavailable (connect failed: Connection refused); retrying in ";
    const std::string rebooting =
        "127.0.0.1:" + std::to_string(sim.port()) + " refused " + std::to_string(c.reboot_after) +
        " connects in a row \u2014 the bridge's single slot is likely held by a foreign "
        "session; rebooting the module through its web admin";
    poll_until(link, [&] { return warnings_starting(refused) >= c.reboot_after + 3; });
    EXPECT_EQ(reboots(), 1u);
    EXPECT_EQ(web.reboots(), c.web_answers ? 1u : 0u);

    // The reboot warning comes with the refusal that reached the threshold, before its retry line.
    std::size_t refusals_before = 0;
    bool seen = false;
    for (const auto& r : logs_.records()) {
      if (r.message == rebooting) {
        seen = true;
        break;
      }
      refusals_before += r.message.starts_with(refused);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(refusals_before, c.reboot_after - 1);
    if (!c.web_answers) {
      EXPECT_TRUE(
          logs_.contains(Level::kWarn,
                         "bridge reboot via web admin failed (continuing to back off): bridge web connect "
                         "failed: Connection refused"));
    } else {
      EXPECT_TRUE(
          logs_.contains(Level::kInfo, "bridge reboot requested; retrying the TCP link after backoff"));
    }

    // A successful connect resets the count and allows another reboot.
    sim.set_refuse_all(false);
    poll_until(link, [&] { return sim.sessions_accepted() == 1; });
    sim.drop_session();
    ASSERT_TRUE(sim.wait_session_open(false));
    sim.set_refuse_all(true);
    poll_until(link, [&] { return reboots() == 2; });
    EXPECT_EQ(web.reboots(), c.web_answers ? 2u : 0u);
    // Counted from 0 again: the second reboot comes after the same number of refusals.
    EXPECT_EQ(logs_.count(rebooting), 2u);
  }
}

// A connect that never completes times out; a timeout is no refusal: even a threshold of 1 reboots nothing.
TEST_F(LinkTest, ConnectThatNeverCompletesTimesOutWithoutCountingAsRefusal) {
  const testing::FullListener full;
  const auto port = full.port();

  testing::SimBridgeWeb web;
  LinkSettings settings = answering();
  settings.connect_timeout = 300ms;
  auto [link, task] = LinkHandle::spawn(rt_.executor(), "127.0.0.1", port, BoardProtocol::ncu16l,
                                        RefusalReboot{web.admin(), 1}, settings);
  const DropOnLoop drop_link(rt_, link);
  EXPECT_FALSE(run_task(rt_, link.status(0)));
  EXPECT_TRUE(logs_.contains(Level::kWarn, "TCP link to 127.0.0.1:" + std::to_string(port) +
                                               " unavailable (connect timed out); retrying in 10ms"));
  EXPECT_EQ(web.reboots(), 0u);
}

TEST_F(LinkTest, HostNameIsResolved) {
  sim_.add_board(0);
  auto [link, task] = LinkHandle::spawn(rt_.executor(), "localhost", sim_.port(), BoardProtocol::ncu16l,
                                        std::nullopt, answering());
  const DropOnLoop drop_link(rt_, link);
  // The name may also stand for ::1, where nothing listens; every address is tried.
  EXPECT_TRUE(run_task(rt_, link.status(0)));
  EXPECT_TRUE(logs_.contains(Level::kInfo, "TCP connected to localhost:" + std::to_string(sim_.port())));
}

// The write after the module's end of the session is still accepted by the kernel; the peer's reset
// makes a later one fail.
TEST_F(LinkTest, FailedWriteDropsTheLink) {
  sim_.add_board(0);
  sim_.set_close_after_frame(true);
  auto& link = start(answering());
  EXPECT_TRUE(run_task(rt_, link.unlock(0, 1)));
  ASSERT_TRUE(sim_.wait_session_open(false));
  const auto prefix = "TCP link to 127.0.0.1:" + std::to_string(sim_.port()) + " unavailable (write failed: ";
  for (int i = 0; i < 100 && warnings_starting(prefix) == 0; ++i) {
    if (!run_task(rt_, link.unlock(0, 1))) break;
  }
  ASSERT_EQ(warnings_starting(prefix), 1u);
  for (const auto& r : logs_.records()) {
    if (r.message.starts_with(prefix)) {
      EXPECT_TRUE(r.message.ends_with("); retrying in 10ms")) << r.message;
    }
  }
  // The module takes a new session once the back-off has run out.
  sim_.set_close_after_frame(false);
  poll_until(link, [&] { return sim_.sessions_accepted() == 2; });
}

TEST_F(LinkTest, WithoutRebootRefusalsOnlyBackOff) {
  sim_.set_refuse_all(true);
  auto& link = start(answering());
  poll_until(link, [&] { return retry_delays("connect failed: Connection refused").size() >= 8; });
  for (const auto& r : logs_.records()) EXPECT_EQ(r.message.find("reboot"), std::string::npos) << r.message;
}

TEST_F(LinkTest, TaskEndsWhenTheLastHandleIsDropped) {
  sim_.add_board(0);
  auto& link = start(answering());
  EXPECT_TRUE(run_task(rt_, [&link]() -> Task<bool> {
    auto copy = link;
    co_return co_await copy.status(0);
  }()));
  // One handle left: the task still serves.
  EXPECT_TRUE(run_task(rt_, link.status(0)));
  EXPECT_FALSE(logs_.contains(Level::kDebug, "transport task stopping: all handles dropped"));
  drop_on_loop(rt_, link);
  EXPECT_TRUE(run_task(rt_, task_.join_for(20s)));
  EXPECT_TRUE(
      logs_.contains(Level::kDebug, "transport task stopping: all handles dropped", "tavrin::transport"));
  EXPECT_TRUE(sim_.wait_session_open(false));
}

// A stopping generation closes its link: what was queued before is served, the task ends only once
// the module has let go of its one session, so a new link connects at once, and later requests fail.
TEST_F(LinkTest, CloseServesWhatCameBeforeAndEndsOnceTheModuleIsFree) {
  sim_.add_board(0);
  auto& link = start(answering());
  ASSERT_TRUE(run_task(rt_, link.status(0)));
  const bool unlocked = run_task(rt_, [&link]() -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto unlock = link.unlock(0, 3);
    auto close = link.close();
    // Queued in this order, so served in it.
    auto both = co_await (std::move(unlock) && std::move(close));
    co_return std::get<0>(both) && std::get<1>(both);
  }());
  EXPECT_TRUE(unlocked);
  ASSERT_TRUE(run_task(rt_, task_.join_for(20s)));
  EXPECT_TRUE(
      logs_.contains(Level::kDebug, "transport task stopping: its generation stopped", "tavrin::transport"));
  EXPECT_EQ(sim_.unlocks().size(), 1u);
  EXPECT_FALSE(run_task(rt_, link.status(0)));

  auto& next = start(answering());
  EXPECT_TRUE(run_task(rt_, next.status(0)));
  EXPECT_EQ(sim_.sessions_accepted(), 2u);
  EXPECT_EQ(warnings_starting(unavailable("connect failed: Connection refused")), 0u);
}

// A stopping generation refuses the link's writes while its connect hangs on a module slow to accept:
// the unlock and the dwell time queued behind the connect are answered as not written at once, and
// once the module takes the connect, only the status query reaches it.
TEST_F(LinkTest, RefusedWritesAnswerAtOnceAndNeverReachTheModule) {
  sim_.add_board(0);
  sim_.set_accept_held(true);
  LinkSettings settings = answering();
  settings.connect_timeout = 60s;
  auto& link = start(settings);
  auto polled = asio::co_spawn(rt_.executor(), link.status(0), asio::use_future);
  ASSERT_TRUE(testing::wait_until([&] { return sim_.connects_waiting() > 0; }));
  const auto answers = run_task(rt_, [&link, this]() -> Task<std::tuple<bool, bool, bool>> {
    using namespace asio::experimental::awaitable_operators;
    auto unlock = link.unlock(0, 3);
    auto dwell = link.set_unlock_time(0, 900);
    // Once both wait behind the connect. The state is a parameter: the lambda is gone once started.
    auto refuse = [](std::shared_ptr<runtime::StopState> stop) -> Task<bool> {
      const bool slept = co_await runtime::sleep_for(100ms);
      stop->enter(runtime::StopPhase::kWritesRefused);
      co_return slept;
    }(stop_);
    auto answers = co_await (std::move(unlock) && std::move(dwell) && std::move(refuse));
    co_return answers;
  }());
  EXPECT_EQ(answers, std::make_tuple(false, false, true));
  EXPECT_NE(polled.wait_for(0s), std::future_status::ready) << "answered only after the connect";

  sim_.set_accept_held(false);
  ASSERT_EQ(polled.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(polled.get());
  EXPECT_FALSE(run_task(rt_, link.unlock(0, 4)));
  // Served after everything before it.
  EXPECT_TRUE(run_task(rt_, link.status(0)));
  EXPECT_TRUE(sim_.unlocks().empty());
  EXPECT_TRUE(sim_.unlock_times().empty());
  EXPECT_TRUE(logs_.contains(Level::kDebug,
                             "not writing the unlock of lock 3 on board 0: its generation is stopping"));
  EXPECT_TRUE(logs_.contains(Level::kDebug,
                             "not writing the unlock dwell time to board 0: its generation is stopping"));
}

// A link that follows another one may find the module still re-arming its one session: its first
// connect waits for it within the window, quietly. A module that refuses beyond the window, or a link
// that follows nothing, takes the ordinary path, and the refusals within the window count as one.
TEST_F(LinkTest, AfterARestartTheFirstConnectWaitsWhileTheModuleReArms) {
  struct Case {
    const char* what;
    bool after_restart;
    std::chrono::milliseconds rearm_delay;
    std::chrono::milliseconds window;
    bool written;
  };
  const Case cases[] = {
      {"re-armed within the window", true, 300ms, 30s, true},
      {"no restart", false, 1min, 30s, false},
      {"still refusing after the window", true, 1min, 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs_.clear();
    SimBridge sim;
    sim.add_board(0);
    sim.set_rearm_delay(c.rearm_delay);
    {
      auto [first, task] = LinkHandle::spawn(rt_.executor(), "127.0.0.1", sim.port(), BoardProtocol::ncu16l,
                                             std::nullopt, answering());
      const DropOnLoop drop_first(rt_, first);
      ASSERT_TRUE(run_task(rt_, first.status(0)));
      ASSERT_TRUE(run_task(rt_, first.close()));
      ASSERT_TRUE(run_task(rt_, task.join_for(20s)));
    }
    testing::SimBridgeWeb web;
    LinkSettings settings = answering();
    settings.after_restart = c.after_restart;
    settings.rearm_interval = 20ms;
    settings.rearm_window = c.window;
    auto [next, task] = LinkHandle::spawn(rt_.executor(), "127.0.0.1", sim.port(), BoardProtocol::ncu16l,
                                          RefusalReboot{web.admin(), 2}, settings);
    const DropOnLoop drop_next(rt_, next);
    EXPECT_EQ(run_task(rt_, next.set_unlock_time(0, 900)), c.written);
    const std::string refused = "TCP link to 127.0.0.1:" + std::to_string(sim.port()) +
                                " unavailable (connect failed: Connection refused); retrying in 10ms";
    EXPECT_EQ(logs_.count(refused), c.written ? 0u : 1u);
    EXPECT_EQ(web.reboots(), 0u);
    if (!c.written) {
      EXPECT_EQ(sim.sessions_accepted(), 1u);
    }
  }
}

}  // namespace
}  // namespace tavrin::transport
