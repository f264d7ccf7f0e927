#pragma once
// The cloneable handle through which any task asks a broker connection's event loop to publish,
// subscribe or disconnect. Requests wait in a bounded queue that the loop takes from only while the
// connection is up, written out and below the in-flight limit, so a stalled broker slows the senders
// down instead of growing memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "mqtt/client/client_options.hpp"
#include "mqtt/wire/packets.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"

namespace tavrin::mqtt::client {

struct ClientRequest {
  enum class Kind : std::uint8_t { kPublish, kSubscribe, kDisconnect };
  Kind kind = Kind::kPublish;
  std::string topic;  // topic to publish on, or filter to subscribe to
  std::string payload;
  std::uint8_t qos = 1;
  bool retain = false;
};

// A stopping client's request to leave its command filter. It bypasses the request queue: the answers
// to the commands it took keep that queue full while it stops, and would hold the request back.
// Shared by the handles and the loop, all on the loop's thread.
struct LeaveRequest {
  bool requested = false;
  std::string filter;
  runtime::OneShotSender<bool> reply;  // answered once nothing more is taken on the filter
  std::function<void()> wake;          // wakes the loop's wait
  std::size_t rounds = 0;              // unsubscribe rounds the broker has acknowledged so far
};

// Size of a PUBLISH packet on the wire (MQTT 3.1.1), the one validation sizes with too.
using wire::publish_packet_size;

// Why a subscription would be refused: a filter that is not a valid MQTT filter or not UTF-8.
Result<void> check_filter(const std::string& filter);

// Why a publish would be refused before it reaches the broker: a topic that is empty, not UTF-8,
// holds a wildcard ("+" or "#"), or a packet above `max_packet` bytes.
Result<void> check_publish(const std::string& topic, const std::string& payload, std::size_t max_packet);

// Cheap to copy; every copy feeds the same loop. Success means queued, not delivered.
class RequestHandle {
 public:
  RequestHandle() = default;
  RequestHandle(runtime::Sender<ClientRequest> tx, std::size_t max_packet,
                std::shared_ptr<LeaveRequest> leave)
      : tx_(std::move(tx)), max_packet_(max_packet), leave_(std::move(leave)) {}

  // Waits while the queue is full. Errors: the check_publish texts, or "the client's event loop has
  // ended" when its pump is gone.
  Task<Result<void>> publish(std::string topic, std::string payload, std::uint8_t qos, bool retain);
  Task<Result<void>> subscribe(std::string filter, std::uint8_t qos);
  // Asks the loop to send DISCONNECT once everything queued before it has been written.
  Task<Result<void>> disconnect();

  // As publish() and disconnect(), but giving up with "the request queue stayed full" when no room
  // comes within `limit`: a loop that is not connected takes nothing from its queue, and a shutdown
  // must not wait for a broker that may never come back.
  Task<Result<void>> publish_within(std::chrono::steady_clock::duration limit, std::string topic,
                                    std::string payload, std::uint8_t qos, bool retain);
  Task<Result<void>> disconnect_within(std::chrono::steady_clock::duration limit);

  // Leaves `filter` for good: the connection takes nothing more on it, not even after a reconnect.
  // Gives true once the broker has acknowledged that with nothing left to deliver (or the connection
  // that held the subscription is gone) and the client's pump has handed on everything that came
  // before; false when the broker acknowledged no round within `limit`, or when it was asked before.
  Task<bool> unsubscribe_within(std::chrono::steady_clock::duration limit, std::string filter);

 private:
  Task<Result<void>> send(ClientRequest request,
                          std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

  runtime::Sender<ClientRequest> tx_;
  std::size_t max_packet_ = ClientOptions::kMaxPacketSize;
  std::shared_ptr<LeaveRequest> leave_;
};

}  // namespace tavrin::mqtt::client
