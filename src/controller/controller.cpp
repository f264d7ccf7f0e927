#include "controller/controller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/admin/bridge_admin.hpp"
#include "bridge/admin/network.hpp"
#include "common/text.hpp"
#include "config/broker_address.hpp"
#include "config/client_packets.hpp"
#include "config/summary.hpp"
#include "controller/event_pump.hpp"
#include "logging/log.hpp"
#include "mqtt/client/messages.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

namespace {

using monitor::MonitorEvent;
using mqtt::client::LegacyMqtt;
using mqtt::client::LockCommand;
using mqtt::client::MqttClient;
using mqtt::client::PresenceMqtt;

constexpr std::size_t kReloadQueueCapacity = 1;

// Waits for `task` to end, at most `wait`; aborts it when it does not and waits for that as long again.
Task<void> end_task(runtime::TaskHandle& task, std::chrono::milliseconds wait, std::string_view what) {
  if (!task) co_return;
  const bool ended = co_await task.join_for(wait);
  if (!ended) {
    logging::debug(kTarget, "the {} did not stop in time; aborting it", what);
    task.abort();
    const bool aborted = co_await task.join_for(wait);
    (void)aborted;
  }
  task = runtime::TaskHandle();
}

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
  co_await log_summary_and_check_network(config);
  auto broker = config::parse_broker_url(config.file.mqtt.broker);
  if (!broker) co_return tl::unexpected(broker.error());

  std::shared_ptr<Controller> self(new Controller());
  self->settings_ = settings;
  // What the generation's tasks share: the topics, read-only; the topology and the unlock spacing,
  // which the change handler replaces.
  self->topics_ =
      std::make_shared<const mqtt::client::TopicSet>(mqtt::client::make_topic_set(config.file.mqtt));
  self->topology_ = std::make_shared<SharedTopology>(config.locks);
  self->spacing_ = std::make_shared<UnlockSpacing>(config.unlock_spacing.timer);

  self->spawn_link(executor, config);
  auto [commands_tx, commands_rx] = runtime::make_queue<LockCommand>(kLockCommandQueueCapacity);
  self->start_command_clients(executor, config, *broker, std::move(commands_tx));
  co_await self->prepare_boards(config);
  auto events_rx = self->spawn_monitor(executor, config);
  co_await self->start_announcing(executor, config, *broker);
  self->spawn_pumps(executor, config, std::move(commands_rx), std::move(events_rx));

  self->config_ = std::move(config);
  logging::info(kTarget, "tavrin-controller is running");
  co_return self;
}

Task<void> Controller::log_summary_and_check_network(const config::Config& config) {
  // The summary is built only when someone will see it.
  if (logging::enabled(logging::Level::kInfo, kTarget)) {
    logging::emit(logging::Level::kInfo, kTarget, "\n" + config::summary(config), logging::LineFeeds::kKeep);
  }
  const auto& admin = config.bridge_admin;
  if (admin.enabled && admin.ensure_static_ip) co_await check_bridge_network(config);
}

void Controller::spawn_link(const asio::any_io_executor& executor, const config::Config& config) {
  const auto& admin = config.bridge_admin;
  std::optional<transport::RefusalReboot> reboot;
  if (admin.enabled && admin.reset_on_refused) {
    reboot = transport::RefusalReboot{bridge_admin_of(config), admin.refusals_before_reset};
  }
  auto [link, link_task] =
      transport::LinkHandle::spawn(executor, config.file.connection.host, config.file.connection.port,
                                   config.dialect, std::move(reboot), settings_.link);
  link_ = link;
  // Held for the stop, which waits for the task to close its connection; otherwise the task ends
  // when its last handle is gone.
  link_task_ = std::move(link_task);
}

void Controller::start_command_clients(const asio::any_io_executor& executor, const config::Config& config,
                                       const config::BrokerAddress& broker,
                                       runtime::Sender<LockCommand> commands) {
  auto [client, main_pump] =
      MqttClient::start(executor, broker, config.file.mqtt.clientId, topics_, commands, settings_.pumps);
  client_ = client;
  broker_pumps_.push_back(std::move(main_pump));
  if (!config.file.legacy.enabled) return;

  const std::string& topic = config.legacy_topic;
  if (config.presence.enabled && config.presence.topic == topic) {
    logging::warn(kTarget,
                  "legacy and presence are both enabled on topic {}; they will publish conflicting retained "
                  "payloads and Wills. Set legacy.topic to something else or disable one of them.",
                  tavrin::quoted(topic));
  }
  auto [legacy, legacy_pump] =
      LegacyMqtt::start(executor, broker, config.file.mqtt.clientId + std::string(config::kLegacyIdSuffix),
                        topic, commands, settings_.pumps);
  legacy_ = std::move(legacy);
  broker_pumps_.push_back(std::move(legacy_pump));
  // `commands` goes with this call: the broker pumps hold the only senders.
}

Task<void> Controller::prepare_boards(const config::Config& config) {
  co_await write_unlock_dwell_time(link_, config.file.advanced.defaultUnlockTime, config.locks,
                                   settings_.dwell);
  co_await publish_lock_detection(client_, *topics_, config.locks);
}

