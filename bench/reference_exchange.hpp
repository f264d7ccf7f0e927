#pragma once
// What the benchmark's reference clients do for one board exchange, kept in one place so that they do
// exactly the same work: the connection to the module, the status queries of boards 0..n-1, and the
// reply taken out of the bytes read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/protocol.hpp"

namespace tavrin::bench {

// Set by SIGINT or SIGTERM once stop_on_signals() ran: the blocking references end their loop on it.
inline volatile sig_atomic_t stop = 0;
inline void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = [](int) { stop = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A blocking socket to the module on loopback `port`, without Nagle's delay as the daemon's link; -1
// when the connect fails.
inline int connect_module(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline std::vector<protocol::Frame> status_queries(int boards) {
  std::vector<protocol::Frame> queries;
  for (int b = 0; b < boards; ++b) {
    queries.push_back(
        protocol::build_status_query(protocol::BoardProtocol::ncu16l, static_cast<std::uint8_t>(b)));
  }
  return queries;
}

// Appends what was read and takes the first whole frame, parsed as a status reply; false while none is
// complete yet.
inline bool take_reply(std::vector<std::uint8_t>& buffer, const std::uint8_t* read, std::size_t n) {
  buffer.insert(buffer.end(), read, read + n);
  auto found = protocol::find_frame(protocol::BoardProtocol::ncu16l, buffer);
  if (!found) return false;
  (void)protocol::parse_status(protocol::BoardProtocol::ncu16l, found->bytes);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(found->end));
  return true;
}

}  // namespace tavrin::bench
