// The library's callbacks: they run inside our own library calls and only record what happened.

#include <fmt/format.h>
#include <mosquitto.h>

#include <cstring>

#include "mqtt/client/event_loop_impl.hpp"

namespace tavrin::mqtt::client {

void EventLoop::Impl::on_connect(mosquitto*, void* obj, int rc) {
  auto* self = static_cast<Impl*>(obj);
  if (rc != 0) {
    self->connack_refusal = rc;
    return;
  }
  self->state = State::kConnected;
  self->inflight.clear();  // the library resends what was pending; only new publishes count now
  self->push({ConnectionEvent::Kind::kConnAck, {}, {}, false, {}});
}

void EventLoop::Impl::on_disconnect(mosquitto*, void* obj, int rc) {
  static_cast<Impl*>(obj)->disconnect_rc = rc;
}

void EventLoop::Impl::on_publish(mosquitto*, void* obj, int mid) {
  static_cast<Impl*>(obj)->inflight.erase(mid);
}

void EventLoop::Impl::on_unsubscribe(mosquitto*, void* obj, int mid) {
  auto* self = static_cast<Impl*>(obj);
  if (self->unsubscribe_mid != mid) return;
  self->unsubscribe_mid.reset();
  self->unsubscribed_quietly = !self->heard_in_round;
  ++self->leave->rounds;
}

void EventLoop::Impl::on_message(mosquitto*, void* obj, const mosquitto_message* message) {
  auto* self = static_cast<Impl*>(obj);
  self->heard_in_round = true;
  const std::size_t topic_len = message->topic ? std::strlen(message->topic) : 0;
  const std::size_t payload_len = message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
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

}  // namespace tavrin::mqtt::client
