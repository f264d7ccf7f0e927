#pragma once
// A wake-up signal for coroutines that wait on state guarded by someone else's mutex. A wake-up
// carries no data: a waiter re-checks the state under the mutex, so a wake-up lost to a cancelled
// wait (the losing side of `||`) never loses a value.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "common/task.hpp"

namespace tavrin::runtime {

class AsyncCondition : public std::enable_shared_from_this<AsyncCondition> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    asio::any_io_executor executor;
    Handler handler;
  };

  explicit AsyncCondition(std::mutex& mutex) : mutex_(mutex) {}

  // Completes at once when `ready()` (evaluated under the mutex) holds, else at the next notify_all
  // or when the awaiting operation is cancelled. Gives false when cancelled.
  template <class Pred>
  Task<bool> wait(Pred ready) {
    auto token = asio::as_tuple(asio::use_awaitable);
    // A named initiation: g++ 12 destroys a closure temporary inside a co_await expression twice.
    auto initiation = [self = shared_from_this(), &ready](auto handler) mutable {
      self->start(std::move(handler), ready);
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        std::move(initiation), token);
    co_return !ec;
  }

  // The waiters a notify_all took, woken when this goes out of scope. Declare it before the lock
  // guard, so that the wake-ups happen after the mutex is released: a wake-up may destroy its waiter
  // inline (a runtime shutting down destroys what is posted to it), and a waiter's frame may own the
  // very queue whose mutex is held.
  class Woken {
   public:
    Woken() = default;
    Woken(Woken&&) noexcept = default;
    Woken& operator=(Woken&& other) noexcept {
      wake();
      waiters_ = std::move(other.waiters_);
      return *this;
    }
    ~Woken() { wake(); }

   private:
    friend class AsyncCondition;
    void wake() {
      auto waiters = std::move(waiters_);
      waiters_.clear();
      for (auto& [id, waiter] : waiters) complete(std::move(waiter), {});
    }
    std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  };

  // Must be called with the mutex held; the waiters are woken when the result goes out of scope.
  [[nodiscard]] Woken notify_all() {
    Woken woken;
    woken.waiters_ = std::move(waiters_);
    waiters_.clear();
    return woken;
  }

 private:
  template <class Handler0, class Pred>
  void start(Handler0 handler0, Pred& ready) {
    asio::any_io_executor ex = asio::get_associated_executor(handler0);
    // Held by pointer: moving an any_completion_handler by assignment re-wraps it in Asio 1.81.
    auto waiter = std::make_unique<Waiter>(Waiter{std::move(ex), Handler(std::move(handler0))});
    // The type-erased handler installs its own cancellation state in the caller's slot; ours goes
    // into the slot it exposes.
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    std::unique_lock lock(mutex_);
    if (ready()) {
      lock.unlock();
      complete(std::move(waiter), {});
      return;
    }
    const std::uint64_t id = next_id_++;
    waiters_.emplace(id, std::move(waiter));
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_ptr<Waiter> w;
        {
          std::lock_guard guard(self->mutex_);
          auto it = self->waiters_.find(id);
          if (it == self->waiters_.end()) return;
          w = std::move(it->second);
          self->waiters_.erase(it);
        }
        complete(std::move(w), asio::error::operation_aborted);
      });
    }
  }

  // Posts the handler; never runs it inline.
  static void complete(std::unique_ptr<Waiter> waiter, boost::system::error_code ec) {
    auto ex = waiter->executor;
    asio::post(ex, [w = std::move(waiter), ec]() mutable { std::move(w->handler)(ec); });
  }

  std::mutex& mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
};

}  // namespace tavrin::runtime
