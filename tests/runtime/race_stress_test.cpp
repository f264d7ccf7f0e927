// Races of readiness waits against timers, sockets and other queues, with producers on other threads
// posting to the loop: every value sent must be received exactly once, whichever operand wins.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <random>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/time.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace tavrin::runtime {
namespace {

using testing::run_task;

// Each producer sends 0 through 3999, so each Producers set delivers 12000 values in all.
constexpr int kPerProducer = 4000;
constexpr int kProducers = 3;

// Producers on threads of their own, each sending 0..n-1 tagged with its id. A thread never touches a
// queue: it posts each value to the loop, where a task of its own forwards it (waiting while the queue
// is full), as the programs hand over what other threads produce.
struct Producers {
  Producers(Runtime& rt, Sender<std::pair<int, int>> tx) {
    auto ex = rt.executor();
    std::vector<Task<void>> forwarders;
    for (int id = 0; id < kProducers; ++id) {
      // Each inbox can hold kPerProducer values, as many as its producer ever sends, so the
      // try_send posted for each value always finds room even while the forwarder is blocked on
      // the small target queue.
      auto [inbox, posted] = make_queue<std::pair<int, int>>(kPerProducer);
      // Heap-allocated, so the raw pointers captured by the threads stay valid while the vector
      // grows; they live as long as the Producers object.
      inboxes.push_back(std::make_unique<Sender<std::pair<int, int>>>(std::move(inbox)));
      forwarders.push_back(
          [](Receiver<std::pair<int, int>> posted, Sender<std::pair<int, int>> tx) -> Task<void> {
            while (auto v = co_await posted.recv()) co_await tx.send(*v);
          }(std::move(posted), tx));
    }
    tx.reset();  // the forwarders hold the queue's senders, and they live on the loop
    // Started after tx.reset, so the forwarders hold the target queue's only senders, and it ends
    // once every inbox has been reset and drained.
    for (auto& forwarder : forwarders) spawn(ex, std::move(forwarder), "forwarder");
    for (int id = 0; id < kProducers; ++id) {
      threads.emplace_back([ex, id, inbox = inboxes[static_cast<std::size_t>(id)].get()] {
        // Seeded by id, so each producer's pauses repeat from run to run. About one value in 64 is
        // followed by a sleep under 300us, which varies how the posts interleave with the loop's
        // work.
        std::mt19937 rng(static_cast<unsigned>(id));
        for (int i = 0; i < kPerProducer; ++i) {
          // Runs on the loop, not on this thread, so only the loop ever touches the inbox.
          asio::post(ex, [inbox, id, i] { (void)inbox->try_send(std::pair{id, i}); });
          if (rng() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        }
        // Posted after all of this thread's values. Running it ends the inbox, which ends the
        // forwarder's loop and drops its sender.
        asio::post(ex, [inbox] { inbox->reset(); });
      });
    }
  }
  ~Producers() {
    // The tests destroy Producers only after run_task has returned, which needs the target queue
    // to have ended and so every posted reset to have run.
    for (auto& t : threads) t.join();
  }
  std::vector<std::unique_ptr<Sender<std::pair<int, int>>>> inboxes;  // reset on the loop
  std::vector<std::thread> threads;
};

// Checks that each producer's values came once each and in order.
void expect_each_once_in_order(const std::vector<std::pair<int, int>>& got) {
  // next[id] is the value expected next from producer id. The ASSERT stops at the first duplicate,
  // gap or reordering, and the final check catches values that never arrived.
  std::vector<int> next(kProducers, 0);
  for (const auto& [id, i] : got) {
    ASSERT_EQ(i, next[id]) << "producer " << id;
    ++next[id];
  }
  for (int id = 0; id < kProducers; ++id) EXPECT_EQ(next[id], kPerProducer) << "producer " << id;
}

TEST(RaceStress, QueueReadinessAgainstADueIntervalLosesNoValueAndNoTick) {
  Runtime rt;
  auto [tx, rx] = make_queue<std::pair<int, int>>(8);
  std::vector<std::pair<int, int>> got;
  int ticks = 0;
  {
    Producers producers(rt, std::move(tx));
    run_task(
        rt,
        [](Receiver<std::pair<int, int>> rx, std::vector<std::pair<int, int>>& got,
           int& ticks) -> Task<void> {
          // A 100us period in burst mode makes the interval due on nearly every pass, so readiness
          // and tick race constantly.
          Interval interval(100us, MissedTick::kBurst);
          std::mt19937 coin(7);
          for (;;) {
            std::size_t first;
            // The coin alternates the operand order so each side is sometimes listed first. The
            // else branch flips the index, so first == 1 always means the interval won.
            if (coin() & 1) {
              first = (co_await (rx.ready() || interval.due())).index();
            } else {
              first = 1 - (co_await (interval.due() || rx.ready())).index();
            }
            if (first == 1) {
              // The tick is taken only when the interval won, so a queue readiness that lost must
              // leave its value for a later pass.
              interval.take();
              ++ticks;
              continue;
            }
            // Readiness means only that a value or the end may be there. ended() is checked only
            // when try_recv took nothing, so values buffered before the end still come out.
            if (auto v = rx.try_recv()) {
              got.push_back(*v);
            } else if (rx.ended()) {
              co_return;
            }
          }
        }(std::move(rx), got, ticks),
        120s);
  }
  expect_each_once_in_order(got);
  // At least one tick shows that the interval did win some races.
  EXPECT_GT(ticks, 0);
}

TEST(RaceStress, QueueReadinessAgainstASocketLosesNeitherValuesNorBytes) {
  Runtime rt;
  auto [tx, rx] = make_queue<std::pair<int, int>>(4);
  int fds[2];
  // The writer sends 50000 bytes through fds[1] in writes of at most 7 bytes, sleeping 50us
  // whenever the nonblocking write does not succeed, then closes its end so the reader sees end of
  // stream.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  constexpr std::size_t kBytes = 50000;
  std::thread writer([fd = fds[1]] {
    std::size_t sent = 0;
    const char chunk[7] = {1, 2, 3, 4, 5, 6, 7};
    while (sent < kBytes) {
      // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE.
      const ssize_t n = ::send(fd, chunk, std::min<std::size_t>(sizeof chunk, kBytes - sent), MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else
        std::this_thread::sleep_for(50us);
    }
    ::close(fd);
  });
  std::vector<std::pair<int, int>> got;
  std::size_t bytes = 0;
  {
    Producers producers(rt, std::move(tx));
    run_task(
        rt,
        [](Receiver<std::pair<int, int>> rx, int fd, std::vector<std::pair<int, int>>& got,
           std::size_t& bytes) -> Task<void> {
          // The socket takes over fds[0] so that async_wait can watch it for readability on the
          // loop.
          asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor,
                                                      asio::local::stream_protocol(), fd);
          auto token = asio::as_tuple(asio::use_awaitable);
          bool socket_open = true;
          bool queue_open = true;
          while (socket_open || queue_open) {
            // Once a source is finished, its operand sleeps for 24h, so it never ends the || and
            // the other source alone drives the loop.
            auto socket_ready = [&]() -> Task<void> {
              if (socket_open) {
                co_await socket.async_wait(asio::socket_base::wait_read, token);
              } else {
                co_await sleep_for(24h);
              }
            };
            auto queue_ready = [&]() -> Task<void> {
              if (queue_open) {
                co_await rx.ready();
              } else {
                co_await sleep_for(24h);
              }
            };
            auto woke = co_await (queue_ready() || socket_ready());
            if (woke.index() == 0) {
              if (auto v = rx.try_recv())
                got.push_back(*v);
              else if (rx.ended())
                queue_open = false;
              continue;
            }
            char buffer[4096];
            // Read by hand with MSG_DONTWAIT after the readiness wait: a readiness that finds no
            // data gives -1 and is ignored, and 0 means the writer closed.
            const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) bytes += static_cast<std::size_t>(n);
            if (n == 0) socket_open = false;
          }
        }(std::move(rx), fds[0], got, bytes),
        120s);
  }
  // Joined only after the scope, by which time the reader has seen end of stream and so the writer
  // has already closed.
  writer.join();
  expect_each_once_in_order(got);
  EXPECT_EQ(bytes, kBytes);
}

TEST(RaceStress, TwoQueuesRacedTogetherDeliverEveryValueOnce) {
  Runtime rt;
  auto [tx_a, rx_a] = make_queue<std::pair<int, int>>(2);
  auto [tx_b, rx_b] = make_queue<std::pair<int, int>>(2);
  std::vector<std::pair<int, int>> got_a;
  std::vector<std::pair<int, int>> got_b;
  {
    Producers a(rt, std::move(tx_a));
    Producers b(rt, std::move(tx_b));
    run_task(
        rt,
        [](Receiver<std::pair<int, int>> a, Receiver<std::pair<int, int>> b,
           std::vector<std::pair<int, int>>& got_a, std::vector<std::pair<int, int>>& got_b) -> Task<void> {
          // Both ends are rechecked before each wait, so a finished queue is waited on only while
          // the other is still open.
          while (!a.ended() || !b.ended()) {
            (void)co_await (a.ready() || b.ready());
            // Whichever won, both may hold a value now: take what is there.
            if (auto v = a.try_recv()) got_a.push_back(*v);
            if (auto v = b.try_recv()) got_b.push_back(*v);
          }
        }(std::move(rx_a), std::move(rx_b), got_a, got_b),
        120s);
  }
  expect_each_once_in_order(got_a);
  expect_each_once_in_order(got_b);
}

TEST(RaceStress, SendUntilQueuesExactlyWhenItSaysSo) {
  // A slow consumer keeps the queue at its limit, so many sends give up at their deadline while
  // room appears: a value is queued if and only if send_until said kSent.
  struct Counts {
    int sent = 0;
    long long sent_sum = 0;
    int received = 0;
    long long received_sum = 0;
  };
  const Counts counts = run_task(
      []() -> Task<Counts> {
        Counts c;
        // Capacity 2, with a consumer that pauses for up to 400us on about a quarter of its
        // values, keeps the queue at its limit much of the time.
        auto [tx, rx] = make_queue<int>(2);
        auto consumer =
            spawn(co_await asio::this_coro::executor, [](Receiver<int> rx, Counts& c) -> Task<void> {
              std::mt19937 rng(3);
              while (auto v = co_await rx.recv()) {
                ++c.received;
                c.received_sum += *v;
                if (rng() % 4 == 0) co_await sleep_for(std::chrono::microseconds(rng() % 400));
              }
            }(std::move(rx), c));
        for (int i = 1; i <= 6000; ++i) {
          // Each deadline lies 0 to 199us ahead, depending on i, so some sends give up almost at
          // once while others wait long enough for room.
          auto outcome = co_await tx.send_until(
              i, std::chrono::steady_clock::now() + std::chrono::microseconds(i % 200));
          // Only kSent is counted. Comparing sums as well as counts checks that the very same
          // values arrived, not just the same number.
          if (outcome == TrySend::kSent) {
            ++c.sent;
            c.sent_sum += i;
          }
        }
        // Dropping the only sender ends the queue, so the consumer's recv returns empty and the
        // join completes.
        tx.reset();
        co_await consumer.join();
        co_return c;
      }(),
      120s);
  EXPECT_EQ(counts.received, counts.sent);
  EXPECT_EQ(counts.received_sum, counts.sent_sum);
  // Guards against the check passing trivially when no send succeeded.
  EXPECT_GT(counts.sent, 0);
}

}  // namespace
}  // namespace tavrin::runtime
