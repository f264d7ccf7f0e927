/*
 * Checks that the packet sizes configuration validation works with, through client_packets,
 * filter_size, expanded_topic_size and kMaxPacketSize, match what the MQTT clients really build
 * and send. take_packet splits a byte stream into whole packets for two helpers. FirstPacket
 * accepts one connection and returns its first packet, which is used to read each client's
 * CONNECT. WireTap proxies between the clients and a Mosquitto broker and records the type and
 * size of every packet in either direction. The table test finds each setting's longest accepted
 * length, checks the refusal one byte past it, then runs the clients at that length through the
 * tap.
 */
#include "mqtt/wire/client_packets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "config/presence_settings.hpp"
#include "config/sample_config.hpp"
#include "mqtt/client/legacy_mqtt.hpp"
#include "mqtt/client/messages.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "mqtt/client/presence_mqtt.hpp"
#include "mqtt/client/topic_template.hpp"
#include "mqtt/wire/packets.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_handle.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/mqtt_probe.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::mqtt::client {
namespace {

// Reads one whole packet (fixed header, remaining length, body) from the front of `bytes`; nothing
// while it is incomplete.
std::optional<std::string> take_packet(std::string& bytes) {
  // Byte 0 is the fixed header's type and flags, so the remaining length starts at index 1. It is
  // stored 7 bits per byte, lowest group first, and a set high bit means another byte follows.
  std::size_t remaining = 0;
  std::size_t at = 1;
  for (std::size_t shift = 0;; shift += 7, ++at) {
    // If the length itself is still incomplete, the buffer is left untouched.
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at]);
    remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  // For example, bytes 0x30 0x82 0x01 give remaining = 2 | (1 << 7) = 130, with at = 2 when the
  // loop breaks, so size = 2 + 1 + 130 = 133.
  const std::size_t size = at + 1 + remaining;
  if (bytes.size() < size) return std::nullopt;
  std::string packet = bytes.substr(0, size);
  // Only a whole packet is removed and any rest stays in place, so repeated calls split a stream
  // into packets.
  bytes.erase(0, size);
  return packet;
}

// A listener that plays a broker just far enough to read what a client sends first.
class FirstPacket {
 public:
  // listen_loopback receives port_, which address() later reports. port_ is declared before fd_,
  // so it is initialised first.
  FirstPacket() : fd_(testing::listen_loopback(port_, 4)) {}
  ~FirstPacket() { ::close(fd_); }
  FirstPacket(const FirstPacket&) = delete;
  FirstPacket& operator=(const FirstPacket&) = delete;

  config::BrokerAddress address() const { return {"127.0.0.1", port_}; }

  // The whole first packet of the next connection, or nothing within 20 s.
  std::optional<std::string> read() {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 20 s for a connection. poll returns 1 only when the single descriptor is ready.
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return std::nullopt;
    std::string bytes;
    std::optional<std::string> packet;
    // Reads until take_packet frames a whole packet. A timeout, a receive error or a closed peer
    // ends the loop with nothing. Bytes after the first packet are discarded with the connection.
    while (!packet) {
      pollfd q{conn, POLLIN, 0};
      char buf[4096];
      if (::poll(&q, 1, 20000) != 1) break;
      const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
      if (got <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(got));
      packet = take_packet(bytes);
    }
    ::close(conn);
    return packet;
  }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

// Sits between the clients and a real broker and records every whole packet that passes, either way:
// the sizes of what the clients write and take, read off the wire.
class WireTap {
 public:
  // What the tap keeps of each packet: its direction, its type and its full size including the
  // fixed header.
  struct Packet {
    bool from_client = false;
    unsigned char type = 0;  // the fixed header's first byte, high nibble
    std::size_t size = 0;
  };

