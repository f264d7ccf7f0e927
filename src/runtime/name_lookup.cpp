#include "runtime/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/handoff.hpp"

namespace tavrin::runtime {

namespace {

using boost::system::error_code;

// The callers waiting for a lookup still running, each on its own loop.
struct Pending {
  std::vector<std::shared_ptr<Handoff<LookupResult>>> waiters;
};

// Never destroyed: a detached lookup may still finish during the process's exit.
std::mutex& table_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Lookups still running, by name.
std::map<std::string, Pending>& table() {
  static auto* t = new std::map<std::string, Pending>;
  return *t;
}

error_code addrinfo_error(int code, int saved_errno) {
  switch (code) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SYSTEM:
      return error_code(saved_errno, boost::system::system_category());
    default:
      return error_code(code, asio::error::get_addrinfo_category());
  }
}

LookupResult blocking_lookup(const std::string& host) {
  LookupResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No "address configured" filter: it would hide loopback addresses on a host without a network.
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    result.error = addrinfo_error(rc, errno);
    return result;
  }
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    asio::ip::address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(result.addresses.begin(), result.addresses.end(), address) == result.addresses.end()) {
      result.addresses.push_back(address);
    }
  }
  ::freeaddrinfo(list);
  return result;
}

// Joins the lookup of `host`, starting it when none is pending; the result is posted to `loop`.
std::shared_ptr<Handoff<LookupResult>> start_or_join(const std::string& host, asio::any_io_executor loop,
                                                     OneShotSender<LookupResult> reply) {
  auto handoff = std::make_shared<Handoff<LookupResult>>(std::move(loop), std::move(reply));
  std::lock_guard lock(table_mutex());
  auto& entry = table()[host];
  entry.waiters.push_back(handoff);
  if (entry.waiters.size() > 1) return handoff;
  // A thread of its own per pending name: the lookup may block for as long as the name servers take.
  std::thread([host] {
    LookupResult result = blocking_lookup(host);
    Pending done;
    {
      std::lock_guard guard(table_mutex());
      auto it = table().find(host);
      done = std::move(it->second);
      table().erase(it);
    }
    for (const auto& waiter : done.waiters) waiter->deliver(result);
  }).detach();
  return handoff;
}

}  // namespace

Task<LookupResult> lookup_host(const std::string& host) {
  error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return LookupResult{{}, {literal}};
  auto loop = co_await asio::this_coro::executor;
  auto [reply, result] = make_oneshot<LookupResult>();
  Handoff<LookupResult>::Waiting waiting(start_or_join(host, std::move(loop), std::move(reply)));
  auto found = co_await result.wait();
  if (!found) co_return LookupResult{asio::error::operation_aborted, {}};
  co_return std::move(*found);
}

}  // namespace tavrin::runtime
