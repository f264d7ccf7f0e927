// Driving the socket: each step waits for the socket, a request or the keep-alive tick, and serves
// what came.

#include <mosquitto.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>

#include "mqtt/client/event_loop_impl.hpp"

namespace tavrin::mqtt::client {

namespace {

// Incoming events read ahead while the pump holds them (see poll_until); at most 10 KiB each.
constexpr std::size_t kHeldEvents = 256;

}  // namespace

// The library's periodic call only sends the keep-alive ping and notices a missing answer to it, so
// a quarter of the keep-alive is often enough; calling it every second cost an idle daemon three
// wake-ups a second.
std::chrono::steady_clock::duration EventLoop::Impl::misc_period(std::chrono::seconds keep_alive) {
  return std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), keep_alive / 4);
}

// Called for each new socket: what the waits of the one before report no longer counts.
void EventLoop::Impl::watch_new_socket() {
  Readiness& ready = *readiness;
  ++ready.connection;
  ready.read_waiting = ready.write_waiting = false;
  ready.readable = ready.writable = false;
}

// Starts the waits that the coming step needs and that are not running yet.
void EventLoop::Impl::watch(bool read, bool write) {
  Readiness& ready = *readiness;
  const asio::any_io_executor ex = socket->get_executor();
  auto on_socket = [this_readiness = readiness, connection = ready.connection](bool Readiness::*waiting,
                                                                               bool Readiness::*seen) {
    return [this_readiness, connection, waiting, seen](boost::system::error_code ec) {
      Readiness& s = *this_readiness;
      if (s.connection != connection || ec == asio::error::operation_aborted) return;
      s.*waiting = false;
      // Any other error: the library's next call on the socket reports it.
      s.*seen = true;
      s.wake();
    };
  };
  if (read && !ready.read_waiting && !ready.readable) {
    ready.read_waiting = true;
    socket->async_wait(asio::posix::descriptor_base::wait_read,
                       on_socket(&Readiness::read_waiting, &Readiness::readable));
  }
  if (write && !ready.write_waiting && !ready.writable) {
    ready.write_waiting = true;
    socket->async_wait(asio::posix::descriptor_base::wait_write,
                       on_socket(&Readiness::write_waiting, &Readiness::writable));
  }
  if (!ready.misc_waiting && !ready.misc_due) {
    if (!misc_timer) misc_timer.emplace(ex);
    ready.misc_waiting = true;
    misc_timer->expires_at(next_misc);
    misc_timer->async_wait([this_readiness = readiness](boost::system::error_code ec) {
      Readiness& s = *this_readiness;
      s.misc_waiting = false;
      if (ec == asio::error::operation_aborted) return;
      s.misc_due = true;
      s.wake();
    });
  }
}

bool EventLoop::Impl::may_take() const {
  return socket && state == State::kConnected && !disconnect_requested && !requests_ended &&
         !mosquitto_want_write(mosq) && inflight.size() < options.max_inflight;
}

// Waits for whatever comes first: the socket readable or (when the library has something to write)
// writable, a request (when we may take one), or the keep-alive tick, and serves what came.
// `wake`, when given, is waited for as well: step() then gives true when it won. With `hold`,
// incoming events are read only until kHeldEvents wait unreturned; the broker and TCP hold the rest
// back.
Task<bool> EventLoop::Impl::step(const std::function<Task<void>()>* wake, bool hold) {
  using namespace asio::experimental::awaitable_operators;
  begin_leaving();
  if (!socket) co_return false;
  const bool want_write = mosquitto_want_write(mosq);
  const bool take = may_take();
  // Reading on past the bound only while our own publishes wait for their acknowledgements: without
  // them no request is taken, and the task that fills our queue may be the one we wait for.
  const bool read_more = !hold || pending.size() < kHeldEvents || inflight.size() >= options.max_inflight;
  watch(read_more, want_write);
  const Readiness& ready = *readiness;
  auto due = [&ready, read_more, want_write] {
    return (read_more && ready.readable) || (want_write && ready.writable) || ready.misc_due;
  };
  // Taken before the wait only when no wait follows: a wait that loses the race with `wake` then
  // cannot have dropped a request.
  std::optional<ClientRequest> request;
  if (take) request = requests.try_recv();
  if (!request && !due()) {
    if (wake != nullptr) {
      auto woke = co_await (requests.ready_or(take, due) || (*wake)());
      if (woke.index() == 1) co_return true;
    } else {
      const bool waited = co_await requests.ready_or(take, due);
      (void)waited;  // a cancelled wait serves what is there, as any other wake-up
    }
    if (take) request = requests.try_recv();
    begin_leaving();
  }
  if (request) {
    serve(std::move(*request));
  } else if (take && requests.ended()) {
    requests_ended = true;
  }
  Readiness& seen = *readiness;
  if (socket && read_more && seen.readable) {
    seen.readable = false;
    errno = 0;
    const int rc = mosquitto_loop_read(mosq, 1);
    after_call(rc, errno);
    after_unsuback();
  }
  // The socket may be gone after the read; the library wants to write only on an open one.
  if (socket && seen.writable && mosquitto_want_write(mosq)) {
    seen.writable = false;
    errno = 0;
    const int rc = mosquitto_loop_write(mosq, 1);
    after_call(rc, errno);
  }
  seen.misc_due = false;
  if (socket && std::chrono::steady_clock::now() >= next_misc) {
    errno = 0;
    const int rc = mosquitto_loop_misc(mosq);
    after_call(rc, errno);
    next_misc = std::chrono::steady_clock::now() + misc_period(options.keep_alive);
  }
  co_return false;
}

}  // namespace tavrin::mqtt::client
