#pragma once
// A wake-up signal for coroutines on the event loop that wait on state of someone else's. A wake-up
// carries no data: a waiter re-checks the state, so a wake-up lost to a cancelled wait (the losing
// side of `||`) never loses a value. Loop-only, like the state it watches (runtime/loop_thread.hpp).

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/task.hpp"
#include "runtime/loop_thread.hpp"

namespace tavrin::runtime {

namespace detail {

// One suspended wait. The handler is kept as its own type (one allocation, from the loop thread's
// recycled memory) rather than behind an any_completion_handler, whose own cancellation state would
// cost a second slot installation per wait.
struct Waiter {
  virtual ~Waiter() = default;
  // Posts the waiter's resumption, never inline: the waker may go on using (or destroying) what the
  // waiter owns. True when woken, false when its wait was cancelled.
  virtual void resume(bool woken) = 0;

  static void* operator new(std::size_t size) {
    return asio::recycling_allocator<std::byte>().allocate(size);
  }
  static void operator delete(void* pointer, std::size_t size) {
    asio::recycling_allocator<std::byte>().deallocate(static_cast<std::byte*>(pointer), size);
  }

  std::uint64_t id = 0;
};

template <class Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
  void resume(bool woken) override { asio::post(asio::append(std::move(handler), woken)); }
  Handler handler;
};

}  // namespace detail

class AsyncCondition {
 public:
  AsyncCondition() = default;
  AsyncCondition(const AsyncCondition&) = delete;
  AsyncCondition& operator=(const AsyncCondition&) = delete;

  // A condition of its own allocation.
  static std::shared_ptr<AsyncCondition> make() {
    auto condition = std::make_shared<AsyncCondition>();
    condition->self_ = condition;
    return condition;
  }
  // A condition kept inside the state it watches; `owner` must point into that state (an aliasing
  // pointer), so that one allocation holds both. Call once, before the first wait.
  void attach(const std::shared_ptr<AsyncCondition>& owner) {
    assert(owner.get() == this);
    self_ = owner;
  }

  // Completes when `ready()` holds, else at the next notify_all or when the awaiting operation is
  // cancelled; gives false when cancelled. Not a coroutine of its own, so the caller's frame is the only
  // one; `ready` is kept by value until the wait starts. A wait that is ready at once still resumes
  // through the event loop: callers on a hot path test the state first.
  template <class Pred>
  Task<bool> wait(Pred ready) {
    auto self = self_.lock();
    assert(self);
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [self = std::move(self), ready = std::move(ready)](auto handler) mutable {
          self->start(std::move(handler), ready);
        },
        asio::use_awaitable);
  }

  // Wakes every waiter. None resumes inline: each is resumed from the event loop later, so the caller
  // may go on using (or destroying) what the waiters own.
  void notify_all() {
    affinity_.check("AsyncCondition");
    // Kept for the next waits: waking only posts, so nothing joins the list meanwhile.
    for (auto& waiter : waiters_) waiter->resume(true);
    waiters_.clear();
  }

 private:
  template <class Handler, class Pred>
  void start(Handler handler, Pred& ready) {
    affinity_.check("AsyncCondition");
    if (ready()) {
      asio::post(asio::append(std::move(handler), true));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = next_id_++;
    waiters_.push_back(std::make_unique<detail::HandlerWaiter<Handler>>(std::move(handler)));
    waiters_.back()->id = id;
    if (slot.is_connected()) {
      slot.assign([weak = self_, id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        self->affinity_.check("AsyncCondition");
        auto& waiters = self->waiters_;
        auto it = std::find_if(waiters.begin(), waiters.end(), [id](const auto& w) { return w->id == id; });
        if (it == waiters.end()) return;
        auto waiter = std::move(*it);
        waiters.erase(it);
        waiter->resume(false);
      });
    }
  }

  detail::LoopAffinity affinity_;
  std::weak_ptr<AsyncCondition> self_;
  std::uint64_t next_id_ = 0;
  std::vector<std::unique_ptr<detail::Waiter>> waiters_;  // in the order they came
};

}  // namespace tavrin::runtime
