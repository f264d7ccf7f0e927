#pragma once
// Bounded multi-producer, single-consumer queue between tasks. The receiver sees the end of the
// queue only after every sender is gone *and* every value already sent was taken, so closing a
// queue never drops values in flight. Senders learn that the receiver is gone from send().

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/task.hpp"
#include "runtime/async_condition.hpp"

namespace tavrin::runtime {

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<AsyncCondition> readable = std::make_shared<AsyncCondition>(mutex);
  std::shared_ptr<AsyncCondition> writable = std::make_shared<AsyncCondition>(mutex);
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

  // Waits while the queue is full. Gives false (and drops the value) when the receiver is gone.
  Task<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive) co_return false;
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          state->readable->notify_all();
          co_return true;
        }
      }
      bool woken = co_await state->writable->wait(
          [&] { return !state->receiver_alive || state->items.size() < state->capacity; });
      if (!woken) co_return false;
    }
  }

  // Never waits.
  TrySend try_send(T value) {
    if (!state_) return TrySend::kClosed;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::kClosed;
    if (state_->items.size() >= state_->capacity) return TrySend::kFull;
    state_->items.push_back(std::move(value));
    state_->readable->notify_all();
    return TrySend::kSent;
  }

  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }
  void reset() {
    detach();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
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

  // The next value; empty once the queue has ended (or when the wait is cancelled).
  Task<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      if (auto v = try_recv_locked(*state)) co_return v;
      {
        std::lock_guard lock(state->mutex);
        if (state->items.empty() && state->senders == 0) co_return std::nullopt;
      }
      bool woken =
          co_await state->readable->wait([&] { return !state->items.empty() || state->senders == 0; });
      if (!woken) co_return std::nullopt;
      // Woken, then cancelled before running (the losing side of `||`): the value stays queued for the
      // next recv instead of vanishing with this one.
      auto cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // Like recv(), but also gives nothing when `deadline` passes first; ended() tells the two apart.
  Task<std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    if (!state) co_return std::nullopt;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
      if (auto v = try_recv_locked(*state)) co_return v;
      {
        std::lock_guard lock(state->mutex);
        if (state->items.empty() && state->senders == 0) co_return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      auto result = co_await (
          state->readable->wait([&] { return !state->items.empty() || state->senders == 0; }) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (result.index() == 1) co_return try_recv_locked(*state);
      if (!std::get<0>(result)) co_return std::nullopt;
    }
  }

  std::optional<T> try_recv() { return state_ ? try_recv_locked(*state_) : std::nullopt; }

  // True once every sender is gone and every value was taken.
  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

 private:
  static std::optional<T> try_recv_locked(detail::QueueState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(state.items.front()));
    state.items.pop_front();
    state.writable->notify_all();
    return v;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->writable->notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrin::runtime
