#include "config/client_packets.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/config_file.hpp"
#include "config/presence_settings.hpp"
#include "mqtt/client/legacy_mqtt.hpp"
#include "mqtt/client/messages.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/client/presence_mqtt.hpp"
#include "mqtt/client/topic_template.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::mqtt::client {
namespace {

// A listener that plays a broker just far enough to read what a client sends first.
class FirstPacket {
 public:
  FirstPacket() : fd_(testing::listen_loopback(port_, 4)) {}
  ~FirstPacket() { ::close(fd_); }
  FirstPacket(const FirstPacket&) = delete;
  FirstPacket& operator=(const FirstPacket&) = delete;

  config::BrokerAddress address() const { return {"127.0.0.1", port_}; }

  // The whole first packet of the next connection, or nothing within 20 s.
  std::optional<std::string> read() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return std::nullopt;
    std::string packet;
    const auto take = [&](std::size_t n) {
      while (n > 0) {
        pollfd q{conn, POLLIN, 0};
        char buf[4096];
        if (::poll(&q, 1, 20000) != 1) return false;
        const ssize_t got = ::recv(conn, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) return false;
        packet.append(buf, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
      }
      return true;
    };
    std::size_t remaining = 0;
    bool whole = take(1);
    for (std::size_t shift = 0; whole; shift += 7) {
      whole = take(1);
      const auto byte = static_cast<unsigned char>(packet.back());
      remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    whole = whole && take(remaining);
    ::close(conn);
    if (!whole) return std::nullopt;
    return packet;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// The sizes validation works with are those of what the clients send: the connect packets, read off
// the wire, and the largest service status message the main client builds.
TEST(ClientIdPackets, AreTheSizesOfWhatTheClientsSend) {
  testing::LogCapture log;
  runtime::Runtime rt;
  config::ConfigFile file;
  // Escaped in the JSON, two bytes each in UTF-8, and in the status topic twice.
  file.mqtt.clientId = "locker \"\\ \xC3\xA9";
  file.mqtt.topics.serviceStatus = "/a/{serviceId}//{serviceId}x/{serviceId}/";
  file.legacy.enabled = true;
  file.legacy.topic = "legacy/topic";
  config::PresenceConfigFile presence;
  presence.topic = "presence/topic";
  presence.disconnectedPayload = "gone";
  file.presence = presence;
  const std::string& id = file.mqtt.clientId;
  const auto packets = config::client_id_packets(file, id);
  ASSERT_EQ(packets.size(), 4u);

  auto topics = std::make_shared<TopicSet>(make_topic_set(file.mqtt, 0));
  const OutboundMessage status = service_status(*topics, false, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(packets[1].what, "service status message");
  EXPECT_EQ(packets[1].size,
            config::publish_packet_size(status.topic.size(), status.payload.size(), status.qos));

  auto [tx, rx] = testing::on_loop(rt, [] { return runtime::make_queue<LockCommand>(8); });
  std::vector<runtime::TaskHandle> tasks;
  // A listener of its own for each client: one that retries must not reach the next one's.
  const auto read_connect = [&](std::size_t index, const auto& start) {
    SCOPED_TRACE(packets[index].what);
    FirstPacket broker;
    testing::on_loop(rt, [&] { start(broker.address()); });
    const auto packet = broker.read();
    ASSERT_TRUE(packet);
    EXPECT_EQ(static_cast<unsigned char>(packet->front()), 0x10u);  // CONNECT
    EXPECT_EQ(packet->size(), packets[index].size);
  };
  EXPECT_EQ(packets[0].what, "main client's connect packet");
  read_connect(0, [&](const config::BrokerAddress& address) {
    auto [client, pump] = MqttClient::start(rt.executor(), address, id,
                                            std::shared_ptr<const TopicSet>(topics), tx, PumpSettings{50ms});
    tasks.push_back(std::move(pump));
  });
  EXPECT_EQ(packets[2].what, "legacy client's connect packet");
  read_connect(2, [&](const config::BrokerAddress& address) {
    auto [client, pump] =
        LegacyMqtt::start(rt.executor(), address, id + "-legacy", *file.legacy.topic, tx, PumpSettings{50ms});
    tasks.push_back(std::move(pump));
  });
  EXPECT_EQ(packets[3].what, "presence client's connect packet");
  read_connect(3, [&](const config::BrokerAddress& address) {
    auto started = PresenceMqtt::start(rt.executor(), address, id + "-presence",
                                       config::PresenceSettings::resolve(file.presence), PumpSettings{50ms});
    tasks.push_back(std::move(started.pump));
    tasks.push_back(std::move(started.heartbeat));
  });
  for (auto& task : tasks) {
    testing::on_loop(rt, [&] { task.abort(); });
    EXPECT_TRUE(testing::run_task(rt, task.join_for(20s)));
  }
  testing::drop_on_loop(rt, tx, rx, tasks);
}

}  // namespace
}  // namespace tavrin::mqtt::client
