#include "mqtt/client/event_loop.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/name_lookup.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kTarget = "tavrin::mqtt::client";
// The library's periodic call only sends the keep-alive ping and notices a missing answer to it, so
// a quarter of the keep-alive is often enough; calling it every second cost an idle daemon three
// wake-ups a second.
std::chrono::steady_clock::duration misc_period(std::chrono::seconds keep_alive) {
  return std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), keep_alive / 4);
}
constexpr auto kLingerLimit = std::chrono::seconds(2);
// Incoming events read ahead while the pump holds them (see poll_until); at most 10 KiB each.
constexpr std::size_t kHeldEvents = 256;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) throw std::runtime_error("mosquitto_lib_init failed");
  });
}

std::string describe(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return saved_errno != 0 ? std::strerror(saved_errno) : "system error";
  // libmosquitto 2.0.11 has no text of its own for this one.
  if (rc == MOSQ_ERR_KEEPALIVE) return "no answer from the broker within the keep-alive interval";
  return mosquitto_strerror(rc);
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

// ---------------------------------------------------------------------------------------------------
// EventLoop

// libmosquitto owns its socket and closes it itself on errors. Asio watches a duplicate of it, so a
// descriptor number the library closed (and the system may hand out again) is never deregistered or
// closed by us; we close only our duplicate, right after the library call that ended the connection.
struct EventLoop::Impl {
  enum class State { kIdle, kConnecting, kConnected };

  Impl(ClientOptions o, runtime::Receiver<ClientRequest> r, std::shared_ptr<LeaveRequest> l)
      : options(std::move(o)), requests(std::move(r)), leave(std::move(l)) {
    leave->wake = requests.waker();
    init_library();
    create();
  }
  ~Impl() {
    closing.reset();
    socket.reset();
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  void create() {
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

  Task<Result<void>> open() {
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
  void after_call(int rc, int saved_errno) {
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

  void push(ConnectionEvent event) { pending.push_back(std::move(event)); }

  Result<void> publish(const std::string& topic, const std::string& payload, std::uint8_t qos, bool retain) {
    if (auto ok = check_publish(topic, payload, options.max_outgoing_packet); !ok) return ok;
    if (mosq == nullptr || state != State::kConnected) return unexpected(std::string("not connected"));
    int mid = 0;
    errno = 0;
    const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    const int saved = errno;
    if (rc == MOSQ_ERR_SUCCESS && qos > 0) inflight.insert(mid);
    // A failed write leaves the socket open; the next read or write reports the broken connection.
    after_call(MOSQ_ERR_SUCCESS, saved);
    if (rc != MOSQ_ERR_SUCCESS) return unexpected(describe(rc, saved));
    return {};
  }

  Result<void> subscribe(const std::string& filter, std::uint8_t qos) {
    if (auto ok = check_filter(filter); !ok) return ok;
    if (mosq == nullptr || state != State::kConnected) return unexpected(std::string("not connected"));
    errno = 0;
    const int rc = mosquitto_subscribe(mosq, nullptr, filter.c_str(), qos);
    const int saved = errno;
    after_call(MOSQ_ERR_SUCCESS, saved);
    if (rc != MOSQ_ERR_SUCCESS) return unexpected(describe(rc, saved));
    return {};
  }

  // One round of leaving the filter. A broker holds back what exceeds its in-flight window for us
  // and sends it as our acknowledgements come in, also after an unsubscribe; it has nothing left only
  // when a round passes without a message: our acknowledgements all went ahead of the request.
  void unsubscribe() {
    heard_in_round = false;
    int mid = 0;
    errno = 0;
    const int rc = mosquitto_unsubscribe(mosq, &mid, leave->filter.c_str());
    const int saved = errno;
    if (rc == MOSQ_ERR_SUCCESS) unsubscribe_mid = mid;
    after_call(MOSQ_ERR_SUCCESS, saved);
    if (rc != MOSQ_ERR_SUCCESS) {
      // Only without a connection, which took the subscription with it.
      logging::debug(kTarget, "could not unsubscribe from {}: {}", leave->filter, describe(rc, saved));
      push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
    }
  }

  // Once, when the handles asked to leave: without a connection there is no subscription to leave.
  void begin_leaving() {
    if (!leave->requested || leaving) return;
    leaving = true;
    if (socket && state == State::kConnected) {
      unsubscribe();
    } else {
      push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
    }
  }

  // After a read: the round that an acknowledgement ended.
  void after_unsuback() {
    if (!unsubscribed_quietly) return;
    const bool quiet = *unsubscribed_quietly;
    unsubscribed_quietly.reset();
    if (socket && !quiet) {
      unsubscribe();
    } else {
      push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
    }
  }

  void serve(ClientRequest request) {
    switch (request.kind) {
      case ClientRequest::Kind::kPublish:
        if (auto ok = publish(request.topic, request.payload, request.qos, request.retain); !ok) {
          logging::debug(kTarget, "dropping a publish to {}: {}", request.topic, ok.error());
        }
        break;
      case ClientRequest::Kind::kSubscribe:
        if (auto ok = subscribe(request.topic, request.qos); !ok) {
          logging::debug(kTarget, "dropping a subscription to {}: {}", request.topic, ok.error());
        }
        break;
      case ClientRequest::Kind::kDisconnect: {
        disconnect_requested = true;
        errno = 0;
        const int rc = mosquitto_disconnect(mosq);
        after_call(rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_SUCCESS : rc, errno);
        break;
      }
    }
  }

  // What the socket and the keep-alive timer reported, kept across steps. A wait, once started, stays
  // until it completes: a step starts no new reactor registration while nothing happened.
  struct Readiness {
    explicit Readiness(runtime::Receiver<ClientRequest>::Waker w) : wake(std::move(w)) {}
    runtime::Receiver<ClientRequest>::Waker wake;
    std::uint64_t connection = 0;  // the socket that the socket waits below are for
    bool read_waiting = false;
    bool write_waiting = false;
    bool misc_waiting = false;
    bool readable = false;
    bool writable = false;
    bool misc_due = false;
  };

  // Called for each new socket: what the waits of the one before report no longer counts.
  void watch_new_socket() {
    Readiness& ready = *readiness;
    ++ready.connection;
    ready.read_waiting = ready.write_waiting = false;
    ready.readable = ready.writable = false;
  }

  // Starts the waits that the coming step needs and that are not running yet.
  void watch(bool read, bool write) {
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

  bool may_take() const {
    return socket && state == State::kConnected && !disconnect_requested && !requests_ended &&
           !mosquitto_want_write(mosq) && inflight.size() < options.max_inflight;
  }

  // Waits for whatever comes first: the socket readable or (when the library has something to write)
  // writable, a request (when we may take one), or the keep-alive tick, and serves what came.
  // `wake`, when given, is waited for as well: step() then gives true when it won. With `hold`,
  // incoming events are read only until kHeldEvents wait unreturned; the broker and TCP hold the rest
  // back.
  Task<bool> step(const std::function<Task<void>()>* wake = nullptr, bool hold = false) {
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

  // Closing a socket with unread input (a PUBACK, say) resets the connection, and the broker may
  // then drop our DISCONNECT unread and publish the will after all. So: send FIN after the
  // DISCONNECT, read until the broker closes its side (it does on DISCONNECT), then close.
  Task<void> close_gracefully() {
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

  static Task<void> forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Library callbacks: they run inside our own library calls and only record what happened.
  static void on_connect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Impl*>(obj);
    if (rc != 0) {
      self->connack_refusal = rc;
      return;
    }
    self->state = State::kConnected;
    self->inflight.clear();  // the library resends what was pending; only new publishes count now
    self->push({ConnectionEvent::Kind::kConnAck, {}, {}, false, {}});
  }
  static void on_disconnect(mosquitto*, void* obj, int rc) { static_cast<Impl*>(obj)->disconnect_rc = rc; }
  static void on_publish(mosquitto*, void* obj, int mid) { static_cast<Impl*>(obj)->inflight.erase(mid); }
  static void on_unsubscribe(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<Impl*>(obj);
    if (self->unsubscribe_mid != mid) return;
    self->unsubscribe_mid.reset();
    self->unsubscribed_quietly = !self->heard_in_round;
  }
  static void on_message(mosquitto*, void* obj, const mosquitto_message* message) {
    auto* self = static_cast<Impl*>(obj);
    self->heard_in_round = true;
    const std::size_t topic_len = message->topic ? std::strlen(message->topic) : 0;
    const std::size_t payload_len =
        message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
    const std::size_t size =
        publish_packet_size(topic_len, payload_len, static_cast<std::uint8_t>(message->qos));
    ConnectionEvent event;
    event.topic.assign(message->topic, topic_len);
    if (size > self->options.max_incoming_packet) {
      // One client allowed to publish must not cost every other one the connection: the message goes,
      // the connection stays.
      event.kind = ConnectionEvent::Kind::kOversized;
      event.error = fmt::format("incoming packet of {} bytes exceeds the limit of {} bytes", size,
                                self->options.max_incoming_packet);
      self->push(std::move(event));
      return;
    }
    event.kind = ConnectionEvent::Kind::kPublish;
    event.payload.assign(static_cast<const char*>(message->payload), payload_len);
    event.retain = message->retain;
    self->push(std::move(event));
  }

  ClientOptions options;
  runtime::Receiver<ClientRequest> requests;
  mosquitto* mosq = nullptr;
  std::string create_error;
  std::optional<asio::posix::stream_descriptor> socket;
  std::optional<asio::posix::stream_descriptor> closing;  // after our DISCONNECT, until closed
  State state = State::kIdle;
  bool disconnect_requested = false;
  bool requests_ended = false;
  std::deque<ConnectionEvent> pending;
  std::set<int> inflight;  // QoS 1 publishes of this connection awaiting PUBACK
  std::optional<int> disconnect_rc;
  std::optional<int> connack_refusal;
  std::shared_ptr<LeaveRequest> leave;
  bool leaving = false;                      // the unsubscribe rounds have begun
  std::optional<int> unsubscribe_mid;        // the round under way
  bool heard_in_round = false;               // a message came since the round began
  std::optional<bool> unsubscribed_quietly;  // the round just acknowledged, and whether it was quiet
  std::chrono::steady_clock::time_point next_misc =
      std::chrono::steady_clock::now() + misc_period(options.keep_alive);
  std::shared_ptr<Readiness> readiness = std::make_shared<Readiness>(requests.waker());
  std::optional<asio::steady_timer> misc_timer;  // made with the first socket's executor
};

EventLoop::EventLoop(ClientOptions options, runtime::Receiver<ClientRequest> requests,
                     std::shared_ptr<LeaveRequest> leave)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(requests), std::move(leave))) {}
EventLoop::~EventLoop() = default;
EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;

Task<ConnectionEvent> EventLoop::poll() {
  Impl& s = *impl_;
  for (;;) {
    s.begin_leaving();
    if (!s.pending.empty()) {
      ConnectionEvent event = std::move(s.pending.front());
      s.pending.pop_front();
      if (event.kind == ConnectionEvent::Kind::kOutgoingDisconnect) co_await s.close_gracefully();
      co_return event;
    }
    if (!s.socket) {
      if (s.disconnect_requested) {
        // A disconnect asked for while the connection was going down ends the loop's work as well.
        s.push({ConnectionEvent::Kind::kOutgoingDisconnect, {}, {}, false, {}});
        continue;
      }
      auto opened = co_await s.open();
      if (!opened) co_return ConnectionEvent{ConnectionEvent::Kind::kError, {}, {}, false, opened.error()};
      continue;
    }
    co_await s.step();
  }
}

Task<ConnectionEvent> EventLoop::poll_until(std::function<Task<void>()> wake) {
  Impl& s = *impl_;
  for (;;) {
    if (!s.socket) {
      // Nothing to serve without a connection; reconnecting waits until the held events are taken.
      co_await wake();
      break;
    }
    const bool woken = co_await s.step(&wake, true);
    if (woken) break;
  }
  ConnectionEvent event;
  event.kind = ConnectionEvent::Kind::kWoken;
  co_return event;
}

Result<void> EventLoop::publish_now(const std::string& topic, const std::string& payload, std::uint8_t qos,
                                    bool retain) {
  return impl_->publish(topic, payload, qos, retain);
}

Result<void> EventLoop::subscribe_now(const std::string& filter, std::uint8_t qos) {
  return impl_->subscribe(filter, qos);
}

bool EventLoop::taking() const { return !impl_->leave->requested; }

void EventLoop::confirm_unsubscribed() { impl_->leave->reply.send(true); }

std::pair<RequestHandle, EventLoop> make_connection(ClientOptions options) {
  auto [tx, rx] = runtime::make_queue<ClientRequest>(options.request_queue_capacity);
  const std::size_t max_packet = options.max_outgoing_packet;
  auto leave = std::make_shared<LeaveRequest>();
  return {RequestHandle(std::move(tx), max_packet, leave),
          EventLoop(std::move(options), std::move(rx), leave)};
}

}  // namespace tavrin::mqtt::client
