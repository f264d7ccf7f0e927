#pragma once
// The benchmark's own broker client: libmosquitto with its network thread, publishing without waiting
// and stamping every message it receives on the monotonic clock as it arrives, so a figure can be
// taken from the publish call to a peer's reception.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace tavrin::bench {

class MqttPeer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Arrival {
    std::string topic;
    Clock::time_point at;
  };

  // Connects and subscribes to `filters` at QoS 1, waiting for the acknowledgements; throws otherwise.
  MqttPeer(std::uint16_t port, const std::vector<std::string>& filters);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // QoS 1, not waiting for the acknowledgement; throws when libmosquitto refuses it.
  void publish(const std::string& topic, const std::string& payload);

  std::size_t arrivals() const;
  Arrival arrival(std::size_t index) const;
  // Waits until at least `n` messages arrived; false after `limit`.
  bool wait_arrivals(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  static void on_connect(mosquitto*, void* self, int rc);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_message(mosquitto*, void* self, const mosquitto_message* message);

  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int connect_rc_ = -1;
  int subscribed_ = 0;
  std::vector<Arrival> arrivals_;
};

}  // namespace tavrin::bench
