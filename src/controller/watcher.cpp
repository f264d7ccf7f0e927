#include "controller/watcher.hpp"

#include <utility>

#include "common/text.hpp"
#include "config/config_error.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

namespace {
// Watching is part of following the configuration, and logged as such.
constexpr std::string_view kWatchTarget = "tavrin::config";
}  // namespace

Task<void> file_watch_task(std::filesystem::path path, std::chrono::milliseconds interval,
                           runtime::Sender<WatchKind> notify, WatchKind kind,
                           std::optional<config::FileFingerprint> last) {
  // A tick missed while waiting on a full queue just moves the schedule on; catching up would only
  // repeat metadata calls on the same file.
  runtime::Interval ticks(interval, runtime::MissedTick::kDelay);
  for (;;) {
    // Named, not inside the if: g++ 12 miscompiles some co_await expressions used as conditions.
    const bool ticked = co_await ticks.tick();
    if (!ticked) co_return;
    auto now = config::file_fingerprint(path);
    if (now == last) continue;
    last = now;
    const bool sent = co_await notify.send(kind);
    if (!sent) co_return;
  }
}

runtime::TaskHandle spawn_file_watcher(asio::any_io_executor executor, std::filesystem::path path,
                                       config::WatchInterval interval, runtime::Sender<WatchKind> notify,
                                       WatchKind kind, const std::string& what,
                                       const std::optional<config::FileAsRead>& as_read) {
  logging::info(kWatchTarget, "watching {} every {} for {}", config::path_text(path),
                duration_text_ms(interval.millis), what);
  std::optional<config::FileFingerprint> first;
  if (!as_read) {
    first = config::file_fingerprint(path);
  } else if (as_read->path == path) {
    first = as_read->fingerprint;
  }
  return runtime::spawn(std::move(executor),
                        file_watch_task(std::move(path), interval.period, std::move(notify), kind, first),
                        "file watcher");
}

}  // namespace tavrin::controller
