#pragma once
// A one-shot reply slot between tasks on the event loop: the replier sends at most one value; the
// requester awaits it and gets nothing when the replier dropped the slot unanswered. A replier on
// another thread posts its send to the loop.

#include <memory>
#include <optional>
#include <utility>

#include "common/task.hpp"
#include "runtime/async_condition.hpp"

namespace tavrin::runtime {

namespace detail {
template <class T>
struct OneShotState {
  LoopAffinity affinity;
  std::optional<T> value;
  bool closed = false;
  AsyncCondition cond;  // one allocation with the slot: a reply slot is made per request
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
    state_->affinity.check("OneShot");
    state_->value = std::move(value);
    drop();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    state->affinity.check("OneShot");
    state->closed = true;
    state->cond.notify_all();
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
    state->affinity.check("OneShot");
    if (state->closed) co_return true;
    co_return co_await state->cond.wait([&] { return state->closed; });
  }

  // Whether the slot is answered or dropped: wait() then gives at once.
  bool done() const {
    if (!state_) return true;
    state_->affinity.check("OneShot");
    return state_->closed;
  }

  // The value, or nothing when the sender was dropped unanswered (or the wait was cancelled). Takes the
  // value: race ready(), not this.
  Task<std::optional<T>> wait() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    state->affinity.check("OneShot");
    if (!state->closed) (void)co_await state->cond.wait([&] { return state->closed; });
    // Cancelled after the value came: it is taken all the same.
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
