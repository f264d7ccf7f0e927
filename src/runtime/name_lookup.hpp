#pragma once
// Looking host names up without holding the event loop and without piling up lookups. The system's
// resolver cannot be cancelled, so a caller that gives up (its time limit passed, it was aborted)
// leaves its lookup running; the next caller for the same name joins that lookup instead of starting
// another. During a name-server outage at most one lookup per name is pending.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

#include "common/task.hpp"

namespace tavrin::runtime {

struct LookupResult {
  boost::system::error_code error;  // Asio's resolver errors (host_not_found, ...)
  // In the resolver's order, each once; may be empty without an error (no address of a usable family).
  std::vector<asio::ip::address> addresses;
};

// A literal address gives itself without a lookup. Cancelling the wait gives operation_aborted.
Task<LookupResult> lookup_host(const std::string& host);

}  // namespace tavrin::runtime
