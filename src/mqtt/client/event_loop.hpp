#pragma once
// One broker connection: a libmosquitto client whose socket is driven from Asio by the task that
// owns the EventLoop (the client's pump), serving the requests of its RequestHandles.
//
// The loop reconnects on the poll after an error; waiting between attempts is the pump's business.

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
#include "mqtt/client/request_handle.hpp"
#include "runtime/queue.hpp"

namespace tavrin::mqtt::client {

struct ConnectionEvent {
  enum class Kind : std::uint8_t {
    kConnAck,             // the broker accepted the connection
    kPublish,             // a message arrived
    kOversized,           // a message above the size limit arrived and was dropped; `error` says so
    kOutgoingDisconnect,  // our DISCONNECT was written; the connection is closed
    kError,               // the connection failed or was lost; `error` says why
    kWoken,               // poll_until's wait completed
    // After an unsubscribe request: the broker acknowledged it with nothing left to deliver, or the
    // connection that held the subscription is gone. Every message that came before is ahead of it.
    kUnsubscribed,
  };
  Kind kind = Kind::kError;
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string error;
};

class EventLoop {
 public:
  EventLoop(ClientOptions options, runtime::Receiver<ClientRequest> requests,
            std::shared_ptr<LeaveRequest> leave);
  ~EventLoop();
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;

  // The next event. Connects first when there is no connection; serves requests, keep-alive and
  // the socket meanwhile. Only the owning task may call it, and one call at a time.
  Task<ConnectionEvent> poll();

  // While the pump cannot hand an event on (the queue it feeds is full), it still serves the
  // connection: writes, requests and keep-alive go on, and incoming events are read ahead only up to a
  // small bound. Returns no event but kWoken, once `wake` completes; the events read meanwhile come
  // from the next poll() in their order. `wake` must only wait (take nothing): it may lose a race.
  Task<ConnectionEvent> poll_until(std::function<Task<void>()> wake);

  // Act at once, ahead of the queued requests: the owning pump uses them right after a connection
  // acknowledgement, where waiting for room in its own queue could wait forever.
  Result<void> publish_now(const std::string& topic, const std::string& payload, std::uint8_t qos,
                           bool retain);
  Result<void> subscribe_now(const std::string& filter, std::uint8_t qos);

  // False once the handles asked to leave the command filter (RequestHandle::unsubscribe_within): a client
  // that has stopped taking commands does not subscribe again on a later connection acknowledgement.
  bool taking() const;
  // The pump has handed on everything up to kUnsubscribed: answers the unsubscribe request.
  void confirm_unsubscribed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handle and the loop it feeds, with a request queue of `options.request_queue_capacity`.
std::pair<RequestHandle, EventLoop> make_connection(ClientOptions options);

}  // namespace tavrin::mqtt::client
