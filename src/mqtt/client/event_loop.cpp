#include "mqtt/client/event_loop.hpp"

#include <mosquitto.h>

#include <cerrno>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "mqtt/client/event_loop_impl.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kTarget = "tavrin::mqtt::client";

}  // namespace

Result<void> EventLoop::Impl::publish(const std::string& topic, const std::string& payload, std::uint8_t qos,
                                      bool retain) {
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

Result<void> EventLoop::Impl::subscribe(const std::string& filter, std::uint8_t qos) {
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
void EventLoop::Impl::unsubscribe() {
  heard_in_round = false;
  int mid = 0;
  errno = 0;
  const int rc = mosquitto_unsubscribe(mosq, &mid, leave->filter.c_str());
  const int saved = errno;
  if (rc == MOSQ_ERR_SUCCESS) unsubscribe_mid = mid;
  after_call(MOSQ_ERR_SUCCESS, saved);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Only without a connection, which took the subscription with it.
    logging::debug(kTarget, "could not unsubscribe from {}: {}", shown_topic(leave->filter),
                   describe(rc, saved));
    push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
  }
}

// Once, when the handles asked to leave: without a connection there is no subscription to leave.
void EventLoop::Impl::begin_leaving() {
  if (!leave->requested || leaving) return;
  leaving = true;
  if (socket && state == State::kConnected) {
    unsubscribe();
  } else {
    push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
  }
}

// After a read: the round that an acknowledgement ended.
void EventLoop::Impl::after_unsuback() {
  if (!unsubscribed_quietly) return;
  const bool quiet = *unsubscribed_quietly;
  unsubscribed_quietly.reset();
  if (socket && !quiet) {
    unsubscribe();
  } else {
    push({ConnectionEvent::Kind::kUnsubscribed, {}, {}, false, {}});
  }
}

void EventLoop::Impl::serve(ClientRequest request) {
  switch (request.kind) {
    case ClientRequest::Kind::kPublish:
      if (auto ok = publish(request.topic, request.payload, request.qos, request.retain); !ok) {
        logging::debug(kTarget, "dropping a publish to {}: {}", shown_topic(request.topic), ok.error());
      }
      break;
    case ClientRequest::Kind::kSubscribe:
      if (auto ok = subscribe(request.topic, request.qos); !ok) {
        logging::debug(kTarget, "dropping a subscription to {}: {}", shown_topic(request.topic), ok.error());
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