  // The listener and the wake pipe exist before the thread starts, because run() polls both from
  // its first pass.
  explicit WireTap(std::uint16_t broker_port) : broker_port_(broker_port) {
    listen_fd_ = testing::listen_loopback(port_, 16);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
  }
  // A byte on the wake pipe makes run() return. Only after the join may pairs_ be touched here,
  // since it belongs to the tap's thread.
  ~WireTap() {
    (void)::write(wake_[1], "x", 1);
    thread_.join();
    for (const Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.broker);
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  config::BrokerAddress address() const { return {"127.0.0.1", port_}; }

  std::vector<Packet> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    packets_.clear();
  }
  // Whether `done` holds for the packets within 20 s.
  bool wait_for(const std::function<bool(const std::vector<Packet>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return done(packets_); });
  }

 private:
  // One proxied connection: the client's socket, the socket to the real broker, and each side's
  // bytes not yet framed into a whole packet.
  struct Pair {
    int client = -1;
    int broker = -1;
    std::string from_client;
    std::string from_broker;
  };

  // Records every whole packet the buffer holds and leaves a partial one for the next read. The
  // type is the first byte masked with 0xF0.
  void record(std::string& bytes, bool from_client) {
    while (auto packet = take_packet(bytes)) {
      std::lock_guard lock(mutex_);
      packets_.push_back({from_client, static_cast<unsigned char>(packet->front() & 0xF0), packet->size()});
      changed_.notify_all();
    }
  }

  // Forwards what one side sent; false once that side or the other is gone.
  bool forward(int from, int to, std::string& parsed, bool from_client) {
    // Bytes are forwarded before they are parsed. send loops because it may write less than asked,
    // and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    char buf[65536];
    const ssize_t got = ::recv(from, buf, sizeof buf, 0);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n = ::send(to, buf + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += n;
    }
    parsed.append(buf, static_cast<std::size_t>(got));
    record(parsed, from_client);
    return true;
  }

  void run() {
    for (;;) {
      // The poll list is rebuilt each pass because pairs_ changes. Index 0 is the wake pipe and 1
      // the listener; pair i has its client at 2 + 2i and its broker at 3 + 2i.
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.broker, POLLIN, 0});
      }
      // A failed poll, such as an interrupted one, simply retries.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      std::vector<std::size_t> gone;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        bool alive = true;
        // If the client side has died, the broker side is not read on this pass. Either side
        // ending closes both.
        if (fds[2 + 2 * i].revents != 0) alive = forward(p.client, p.broker, p.from_client, true);
        if (alive && fds[3 + 2 * i].revents != 0) alive = forward(p.broker, p.client, p.from_broker, false);
        if (!alive) gone.push_back(i);
      }
      // Erasing from the highest index down keeps the lower indices in gone valid.
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        ::close(pairs_[*it].client);
        ::close(pairs_[*it].broker);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      // Accepting after the scan keeps the new pair out of this pass, whose poll entries were
      // built without it.
      if (fds[1].revents != 0) {
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = testing::loopback(broker_port_);
        // When the broker cannot be reached, the client connection is closed at once.
        if (broker < 0 || ::connect(broker, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
          ::close(client);
          if (broker >= 0) ::close(broker);
          continue;
        }
        pairs_.push_back({client, broker, {}, {}});
      }
    }
  }

  std::uint16_t broker_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<Pair> pairs_;  // the tap's thread only
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Packet> packets_;
  std::thread thread_;
};

// Copies the client id and topic templates that validation sizes. The legacy topic is copied only
// when legacy is enabled, which relies on the optional holding a value. Presence is always filled
// from the resolved settings.
wire::ClientSettings settings_of(const config::ConfigFile& file, const config::PresenceSettings& presence) {
  wire::ClientSettings s;
  s.client_id = file.mqtt.clientId;
  s.service_status = file.mqtt.topics.serviceStatus;
  s.board_connection = file.mqtt.topics.boardConnection;
  s.lock_command = file.mqtt.topics.lockCommand;
  s.lock_response = file.mqtt.topics.lockResponse;
  s.lock_status = file.mqtt.topics.lockStatus;
  s.door_status = file.mqtt.topics.doorStatus;
  s.lock_detection = file.mqtt.topics.lockDetection;
  if (file.legacy.enabled) s.legacy_topic = *file.legacy.topic;
  s.presence =
      wire::ClientSettings::Presence{presence.topic, presence.connectedPayload, presence.disconnectedPayload};
  return s;
}

