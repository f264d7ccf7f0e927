#include "controller/controller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <string>
#include <utility>

#include "bridge/admin/bridge_admin.hpp"
#include "bridge/admin/network.hpp"
#include "common/text.hpp"
#include "config/broker_address.hpp"
#include "config/summary.hpp"
#include "controller/config_watch.hpp"
#include "controller/event_pump.hpp"
#include "logging/log.hpp"
#include "mqtt/client/messages.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

namespace {

using mqtt::client::LegacyMqtt;
using mqtt::client::LockCommand;
using mqtt::client::MonitorEvent;
using mqtt::client::MqttClient;
using mqtt::client::PresenceMqtt;

constexpr std::size_t kReloadQueueCapacity = 1;

bridge::admin::BridgeAdmin bridge_admin_of(const config::Config& config) {
  bridge::admin::BridgeAdmin admin;
  admin.host = config.file.connection.host;
  admin.password = config.bridge_admin.password;
  admin.web_port = config.bridge_admin.web_port;
  return admin;
}

}  // namespace

Task<void> check_bridge_network(const config::Config& config) {
  const bridge::admin::BridgeAdmin admin = bridge_admin_of(config);
  bridge::admin::StaticNetwork wanted;
  wanted.ip = config.file.connection.host;
  wanted.gateway = config.bridge_admin.gateway;
  wanted.netmask = config.bridge_admin.netmask;
  auto outcome = co_await admin.ensure_static_ip(std::move(wanted));
  if (!outcome) {
    logging::warn(kTarget, "bridge web UI unreachable, skipping network check: {}", outcome.error());
    co_return;
  }
  if (const auto* verified = outcome->as_verified()) {
    const auto& n = verified->network;
    logging::info(kTarget, "bridge network verified: static {} gw {} mask {}", n.ip, n.gateway, n.netmask);
  } else if (const auto* updated = outcome->as_updated()) {
    logging::info(kTarget, "bridge network updated: was {} {}, now static {}; bridge rebooted",
                  updated->before.dhcp ? "dhcp" : "static", updated->before.ip, config.file.connection.host);
  }
}

void report_boards_without_locks(const config::Config& config) {
  for (const std::int64_t board : config.file.boards.addresses) {
    if (board < 0 || board > 15) continue;
    if (!config.locks.contains(static_cast<std::uint8_t>(board))) {
      logging::error(kTarget, "board {} is listed in boards.addresses but has no configured locks", board);
    }
  }
}

Task<Result<std::shared_ptr<Controller>>> Controller::start(config::Config config,
                                                            ControllerSettings settings) {
  auto executor = co_await asio::this_coro::executor;

  // The summary is built only when someone will see it.
  if (logging::enabled(logging::Level::kInfo, kTarget)) {
    logging::emit(logging::Level::kInfo, kTarget, "\n" + config::summary(config), logging::LineFeeds::kKeep);
  }
  // The bridge module's network, when allowed and asked for.
  const auto& admin = config.bridge_admin;
  if (admin.enabled && admin.ensure_static_ip) co_await check_bridge_network(config);

  auto broker = config::parse_broker_url(config.file.mqtt.broker);
  if (!broker) co_return tl::unexpected(broker.error());

  std::shared_ptr<Controller> self(new Controller());
  self->settings_ = settings;
  // Topics, shared read-only by the generation's tasks.
  self->topics_ =
      std::make_shared<const mqtt::client::TopicSet>(mqtt::client::make_topic_set(config.file.mqtt));
  self->topology_ = std::make_shared<SharedTopology>(config.locks);

  // The link task, detached: it ends when its last handle is gone.
  std::optional<transport::RefusalReboot> reboot;
  if (admin.enabled && admin.reset_on_refused) {
    reboot = transport::RefusalReboot{bridge_admin_of(config), admin.refusals_before_reset};
  }
  auto [link, link_task] =
      transport::LinkHandle::spawn(executor, config.file.connection.host, config.file.connection.port,
                                   config.dialect, std::move(reboot), settings.link);
  self->link_ = link;
  // Held for the stop, which waits for the task to close its connection.
  self->link_task_ = std::move(link_task);

  auto [commands_tx, commands_rx] = runtime::make_queue<LockCommand>(kLockCommandQueueCapacity);

  // The main client.
  auto [client, main_pump] = MqttClient::start(executor, *broker, config.file.mqtt.clientId, self->topics_,
                                               commands_tx, settings.pumps);
  self->client_ = client;
  self->broker_pumps_.push_back(std::move(main_pump));

  // The legacy client.
  const auto& presence = config.presence;
  if (config.file.legacy.enabled) {
    const std::string& topic = config.legacy_topic;
    if (presence.enabled && presence.topic == topic) {
      logging::warn(
          kTarget,
          "legacy and presence are both enabled on topic {}; they will publish conflicting retained "
          "payloads and Wills. Set legacy.topic to something else or disable one of them.",
          tavrin::quoted(topic));
    }
    auto [legacy, legacy_pump] = LegacyMqtt::start(executor, *broker, config.file.mqtt.clientId + "-legacy",
                                                   topic, commands_tx, settings.pumps);
    self->legacy_ = std::move(legacy);
    self->broker_pumps_.push_back(std::move(legacy_pump));
  }
  commands_tx.reset();  // the broker pumps hold the only senders now

  // The unlock dwell time, to every board of the effective topology.
  co_await write_unlock_dwell_time(self->link_, config.file.advanced.defaultUnlockTime, config.locks,
                                   settings.dwell);

  // One lock-detection message per board.
  co_await publish_lock_detection(self->client_, *self->topics_, config.locks);

  // The monitor, detached: it ends when its last handle is gone.
  auto [events_tx, events_rx] = runtime::make_queue<MonitorEvent>(monitor::kEventQueueCapacity);
  monitor::MonitorSettings monitor_settings;
  monitor_settings.poll_interval = config.poll_interval;
  monitor_settings.link = self->link_;
  monitor_settings.events = std::move(events_tx);
  monitor_settings.topology = config.locks;
  monitor_settings.failure_threshold = config.failure_threshold;
  auto [monitor_handle, monitor_task] = monitor::spawn_status_monitor(executor, std::move(monitor_settings));
  self->monitor_ = monitor_handle;

  // The legacy client's first announcement.
  if (self->legacy_) {
    std::string connected = "connected";
    co_await self->legacy_->publish(std::move(connected));
  }

  // The presence client.
  if (presence.enabled) {
    auto started = PresenceMqtt::start(executor, *broker, config.file.mqtt.clientId + "-presence", presence,
                                       settings.pumps);
    self->presence_ = std::move(started.client);
    self->broker_pumps_.push_back(std::move(started.pump));
    self->broker_pumps_.push_back(std::move(started.heartbeat));
  }

  self->spacing_ = std::make_shared<UnlockSpacing>(config.unlock_spacing.timer);
  auto [reload_tx, reload_rx] = runtime::make_queue<config::Config>(kReloadQueueCapacity);
  self->reloads_ = std::move(reload_rx);

  // The pumps and the watchers, detached.
  spawn_event_pump(executor, std::move(events_rx), self->client_, self->legacy_, self->topics_);
  CommandPumpParts pump_parts{self->link_,    self->client_,   self->topics_,
                              self->monitor_, self->topology_, self->spacing_};
  spawn_command_pump(executor, std::move(commands_rx), std::move(pump_parts), settings.commands,
                     self->command_stop_);
  WatchParts watch_parts{self->link_,     self->monitor_, self->client_, self->topics_,
                         self->topology_, self->spacing_, settings.dwell};
  spawn_config_watch(executor, config, std::move(watch_parts), std::move(reload_tx));

  self->config_ = std::move(config);
  // The monitor's join handle is released; the link task's is kept for the stop.
  logging::info(kTarget, "tavrin-controller is running");
  co_return self;
}

