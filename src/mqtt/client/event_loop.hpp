#pragma once
// One broker connection: a libmosquitto client whose socket is driven from Asio by the task that
// owns the EventLoop (the client's pump), and a cloneable RequestHandle through which any task asks
// that loop to publish, subscribe or disconnect. Requests wait in a bounded queue and are taken only
// while the connection is up, written out and below the in-flight limit, so a stalled broker slows
// the senders down instead of growing memory.
//
// The loop reconnects on the poll after an error; waiting between attempts is the pump's business.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "mqtt/client/broker_address.hpp"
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

// Why a publish would be refused before it reaches the broker: a topic that is empty, not UTF-8,
// holds a wildcard ("+" or "#"), or a packet above `max_packet` bytes.
Result<void> check_publish(const std::string& topic, const std::string& payload, std::size_t max_packet);

// Cheap to copy; every copy feeds the same loop. Success means queued, not delivered.
class RequestHandle {
 public:
  RequestHandle() = default;
  RequestHandle(runtime::Sender<ClientRequest> tx, std::size_t max_packet)
      : tx_(std::move(tx)), max_packet_(max_packet) {}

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

 private:
  Task<Result<void>> send(ClientRequest request,
                          std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

  runtime::Sender<ClientRequest> tx_;
  std::size_t max_packet_ = ClientOptions::kMaxPacketSize;
};

struct ConnectionEvent {
  enum class Kind : std::uint8_t {
    kConnAck,             // the broker accepted the connection
    kPublish,             // a message arrived
    kOutgoingDisconnect,  // our DISCONNECT was written; the connection is closed
    kError,               // the connection failed or was lost; `error` says why
  };
  Kind kind = Kind::kError;
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string error;
};

class EventLoop {
 public:
  EventLoop(ClientOptions options, runtime::Receiver<ClientRequest> requests);
  ~EventLoop();
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;

  // The next event. Connects first when there is no connection; serves requests, keep-alive and
  // the socket meanwhile. Only the owning task may call it, and one call at a time.
  Task<ConnectionEvent> poll();

  // Act at once, ahead of the queued requests: the owning pump uses them right after a connection
  // acknowledgement, where waiting for room in its own queue could wait forever.
  Result<void> publish_now(const std::string& topic, const std::string& payload, std::uint8_t qos,
                           bool retain);
  Result<void> subscribe_now(const std::string& filter, std::uint8_t qos);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handle and the loop it feeds, with a request queue of `options.request_queue_capacity`.
std::pair<RequestHandle, EventLoop> make_connection(ClientOptions options);

}  // namespace tavrin::mqtt::client