// Throws when no entry carries that name, so a missing packet fails the test with its name.
const wire::ClientPacket& packet_named(const std::vector<wire::ClientPacket>& packets,
                                       std::string_view what) {
  const auto it = std::find_if(packets.begin(), packets.end(), [&](const auto& p) { return p.what == what; });
  if (it == packets.end()) throw std::runtime_error("no packet " + std::string(what));
  return *it;
}

// The sizes validation works with are those of what the clients send: the connect packets, read off
// the wire, and the largest service status message the main client builds.
TEST(ClientIdPackets, AreTheSizesOfWhatTheClientsSend) {
  testing::LogCapture log;
  runtime::Runtime rt;
  config::ConfigFile file;
  // Escaped in the JSON, two bytes each in UTF-8, and in the status topic twice.
  file.mqtt.clientId = "locker \"\\ \xC3\xA9";
  // The status template has empty segments and placeholders both standing alone and joined to
  // other text.
  file.mqtt.topics.serviceStatus = "/a/{serviceId}//{serviceId}x/{serviceId}/";
  file.legacy.enabled = true;
  file.legacy.topic = "legacy/topic";
  config::PresenceConfigFile presence;
  presence.topic = "presence/topic";
  presence.disconnectedPayload = "gone";
  file.presence = presence;
  const std::string& id = file.mqtt.clientId;
  const auto packets =
      wire::client_packets(settings_of(file, config::PresenceSettings::resolve(file.presence)));

  auto topics = std::make_shared<TopicSet>(make_topic_set(file.mqtt, 0));
  // Passes the largest std::uint64_t as the last argument, for the largest status message the main
  // client builds.
  const OutboundMessage status = service_status(*topics, false, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(packet_named(packets, "service status message").size,
            wire::publish_packet_size(status.topic.size(), status.payload.size(), status.qos));

  // The command queue is made on the loop and dropped there at the end, like the clients' tasks.
  auto [tx, rx] = testing::on_loop(rt, [] { return runtime::make_queue<LockCommand>(8); });
  std::vector<runtime::TaskHandle> tasks;
  // A listener of its own for each client: one that retries must not reach the next one's.
  const auto read_connect = [&](std::string_view what, const auto& start) {
    SCOPED_TRACE(what);
    // The client is started on the loop while this thread blocks in read(), which takes only the
    // first connection and closes it after one packet.
    FirstPacket broker;
    testing::on_loop(rt, [&] { start(broker.address()); });
    const auto packet = broker.read();
    ASSERT_TRUE(packet);
    // 0x10 is the MQTT CONNECT type with no flags set.
    EXPECT_EQ(static_cast<unsigned char>(packet->front()), 0x10u);  // CONNECT
    EXPECT_EQ(packet->size(), packet_named(packets, what).size);
  };
  read_connect("main client's connect packet", [&](const config::BrokerAddress& address) {
    auto [client, pump] = MqttClient::start(rt.executor(), address, id,
                                            std::shared_ptr<const TopicSet>(topics), tx, PumpSettings{50ms});
    tasks.push_back(std::move(pump));
  });
  read_connect("legacy client's connect packet", [&](const config::BrokerAddress& address) {
    // The legacy and presence clients connect with "-legacy" and "-presence" appended to the id,
    // and the sizes validation predicts must include these suffixes.
    auto [client, pump] =
        LegacyMqtt::start(rt.executor(), address, id + "-legacy", *file.legacy.topic, tx, PumpSettings{50ms});
    tasks.push_back(std::move(pump));
  });
  read_connect("presence client's connect packet", [&](const config::BrokerAddress& address) {
    auto started = PresenceMqtt::start(rt.executor(), address, id + "-presence",
                                       config::PresenceSettings::resolve(file.presence), PumpSettings{50ms});
    tasks.push_back(std::move(started.pump));
    tasks.push_back(std::move(started.heartbeat));
  });
  // Each pump and heartbeat is aborted on the loop and must finish within 20 s before the queue
  // and tasks are dropped.
  for (auto& task : tasks) {
    testing::on_loop(rt, [&] { task.abort(); });
    EXPECT_TRUE(testing::run_task(rt, task.join_for(20s)));
  }
  testing::drop_on_loop(rt, tx, rx, tasks);
}

// Validation sizes topics without the clients' templates: its sizes must be those of the topics and
// filters the templates give, placeholders written oddly and empty segments included.
TEST(TopicSizes, AreThoseOfTheExpandedTemplates) {
  // Covers an empty template, a root only, empty segments, a lowercase-spelled placeholder,
  // repeated and adjacent placeholders, and multibyte text.
  const std::string templates[] = {
      "",
      "/",
      "/a//{boardId}/",
      "board{boardId}/{boardid}/{lockNumber}",
      "{serviceId}/{boardId}/{lockNumber}",
      "x/{lockNumber}/{lockNumber}/{serviceId}",
      "{boardId}{lockNumber}",
      "\xC3\xA9/{boardId}",
  };
  struct Values {
    TopicParams params;
    wire::TopicValues sizes;
  };
  // Each row pairs TopicParams with the lengths of their rendered values: "locker-1" is 8 bytes,
  // 15 and 16 are two digits, and 7 is one. The last row leaves every value unset.
  const Values values[] = {
      {{"locker-1", 15, 16}, {8, 2, 2}},
      {{std::nullopt, 7, std::nullopt}, {std::nullopt, 1, std::nullopt}},
      {{std::nullopt, std::nullopt, std::nullopt}, {}},
  };
  for (const std::string& text : templates) {
    SCOPED_TRACE(text);
    const TopicTemplate parsed = TopicTemplate::parse(text);
    // Each size validation computes from the template text must equal the length the parsed
    // template really produces.
    EXPECT_EQ(wire::filter_size(text), parsed.filter().size());
    for (const Values& v : values)
      EXPECT_EQ(wire::expanded_topic_size(text, v.sizes), parsed.expand(v.params).size());
  }
}

// One setting made as long as validation accepts, beside short ones, with `{boardId}` and
// `{lockNumber}` in every template (`{serviceId}` in the status topic too).
struct Setting {
  // The config key that a refusal is expected to name.
  std::string key;
  // Writes fixed text plus the given suffix into this one setting of a file.
  std::function<void(config::ConfigFile&, const std::string&)> set;
};

// Built once. Every setter prefixes fixed text, so even an empty suffix leaves the setting
// non-empty and carrying its placeholders. The presence setters dereference f.presence, so the
// file must already hold presence settings.
const std::vector<Setting>& settings() {
  static const std::vector<Setting> all = {
      {"mqtt.topics.serviceStatus",
       [](auto& f, const auto& v) {
         f.mqtt.topics.serviceStatus = "s/{serviceId}/{boardId}/{lockNumber}/" + v;
       }},
      {"mqtt.topics.boardConnection",
       [](auto& f, const auto& v) { f.mqtt.topics.boardConnection = "c/{boardId}/{lockNumber}/" + v; }},
      {"mqtt.topics.lockCommand",
       [](auto& f, const auto& v) { f.mqtt.topics.lockCommand = "k/{boardId}/{lockNumber}/" + v; }},
      {"mqtt.topics.lockResponse",
       [](auto& f, const auto& v) { f.mqtt.topics.lockResponse = "r/{boardId}/{lockNumber}/" + v; }},
      {"mqtt.topics.lockStatus",
       [](auto& f, const auto& v) { f.mqtt.topics.lockStatus = "l/{boardId}/{lockNumber}/" + v; }},
      {"mqtt.topics.doorStatus",
       [](auto& f, const auto& v) { f.mqtt.topics.doorStatus = "d/{boardId}/{lockNumber}/" + v; }},
      {"mqtt.topics.lockDetection",
       [](auto& f, const auto& v) { f.mqtt.topics.lockDetection = "t/{boardId}/{lockNumber}/" + v; }},
      {"legacy.topic", [](auto& f, const auto& v) { f.legacy.topic = "g/" + v; }},
      {"presence.topic", [](auto& f, const auto& v) { f.presence->topic = "p/" + v; }},
      {"presence.connectedPayload", [](auto& f, const auto& v) { f.presence->connectedPayload = "up" + v; }},
      {"presence.disconnectedPayload",
       [](auto& f, const auto& v) { f.presence->disconnectedPayload = "down" + v; }},
  };
  return all;
}

// A valid config with a one-letter client id, board 15 with lock 16, legacy and presence switched
// as asked, and heartbeat 0. Because every setting is given an empty suffix here, a test changes
// only the one setting it lengthens.
config::ConfigFile short_settings(std::uint16_t broker_port, bool legacy, bool presence) {
  config::ConfigFile f = config::testing::required_keys_only();
  f.mqtt.broker = "127.0.0.1:" + std::to_string(broker_port);
  f.mqtt.clientId = "i";
  f.lockDetection.connectedLocks[15] = {16};
  f.boards.addresses = {15};
  f.legacy.enabled = legacy;
  f.legacy.topic = "g";
  config::PresenceConfigFile p;
  p.enabled = presence;
  p.topic = "p";
  p.connectedPayload = "up";
  p.disconnectedPayload = "down";
  p.heartbeatInterval = 0;
  f.presence = p;
  for (const Setting& s : settings()) s.set(f, "");
  return f;
}

// Returns nothing on success, the problem list for an Invalid error, and otherwise the error's
// message alone.
std::vector<std::string> problems_of(const config::ConfigResult& result) {
  if (result) return {};
  const auto* invalid = std::get_if<config::ConfigError::Invalid>(&result.error().variant());
  return invalid ? invalid->problems : std::vector<std::string>{result.error().message()};
}

// Each template and topic at the longest that validation accepts and one character more, with the
// legacy and presence clients on and off. One more is refused with a problem that names the setting,
// the packet, its size, the limit and the one byte too many; at the longest, the largest packet the
// clients write or take, read off the wire on their way to a broker that enforces the limit, is the
// limit exactly, and every message of the run gets through.
class ClientPacketTable : public ::testing::Test {
 protected:
  // The broker is started with its packet size limit set to kMaxPacketSize.
  ClientPacketTable() : broker_(testing::MosquittoBroker::Options{.max_packet_size = wire::kMaxPacketSize}) {}

  // The clients of `file` build and send or take each of their packets at its largest.
  void run_clients(const config::ConfigFile& file, const config::Config& config) {
    // The probe connects to the broker directly, not through the tap, so its own packets do not
    // count toward the recorded sizes.
    testing::MqttProbe probe(broker_.port(), {"#"});
    WireTap tap(broker_.port());
    auto topics = std::make_shared<const TopicSet>(make_topic_set(file.mqtt, 0));
    auto [tx, rx] = testing::on_loop(rt_, [] { return runtime::make_queue<LockCommand>(8); });
    MqttClient client;
    LegacyMqtt legacy;
    PresenceMqtt presence;
    std::vector<runtime::TaskHandle> tasks;
    testing::on_loop(rt_, [&] {
      auto [c, pump] = MqttClient::start(rt_.executor(), tap.address(), file.mqtt.clientId, topics, tx,
                                         PumpSettings{50ms});
      client = c;
      tasks.push_back(std::move(pump));
      if (file.legacy.enabled) {
        auto [l, legacy_pump] =
            LegacyMqtt::start(rt_.executor(), tap.address(), file.mqtt.clientId + "-legacy",
                              config.legacy_topic, tx, PumpSettings{50ms});
        legacy = l;
        tasks.push_back(std::move(legacy_pump));
      }
      if (config.presence.enabled) {
        auto started = PresenceMqtt::start(rt_.executor(), tap.address(), file.mqtt.clientId + "-presence",
                                           config.presence, PumpSettings{50ms});
        presence = started.client;
        tasks.push_back(std::move(started.pump));
        tasks.push_back(std::move(started.heartbeat));
      }
    });
    // Waits for one CONNACK (0x20) per client and at least one SUBACK (0x90), or two with legacy
    // on, before publishing.
    const std::size_t connections = 1 + (file.legacy.enabled ? 1 : 0) + (config.presence.enabled ? 1 : 0);
    // Every client connected and the subscribing ones subscribed.
    const auto count = [](const std::vector<WireTap::Packet>& packets, unsigned char type) {
      return static_cast<std::size_t>(
          std::count_if(packets.begin(), packets.end(), [&](const auto& p) { return p.type == type; }));
    };
    ASSERT_TRUE(tap.wait_for([&](const auto& packets) {
      return count(packets, 0x20) >= connections && count(packets, 0x90) >= (file.legacy.enabled ? 2u : 1u);
    }));
    // The widest std::uint64_t is passed as the last argument to each builder, as in the connect
    // test, for the largest messages.
    constexpr std::uint64_t kLongest = std::numeric_limits<std::uint64_t>::max();
    std::vector<OutboundMessage> messages = {
        service_status(*topics, false, kLongest),
        lock_response_message(*topics, LockCommand{CommandAction::kUnlock, 15, 16}, false,
                              "Lock 16 is not configured or not connected", kLongest),
        event_message(*topics, MonitorEvent{MonitorEvent::LockStatus{true, 15, 16}}, kLongest),
        event_message(*topics, MonitorEvent{MonitorEvent::DoorStatus{false, 15, 16}}, kLongest),
        event_message(*topics,
                      MonitorEvent{MonitorEvent::BoardConnection{
                          fmt::format("No response after {} attempts", config.failure_threshold), false, 15}},
                      kLongest),
    };
    config::LockTopology sixteen;
    // All sixteen locks of board 15, each false, so the detection message carries sixteen entries.
    for (std::uint8_t lock = 1; lock <= 16; ++lock) sixteen[15][lock] = false;
    messages.push_back(lock_detection_message(*topics, 15, sixteen, kLongest));
    for (const OutboundMessage& m : messages) {
      // publish takes its message by move, so a copy is sent and m is kept for the later
      // comparison.
      OutboundMessage copy = m;
      EXPECT_TRUE(testing::run_task(rt_, client.publish(std::move(copy)))) << m.topic.substr(0, 40);
    }
    if (file.legacy.enabled) {
      EXPECT_TRUE(testing::run_task(rt_, legacy.publish("dropbox-sensor/close")));
    }
    // The largest command the daemon acts on, from another client.
    const std::string command_topic = topics->lock_command.expand({file.mqtt.clientId, 15, 16});
    ASSERT_TRUE(probe.publish(command_topic, R"({"action":"unlock","unlockTime":4294967295})"));
    const auto taken = testing::run_task(rt_, rx.recv());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->board, 15);
    EXPECT_EQ(taken->lock, 16);
    // Every message reached the broker and came back to the probe.
    for (const OutboundMessage& m : messages) {
      EXPECT_TRUE(probe.wait_for([&](const auto& r) { return r.topic == m.topic && r.payload == m.payload; }))
          << m.topic.substr(0, 40);
    }
    if (config.presence.enabled) {
      EXPECT_TRUE(probe.wait_for(config.presence.topic, config.presence.connectedPayload));
      // Shutting down the presence client is expected to publish its disconnected payload.
      testing::run_task(rt_, presence.shutdown());
      EXPECT_TRUE(probe.wait_for(config.presence.topic, config.presence.disconnectedPayload));
    }
    if (file.legacy.enabled) {
      EXPECT_TRUE(probe.wait_for(config.legacy_topic, "dropbox-sensor/close"));
      testing::run_task(rt_, legacy.shutdown());
    }
    // The clients shut down before their tasks are joined. The largest packet recorded, in either
    // direction, must equal the limit exactly.
    testing::run_task(rt_, client.shutdown(*topics));
    for (auto& task : tasks) EXPECT_TRUE(testing::run_task(rt_, task.join_for(20s)));
    std::size_t largest = 0;
    for (const auto& p : tap.packets()) largest = std::max(largest, p.size);
    EXPECT_EQ(largest, wire::kMaxPacketSize);
    testing::drop_on_loop(rt_, tx, rx, tasks, client, legacy, presence);
  }

  testing::LogCapture log_;
  testing::MosquittoBroker broker_;
  runtime::Runtime rt_;
};

