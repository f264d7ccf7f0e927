#pragma once
// A one-shot reply slot: the replier sends at most one value; the requester awaits it and gets
// nothing when the replier dropped the slot unanswered.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/task.hpp"
#include "runtime/async_condition.hpp"

namespace tavrin::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
  AsyncCondition cond{mutex};  // one allocation with the slot: a reply slot is made per request
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  void send(T value) {
    if (!state_) return;
    {
      AsyncCondition::Woken woken;
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->closed = true;
      woken = state_->cond.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void drop() {
    if (!state_) return;
    {
      AsyncCondition::Woken woken;
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken = state_->cond.notify_all();
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // Waits until the slot is answered or dropped; takes nothing, so it may be an operand of `||`.
  // Gives false when cancelled. wait() then gives the value at once.
  Task<bool> ready() {
    auto state = state_;
    if (!state) co_return true;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return true;
    }
    auto closed = [&] { return state->closed; };
    co_return co_await state->cond.wait(closed);
  }

  // The value, or nothing when the sender was dropped unanswered (or the wait was cancelled). Takes the
  // value: race ready(), not this.
  Task<std::optional<T>> wait() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::move(state->value);
    }
    auto closed = [&] { return state->closed; };
    bool woken = co_await state->cond.wait(closed);
    std::lock_guard lock(state->mutex);
    if (!woken && !state->closed) co_return std::nullopt;
    co_return std::move(state->value);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  state->cond.attach(std::shared_ptr<AsyncCondition>(state, &state->cond));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tavrin::runtime
