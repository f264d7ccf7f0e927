/*
 * Runs a libmosquitto client whose network thread, started by the constructor, calls the static
 * callbacks with the peer as user data. Those callbacks and the caller's threads share
 * connect_rc_, subscribed_ and arrivals_ under mutex_, and each change wakes changed_, which the
 * constructor and wait_arrivals block on. The constructor returns only once the broker has
 * accepted the connection and acknowledged one subscription per filter. After that, publish,
 * arrivals and arrival may be called from any thread.
 */
#include "mqtt_peer.hpp"

#include <mosquitto.h>

#include <stdexcept>

namespace tavrin::bench {

namespace {
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
};
}  // namespace

MqttPeer::MqttPeer(std::uint16_t port, const std::vector<std::string>& filters) {
  static LibraryInit init;
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &MqttPeer::on_connect);
  mosquitto_subscribe_callback_set(mosq_, &MqttPeer::on_subscribe);
  mosquitto_message_callback_set(mosq_, &MqttPeer::on_message);
  // A burst of commands must not queue behind twenty unacknowledged ones.
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, 1000);
  // Zero lifts libmosquitto's inflight limit for QoS 1 and 2 as well.
  mosquitto_max_inflight_messages_set(mosq_, 0);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("cannot connect to the broker");
  }
  // connect_rc_ stays -1 until on_connect stores the broker's code, so the wait ends on any reply,
  // and a nonzero code is a refusal.
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return connect_rc_ >= 0; }) ||
      connect_rc_ != 0) {
    // The lock is released first because stopping the loop joins the network thread, which may be
    // waiting for mutex_ in a callback.
    lock.unlock();
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("the broker did not accept the connection");
  }
  lock.unlock();
  for (const auto& f : filters) mosquitto_subscribe(mosq_, nullptr, f.c_str(), 1);
  lock.lock();
  // Each acknowledgement counts once in on_subscribe, so three filters wait for subscribed_ to
  // reach 3, and an empty list returns at once.
  const int wanted = static_cast<int>(filters.size());
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscribed_ >= wanted; })) {
    throw std::runtime_error("the broker did not acknowledge the subscriptions");
  }
}

MqttPeer::~MqttPeer() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void MqttPeer::publish(const std::string& topic, const std::string& payload) {
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS)
    throw std::runtime_error(std::string("publish failed: ") + mosquitto_strerror(rc));
}

std::size_t MqttPeer::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_.size();
}

MqttPeer::Arrival MqttPeer::arrival(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return arrivals_.at(index);
}

bool MqttPeer::wait_arrivals(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
}

void MqttPeer::on_connect(mosquitto*, void* self, int rc) {
  auto* peer = static_cast<MqttPeer*>(self);
  std::lock_guard lock(peer->mutex_);
  peer->connect_rc_ = rc;
  peer->changed_.notify_all();
}

void MqttPeer::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto* peer = static_cast<MqttPeer*>(self);
  std::lock_guard lock(peer->mutex_);
  ++peer->subscribed_;
  peer->changed_.notify_all();
}

void MqttPeer::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  // The time is taken before the lock so that contention with readers is not counted as latency.
  const auto at = Clock::now();
  auto* peer = static_cast<MqttPeer*>(self);
  std::lock_guard lock(peer->mutex_);
  peer->arrivals_.push_back(Arrival{message->topic, at});
  peer->changed_.notify_all();
}

}  // namespace tavrin::bench
