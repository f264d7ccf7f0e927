#include "controller/watcher.hpp"

#include <sys/stat.h>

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

std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileFingerprint fp;
  fp.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  fp.mtime_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  fp.length = static_cast<std::uint64_t>(st.st_size);
  return fp;
}

Task<void> file_watch_task(std::filesystem::path path, std::chrono::milliseconds interval,
                           runtime::Sender<WatchKind> notify, WatchKind kind,
                           std::optional<FileFingerprint> last) {
  // A tick missed while waiting on a full queue just moves the schedule on; catching up would only
  // repeat metadata calls on the same file.
  runtime::Interval ticks(interval, runtime::MissedTick::kDelay);
  for (;;) {
    // Named, not inside the if: g++ 12 miscompiles some co_await expressions used as conditions.
    const bool ticked = co_await ticks.tick();
    if (!ticked) co_return;
    auto now = file_fingerprint(path);
    if (now == last) continue;
    last = now;
    const bool sent = co_await notify.send(kind);
    if (!sent) co_return;
  }
}

runtime::TaskHandle spawn_file_watcher(asio::any_io_executor executor, std::filesystem::path path,
                                       config::WatchInterval interval, runtime::Sender<WatchKind> notify,
                                       WatchKind kind, const std::string& what) {
  logging::info(kWatchTarget, "watching {} every {} for {}", config::path_text(path),
                duration_text_ms(interval.millis), what);
  auto first = file_fingerprint(path);
  return runtime::spawn(std::move(executor),
                        file_watch_task(std::move(path), interval.period, std::move(notify), kind, first),
                        "file watcher");
}

}  // namespace tavrin::controller
