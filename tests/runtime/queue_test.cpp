/*
 * Tests the runtime's bounded queue, one-shot slot, task handle and interval, each run as a
 * coroutine on the event loop through run_task and checked by the value it returns. The queue
 * tests cover delivery after the last sender drops, send failing or being released once the
 * receiver goes, deadline-bounded receives, and a recv that loses a race leaving its value queued.
 * When TAVRIN_LOOP_CHECK is set, death tests check that touching a primitive from a thread other
 * than the loop that took it aborts with a message naming the primitive.
 */
#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/time.hpp"
#include "support/recv_until.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::runtime {
namespace {

using testing::run_task;

TEST(Queue, ValuesSentBeforeTheLastSenderDropsAreAllDelivered) {
  auto got = run_task([]() -> Task<std::vector<int>> {
    // Capacity 2 with ten values sent, so the producer suspends in send again and again while this
    // side drains. The loop relies on recv returning an empty optional only once the spawned
    // task's sender is gone and the buffer is empty.
    auto [tx, rx] = make_queue<int>(2);
    auto ex = co_await asio::this_coro::executor;
    // The producer fills beyond capacity and then drops its sender while values are still buffered.
    spawn(ex, [](Sender<int> tx) -> Task<void> {
      for (int i = 0; i < 10; ++i) co_await tx.send(i);
    }(std::move(tx)));
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Queue, SendFailsOnceTheReceiverIsGone) {
  auto result = run_task([]() -> Task<std::pair<bool, bool>> {
    auto [tx, rx] = make_queue<int>(1);
    // Capacity 1, so this send completes at once into the empty buffer. Once the receiver is
    // destroyed in the block below, the second send returns false instead of waiting.
    bool first = co_await tx.send(1);
    { auto gone = std::move(rx); }
    bool second = co_await tx.send(2);
    co_return std::pair{first, second};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_FALSE(result.second);
}

TEST(Queue, BlockedSenderIsReleasedWhenTheReceiverGoes) {
  bool sent = run_task([]() -> Task<bool> {
    auto [tx, rx] = make_queue<int>(1);
    // Fills the only slot so that send(2) below must block. Nothing takes the value, so the sender
    // can only be released by the receiver going away.
    co_await tx.send(1);
    auto ex = co_await asio::this_coro::executor;
    auto holder = std::make_shared<Receiver<int>>(std::move(rx));
    spawn(ex, [](std::shared_ptr<Receiver<int>> r) -> Task<void> {
      co_await sleep_for(20ms);
      r.reset();
    }(holder));
    // Drops this coroutine's reference, so the sleeping task holds the receiver alone and its
    // reset after 20ms destroys it while send(2) is blocked.
    holder.reset();
    co_return co_await tx.send(2);
  }());
  EXPECT_FALSE(sent);
}

TEST(Queue, RecvUntilTimesOutWithoutLosingLaterValues) {
  auto result = run_task([]() -> Task<std::vector<int>> {
    auto [tx, rx] = make_queue<int>(4);
    std::vector<int> out;
    // Nothing is queued and the sender still lives, so this gives up after 10ms. The timeout shows
    // as an empty result (-1) while ended() stays false (0).
    auto none = co_await testing::recv_until(rx, std::chrono::steady_clock::now() + 10ms);
    out.push_back(none ? *none : -1);
    out.push_back(rx.ended() ? 1 : 0);
    co_await tx.send(7);
    auto seven = co_await testing::recv_until(rx, std::chrono::steady_clock::now() + 10s);
    out.push_back(seven ? *seven : -1);
    // Dropping the last sender ends the queue, so the next recv_until returns empty without
    // waiting for its 10s deadline and ended() turns true, giving {-1, 0, 7, -1, 1}.
    tx.reset();
    auto end = co_await testing::recv_until(rx, std::chrono::steady_clock::now() + 10s);
    out.push_back(end ? *end : -1);
    out.push_back(rx.ended() ? 1 : 0);
    co_return out;
  }());
  EXPECT_EQ(result, (std::vector<int>{-1, 0, 7, -1, 1}));
}

TEST(Queue, RecvThatLosesARaceLeavesTheValueQueued) {
  // The value arrives just as the other operand wins: the losing recv has already been woken when it
  // is cancelled, and must not take the value with it. One thread, as a task on its strand sees it.
  Runtime rt;
  auto seen = run_task(rt, []() -> Task<std::vector<int>> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = make_queue<int>(4);
    auto other = [&]() -> Task<void> {
      // The 0ms sleep lets recv start waiting first, so try_send wakes an already suspended recv
      // just as this operand completes.
      co_await sleep_for(0ms);
      tx.try_send(7);
    };
    auto woke = co_await (rx.recv() || other());
    std::vector<int> out;
    // Whichever operand the || reports, 7 must appear exactly once: either recv returned it (index
    // 0), or recv was cancelled and try_recv still finds it queued.
    if (woke.index() == 0 && std::get<0>(woke)) out.push_back(*std::get<0>(woke));
    if (auto left = rx.try_recv()) out.push_back(*left);
    co_return out;
  }());
  EXPECT_EQ(seen, std::vector<int>{7});
}

TEST(OneShot, DeliversTheValueOrNothingWhenDropped) {
  auto result = run_task([]() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx1, rx1] = make_oneshot<int>();
    tx1.send(5);
    auto a = co_await rx1.wait();
    auto [tx2, rx2] = make_oneshot<int>();
    { auto dropped = std::move(tx2); }
    auto b = co_await rx2.wait();
    co_return std::pair{a, b};
  }());
  EXPECT_EQ(result.first, 5);
  EXPECT_EQ(result.second, std::nullopt);
}

TEST(TaskHandle, AbortEndsASleepingTaskAndJoinSeesIt) {
  auto result = run_task([]() -> Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, []() -> Task<void> { co_await sleep_for(1h); }());
    // The task sleeps for an hour, so a 20ms join returns false; after abort, the join returns
    // true well inside its 10s bound.
    bool early = co_await handle.join_for(20ms);
    handle.abort();
    bool joined = co_await handle.join_for(10s);
    co_return std::pair{early, joined};
  }());
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second);
}

