// A second reference for the board-exchange benchmark: the least an event-loop program can do for the
// same exchanges — one Asio loop thread, one coroutine, a non-blocking socket read through the reactor
// and a timer between passes, with none of the daemon's tasks, queues or reply slots. The gap between it
// and the blocking client is the price of the event loop itself; the gap between the daemon and it is
// the daemon's own.
//   bench-event-loop-client PORT INTERVAL_MS [BOARDS]   (boards 0..BOARDS-1; runs until SIGINT or SIGTERM)

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference_exchange.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> poll(tcp::socket& socket, std::chrono::milliseconds period, int boards) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  const auto queries = tavrin::bench::status_queries(boards);
  asio::steady_timer timer(socket.get_executor());
  auto next = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buffer;
  std::uint8_t chunk[256];
  for (;;) {
    for (const auto& query : queries) {
      boost::system::error_code ec;
      socket.write_some(asio::buffer(query), ec);
      if (ec) co_return;
      for (;;) {
        auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), token);
        if (read_ec) co_return;
        if (tavrin::bench::take_reply(buffer, chunk, n)) break;
      }
    }
    next += period;
    timer.expires_at(next);
    auto [wait_ec] = co_await timer.async_wait(token);
    if (wait_ec) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench-event-loop-client PORT INTERVAL_MS [BOARDS]\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::atoi(argv[1]))}, ec);
  if (ec) {
    std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    return 1;
  }
  socket.set_option(tcp::no_delay(true));
  socket.non_blocking(true);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  const int boards = argc == 4 ? std::atoi(argv[3]) : 1;
  asio::co_spawn(io, poll(socket, std::chrono::milliseconds(std::atol(argv[2])), boards),
                 [&](std::exception_ptr) { io.stop(); });
  io.run();
  return 0;
}
