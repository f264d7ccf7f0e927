#pragma once
// The main broker connection: lock commands in, status messages out. MqttClient is the cheap,
// cloneable handle every publishing task holds; the pump task started with it owns the connection,
// subscribes to the command filter and announces the service after every connection
// acknowledgement, and turns command messages into LockCommands on the lock-command queue.
//
// The pump ends after the DISCONNECT that shutdown() asks for, or when a command finds the command
// pump gone; connection errors never end it (it retries every `retry_delay`).

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "common/task.hpp"
#include "mqtt/client/client_options.hpp"
#include "mqtt/client/command.hpp"
#include "mqtt/client/event_loop.hpp"
#include "mqtt/client/messages.hpp"
#include "mqtt/client/pump.hpp"
#include "mqtt/client/topic_template.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::mqtt::client {

// Hands one message to a client's request queue (waiting while it is full). A topic with a wildcard
// is refused without sending anything.
Task<Result<void>> publish_message(const RequestHandle& handle, const OutboundMessage& message);

class MqttClient {
 public:
  MqttClient() = default;

  // Never fails and does not wait for the connection: the pump connects, and retries, by itself.
  // The last will is the retained offline service status.
  static std::pair<MqttClient, runtime::TaskHandle> start(asio::any_io_executor executor,
                                                          const config::BrokerAddress& broker,
                                                          std::string client_id,
                                                          std::shared_ptr<const TopicSet> topics,
                                                          runtime::Sender<LockCommand> commands,
                                                          PumpSettings settings = {});

  // True once queued. A failure is logged ("failed to publish {topic}: {e}") and the message dropped.
  Task<bool> publish(OutboundMessage message) const;

  // Leaves the command filter for good (see RequestHandle::unsubscribe_within), within `limit`: the
  // first step of a stop, so that every command the client took is on the lock-command queue before
  // the last answers go out. Gives whether that happened in time.
  Task<bool> stop_taking(const TopicSet& topics, std::chrono::milliseconds limit) const;

  // The offline service status, then DISCONNECT, so the broker does not publish the last will. Each
  // waits at most `PumpSettings::shutdown_wait` for room in the request queue.
  Task<void> shutdown(const TopicSet& topics) const;

 private:
  MqttClient(RequestHandle handle, std::chrono::milliseconds shutdown_wait)
      : handle_(std::move(handle)), shutdown_wait_(shutdown_wait) {}
  RequestHandle handle_;
  std::chrono::milliseconds shutdown_wait_{1000};
};

}  // namespace tavrin::mqtt::client
