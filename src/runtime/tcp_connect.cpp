#include "runtime/tcp_connect.hpp"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/oneshot.hpp"

namespace tavrin::runtime {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Resolved {
  error_code ec;
  tcp::resolver::results_type endpoints;
};

// The resolver ignores per-operation cancellation, so its answer comes through a one-shot slot whose
// wait can be cancelled when the caller's time runs out.
Task<Resolved> resolve(const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = make_oneshot<Resolved>();
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(
      host, std::to_string(port),
      [resolver, tx = std::move(tx)](error_code ec, tcp::resolver::results_type r) mutable {
        tx.send(Resolved{ec, std::move(r)});
      });
  auto answer = co_await rx.wait();
  if (!answer) co_return Resolved{asio::error::operation_aborted, {}};
  co_return std::move(*answer);
}

}  // namespace

Task<error_code> tcp_connect(tcp::socket& socket, const std::string& host, std::uint16_t port) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  error_code parse_error;
  const auto address = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    auto [ec] = co_await socket.async_connect(tcp::endpoint(address, port), kTuple);
    co_return ec;
  }
  Resolved resolved = co_await resolve(host, port);
  if (resolved.ec) co_return resolved.ec;
  auto [ec, endpoint] = co_await asio::async_connect(socket, resolved.endpoints, kTuple);
  (void)endpoint;
  co_return ec;
}

}  // namespace tavrin::runtime
