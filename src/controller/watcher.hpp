#pragma once
// Polling watchers of the configuration file and of the machine-configuration file. No file-system
// notification service is used: each watcher is a task that compares the file's metadata at every
// tick and tells the configuration-change handler through its notification queue. Contents are never
// read, so a watcher costs one metadata call per interval.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/task.hpp"
#include "config/file_fingerprint.hpp"
#include "config/watch_interval.hpp"
#include "runtime/queue.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::controller {

// Which watched file changed; one byte on the notification queue.
enum class WatchKind : std::uint8_t {
  TopologyFile = 0,       // the machine-configuration file
  ConfigurationFile = 1,  // the configuration file
};

// The watcher's body: sends `kind` whenever the fingerprint differs from `last`, waiting while the
// queue is full, and ends silently when a send finds the receiver gone (so, once the handler has
// ended, at the next change of the file). Several changes between two ticks give one notification.
// `interval` is the period the configuration resolved.
Task<void> file_watch_task(std::filesystem::path path, std::chrono::milliseconds interval,
                           runtime::Sender<WatchKind> notify, WatchKind kind,
                           std::optional<config::FileFingerprint> last);

// Logs "watching {path} every {interval} for {what}" with the interval's count and starts
// file_watch_task with the interval's period on `executor`. It compares first against the file as
// the configuration read it (`as_read`), so the immediate first tick reports any change made since
// the read, however long the generation took to start; a read of another path (the orchestrator's
// file came or went since) counts this file as unread. Without `as_read` the first fingerprint is
// taken here. A watcher whose file never changes would never notice its handler gone: the caller
// keeps the handle (in the generation's task group) and aborts the task when it is done.
runtime::TaskHandle spawn_file_watcher(asio::any_io_executor executor, std::filesystem::path path,
                                       config::WatchInterval interval, runtime::Sender<WatchKind> notify,
                                       WatchKind kind, const std::string& what,
                                       const std::optional<config::FileAsRead>& as_read = std::nullopt);

}  // namespace tavrin::controller
