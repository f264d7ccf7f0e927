#pragma once
// Blocking work (reading a file, waiting for a child process, a name lookup) off the event loop: the
// function runs on a small pool of its own and the caller resumes on its loop with the result.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/task.hpp"
#include "runtime/handoff.hpp"

namespace tavrin::runtime {

// The process-wide pool behind spawn_blocking.
asio::thread_pool& blocking_pool();

// Runs `fn()` on the blocking pool and gives its result; an exception from `fn` is rethrown in the
// caller. A caller cancelled meanwhile (aborted, or the loser of `||`) resumes at once; the function
// still runs to its end and its result is dropped, so `fn` must own what it uses.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto loop = co_await asio::this_coro::executor;
  auto [tx, rx] = make_oneshot<Outcome>();
  auto handoff = std::make_shared<Handoff<Outcome>>(std::move(loop), std::move(tx));
  typename Handoff<Outcome>::Waiting waiting(handoff);
  asio::post(blocking_pool(), [fn = std::move(fn), handoff]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        handoff->deliver(Outcome(std::in_place_index<0>));
      } else {
        handoff->deliver(Outcome(std::in_place_index<0>, fn()));
      }
    } catch (...) {
      handoff->deliver(Outcome(std::in_place_index<1>, std::current_exception()));
    }
  });
  std::optional<Outcome> outcome = co_await rx.wait();
  if (!outcome) throw boost::system::system_error(asio::error::operation_aborted);
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*outcome));
}

}  // namespace tavrin::runtime
