/*
 * Builds the main broker client: start() makes connection options whose last will is the offline
 * status, splits the connection into a request handle and an event loop, and spawns run_pump on
 * the loop. The hooks subscribe to the lock-command filter and announce the online status on each
 * acknowledgement. They also turn incoming publishes into LockCommands, dropping retained and
 * unparseable ones. MqttClient keeps only the handle, so publish, stop_taking and shutdown all
 * reach the loop through its request queue or its leave request. The header describes stop_taking
 * as the first step of a stop, before shutdown.
 */
#include "mqtt/client/mqtt_client.hpp"

#include "common/text.hpp"
#include "logging/log.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kTarget = "tavrin::mqtt::client";

// Copies topic, payload, QoS and retain unchanged, so the will the broker publishes on a lost
// connection is the same offline status that shutdown() sends itself.
LastWill will_of(const OutboundMessage& message) {
  return LastWill{message.topic, message.payload, message.qos, message.retain};
}

// Each hook captures its own copy of the shared pointer, so the TopicSet lives as long as the pump
// holds its hooks.
PumpHooks main_hooks(std::shared_ptr<const TopicSet> topics) {
  PumpHooks hooks;
  hooks.on_connected = [topics](EventLoop& loop) {
    logging::info(kTarget, "connected to MQTT broker");
    // Straight to the connection rather than through our own request queue, which may be full of
    // messages that waited for this very connection.
    const std::string filter = topics->lock_command.filter();
    if (!loop.taking()) {
      // Stopping: a reconnection takes no more commands.
    } else if (auto subscribed = loop.subscribe_now(filter, kQos)) {
      logging::info(kTarget, "subscribed to {}", shown_topic(filter));
    } else {
      logging::warn(kTarget, "could not subscribe to {}: {}", shown_topic(filter), subscribed.error());
    }
    // The online status goes out whether or not the subscription succeeded; a failed subscribe is
    // only logged.
    const OutboundMessage status = service_status(*topics, true);
    if (auto announced = loop.publish_now(status.topic, status.payload, status.qos, status.retain);
        !announced) {
      logging::warn(kTarget, "could not announce service status: {}", announced.error());
    }
  };
  // Returning nullopt tells run_pump to drop the message; a value is handed to the lock-command
  // queue.
  hooks.on_message = [topics](const ConnectionEvent& event) -> std::optional<LockCommand> {
    // Only the broker's store sets the flag, for a new subscription: an old message, not a command,
    // which would otherwise run again at every start and reconnection.
    if (event.retain) {
      logging::warn(kTarget, "ignoring retained command on {}", shown_topic(event.topic));
      return std::nullopt;
    }
    // A message whose topic or payload parse_lock_command rejects is logged with its payload shown
    // lossily as UTF-8 and then dropped.
    auto command = parse_lock_command(*topics, event.topic, event.payload);
    if (!command) {
      logging::warn(kTarget, "ignoring unparseable command on {}: {}", shown_topic(event.topic),
                    utf8_lossy(event.payload));
      return std::nullopt;
    }
    return *command;
  };
  hooks.on_error = [](const std::string& error) {
    logging::warn(kTarget, "MQTT connection error: {}", error);
  };
  // These are string_views, so they must point at text that outlives the hooks; string literals
  // do.
  hooks.stopped_line = "MQTT pump stopped";
  hooks.receiver_gone_line = "command receiver dropped; stopping MQTT pump";
  return hooks;
}

}  // namespace

Task<Result<void>> publish_message(const RequestHandle& handle, const OutboundMessage& message) {
  // The handle and the strings are copied into the coroutine frame before the first suspension, so
  // the caller's references need not outlive the co_await.
  RequestHandle sender = handle;
  // Named copies: g++ 12 destroys a string temporary inside a co_await expression twice.
  std::string topic = message.topic;
  std::string payload = message.payload;
  co_return co_await sender.publish(std::move(topic), std::move(payload), message.qos, message.retain);
}

std::pair<MqttClient, runtime::TaskHandle> MqttClient::start(
    asio::any_io_executor executor, const config::BrokerAddress& broker, std::string client_id,
    std::shared_ptr<const TopicSet> topics, runtime::Sender<LockCommand> commands, PumpSettings settings) {
  // service_offline_will builds the offline status message; will_of turns it into the LastWill the
  // broker sends if the connection drops without a DISCONNECT.
  auto options = ClientOptions::make(broker, std::move(client_id), will_of(service_offline_will(*topics)));
  options.keep_alive = settings.keep_alive;
  // The loop moves into the pump task, which alone drives the connection; the handle is what
  // MqttClient keeps and copies.
  auto [handle, loop] = make_connection(std::move(options));
  auto pump = runtime::spawn(
      executor, run_pump(std::move(loop), main_hooks(std::move(topics)), std::move(commands), settings),
      "mqtt pump");
  // The pump's TaskHandle goes back to the caller so it can be joined after shutdown(); the
  // MqttClient holds no task itself.
  return {MqttClient(std::move(handle), settings.shutdown_wait), std::move(pump)};
}

Task<bool> MqttClient::publish(OutboundMessage message) const {
  // A wildcard topic, an oversized packet or an ended loop all come back here as an error, which
  // this method turns into false.
  auto sent = co_await publish_message(handle_, message);
  if (!sent) {
    logging::warn(kTarget, "failed to publish {}: {}", shown_topic(message.topic), sent.error());
    co_return false;
  }
  co_return true;
}

Task<bool> MqttClient::stop_taking(const TopicSet& topics, std::chrono::milliseconds limit) const {
  RequestHandle handle = handle_;
  std::string filter = topics.lock_command.filter();
  // unsubscribe_within works through the shared LeaveRequest rather than the request queue. It
  // gives false when a leave was asked before or the broker stopped acknowledging.
  co_return co_await handle.unsubscribe_within(limit, std::move(filter));
}

Task<void> MqttClient::shutdown(const TopicSet& topics) const {
  OutboundMessage offline = service_status(topics, false);
  RequestHandle handle = handle_;
  std::string topic = offline.topic;
  std::string payload = std::move(offline.payload);
  // Bounded by shutdown_wait_ because a disconnected loop takes nothing from its queue; if this
  // fails, the broker's last will carries the offline status instead.
  auto sent = co_await handle.publish_within(shutdown_wait_, std::move(topic), std::move(payload),
                                             offline.qos, offline.retain);
  if (!sent) logging::warn(kTarget, "failed to publish {}: {}", shown_topic(offline.topic), sent.error());
  // Tried even when the offline status was refused; it is the DISCONNECT, once written, that ends
  // the pump.
  co_await handle.disconnect_within(shutdown_wait_);
}

}  // namespace tavrin::mqtt::client
