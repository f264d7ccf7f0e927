#include "mqtt/client/presence_mqtt.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <variant>

#include "common/text.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kTarget = "tavrin::mqtt::client";

void warn_unpublished(const config::PresenceSettings& settings, std::string_view payload,
                      const std::string& error) {
  logging::warn(kTarget, "presence MQTT failed to publish {} on {}: {}", payload, shown_topic(settings.topic),
                error);
}

// A publish the client refuses before it reaches a broker (a packet above the limit, a topic no message
// can go to) fails the same way every time, and the orchestrator never learns the service is alive:
// that is a warning. A broker that is away is not; the next reconnection retries.
void warn_if_refused(const config::PresenceSettings& settings, const std::string& payload) {
  if (auto ok = check_publish(settings.topic, payload, ClientOptions::kMaxPacketSize); !ok)
    warn_unpublished(settings, payload, ok.error());
}

PumpHooks presence_hooks(std::shared_ptr<const config::PresenceSettings> settings,
                         runtime::Sender<bool> announced) {
  PumpHooks hooks;
  hooks.on_connected = [settings, announced = std::move(announced)](EventLoop& loop) mutable {
    // Ahead of the queue: it may be full of heartbeats that waited for this connection.
    const auto sent = loop.publish_now(settings->topic, settings->connectedPayload, kQos, settings->retain);
    if (sent) {
      logging::info(kTarget, "presence connected; announcing {} on {}", settings->connectedPayload,
                    shown_topic(settings->topic));
    } else {
      warn_unpublished(*settings, settings->connectedPayload, sent.error());
    }
    // A full queue already tells the heartbeat to start over.
    (void)announced.try_send(true);
  };
  hooks.on_message = [](const ConnectionEvent&) { return std::optional<LockCommand>(); };
  hooks.on_error = [](const std::string& error) {
    logging::debug(kTarget, "presence MQTT error (will keep retrying): {}", error);
  };
  hooks.stopped_line = "presence pump stopped";
  return hooks;
}

// The first beat comes a full period after the connection's own announcement, and so does the first
// after every reconnection: a beat right behind an announcement says nothing new. Ends at the client's
// shutdown (a value in `stop`) or when the client is gone (no sender left on either queue).
Task<void> presence_heartbeat(PresenceMqtt client, std::shared_ptr<const config::PresenceSettings> settings,
                              runtime::Receiver<bool> stop, runtime::Receiver<bool> announced,
                              std::chrono::milliseconds period) {
  using namespace asio::experimental::awaitable_operators;
  const auto woke = [](const auto& raced) { return std::visit([](bool b) { return b; }, raced); };
  std::optional<runtime::Interval> interval;
  // The same refusal every period says nothing new.
  bool warned = false;
  for (;;) {
    // Readiness only on every side; the stop is looked at first, so no tick announces after it.
    bool awake = false;
    if (interval) {
      awake = woke(co_await (stop.ready() || announced.ready() || interval->due()));
    } else {
      awake = woke(co_await (stop.ready() || announced.ready()));
    }
    if (!awake || stop.try_recv() || stop.ended() || announced.ended()) co_return;
    if (announced.try_recv()) {
      interval.emplace(period, runtime::MissedTick::kDelay, runtime::Clock::now() + period);
      continue;
    }
    if (!interval || !interval->is_due()) continue;
    interval->take();
    const auto sent = co_await client.announce();
    if (!sent && !warned) {
      warn_if_refused(*settings, settings->connectedPayload);
      warned = true;
    }
  }
}

}  // namespace

PresenceMqtt::Started PresenceMqtt::start(asio::any_io_executor executor, const config::BrokerAddress& broker,
                                          std::string client_id, config::PresenceSettings settings,
                                          PumpSettings pump) {
  auto shared = std::make_shared<const config::PresenceSettings>(std::move(settings));
  LastWill will{shared->topic, shared->disconnectedPayload, kQos, shared->retain};
  auto options = ClientOptions::make(broker, std::move(client_id), std::move(will));
  options.keep_alive = pump.keep_alive;
  auto [handle, loop] = make_connection(std::move(options));
  auto [stop_tx, stop_rx] = runtime::make_queue<bool>(1);
  auto [announced_tx, announced_rx] = runtime::make_queue<bool>(1);
  PresenceMqtt client(shared, std::move(handle), std::move(stop_tx), pump.shutdown_wait);
  Started started;
  started.pump = runtime::spawn(
      executor, run_pump(std::move(loop), presence_hooks(shared, std::move(announced_tx)), {}, pump),
      "presence pump");
  const auto period = shared->heartbeatInterval;
  if (period > std::chrono::milliseconds::zero()) {
    // The heartbeat's own copy of the client holds no stop sender.
    PresenceMqtt beating(shared, client.handle_, {}, pump.shutdown_wait);
    started.heartbeat = runtime::spawn(
        executor,
        presence_heartbeat(std::move(beating), shared, std::move(stop_rx), std::move(announced_rx), period),
        "presence heartbeat");
  } else {
    // Interval 0: no heartbeat (a zero period cannot tick); the task ends at once.
    started.heartbeat = runtime::spawn(
        executor, []() -> Task<void> { co_return; }(), "presence heartbeat");
  }
  started.client = std::move(client);
  return started;
}

Task<Result<void>> PresenceMqtt::announce() const {
  // A handle that was never started fails like one whose loop has ended, as the other clients do.
  if (!settings_) co_return unexpected(std::string("the client's event loop has ended"));
  RequestHandle handle = handle_;
  std::string topic = settings_->topic;
  std::string payload = settings_->connectedPayload;
  co_return co_await handle.publish(std::move(topic), std::move(payload), kQos, settings_->retain);
}

Task<void> PresenceMqtt::shutdown() const {
  if (!settings_) co_return;
  (void)heartbeat_stop_.try_send(true);
  RequestHandle handle = handle_;
  std::string topic = settings_->topic;
  std::string payload = settings_->disconnectedPayload;
  const auto sent = co_await handle.publish_within(shutdown_wait_, std::move(topic), std::move(payload), kQos,
                                                   settings_->retain);
  if (!sent) warn_if_refused(*settings_, settings_->disconnectedPayload);
  (void)co_await handle.disconnect_within(shutdown_wait_);
}

}  // namespace tavrin::mqtt::client
