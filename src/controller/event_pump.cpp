/*
 * Forwards status-monitor events to MQTT. pump_events takes one event at a time, publishes it
 * through the main client, and then hands it to the legacy client when there is one; it returns
 * once the receiver yields no event. event_pump turns any thrown failure into an error log, except
 * cancellation. spawn_event_pump runs event_pump as a named task on the given executor.
 */
#include "controller/event_pump.hpp"

#include <boost/system/system_error.hpp>
#include <exception>

#include "controller/shared_values.hpp"
#include "logging/log.hpp"
#include "mqtt/client/messages.hpp"

namespace tavrin::controller {

namespace {

Task<void> pump_events(runtime::Receiver<monitor::MonitorEvent>& events,
                       const mqtt::client::MqttClient& client,
                       const std::optional<mqtt::client::LegacyMqtt>& legacy,
                       const mqtt::client::TopicSet& topics) {
  for (;;) {
    auto event = co_await events.recv();
    // An empty result means the queue has ended. Returning here is the normal way out and leads to
    // the "event pump stopped" debug line.
    if (!event) co_return;
    auto message = mqtt::client::event_message(topics, *event);
    // Failures are the clients' to log; the event is lost for that client only.
    const bool published = co_await client.publish(std::move(message));
    (void)published;
    // The mirror is awaited before the next recv, so both clients see events in queue order.
    if (legacy) co_await legacy->mirror_event(*event);
  }
}

}  // namespace

runtime::TaskHandle spawn_event_pump(asio::any_io_executor executor,
                                     runtime::Receiver<monitor::MonitorEvent> events,
                                     mqtt::client::MqttClient client,
                                     std::optional<mqtt::client::LegacyMqtt> legacy,
                                     std::shared_ptr<const mqtt::client::TopicSet> topics) {
  return runtime::spawn(
      std::move(executor),
      event_pump(std::move(events), std::move(client), std::move(legacy), std::move(topics)), "event pump");
}

Task<void> event_pump(runtime::Receiver<monitor::MonitorEvent> events, mqtt::client::MqttClient client,
                      std::optional<mqtt::client::LegacyMqtt> legacy,
                      std::shared_ptr<const mqtt::client::TopicSet> topics) {
  try {
    // The references passed down point into this coroutine's own parameters, which stay alive
    // until the awaited loop returns.
    co_await pump_events(events, client, legacy, *topics);
    logging::debug(kTarget, "event pump stopped");
  } catch (const boost::system::system_error& e) {
    // Asio reports operation_aborted when a pending operation is cancelled, so a cancelled pump
    // ends without an error line.
    if (e.code() != asio::error::operation_aborted)
      logging::error(kTarget, "event pump failed: {}", e.what());
  } catch (const std::exception& e) {
    logging::error(kTarget, "event pump failed: {}", e.what());
  }
}

}  // namespace tavrin::controller
