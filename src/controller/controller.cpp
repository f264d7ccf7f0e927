#include "controller/controller.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/admin/bridge_admin.hpp"
#include "bridge/admin/network.hpp"
#include "common/text.hpp"
#include "config/broker_address.hpp"
#include "config/summary.hpp"
#include "controller/event_pump.hpp"
#include "logging/log.hpp"
#include "mqtt/client/messages.hpp"
#include "mqtt/wire/packets.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

namespace {

using monitor::MonitorEvent;
using mqtt::client::LegacyMqtt;
using mqtt::client::LockCommand;
using mqtt::client::MqttClient;
using mqtt::client::PresenceMqtt;

constexpr std::size_t kReloadQueueCapacity = 1;

// The generation's tasks by name, as its group holds them.
constexpr std::string_view kMainClient = "main client";
constexpr std::string_view kLegacyClient = "legacy client";
constexpr std::string_view kPresenceClient = "presence client";
constexpr std::string_view kPresenceHeartbeat = "presence heartbeat";
constexpr std::string_view kStatusMonitor = "status monitor";
constexpr std::string_view kEventPump = "event pump";
constexpr std::string_view kCommandPump = "command pump";
// The tasks of the broker clients, which the stop ends once the clients said goodbye.
constexpr std::string_view kClientTasks[] = {kMainClient, kLegacyClient, kPresenceClient, kPresenceHeartbeat};
constexpr std::string_view kWatchTasks[] = {kFileWatcher, kChangeHandler};
constexpr std::span<const std::string_view> kEveryTask{};

bool is_client_task(std::string_view name) {
  return std::find(std::begin(kClientTasks), std::end(kClientTasks), name) != std::end(kClientTasks);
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
  self->tasks_ = runtime::TaskGroup(executor);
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
                                   config.dialect, std::move(reboot), settings_.link, stop_);
  link_ = link;
  // Held for the stop, which waits for the task to close its connection; otherwise the task ends
  // when its last handle is gone.
  link_task_ = std::move(link_task);
}

void Controller::start_command_clients(const asio::any_io_executor& executor, const config::Config& config,
                                       const config::BrokerAddress& broker,
                                       runtime::Sender<LockCommand> commands) {
  auto [client, main_pump] =
      MqttClient::start(executor, broker, config.file.mqtt.clientId, topics_, commands, settings_.clients);
  client_ = client;
  tasks_.add(std::string(kMainClient), std::move(main_pump));
  if (!config.file.legacy.enabled) return;

  const std::string& topic = config.legacy_topic;
  if (config.presence.enabled && config.presence.topic == topic) {
    logging::warn(kTarget,
                  "legacy and presence are both enabled on topic {}; they will publish conflicting retained "
                  "payloads and Wills. Set legacy.topic to something else or disable one of them.",
                  tavrin::quoted(shown_topic(topic)));
  }
  auto [legacy, legacy_pump] = LegacyMqtt::start(
      executor, broker, config.file.mqtt.clientId + std::string(mqtt::wire::kLegacyIdSuffix), topic, commands,
      settings_.clients);
  legacy_ = std::move(legacy);
  tasks_.add(std::string(kLegacyClient), std::move(legacy_pump));
  // `commands` goes with this call: the broker clients' tasks hold the only senders.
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
  monitor_settings.stop = stop_;
  // It ends when its last handle is gone; the stop waits for that.
  auto [monitor_handle, monitor_task] = monitor::spawn_status_monitor(executor, std::move(monitor_settings));
  monitor_ = monitor_handle;
  tasks_.add(std::string(kStatusMonitor), std::move(monitor_task));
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
                                       config.file.mqtt.clientId + std::string(mqtt::wire::kPresenceIdSuffix),
                                       config.presence, settings_.clients);
    presence_ = std::move(started.client);
    tasks_.add(std::string(kPresenceClient), std::move(started.pump));
    tasks_.add(std::string(kPresenceHeartbeat), std::move(started.heartbeat));
  }
}

