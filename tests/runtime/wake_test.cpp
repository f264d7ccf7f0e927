// Wake-ups are posted to the event loop, and a readiness wait may end at a deadline: every waiter
// resumes, once, in the order it was woken, and a deadline never takes a value.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "runtime/async_condition.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/time.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::runtime {
namespace {

using testing::run_task;

TEST(Wake, ManyWaitersWokenByOneNotifyAllResumeOnceInOrder) {
  constexpr int kWaiters = 256;
  auto order = run_task([]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    bool open = false;
    auto condition = AsyncCondition::make();
    std::vector<int> resumed;
    std::vector<TaskHandle> waiters;
    int waiting = 0;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(spawn(ex,
                              [](std::shared_ptr<AsyncCondition> c, bool& flag, int& count,
                                 std::vector<int>& out, int index) -> Task<void> {
                                auto is_open = [&] { return flag; };
                                ++count;  // the wait below starts in this same turn of the loop
                                const bool woken = co_await c->wait(is_open);
                                if (woken) out.push_back(index);
                              }(condition, open, waiting, resumed, i)));
    }
    while (waiting < kWaiters) co_await sleep_for(1ms);
    open = true;
    condition->notify_all();
    for (auto& waiter : waiters) co_await waiter.join();
    co_return resumed;
  }());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kWaiters));
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(Wake, AChainOfHandOffsBetweenTasksLosesNoReply) {
  // A request and its reply slot per round, as between the monitor and the link task: each hand-off
  // wakes the other side from inside a wake-up.
  constexpr int kRounds = 2000;
  auto answered = run_task([]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<std::pair<int, OneShotSender<int>>>(1);
    auto server = spawn(ex, [](Receiver<std::pair<int, OneShotSender<int>>> requests) -> Task<void> {
      while (auto request = co_await requests.recv()) request->second.send(request->first * 2);
    }(std::move(rx)));
    int good = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto [reply, answer] = make_oneshot<int>();
      const bool sent = co_await tx.send({i, std::move(reply)});
      if (!sent) break;
      auto value = co_await answer.wait();
      if (value == i * 2) ++good;
    }
    tx.reset();
    co_await server.join();
    co_return good;
  }());
  EXPECT_EQ(answered, kRounds);
}

TEST(Queue, ReadyUntilEndsAtAValueOrTheDeadlineAndTakesNothing) {
  struct Case {
    const char* name;
    bool value_before;                // queued before the wait starts
    bool value_during;                // sent by another task while it waits
    std::chrono::milliseconds limit;  // the deadline, from the start of the wait
    bool expect_value_left;
  };
  const std::array cases{
      Case{"value already queued", true, false, 10s, true},
      Case{"value sent while waiting", false, true, 30s, true},
      Case{"deadline first", false, false, 20ms, false},
      Case{"deadline already passed", false, false, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_task([](Case c) -> Task<std::pair<bool, bool>> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = make_queue<int>(4);
      if (c.value_before) tx.try_send(1);
      if (c.value_during) {
        spawn(ex, [](Sender<int> s) -> Task<void> {
          co_await sleep_for(20ms);
          co_await s.send(2);
        }(tx));
      }
      const bool woke = co_await rx.ready_until(Clock::now() + c.limit);
      co_return std::pair{woke, rx.try_recv().has_value()};
    }(c));
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, c.expect_value_left);
  }
}

TEST(QueueReadyOr, EndsForAValueOnlyWhenAskedAndOtherwiseAtTheWakerOrTheCallersOwnEvent) {
  // A task that waits on its queue and on a socket of its own in one wait: a queued value must not end
  // the wait while the task takes none, and the waker must end it whatever the queue holds.
  struct Case {
    const char* name;
    bool values;         // the wait ends for queued values
    bool value_before;   // a value is queued before the wait starts
    bool also_at_start;  // the caller's own event already happened
    bool expect_waker;   // the wait can only have ended at the waker
  };
  const std::array cases{
      Case{"value queued and asked for", true, true, false, false},
      Case{"value queued but not asked for", false, true, false, true},
      Case{"own event already there", false, true, true, false},
      Case{"nothing but the waker", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_task([](Case c) -> Task<std::pair<bool, bool>> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = make_queue<int>(4);
      if (c.value_before) tx.try_send(1);
      // Shared: the task that wakes may outlive this one.
      auto own_event = std::make_shared<bool>(c.also_at_start);
      spawn(ex, [](Receiver<int>::Waker wake, std::shared_ptr<bool> event) -> Task<void> {
        co_await sleep_for(20ms);
        *event = true;
        wake();
      }(rx.waker(), own_event));
      auto also = [own_event] { return *own_event; };
      const bool woke = co_await rx.ready_or(c.values, also);
      const bool by_waker = *own_event && !c.also_at_start;
      co_return std::pair{woke, by_waker};
    }(c));
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, c.expect_waker);
  }
}

}  // namespace
}  // namespace tavrin::runtime
