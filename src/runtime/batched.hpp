#pragma once
// A completion token for socket and timer operations on the event loop whose completion hands work to
// other tasks: the waiters that the resumed task wakes are resumed right after it, in the same turn of
// the event loop, instead of in a batch posted behind the reactor's next poll. The link task reads its
// replies this way, so that a reply reaches the task that asked for it without a further trip through
// the event loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <type_traits>
#include <utility>

#include "runtime/async_condition.hpp"

namespace tavrin::runtime {

// Runs a completion on the loop thread at the head of a wake-up batch; anywhere else it posts it.
class BatchedExecutor {
 public:
  // Only from the loop's executor itself: a constructor that took anything convertible to it would ask
  // whether this very type is an executor while that is being decided.
  template <class Inner>
  requires std::same_as<std::remove_cvref_t<Inner>, asio::any_io_executor>
  explicit BatchedExecutor(Inner&& inner) : inner_(std::forward<Inner>(inner)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }

  template <class Function>
  void execute(Function&& f) const {
    if (running_in_loop()) {
      detail::WakeBatch::run_after(inner_, std::forward<Function>(f));
    } else {
      // Straight to the loop's executor: asio::post would route the function through its associated
      // executor, which is this one.
      asio::require(inner_, asio::execution::blocking.never).execute(std::forward<Function>(f));
    }
  }

  friend bool operator==(const BatchedExecutor& a, const BatchedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const BatchedExecutor& a, const BatchedExecutor& b) noexcept { return !(a == b); }

 private:
  bool running_in_loop() const {
    const auto* loop = inner_.target<asio::io_context::executor_type>();
    return loop != nullptr && loop->running_in_this_thread();
  }

  asio::any_io_executor inner_;
};

// as_tuple(use_awaitable), completed through a BatchedExecutor on `executor`.
inline auto batched(asio::any_io_executor executor) {
  return asio::bind_executor(BatchedExecutor(std::move(executor)), asio::as_tuple(asio::use_awaitable));
}

}  // namespace tavrin::runtime
