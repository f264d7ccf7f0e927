#pragma once
// Bounded multi-producer, single-consumer queue between tasks on the event loop (only there: a thread
// elsewhere posts to the loop to send). The receiver sees the end of the queue only after every sender
// is gone *and* every value already sent was taken, so closing a queue never drops values in flight.
// Senders learn that the receiver is gone from send().
//
// To wait for the first of several events, race the readiness waits (Receiver::ready(),
// Sender::ready()) and take the value afterwards with try_recv()/try_send(): Asio posts the winner's
// completion, so an operand that takes a value inside the race may lose it. recv() and send() take
// and so must never be operands of `||`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/task.hpp"
#include "runtime/async_condition.hpp"

namespace tavrin::runtime {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  LoopAffinity affinity;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<AsyncCondition> readable = AsyncCondition::make();
  std::shared_ptr<AsyncCondition> writable = AsyncCondition::make();
};

}  // namespace detail

enum class TrySend { kSent, kFull, kClosed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits while the queue is full. Gives false (and drops the value) when the receiver is gone or
  // the wait was cancelled; a cancelled send never queues its value.
  Task<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      switch (try_send_to(*state, value)) {
        case TrySend::kSent:
          co_return true;
        case TrySend::kClosed:
          co_return false;
        case TrySend::kFull:
          break;
      }
      const bool woken = co_await wait_ready(*state);
      if (!woken) co_return false;
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  // Waits until there is room or the receiver is gone; takes nothing. Gives false when cancelled.
  Task<bool> ready() {
    auto state = state_;
    if (!state) co_return true;
    state->affinity.check("Queue");
    if (writable(*state)) co_return true;
    co_return co_await wait_ready(*state);
  }

  // Like send(), but gives kFull (and drops the value) when no room came by `deadline`. The value is
  // queued exactly when kSent is returned.
  Task<TrySend> send_until(T value, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    if (!state) co_return TrySend::kClosed;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
      const TrySend outcome = try_send_to(*state, value);
      if (outcome != TrySend::kFull || std::chrono::steady_clock::now() >= deadline) co_return outcome;
      auto woke = co_await (wait_ready(*state) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 0 && !std::get<0>(woke)) co_return TrySend::kFull;  // cancelled
      if (woke.index() == 1) co_return try_send_to(*state, value);
    }
  }

  // Never waits. `value` is moved from only when kSent is returned, so a full queue leaves it to the
  // caller.
  TrySend try_send(T&& value) { return state_ ? try_send_to(*state_, value) : TrySend::kClosed; }

  explicit operator bool() const { return state_ != nullptr; }
  void reset() {
    detach();
    state_.reset();
  }

 private:
  // Moves `value` into the queue only when it gives kSent.
  static TrySend try_send_to(detail::QueueState<T>& state, T& value) {
    state.affinity.check("Queue");
    if (!state.receiver_alive) return TrySend::kClosed;
    if (state.items.size() >= state.capacity) return TrySend::kFull;
    state.items.push_back(std::move(value));
    state.readable->notify_all();
    return TrySend::kSent;
  }
  // Room for a value, or no receiver to refuse it.
  static bool writable(const detail::QueueState<T>& state) {
    return !state.receiver_alive || state.items.size() < state.capacity;
  }
  static Task<bool> wait_ready(detail::QueueState<T>& state) {
    return state.writable->wait([&state] { return writable(state); });
  }

  void attach() {
    if (!state_) return;
    state_->affinity.check("Queue");
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    state_->affinity.check("Queue");
    if (--state_->senders == 0) state_->readable->notify_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; empty once the queue has ended or when the wait is cancelled. Takes the value, so
  // never race it: race ready() instead.
  Task<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      if (auto v = try_recv_from(*state)) co_return v;
      if (ended()) co_return std::nullopt;
      const bool woken = co_await wait_ready(*state);
      if (!woken) co_return std::nullopt;
      // Woken, then cancelled before running: the value stays queued for the next recv.
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // Waits until a value is queued or the queue has ended; takes nothing, so it may lose a `||` race
  // without loss. Gives false when cancelled. Follow it with try_recv() and ended().
  Task<bool> ready() {
    auto state = state_;
    if (!state) co_return true;
    state->affinity.check("Queue");
    if (readable(*state)) co_return true;
    co_return co_await wait_ready(*state);
  }

  // Like ready(), but also returns once `deadline` has passed; the caller looks at what is due. One
  // wait and one timer rather than a `||` race, which costs two tasks of its own: the status monitor
  // waits this way before every polling pass. Gives false when cancelled.
  Task<bool> ready_until(std::chrono::steady_clock::time_point deadline) {
    auto state = state_;
    if (!state) co_return true;
    state->affinity.check("Queue");
    if (readable(*state)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return true;
    // The deadline wakes the waiter like a sent value would; a wake-up carries no data.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([wake = waker()](boost::system::error_code ec) {
      if (!ec) wake();
    });
    co_return co_await wait_ready(*state);
  }

  // Wakes the waits of this queue's receiver as a sent value would, and tells whether values wait.
  // Copyable, and harmless once the queue is gone.
  class Waker {
   public:
    void operator()() const {
      auto state = state_.lock();
      if (state) state->readable->notify_all();
    }
    // Whether values wait to be taken; false once the queue is gone.
    bool values_waiting() const {
      auto state = state_.lock();
      if (!state) return false;
      state->affinity.check("Queue");
      return !state->items.empty();
    }

   private:
    friend class Receiver;
    explicit Waker(std::weak_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
    std::weak_ptr<detail::QueueState<T>> state_;
  };
  Waker waker() const { return Waker(state_); }

  // One wait for the queue and for events of the caller's own: ends when a value is queued or the queue
  // has ended (only when `values`), or when `also()` holds, or at a wake-up through waker(). A wake-up
  // need not mean either: the caller looks at what it waits for afterwards. `also` is evaluated when
  // the wait starts; whatever makes it true later must call the waker. Takes
  // nothing; gives false when cancelled.
  template <class Also>
  Task<bool> ready_or(bool values, Also also) {
    auto state = state_;
    if (!state) {
      // Without a queue there is no waker either: only a cancellation ends the wait.
      if (also()) co_return true;
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }
    auto ready = [&queue = *state, values, also = std::move(also)] {
      return (values && readable(queue)) || also();
    };
    co_return co_await state->readable->wait(std::move(ready));
  }

  std::optional<T> try_recv() { return state_ ? try_recv_from(*state_) : std::nullopt; }

  // True once every sender is gone and every value was taken.
  bool ended() const {
    if (!state_) return true;
    state_->affinity.check("Queue");
    return state_->items.empty() && state_->senders == 0;
  }

 private:
  // A value to take, or the end of the queue to see.
  static bool readable(const detail::QueueState<T>& state) {
    return !state.items.empty() || state.senders == 0;
  }
  static Task<bool> wait_ready(detail::QueueState<T>& state) {
    return state.readable->wait([&state] { return readable(state); });
  }

  static std::optional<T> try_recv_from(detail::QueueState<T>& state) {
    state.affinity.check("Queue");
    if (state.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state.items.front()));
    state.items.pop_front();
    state.writable->notify_all();
    return v;
  }

  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    state->affinity.check("Queue");
    state->receiver_alive = false;
    // Dropped once the queue is settled: a value may own a handle of this very queue.
    std::deque<T> dropped;
    dropped.swap(state->items);
    state->writable->notify_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrin::runtime
