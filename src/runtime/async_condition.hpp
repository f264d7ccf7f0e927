#pragma once
// A wake-up signal for coroutines on the event loop that wait on state of someone else's. A wake-up
// carries no data: a waiter re-checks the state, so a wake-up lost to a cancelled wait (the losing
// side of `||`) never loses a value. Loop-only, like the state it watches (runtime/loop_thread.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/task.hpp"
#include "runtime/loop_thread.hpp"

namespace tavrin::runtime {

namespace detail {

// One suspended wait: where and how to resume it, and with what. The handler is kept as its own type
// (one allocation, from the loop thread's recycled memory) rather than behind an
// any_completion_handler, whose own cancellation state would cost a second slot installation per wait.
struct Waiter {
  virtual ~Waiter() = default;
  // Resumes the waiter: true when woken, false when its wait was cancelled.
  virtual void resume(bool woken) = 0;

  static void* operator new(std::size_t size) {
    return asio::recycling_allocator<std::byte>().allocate(size);
  }
  static void operator delete(void* pointer, std::size_t size) {
    asio::recycling_allocator<std::byte>().deallocate(static_cast<std::byte*>(pointer), size);
  }

  asio::any_io_executor executor;
  std::uint64_t id = 0;
  bool woken = true;
  std::unique_ptr<Waiter> next;
};

template <class Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)) {
    executor = asio::get_associated_executor(handler);
  }
  void resume(bool woken) override { std::move(handler)(woken); }
  Handler handler;
};

// Waiters in the order they came; a list of their own nodes, so waiting and waking allocate nothing
// beyond the waiter itself.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(WaiterList&& other) noexcept
      : head_(std::move(other.head_)), tail_(std::exchange(other.tail_, nullptr)) {}
  WaiterList& operator=(WaiterList&& other) noexcept {
    if (this != &other) {
      clear();
      head_ = std::move(other.head_);
      tail_ = std::exchange(other.tail_, nullptr);
    }
    return *this;
  }
  ~WaiterList() { clear(); }

  bool empty() const { return head_ == nullptr; }

  void push_back(std::unique_ptr<Waiter> waiter) {
    Waiter* added = waiter.get();
    if (tail_ != nullptr) {
      tail_->next = std::move(waiter);
    } else {
      head_ = std::move(waiter);
    }
    tail_ = added;
  }

  std::unique_ptr<Waiter> pop_front() {
    auto first = std::move(head_);
    if (first) {
      head_ = std::move(first->next);
      if (!head_) tail_ = nullptr;
    }
    return first;
  }

  // The waiter with `id`, taken out of the list; null when it is not there.
  std::unique_ptr<Waiter> remove(std::uint64_t id) {
    Waiter* before = nullptr;
    for (std::unique_ptr<Waiter>* link = &head_; *link; link = &(*link)->next) {
      if ((*link)->id == id) {
        auto found = std::move(*link);
        *link = std::move(found->next);
        if (tail_ == found.get()) tail_ = before;
        return found;
      }
      before = link->get();
    }
    return nullptr;
  }

 private:
  // Unlinked one by one: a long list must not recurse through its nodes' destructors.
  void clear() {
    while (head_) head_ = std::move(head_->next);
    tail_ = nullptr;
  }

  std::unique_ptr<Waiter> head_;
  Waiter* tail_ = nullptr;
};

// Resumes `waiter` from the event loop, never inline: the waker may go on using (or destroying) what
// the waiter owns.
inline void wake(std::unique_ptr<Waiter> waiter) {
  auto executor = waiter->executor;
  asio::post(executor, [waiter = std::move(waiter)] { waiter->resume(waiter->woken); });
}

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
    affinity_.check();
    while (auto waiter = waiters_.pop_front()) detail::wake(std::move(waiter));
  }

 private:
  template <class Handler, class Pred>
  void start(Handler handler, Pred& ready) {
    affinity_.check();
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<detail::Waiter> waiter =
        std::make_unique<detail::HandlerWaiter<Handler>>(std::move(handler));
    if (ready()) {
      detail::wake(std::move(waiter));
      return;
    }
    const std::uint64_t id = next_id_++;
    waiter->id = id;
    waiters_.push_back(std::move(waiter));
    if (slot.is_connected()) {
      slot.assign([weak = self_, id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        self->affinity_.check();
        std::unique_ptr<detail::Waiter> w = self->waiters_.remove(id);
        if (!w) return;
        w->woken = false;
        detail::wake(std::move(w));
      });
    }
  }

  detail::LoopAffinity affinity_;
  std::weak_ptr<AsyncCondition> self_;
  std::uint64_t next_id_ = 0;
  detail::WaiterList waiters_;
};

}  // namespace tavrin::runtime
