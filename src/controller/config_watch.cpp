/*
 * Follows edits of the configuration file and the machine-configuration file. Watcher tasks push a
 * `WatchKind` into one shared queue, and a single handler coroutine takes those notifications in
 * order. A topology notification re-reads the machine configuration off the event loop and pushes
 * a changed topology to the shared value, the monitor and the broker. A configuration notification
 * reloads and diffs the file against the handler's own `config`, which is the only record of what
 * is applied. Restart-level differences go out on `reloads` and end the handler; hot-only ones are
 * applied in place and the loaded file becomes the held configuration.
 */
#include "controller/config_watch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "config/diff.hpp"
#include "config/machine_config.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "mqtt/client/messages.hpp"
#include "runtime/blocking.hpp"

namespace tavrin::controller {

namespace {

using config::Config;

constexpr std::size_t kNotificationQueueCapacity = 4;

// Carries the copy the blocking job worked on back to the handler, together with whether the
// machine configuration changed it.
struct Reapplied {
  bool changed = false;
  Config config;
};

// The dwell time goes to every board again when it changed or a board joined: a new board's flash
// holds whatever it held before.
bool needs_dwell_write(const Config& old_config, const Config& new_config) {
  if (old_config.file.advanced.defaultUnlockTime != new_config.file.advanced.defaultUnlockTime) return true;
  // Only board keys count: old {0,1} and new {0,1,2} gives true, while new {0} gives false unless
  // the dwell time itself changed.
  for (const auto& [board, locks] : new_config.locks) {
    (void)locks;
    if (!old_config.locks.contains(board)) return true;
  }
  return false;
}

Task<void> apply_hot_changes(const Config& old_config, const Config& new_config, const WatchParts& parts) {
  const auto& old_file = old_config.file;
  const auto& new_file = new_config.file;
  // The file's raw values decide whether anything changed, but the setters get the derived values
  // held in `Config`.
  if (old_file.boards.pollInterval != new_file.boards.pollInterval) {
    co_await parts.monitor.set_poll_interval(new_config.poll_interval);
  }
  if (old_file.boards.maxConsecutiveFailures != new_file.boards.maxConsecutiveFailures) {
    co_await parts.monitor.set_failure_threshold(new_config.failure_threshold);
  }
  // The whole spacing value is compared; the monitor-independent timer goes to the shared value,
  // and the configured duration is only logged.
  if (old_config.unlock_spacing != new_config.unlock_spacing) {
    parts.spacing->set(new_config.unlock_spacing.timer);
    logging::info(kTarget, "unlock spacing is now {}",
                  duration_text_ms(new_config.unlock_spacing.configured));
  }
  if (old_file.logging.level != new_file.logging.level) logging::set_log_level(new_file.logging.level);
  // Topologies with equal signatures count as unchanged, so nothing is republished for them.
  if (config::topology_signature(old_config.locks) != config::topology_signature(new_config.locks)) {
    co_await apply_topology_change(parts, new_config.locks);
  }
  if (needs_dwell_write(old_config, new_config)) {
    // Its own pause: a batch or a stop that paused the monitor meanwhile keeps it paused.
    co_await parts.monitor.pause(monitor::PauseHolder::kDwellWrite);
    co_await write_unlock_dwell_time(parts.link, new_file.advanced.defaultUnlockTime, new_config.locks,
                                     parts.dwell);
    co_await parts.monitor.resume(monitor::PauseHolder::kDwellWrite);
  }
}

}  // namespace

void spawn_config_watch(runtime::TaskGroup& tasks, const Config& config, WatchParts parts,
                        runtime::Sender<Config> reloads) {
  if (!config.topology_watch && !config.config_watch) {
    logging::warn(kTarget, "no config file is watched; changes will need a restart of the service");
    return;  // `reloads` goes with this frame: the main loop sees the queue end
  }
  auto [notify, notifications] = runtime::make_queue<WatchKind>(kNotificationQueueCapacity);
  if (config.topology_watch) {
    tasks.add(
        std::string(kFileWatcher),
        spawn_file_watcher(tasks.executor(), config::machine_config_path(config), *config.topology_watch,
                           notify, WatchKind::TopologyFile, "topology changes", config.machine_config_read));
  }
  if (config.config_watch) {
    tasks.add(std::string(kFileWatcher),
              spawn_file_watcher(tasks.executor(), config.path, *config.config_watch, notify,
                                 WatchKind::ConfigurationFile, "configuration changes", config.config_read));
  }
  // The queue ends only when every sender is gone; dropping this one leaves the watchers' copies
  // as the last, so `recv` yields empty once both watchers end.
  notify.reset();
  tasks.spawn(std::string(kChangeHandler),
              config_change_handler(config, std::move(notifications), std::move(parts), std::move(reloads)));
}

Task<void> config_change_handler(Config config, runtime::Receiver<WatchKind> notifications, WatchParts parts,
                                 runtime::Sender<Config> reloads) {
  for (;;) {
    auto kind = co_await notifications.recv();
    // An empty result means every watcher has ended.
    if (!kind) {
      logging::debug(kTarget, "config watching stopped");
      co_return;
    }
    if (*kind == WatchKind::TopologyFile) {
      // Reading the machine-configuration file may block; the loop serves every other task meanwhile.
      // Named, not a temporary of the co_await: g++ 12 destroys such a closure twice.
      auto reapply = [copy = config]() mutable {
        const bool changed = config::reapply_machine_config(copy);
        return Reapplied{changed, std::move(copy)};
      };
      Reapplied reapplied = co_await runtime::spawn_blocking(std::move(reapply));
      config = std::move(reapplied.config);
      if (reapplied.changed) co_await apply_topology_change(parts, config.locks);
      continue;
    }

    const std::string path = config.path.string();
    // A failed load leaves the running configuration in place and waits for the next edit.
    auto load = [file = config.path] { return config::load_config(file); };
    auto loaded = co_await runtime::spawn_blocking(std::move(load));
    if (!loaded) {
      logging::warn(kTarget, "{} was not applied, keeping the running configuration: {}", path,
                    loaded.error().message());
      continue;
    }
    const config::ConfigDiff diff = config::diff_config(config, *loaded);
    if (diff.hot.empty() && diff.restart.empty()) {
      logging::debug(kTarget, "{} was rewritten with no effective change", path);
      continue;
    }
    // Restart-level changes take precedence over any hot ones in the same edit; those hot changes
    // are only logged, since the new generation starts from the whole loaded file.
    if (!diff.restart.empty()) {
      logging::info(kTarget, "restarting the lock subsystem: {}", fmt::join(diff.restart, ", "));
      if (!diff.hot.empty()) logging::debug(kTarget, "also changed: {}", fmt::join(diff.hot, ", "));
      const bool handed = co_await reloads.send(std::move(*loaded));
      if (!handed) logging::warn(kTarget, "nothing is listening for restarts; {} stays unapplied", path);
      // The handler ends even when nobody took the configuration, so later edits in this
      // generation go unwatched.
      co_return;
    }
    logging::info(kTarget, "applying without a restart: {}", fmt::join(diff.hot, ", "));
    // `config` is replaced only after this, so `apply_hot_changes` compares against what is still
    // running.
    co_await apply_hot_changes(config, *loaded, parts);
    config = std::move(*loaded);
  }
}

Task<void> apply_topology_change(const WatchParts& parts, config::LockTopology topology) {
  logging::info(kTarget, "lock topology changed: {}", config::topology_signature(topology));
  parts.topology->set(topology);
  // A copy goes to the monitor because `topology` is still needed for the messages below.
  config::LockTopology for_monitor = topology;
  co_await parts.monitor.set_topology(std::move(for_monitor));
  co_await publish_lock_detection(parts.client, *parts.topics, topology);
}

Task<void> publish_lock_detection(const mqtt::client::MqttClient& client,
                                  const mqtt::client::TopicSet& topics,
                                  const config::LockTopology& topology) {
  for (const auto& [board, locks] : topology) {
    (void)locks;
    auto message = mqtt::client::lock_detection_message(topics, board, topology);
    co_await client.publish(std::move(message));
  }
}

}  // namespace tavrin::controller
