/*
 * Resolves a host name and connects the socket to the first of its addresses that accepts, in
 * lookup order, reporting failure as an error code rather than an exception.
 */
#include "runtime/tcp_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <vector>

#include "runtime/name_lookup.hpp"

namespace tavrin::runtime {

using tcp = asio::ip::tcp;
using boost::system::error_code;

Task<error_code> tcp_connect(tcp::socket& socket, const std::string& host, std::uint16_t port) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  LookupResult found = co_await lookup_host(host);
  if (found.error) co_return found.error;
  // A lookup with no error but no addresses is reported as host_not_found.
  if (found.addresses.empty()) co_return asio::error::host_not_found;
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(found.addresses.size());
  for (const auto& address : found.addresses) endpoints.emplace_back(address, port);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  (void)endpoint;
  co_return ec;
}

}  // namespace tavrin::runtime