runtime::Receiver<MonitorEvent> Controller::spawn_monitor(const asio::any_io_executor& executor,
                                                          const config::Config& config) {
  auto [events_tx, events_rx] = runtime::make_queue<MonitorEvent>(monitor::kEventQueueCapacity);
  monitor::MonitorSettings monitor_settings;
  monitor_settings.poll_interval = config.poll_interval;
  monitor_settings.link = link_;
  monitor_settings.events = std::move(events_tx);
  monitor_settings.topology = config.locks;
  monitor_settings.failure_threshold = config.failure_threshold;
  // It ends when its last handle is gone; the stop waits for that.
  auto [monitor_handle, monitor_task] = monitor::spawn_status_monitor(executor, std::move(monitor_settings));
  monitor_ = monitor_handle;
  monitor_task_ = std::move(monitor_task);
  return std::move(events_rx);
}

Task<void> Controller::start_announcing(const asio::any_io_executor& executor, const config::Config& config,
                                        const config::BrokerAddress& broker) {
  if (legacy_) {
    std::string connected = "connected";
    co_await legacy_->publish(std::move(connected));
  }
  if (config.presence.enabled) {
    auto started = PresenceMqtt::start(executor, broker,
                                       config.file.mqtt.clientId + std::string(config::kPresenceIdSuffix),
                                       config.presence, settings_.pumps);
    presence_ = std::move(started.client);
    broker_pumps_.push_back(std::move(started.pump));
    broker_pumps_.push_back(std::move(started.heartbeat));
  }
}

void Controller::spawn_pumps(const asio::any_io_executor& executor, const config::Config& config,
                             runtime::Receiver<LockCommand> commands,
                             runtime::Receiver<MonitorEvent> events) {
  auto [reload_tx, reload_rx] = runtime::make_queue<config::Config>(kReloadQueueCapacity);
  reloads_ = std::move(reload_rx);
  // Each ends when its input queue ends; the stop waits for that.
  event_pump_ = spawn_event_pump(executor, std::move(events), client_, legacy_, topics_);
  CommandPumpParts pump_parts{link_, client_, topics_, monitor_, topology_, spacing_};
  command_pump_ = spawn_command_pump(executor, std::move(commands), std::move(pump_parts), settings_.commands,
                                     command_stop_);
  WatchParts watch_parts{link_, monitor_, client_, topics_, topology_, spacing_, settings_.dwell};
  config_watch_ = spawn_config_watch(executor, config, std::move(watch_parts), std::move(reload_tx));
}

Task<void> Controller::stop() {
  logging::info(kTarget, "stopping tavrin-controller");
  // For good: a batch or a dwell-time write that ends later releases only its own pause.
  co_await monitor_.pause(monitor::PauseHolder::kStop);
  // No lock opens from here on: whatever the pump holds or will be handed is answered as failed. The
  // pump's answers are waited for below, once the clients take no more commands.
  co_await command_stop_->request(std::chrono::steady_clock::duration::zero());
  // Nor does a hot change go on to a generation that is going away.
  co_await end_config_watch();
  // The clients take no more commands, and hand on every one they took; the broker, having
  // acknowledged that, keeps nothing for us that we acknowledged.
  co_await stop_taking_commands();
  // Answers go out while the main client is still online, instead of never.
  co_await drain_commands();
  if (presence_) co_await presence_->shutdown();
  if (legacy_) co_await legacy_->shutdown();
  // Commands the broker pumps handed on meanwhile are answered ahead of the main client's goodbye.
  co_await drain_commands();
  // After the goodbye no answer goes out, so from here on no lock opens: nothing the link still serves
  // writes an unlock or a dwell time.
  link_.refuse_writes();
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
  co_await end_own_tasks();
  logging::info(kTarget, "tavrin-controller stopped");
}

Task<void> Controller::end_config_watch() {
  for (auto& watcher : config_watch_.watchers) watcher.abort();
  for (auto& watcher : config_watch_.watchers) {
    co_await end_task(watcher, settings_.task_stop_wait, "file watcher");
  }
  config_watch_.watchers.clear();
  co_await end_task(config_watch_.handler, settings_.task_stop_wait, "config change handler");
}

Task<void> Controller::end_own_tasks() {
  co_await end_task(command_pump_, settings_.task_stop_wait, "command pump");
  monitor_ = monitor::MonitorHandle();
  co_await end_task(monitor_task_, settings_.task_stop_wait, "status monitor");
  co_await end_task(event_pump_, settings_.task_stop_wait, "event pump");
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
  bool idle = co_await command_stop_->request(settings_.pump_stop_wait);
  if (!idle) {
    // The link still holds the command in hand (a connect that hangs, a module being rebooted): it
    // writes no unlock from here on, and the pump waits for it no longer, so the command is answered as
    // not executed while the main client is online, instead of its lock opening after the client left.
    link_.refuse_writes();
    command_stop_->give_up();
    idle = co_await command_stop_->request(settings_.pump_stop_wait);
  }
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
