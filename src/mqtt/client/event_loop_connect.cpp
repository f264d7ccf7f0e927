// Setting up the library's client, connecting, and noticing the end of a connection.

#include <fcntl.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"
#include "config/broker_address.hpp"
#include "mqtt/client/event_loop_impl.hpp"
#include "runtime/name_lookup.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr auto kLingerLimit = std::chrono::seconds(2);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) throw std::runtime_error("mosquitto_lib_init failed");
  });
}

// Literal addresses for libmosquitto, which would otherwise call getaddrinfo itself on the event-loop
// thread: a slow name server would then hold every task of the program for every attempt.
Task<Result<std::vector<std::string>>> broker_addresses(const std::string& host,
                                                        std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto woke = co_await (runtime::lookup_host(host) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (woke.index() == 1) {
    co_return unexpected(
        fmt::format("no answer to the name lookup of {} within {}", host,
                    duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(limit))));
  }
  auto& found = std::get<0>(woke);
  if (found.error) co_return unexpected(fmt::format("could not look up {}: {}", host, found.error.message()));
  if (found.addresses.empty()) co_return unexpected(fmt::format("{} has no address", host));
  std::vector<std::string> texts;
  for (const auto& address : found.addresses) texts.push_back(address.to_string());
  co_return texts;
}

}  // namespace

std::string EventLoop::Impl::describe(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return saved_errno != 0 ? std::strerror(saved_errno) : "system error";
  // libmosquitto 2.0.11 has no text of its own for this one.
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive interval";
  return mosquitto_strerror(rc);
}

EventLoop::Impl::Impl(ClientOptions o, runtime::Receiver<ClientRequest> r, std::shared_ptr<LeaveRequest> l)
    : options(std::move(o)), requests(std::move(r)), leave(std::move(l)) {
  leave->wake = requests.waker();
  init_library();
  create();
}
EventLoop::Impl::~Impl() {
  closing.reset();
  socket.reset();
  if (mosq != nullptr) mosquitto_destroy(mosq);
}

void EventLoop::Impl::create() {
  // An id the library refuses would take its failure path, which closes descriptor 0 (whatever
  // socket of ours holds that number) although it never opened it.
  if (auto usable = config::check_client_id(options.client_id); !usable) {
    create_error = usable.error();
    return;
  }
  mosq = mosquitto_new(options.client_id.c_str(), options.clean_session, this);
  if (mosq == nullptr) {
    create_error = std::strerror(errno);
    return;
  }
  mosquitto_connect_callback_set(mosq, &Impl::on_connect);
  mosquitto_disconnect_callback_set(mosq, &Impl::on_disconnect);
  mosquitto_message_callback_set(mosq, &Impl::on_message);
  mosquitto_publish_callback_set(mosq, &Impl::on_publish);
  mosquitto_unsubscribe_callback_set(mosq, &Impl::on_unsubscribe);
  int rc = mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, options.max_inflight);
  if (rc == MOSQ_ERR_SUCCESS && options.last_will) {
    const LastWill& will = *options.last_will;
    rc = mosquitto_will_set(mosq, will.topic.c_str(), static_cast<int>(will.payload.size()),
                            will.payload.data(), will.qos, will.retain);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    create_error = describe(rc, errno);
    mosquitto_destroy(mosq);
    mosq = nullptr;
  }
}

Task<Result<void>> EventLoop::Impl::open() {
  const auto ex = co_await asio::this_coro::executor;
  if (mosq == nullptr) {
    create();
    if (mosq == nullptr) co_return unexpected("could not set up the client: " + create_error);
  }
  // Bounded by the keep-alive, as the wait for the connection acknowledgement is.
  auto addresses = co_await broker_addresses(options.host, options.keep_alive);
  if (!addresses) co_return unexpected(addresses.error());
  disconnect_rc.reset();
  connack_refusal.reset();
  const auto keep_alive = static_cast<int>(options.keep_alive.count());
  // As the library does with the addresses of a name: the first one whose connect does not fail at
  // once (a refusal on loopback does) is the one that is tried.
  int rc = MOSQ_ERR_NO_CONN;
  int saved = 0;
  for (const std::string& address : *addresses) {
    errno = 0;
    rc = mosquitto_connect_async(mosq, address.c_str(), options.port, keep_alive);
    saved = errno;
    if (rc == MOSQ_ERR_SUCCESS) break;
  }
  if (rc != MOSQ_ERR_SUCCESS) co_return unexpected(describe(rc, saved));
  const int fd = mosquitto_socket(mosq);
  const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int err = errno;
    // Without a way to watch it the library's socket must go; only a new client object closes it.
    mosquitto_destroy(mosq);
    mosq = nullptr;
    co_return unexpected(fd < 0 ? std::string("no socket after connect") : std::string(std::strerror(err)));
  }
  socket.emplace(ex, copy);
  watch_new_socket();
  state = State::kConnecting;
  co_return Result<void>{};
}

// After every library call: notices when the library closed the connection and turns that into
// exactly one event.
void EventLoop::Impl::after_call(int rc, int saved_errno) {
  if (!socket) return;
  if (mosquitto_socket(mosq) >= 0) return;
  const bool was_connected = state == State::kConnected;
  state = State::kIdle;
  if (disconnect_requested && disconnect_rc && *disconnect_rc == MOSQ_ERR_SUCCESS) {
    // Our duplicate is the socket's last reference: poll() closes it gracefully.
    closing = std::move(socket);
    socket.reset();
    push({ConnectionEvent::Kind::kOutgoingDisconnect, {}, {}, false, {}});
    return;
  }
  socket.reset();
  std::string why;
  if (connack_refusal) {
    why = fmt::format("connection refused: {}", mosquitto_connack_string(*connack_refusal));
  } else if (rc != MOSQ_ERR_SUCCESS) {
    why = describe(rc, saved_errno);
  } else if (disconnect_rc && *disconnect_rc != MOSQ_ERR_SUCCESS) {
    why = describe(*disconnect_rc, saved_errno);
  } else {
    why = was_connected ? "the connection was lost" : "the connection failed";
  }
  push({ConnectionEvent::Kind::kError, {}, {}, false, std::move(why)});
  // A clean session: the broker has forgotten the subscription with the connection.
  if (unsubscribe_mid) {
    unsubscribe_mid.reset();
    unsubscribed_quietly.reset();
    push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
  }
}

// Closing a socket with unread input (a PUBACK, say) resets the connection, and the broker may
// then drop our DISCONNECT unread and publish the will after all. So: send FIN after the
// DISCONNECT, read until the broker closes its side (it does on DISCONNECT), then close.
Task<void> EventLoop::Impl::close_gracefully() {
  if (!closing) co_return;
  const int fd = closing->native_handle();
  ::shutdown(fd, SHUT_WR);
  asio::steady_timer limit(co_await asio::this_coro::executor, kLingerLimit);
  for (;;) {
    char buffer[512];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    using namespace asio::experimental::awaitable_operators;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto woke = co_await (closing->async_wait(asio::posix::descriptor_base::wait_read, token) ||
                          limit.async_wait(token));
    if (woke.index() == 1) break;
  }
  closing.reset();
}

}  // namespace tavrin::mqtt::client