TEST(Interval, BurstDeliversMissedTicksAtOnceWhileDelayWaits) {
  // After five missed periods, four burst ticks come at once; a delaying interval needs three
  // full periods for them.
  auto elapsed = [](MissedTick missed) {
    return run_task([](MissedTick missed) -> Task<std::chrono::steady_clock::duration> {
      Interval interval(100ms, missed);
      co_await interval.tick();
      // The first tick was taken, and 550ms of sleep then spans five 100ms periods, so later ticks
      // are already due when timing starts.
      co_await sleep_for(550ms);
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 4; ++i) co_await interval.tick();
      co_return std::chrono::steady_clock::now() - start;
    }(missed));
  };
  EXPECT_LT(elapsed(MissedTick::kBurst), 300ms);
  EXPECT_GE(elapsed(MissedTick::kDelay), 300ms);
}

#if TAVRIN_LOOP_CHECK
// Each touches a primitive its loop has taken, from a thread that is not that loop, while the loop runs.
void send_from_blocking_work() {
  run_task([]() -> Task<void> {
    auto [tx, rx] = make_queue<int>(4);
    (void)rx.try_recv();  // the loop takes the queue
    // spawn_blocking runs the lambda on a thread other than the loop, after try_recv has bound the
    // queue to the loop.
    co_await spawn_blocking([&tx] { (void)tx.try_send(1); });
  }());
}

void send_from_the_test_thread() {
  Runtime rt;
  auto [tx, rx] = make_queue<int>(4);
  // on_loop makes the queue's first use happen on the loop thread; the try_send below then comes
  // from the test thread.
  testing::on_loop(rt, [&] { (void)rx.try_recv(); });
  (void)tx.try_send(1);
}

void answer_from_the_test_thread() {
  Runtime rt;
  auto [tx, rx] = make_oneshot<int>();
  run_task(rt, [&rx]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (rx.ready() || sleep_for(0ms));  // the loop takes the slot
  }());
  // The race above made the loop take the slot through ready(), so this send from the test thread
  // is off the loop.
  tx.send(1);
}

void ask_a_task_from_the_test_thread() {
  Runtime rt;
  TaskHandle handle;
  testing::on_loop(rt, [&] {
    handle = spawn(rt.executor(), []() -> Task<void> { co_await sleep_for(1h); }());
    (void)handle.finished();  // the loop takes the handle
  });
  (void)handle.finished();
}

TEST(LoopAffinity, APrimitiveTouchedOffItsLoopAbortsWithItsName) {
  // The threadsafe style re-runs the test binary in the child, since each case starts a Runtime
  // with its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*touch)();
    const char* report;
  };
  const Case cases[] = {
      {"blocking work sends", send_from_blocking_work, "runtime Queue was used off the event-loop thread"},
      {"the test thread sends", send_from_the_test_thread,
       "runtime Queue was used off the event-loop thread"},
      {"the test thread answers", answer_from_the_test_thread,
       "runtime OneShot was used off the event-loop thread"},
      {"the test thread asks a task", ask_a_task_from_the_test_thread,
       "runtime TaskHandle was used off the event-loop thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each touch runs in a child process, and c.report is matched as a regular expression against
    // what the child writes to stderr.
    EXPECT_DEATH(c.touch(), c.report);
  }
}
#endif

}  // namespace
}  // namespace tavrin::runtime