Task<void> Controller::stop() {
  logging::info(kTarget, "stopping tavrin-controller");
  co_await monitor_.pause();
  // No lock opens from here on: whatever the pump holds or will be handed is answered as failed.
  const bool idle = co_await command_stop_->request(std::chrono::steady_clock::duration::zero());
  (void)idle;
  // The clients take no more commands, and hand on every one they took; the broker, having
  // acknowledged that, keeps nothing for us that we acknowledged.
  co_await stop_taking_commands();
  // Answers go out while the main client is still online, instead of never.
  co_await drain_commands();
  if (presence_) co_await presence_->shutdown();
  if (legacy_) co_await legacy_->shutdown();
  // Commands the broker pumps handed on meanwhile are answered ahead of the main client's goodbye.
  co_await drain_commands();
  co_await client_.shutdown(*topics_);
  std::vector<runtime::TaskHandle> pumps = std::move(broker_pumps_);
  broker_pumps_.clear();
  for (auto& pump : pumps) {
    const bool ended = co_await pump.join_for(settings_.pump_stop_wait);
    if (!ended) {
      logging::debug(kTarget, "a broker pump did not stop in time; aborting it");
      pump.abort();
    }
  }
  co_await close_link();
  logging::info(kTarget, "tavrin-controller stopped");
}

Task<void> Controller::stop_taking_commands() {
  using namespace asio::experimental::awaitable_operators;
  auto main = client_.stop_taking(*topics_, settings_.leave_wait);
  if (!legacy_) {
    const bool stopped = co_await std::move(main);
    if (!stopped) logging::debug(kTarget, "the main client did not stop taking commands in time");
    co_return;
  }
  auto legacy = legacy_->stop_taking(settings_.leave_wait);
  const auto [main_stopped, legacy_stopped] = co_await (std::move(main) && std::move(legacy));
  if (!main_stopped) logging::debug(kTarget, "the main client did not stop taking commands in time");
  if (!legacy_stopped) logging::debug(kTarget, "the legacy client did not stop taking commands in time");
}

Task<void> Controller::drain_commands() {
  const bool idle = co_await command_stop_->request(settings_.pump_stop_wait);
  if (!idle) logging::debug(kTarget, "the command pump did not answer its commands in time");
}

Task<void> Controller::close_link() {
  using namespace asio::experimental::awaitable_operators;
  if (!link_task_) co_return;
  const auto deadline = std::chrono::steady_clock::now() + settings_.link_stop_wait;
  {
    // Queued behind what the link still has to serve; a full queue waits no longer than the stop.
    auto queued = link_.close();
    auto timeout = runtime::sleep_until(deadline);
    auto raced = co_await (std::move(queued) || std::move(timeout));
    (void)raced;
  }
  const auto left = std::max<std::chrono::steady_clock::duration>(
      deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  if (co_await link_task_.join_for(left)) co_return;
  logging::debug(kTarget, "the link task did not close its connection in time; aborting it");
  link_task_.abort();
  // Its connection closes as the aborted task unwinds.
  (void)co_await link_task_.join_for(settings_.link_stop_wait);
}

}  // namespace tavrin::controller