TEST_F(ClientPacketTable, EachSettingAtTheLongestAcceptedAndOneMore) {
  for (const bool on : {true, false}) {
    for (const Setting& setting : settings()) {
      // With legacy and presence off, their settings feed no client, so they are only checked to
      // be accepted even at twice the limit.
      const bool client_runs = on || setting.key.starts_with("mqtt.");
      SCOPED_TRACE(setting.key + (on ? " (legacy and presence on)" : " (legacy and presence off)"));
      const config::ConfigFile base = short_settings(broker_.port(), on, on);
      const auto with = [&](std::size_t n) {
        config::ConfigFile f = base;
        setting.set(f, std::string(n, 'x'));
        return f;
      };
      if (!client_runs) {
        // Nothing is built from it.
        EXPECT_EQ(problems_of(config::validate_config(with(2 * wire::kMaxPacketSize), "c.yaml")),
                  std::vector<std::string>{});
        continue;
      }
      // The longest accepted, found by halving.
      std::size_t low = 0;
      std::size_t high = wire::kMaxPacketSize;
      ASSERT_TRUE(config::validate_config(with(low), "c.yaml"));
      ASSERT_FALSE(config::validate_config(with(high), "c.yaml"));
      while (high - low > 1) {
        const std::size_t mid = (low + high) / 2;
        (config::validate_config(with(mid), "c.yaml") ? low : high) = mid;
      }
      const auto refused = problems_of(config::validate_config(with(low + 1), "c.yaml"));
      ASSERT_EQ(refused.size(), 1u);
      const std::string& problem = refused.front();
      // The problem may name this key alone, or as either key of a pair joined by "and".
      EXPECT_TRUE(problem.starts_with(setting.key + ": the ") || problem.starts_with(setting.key + " and ") ||
                  problem.find(" and " + setting.key + ": the ") != std::string::npos)
          << problem;
      // The problem must give the size as one byte over the limit, then the limit itself.
      EXPECT_NE(problem.find(fmt::format(" takes {} bytes at its largest, above the broker clients' limit of "
                                         "{} bytes; ",
                                         wire::kMaxPacketSize + 1, wire::kMaxPacketSize)),
                std::string::npos)
          << problem;
      EXPECT_TRUE(problem.ends_with(" 1 byte shorter")) << problem;

      const config::ConfigFile longest = with(low);
      const auto config = config::validate_config(longest, "c.yaml");
      ASSERT_TRUE(config);
      run_clients(longest, *config);
      // A fatal failure inside run_clients stops the whole test rather than continuing with the
      // next setting.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tavrin::mqtt::client
