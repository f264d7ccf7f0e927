#pragma once
// A plain MQTT client for tests, independent of the code under test: it subscribes to filters and
// records every message that arrives (topic, payload, retain flag), and it can publish. It runs
// libmosquitto's own network thread; every wait has a generous bound instead of a fixed sleep.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace tavrin::testing {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

class MqttProbe {
 public:
  static constexpr std::chrono::seconds kWaitLimit{20};

  // Connects and subscribes to each filter at QoS 1, waiting for the broker's acknowledgements;
  // throws when that does not happen in time. A persistent session (a fixed `client_id` is needed)
  // keeps its subscriptions and queued messages across reconnects, which the network thread makes by
  // itself after a lost connection.
  MqttProbe(std::uint16_t port, std::vector<std::string> filters, std::string client_id = "",
            bool persistent_session = false);
  ~MqttProbe();
  MqttProbe(const MqttProbe&) = delete;
  MqttProbe& operator=(const MqttProbe&) = delete;

  // Publishes at QoS 1 and waits for the broker's acknowledgement; false when that does not come.
  bool publish(const std::string& topic, const std::string& payload, bool retain = false);

  std::vector<ReceivedMessage> messages() const;
  std::vector<ReceivedMessage> messages_on(const std::string& topic) const;
  std::size_t count(const std::string& topic, const std::string& payload) const;
  void clear();

  // The first recorded message (also one that came earlier) that satisfies `match`.
  std::optional<ReceivedMessage> wait_for(const std::function<bool(const ReceivedMessage&)>& match,
                                          std::chrono::steady_clock::duration limit = kWaitLimit) const;
  std::optional<ReceivedMessage> wait_for(const std::string& topic, const std::string& payload,
                                          std::chrono::steady_clock::duration limit = kWaitLimit) const;
  // Waits until at least `n` messages satisfy `match`.
  bool wait_for_count(const std::function<bool(const ReceivedMessage&)>& match, std::size_t n,
                      std::chrono::steady_clock::duration limit = kWaitLimit) const;

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  template <class Pred>
  bool wait_until(Pred pred, std::chrono::steady_clock::duration limit) const;
  // Waits for the broker's acknowledgement of a subscribe or publish.
  bool wait_acked(int mid) const;

  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool connected_ = false;
  int connect_rc_ = -1;
  std::vector<int> acked_;  // acknowledged subscribe and publish message ids
  std::vector<ReceivedMessage> messages_;
};

}  // namespace tavrin::testing
