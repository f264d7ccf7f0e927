#pragma once
// Connecting a TCP socket to a host name or literal address, cancellable at every step: callers race it
// against their own time limit, and that limit must also bound a stalled name lookup.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

#include "common/task.hpp"

namespace tavrin::runtime {

// Gives the connect's error code; a cancelled lookup gives operation_aborted.
Task<boost::system::error_code> tcp_connect(asio::ip::tcp::socket& socket, const std::string& host,
                                            std::uint16_t port);

}  // namespace tavrin::runtime
