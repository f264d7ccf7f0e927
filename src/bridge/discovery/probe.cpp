/*
 * Probes one host for a bridge module's web page. exchange connects, sends a bare HTTP/1.0 GET and
 * gathers the reply until the peer closes. probe_host races that against a timer, so connect,
 * request and reply share one limit. A reply that arrives is then searched case-insensitively for
 * the signatures in their order. Each failure ends as an empty optional, never as an error or
 * exception.
 */
#include "bridge/discovery/probe.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "bridge/discovery/range.hpp"
#include "common/ipv4.hpp"
#include "common/text.hpp"

namespace tavrin::bridge::discovery {

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The whole reply, or nothing on any failure or when it outgrows the bound.
Task<std::optional<std::string>> exchange(std::uint32_t address, ProbeSettings settings) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::address_v4(address), settings.port);
  // With as_tuple, errors arrive as values instead of exceptions, so a refused or unreachable
  // connect simply yields nothing.
  auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::nullopt;
  // HTTP/1.0 with Connection: close asks the peer to close after the page, and that close is the
  // only way the read loop ends with a reply.
  const std::string request =
      fmt::format("GET / HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", ipv4_text(address));
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec || written != request.size()) co_return std::nullopt;
  std::string reply;
  std::array<char, 4096> chunk;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // Checked before appending, and reply.size() never passes the bound, so the subtraction cannot
    // wrap. Example: bound 65536 with 65000 bytes held and 4096 more read gives 4096 > 536, so
    // nothing.
    if (n > settings.max_reply_bytes - reply.size()) co_return std::nullopt;
    reply.append(chunk.data(), n);
    // The bytes of the final read are kept before eof is tested.
    if (ec == asio::error::eof) co_return reply;
    if (ec) co_return std::nullopt;
  }
}

Task<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::optional<std::string_view> match_signature(std::string_view reply) {
  // Both the reply and each signature are lowered on every call, so kSignatures keeps its display
  // case for ProbeMatch.
  const std::string text = ascii_lower(reply);
  for (const auto signature : kSignatures) {
    if (text.find(ascii_lower(signature)) != std::string::npos) return signature;
  }
  return std::nullopt;
}

Task<std::optional<ProbeMatch>> probe_host(std::uint32_t address, ProbeSettings settings) {
  auto exchanging = exchange(address, settings);
  auto sleeping = sleep(settings.limit);
  // With the awaitable || operator, the first to finish cancels the other; index 0 means exchange
  // finished before the timer.
  auto raced = co_await (std::move(exchanging) || std::move(sleeping));
  if (raced.index() != 0) co_return std::nullopt;
  const auto& reply = std::get<0>(raced);
  if (!reply) co_return std::nullopt;
  const auto signature = match_signature(*reply);
  if (!signature) co_return std::nullopt;
  co_return ProbeMatch{address, *signature};
}

}  // namespace tavrin::bridge::discovery