void Controller::spawn_pumps(const asio::any_io_executor& executor, const config::Config& config,
                             runtime::Receiver<LockCommand> commands,
                             runtime::Receiver<MonitorEvent> events) {
  auto [reload_tx, reload_rx] = runtime::make_queue<config::Config>(kReloadQueueCapacity);
  reloads_ = std::move(reload_rx);
  // Each ends when its input queue ends; the stop waits for that.
  tasks_.add(std::string(kEventPump),
             spawn_event_pump(executor, std::move(events), client_, legacy_, topics_));
  CommandPumpParts pump_parts{link_, client_, topics_, monitor_, topology_, spacing_};
  tasks_.add(std::string(kCommandPump), spawn_command_pump(executor, std::move(commands),
                                                           std::move(pump_parts), settings_.commands, stop_));
  WatchParts watch_parts{link_, monitor_, client_, topics_, topology_, spacing_, settings_.dwell};
  spawn_config_watch(tasks_, config, std::move(watch_parts), std::move(reload_tx));
}

// The stop, phase by phase. Each phase holds to the end of the generation.
Task<void> Controller::stop() {
  logging::info(kTarget, "stopping tavrin-controller");
  // Draining: the monitor polls no more and the command pump opens no lock; what it holds or is handed
  // from now on is answered as not executed.
  stop_->enter(runtime::StopPhase::kDraining);
  // Nor does a hot change go on to a generation that is going away.
  co_await end_config_watch();
  // The clients take no more commands and hand on every one they took.
  co_await stop_taking_commands();
  // Every command taken is answered while the main client is online; a link too slow for that has
  // its writes refused.
  co_await drain_commands();
  // The presence and legacy clients say goodbye; commands handed on meanwhile are answered before the
  // main client's goodbye.
  if (presence_) co_await presence_->shutdown();
  if (legacy_) co_await legacy_->shutdown();
  co_await drain_commands();
  // Writes refused: after the main client's goodbye no answer goes out, so nothing the link still
  // serves writes an unlock or a dwell time.
  stop_->enter(runtime::StopPhase::kWritesRefused);
  co_await client_.shutdown(*topics_);
  // The broker clients' tasks end, aborted when late; the command pump's queue ends with them.
  co_await end_tasks(kClientTasks, settings_.client_stop_wait);
  // The link closes its connection, so that the next generation finds the module's one session free.
  co_await close_link();
  // The rest ends with its inputs: the command pump, the monitor with this last handle, and the event
  // pump once the monitor's last events are handed on.
  monitor_ = monitor::MonitorHandle();
  co_await end_tasks(kEveryTask, settings_.task_stop_wait);
  logging::info(kTarget, "tavrin-controller stopped");
}

Task<void> Controller::end_config_watch() {
  tasks_.abort(kFileWatcher);
  co_await end_tasks(kWatchTasks, settings_.task_stop_wait);
}

Task<void> Controller::end_tasks(std::span<const std::string_view> names, std::chrono::milliseconds bound) {
  const auto ended = co_await tasks_.end(bound, names);
  for (const auto& name : ended.aborted) {
    if (is_client_task(name)) {
      logging::debug(kTarget, "a broker pump did not stop in time; aborting it");
    } else {
      logging::debug(kTarget, "the {} did not stop in time; aborting it", name);
    }
  }
  for (const auto& name : ended.survived) {
    logging::debug(kTarget, "the {} did not end when aborted; it runs on detached", name);
  }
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
  auto stop = stop_;
  bool drained = co_await stop->drained_by(std::chrono::steady_clock::now() + settings_.command_drain_wait);
  if (!drained) {
    // The link still holds the command in hand (a connect that hangs, a module being rebooted): it
    // writes no unlock from here on, and the pump waits for it no longer, so the command is answered as
    // not executed while the main client is online, instead of its lock opening after the client left.
    stop->enter(runtime::StopPhase::kWritesRefused);
    drained = co_await stop->drained_by(std::chrono::steady_clock::now() + settings_.command_drain_wait);
  }
  if (!drained) logging::debug(kTarget, "the command pump did not answer its commands in time");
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
