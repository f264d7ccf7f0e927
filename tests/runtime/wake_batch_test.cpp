// Wake-ups run in batches on the event loop, and a readiness wait may end at a deadline: what the
// batching must not change is that every waiter resumes, once, in the order it was woken, and that a
// deadline never takes a value.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <vector>

#include "runtime/async_condition.hpp"
#include "runtime/batched.hpp"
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

TEST(WakeBatch, MoreWaitersThanOneBatchTakesAllResumeOnceInOrder) {
  // Four times the batch limit, woken by one notify: the batch yields and goes on in a fresh one.
  constexpr int kWaiters = 4 * static_cast<int>(detail::WakeBatch::kLimit);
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

TEST(WakeBatch, AChainOfHandOffsBetweenTasksLosesNoReply) {
  // A request and its reply slot per round, as between the monitor and the link task: each hand-off
  // wakes the other side from inside a batch.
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

TEST(Batched, AReadCompletedThroughABatchWakesTheTaskWaitingOnIt) {
  // A task reads with the batched token and answers a reply slot; the asker resumes with the bytes.
  auto got = run_task([]() -> Task<std::vector<char>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server = co_await acceptor.async_accept(asio::use_awaitable);
    auto [reply, answer] = make_oneshot<std::vector<char>>();
    spawn(ex, [](asio::ip::tcp::socket& s, OneShotSender<std::vector<char>> out) -> Task<void> {
      std::array<char, 16> chunk{};
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), batched(s.get_executor()));
      out.send(ec ? std::vector<char>{} : std::vector<char>(chunk.begin(), chunk.begin() + n));
    }(server, std::move(reply)));
    co_await sleep_for(10ms);
    const std::string bytes = "ping";
    co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
    auto value = co_await answer.wait();
    co_return value.value_or(std::vector<char>{});
  }());
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
}

TEST(Batched, AnAbortedReadEndsItsTask) {
  auto joined = run_task([]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto server =
        std::make_shared<asio::ip::tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
    auto reader = spawn(ex, [](std::shared_ptr<asio::ip::tcp::socket> s) -> Task<void> {
      std::array<char, 16> chunk{};
      auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), batched(s->get_executor()));
      (void)ec;
      (void)n;
    }(server));
    co_await sleep_for(10ms);
    reader.abort();
    co_return co_await reader.join_for(10s);
  }());
  EXPECT_TRUE(joined);
}

}  // namespace
}  // namespace tavrin::runtime
