/*
 * A test MQTT client on libmosquitto. The constructor connects, starts the library's network
 * thread and subscribes to each filter at QoS 1, blocking until each step is acknowledged. The
 * callbacks run on that thread: under `mutex_` they record the connect result, acknowledged
 * message ids and received messages, then wake `changed_`. The test thread's waits block on
 * `changed_` under the same mutex and recheck their predicate. Publishing uses QoS 1 and waits for
 * its acknowledgement the same way.
 */
#include "support/mqtt_probe.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace tavrin::testing {

namespace {

void init_library() {
  // The static local runs `mosquitto_lib_init` once per process, however many probes are built. A
  // failed result is kept, so every later probe throws too.
  static const int rc = mosquitto_lib_init();
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("mosquitto_lib_init failed");
}

std::string unique_id() {
  static std::atomic<int> counter{0};
  // The pid plus an atomic counter keeps ids distinct between probes in one process and between
  // test processes sharing a broker.
  return "probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

MqttProbe::MqttProbe(std::uint16_t port, std::vector<std::string> filters, std::string client_id,
                     bool persistent_session) {
  init_library();
  if (client_id.empty()) client_id = unique_id();
  // clean_session is the opposite of `persistent_session`, so a persistent probe's subscriptions
  // and queued QoS 1 messages outlive a disconnect. `this` comes back to the static callbacks as
  // `self`.
  mosq_ = mosquitto_new(client_id.c_str(), !persistent_session, this);
  if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, &MqttProbe::on_connect);
  // SUBACK ids go into `acked_` alongside PUBACK ids, so `wait_acked` serves both subscribe and
  // publish.
  mosquitto_subscribe_callback_set(mosq_, [](mosquitto* m, void* self, int mid, int, const int*) {
    on_publish(m, self, mid);  // either is an acknowledgement of our message id
  });
  mosquitto_publish_callback_set(mosq_, &MqttProbe::on_publish);
  mosquitto_message_callback_set(mosq_, &MqttProbe::on_message);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("probe could not connect to port " + std::to_string(port));
  }
  // `connected_` becomes true only on a return code of 0. A refused CONNECT, such as with
  // anonymous clients disallowed, leaves it false until `kWaitLimit` runs out.
  if (!wait_until([&] { return connected_; }, kWaitLimit)) {
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
    throw std::runtime_error("probe got no connection acknowledgement");
  }
  for (const std::string& filter : filters) {
    int mid = 0;
    if (mosquitto_subscribe(mosq_, &mid, filter.c_str(), 1) != MOSQ_ERR_SUCCESS || !wait_acked(mid)) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, true);
      mosquitto_destroy(mosq_);
      throw std::runtime_error("probe could not subscribe to " + filter);
    }
  }
}

MqttProbe::~MqttProbe() {
  mosquitto_disconnect(mosq_);
  // Not forced: a cancelled network thread can die between taking a message and freeing it (its
  // PUBACK write is a cancellation point), which the leak checker reports. After the DISCONNECT the
  // thread ends by itself, and a pending reconnect delay is cut short by loop_stop.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool MqttProbe::publish(const std::string& topic, const std::string& payload, bool retain) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                        retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  // The result reports the broker's PUBACK, not delivery to any subscriber.
  return wait_acked(mid);
}

bool MqttProbe::wait_acked(int mid) const {
  // `acked_` is never cleared, so an id acknowledged earlier also satisfies this wait.
  return wait_until([&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); }, kWaitLimit);
}

std::vector<ReceivedMessage> MqttProbe::messages() const {
  // Returns a copy taken under the lock, so callers iterate a snapshot while the network thread
  // keeps appending.
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<ReceivedMessage> MqttProbe::messages_on(const std::string& topic) const {
  std::vector<ReceivedMessage> out;
  for (auto& m : messages()) {
    if (m.topic == topic) out.push_back(m);
  }
  return out;
}

std::size_t MqttProbe::count(const std::string& topic, const std::string& payload) const {
  auto all = messages();
  return std::count_if(all.begin(), all.end(),
                       [&](const ReceivedMessage& m) { return m.topic == topic && m.payload == payload; });
}

void MqttProbe::clear() {
  std::lock_guard lock(mutex_);
  // Only received messages are dropped; `acked_` and the connection state stay.
  messages_.clear();
}

std::optional<ReceivedMessage> MqttProbe::wait_for(const std::function<bool(const ReceivedMessage&)>& match,
                                                   std::chrono::steady_clock::duration limit) const {
  std::optional<ReceivedMessage> found;
  wait_until(
      [&] {
        // The predicate runs with `mutex_` held, so `match` must not call a locking member of this
        // probe. The first match in arrival order wins, including messages received before the
        // call.
        for (const auto& m : messages_) {
          if (match(m)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<ReceivedMessage> MqttProbe::wait_for(const std::string& topic, const std::string& payload,
                                                   std::chrono::steady_clock::duration limit) const {
  return wait_for([&](const ReceivedMessage& m) { return m.topic == topic && m.payload == payload; }, limit);
}

bool MqttProbe::wait_for_count(const std::function<bool(const ReceivedMessage&)>& match, std::size_t n,
                               std::chrono::steady_clock::duration limit) const {
  // Counts every message received so far, not just new ones; n = 0 succeeds at once.
  return wait_until(
      [&] { return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(), match)) >= n; },
      limit);
}

template <class Pred>
bool MqttProbe::wait_until(Pred pred, std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  // `wait_for` with a predicate tests it before sleeping, absorbs spurious wakeups and returns the
  // predicate's value when the limit passes.
  return changed_.wait_for(lock, limit, pred);
}

void MqttProbe::on_connect(mosquitto*, void* self, int rc) {
  auto* probe = static_cast<MqttProbe*>(self);
  std::lock_guard lock(probe->mutex_);
  // This runs again on every reconnect, so `connected_` follows the latest CONNACK.
  probe->connect_rc_ = rc;
  probe->connected_ = rc == 0;
  probe->changed_.notify_all();
}

void MqttProbe::on_publish(mosquitto*, void* self, int mid) {
  auto* probe = static_cast<MqttProbe*>(self);
  std::lock_guard lock(probe->mutex_);
  probe->acked_.push_back(mid);
  probe->changed_.notify_all();
}

void MqttProbe::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto* probe = static_cast<MqttProbe*>(self);
  ReceivedMessage m;
  m.topic = message->topic;
  // An empty payload leaves `m.payload` empty without reading the pointer. The copy is made before
  // locking, keeping the lock short.
  if (message->payloadlen > 0) {
    m.payload.assign(static_cast<const char*>(message->payload),
                     static_cast<std::size_t>(message->payloadlen));
  }
  m.retain = message->retain;
  std::lock_guard lock(probe->mutex_);
  probe->messages_.push_back(std::move(m));
  probe->changed_.notify_all();
}

}  // namespace tavrin::testing
