/*
 * Sets up the legacy broker connection and the hooks its pump runs with. start() builds client
 * options with a non-retained "disconnected" last will, creates the connection, and spawns
 * run_pump with legacy_hooks. The hooks subscribe to the topic after each connection while the
 * loop still takes requests, and they announce "connected" only on reconnections. Incoming
 * payloads become lock commands through parse_legacy_command, with retained ones dropped. The
 * LegacyMqtt methods copy the request handle and topic into the coroutine frame before awaiting,
 * so the suspended calls never read members of *this.
 */
#include "mqtt/client/legacy_mqtt.hpp"

#include "common/text.hpp"
#include "common/white_space.hpp"
#include "logging/log.hpp"
#include "mqtt/wire/packets.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kTarget = "tavrin::mqtt::client";

PumpHooks legacy_hooks(std::string topic) {
  PumpHooks hooks;
  // The controller announces the first connection itself.
  hooks.on_connected = [topic, first = true](EventLoop& loop) mutable {
    // While the loop reports it is not taking, the subscription is skipped on reconnection.
    if (loop.taking()) {
      logging::info(kTarget, "legacy MQTT connected; subscribing to {}", shown_topic(topic));
      if (auto subscribed = loop.subscribe_now(topic, kQos); !subscribed) {
        logging::warn(kTarget, "legacy MQTT could not subscribe: {}", subscribed.error());
      }
    }
    if (first) {
      first = false;
    } else {
      (void)loop.publish_now(topic, std::string(wire::kLegacyConnected), kQos, false);
    }
  };
  // The hook returns the command for the pump to forward, or nothing when the payload is ignored.
  hooks.on_message = [](const ConnectionEvent& event) {
    auto command = parse_legacy_command(event.payload);
    // As on the main client: a retained message is an old one. Other texts stay silent, retained or not.
    if (command && event.retain) {
      logging::warn(kTarget, "ignoring retained command on {}", shown_topic(event.topic));
      command.reset();
    }
    return command;
  };
  hooks.on_error = [](const std::string& error) {
    logging::warn(kTarget, "legacy MQTT connection error: {}", error);
  };
  hooks.stopped_line = "legacy MQTT pump stopped";
  return hooks;
}

}  // namespace

std::optional<LockCommand> parse_legacy_command(std::string_view payload) {
  // The bytes are decoded lossily and then trimmed. For example " lock/2/open\n" becomes
  // "lock/2/open", which is an unlock of board 0, lock 2. "LOCK/2/OPEN" gives nothing, because the
  // match is exact.
  const std::string text = utf8_lossy(payload);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed == "lock/1/open") return LockCommand{CommandAction::kUnlock, 0, 1};
  if (trimmed == "lock/2/open") return LockCommand{CommandAction::kUnlock, 0, 2};
  return std::nullopt;
}

std::optional<std::string> legacy_mirror_text(const MonitorEvent& event) {
  const auto* status = std::get_if<MonitorEvent::LockStatus>(&event.value);
  if (status == nullptr) return std::nullopt;
  // The board is not checked, so lock 1 on any board maps to the shelf texts and lock 2 to the
  // dropbox texts. Door and board events yield nothing.
  if (status->lock == 1) return std::string(status->unlocked ? wire::kShelfOpen : wire::kShelfClose);
  if (status->lock == 2) return std::string(status->unlocked ? wire::kDropboxOpen : wire::kDropboxClose);
  return std::nullopt;
}

std::pair<LegacyMqtt, runtime::TaskHandle> LegacyMqtt::start(asio::any_io_executor executor,
                                                             const config::BrokerAddress& broker,
                                                             std::string client_id, std::string topic,
                                                             runtime::Sender<LockCommand> commands,
                                                             PumpSettings settings) {
  // The will goes to the same topic as every other legacy text, at kQos and without retain.
  LastWill will{topic, std::string(wire::kLegacyDisconnected), kQos, false};
  auto options = ClientOptions::make(broker, std::move(client_id), std::move(will));
  options.keep_alive = settings.keep_alive;
  auto [handle, loop] = make_connection(std::move(options));
  auto pump =
      runtime::spawn(executor, run_pump(std::move(loop), legacy_hooks(topic), std::move(commands), settings),
                     "legacy mqtt pump");
  return {LegacyMqtt(std::move(topic), std::move(handle), settings.shutdown_wait), std::move(pump)};
}

Task<bool> LegacyMqtt::publish(std::string text) const {
  RequestHandle handle = handle_;
  std::string topic = topic_;
  // `text` is copied rather than moved because the warning below still prints it.
  std::string payload = text;
  auto sent = co_await handle.publish(std::move(topic), std::move(payload), kQos, false);
  if (!sent) {
    logging::warn(kTarget, "legacy MQTT failed to publish {}: {}", text, sent.error());
    co_return false;
  }
  co_return true;
}

Task<void> LegacyMqtt::mirror_event(const MonitorEvent& event) const {
  if (auto text = legacy_mirror_text(event)) {
    std::string payload = std::move(*text);
    co_await publish(std::move(payload));
  }
}

Task<bool> LegacyMqtt::stop_taking(std::chrono::milliseconds limit) const {
  RequestHandle handle = handle_;
  std::string filter = topic_;
  co_return co_await handle.unsubscribe_within(limit, std::move(filter));
}

Task<void> LegacyMqtt::shutdown() const {
  RequestHandle handle = handle_;
  std::string topic = topic_;
  std::string goodbye(wire::kLegacyDisconnected);
  auto sent =
      co_await handle.publish_within(shutdown_wait_, std::move(topic), std::move(goodbye), kQos, false);
  // A failed goodbye is only logged; the DISCONNECT below is still requested, within the same wait
  // limit.
  if (!sent)
    logging::warn(kTarget, "legacy MQTT failed to publish {}: {}", wire::kLegacyDisconnected, sent.error());
  co_await handle.disconnect_within(shutdown_wait_);
}

}  // namespace tavrin::mqtt::client
