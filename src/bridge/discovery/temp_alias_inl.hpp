/*
 * Runs a work with a StopSignals held and, in with_temp_alias, between adding and removing a
 * temporary alias. Both keep one order: hold, skip the work if a signal has already come, race the
 * work against arrived(), then release, which ends the process when a signal came. An exception
 * from the work is kept until release has run, so a throw does not skip the removal or the
 * release.
 */
#pragma once
// The template of temp_alias.hpp; include that header, not this one.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bridge/discovery/temp_alias.hpp"

namespace tavrin::bridge::discovery {

template <class T, class Work>
Task<Result<T>> with_stop_held(StopSignals& stop, Work work) {
  using namespace asio::experimental::awaitable_operators;
  stop.hold();
  std::optional<Result<T>> done;
  std::exception_ptr failure;
  if (!stop.received()) {
    try {
      auto working = work();
      // When arrived() wins the race, the work is cancelled and done stays empty.
      auto raced = co_await (std::move(working) || stop.arrived());
      if (raced.index() == 0) done = std::move(std::get<0>(raced));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  co_await stop.release();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("a stop signal arrived but the process went on");
  co_return std::move(*done);
}

template <class T, class Work>
Task<Result<T>> with_temp_alias(StopSignals& stop, std::string range_text, std::string interface,
                                std::optional<std::uint32_t> avoid, Work work) {
  using namespace asio::experimental::awaitable_operators;
  stop.hold();
  auto adding = add_temp_alias(std::move(range_text), std::move(interface), avoid);
  auto alias = co_await std::move(adding);
  // A failed add releases at once; no alias was kept, so there is nothing to remove.
  if (!alias) {
    co_await stop.release();
    co_return unexpected(alias.error());
  }
  std::optional<Result<T>> done;
  std::exception_ptr failure;
  if (!stop.received()) {
    try {
      auto working = work(*alias);
      auto raced = co_await (std::move(working) || stop.arrived());
      if (raced.index() == 0) done = std::move(std::get<0>(raced));
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The removal comes before release, so the alias is gone before a pending signal ends the
  // process.
  auto removal = remove_temp_alias(*alias);
  co_await std::move(removal);
  // Ends the process here when a stop signal came while the alias was held.
  co_await stop.release();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::logic_error("a stop signal arrived but the process went on");
  co_return std::move(*done);
}

}  // namespace tavrin::bridge::discovery
