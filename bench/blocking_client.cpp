// The baseline of the board-exchange benchmark: the least a client can do for the same exchange as
// `tavrin-direct watch` or the daemon's monitor — one blocking socket, one status query per board per
// period, each read until its reply.
//   bench-blocking-client PORT INTERVAL_MS [BOARDS]   (boards 0..BOARDS-1; runs until SIGINT or SIGTERM)

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference_exchange.hpp"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench-blocking-client PORT INTERVAL_MS [BOARDS]\n");
    return 2;
  }
  tavrin::bench::stop_on_signals();
  using tavrin::bench::stop;

  const int fd = tavrin::bench::connect_module(std::atoi(argv[1]));
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }

  const auto queries = tavrin::bench::status_queries(argc == 4 ? std::atoi(argv[3]) : 1);
  const long period_ns = std::atol(argv[2]) * 1'000'000L;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  std::vector<std::uint8_t> buffer;
  while (!stop) {
    for (const auto& query : queries) {
      if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) {
        return stop ? 0 : 1;
      }
      for (;;) {
        std::uint8_t chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return stop ? 0 : 1;
        if (tavrin::bench::take_reply(buffer, chunk, static_cast<std::size_t>(n))) break;
      }
    }
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  ::close(fd);
  return 0;
}
