/*
 * Resolves a watch interval: an absent value becomes 2000 ms, anything below 500 is raised to 500,
 * and only the timer period is capped at kMaxWatchInterval.
 */
#include "config/watch_interval.hpp"

namespace tavrin::config {

namespace {
constexpr std::uint64_t kDefaultWatchMs = 2000;
constexpr std::uint64_t kMinWatchMs = 500;
}  // namespace

WatchInterval WatchInterval::resolve(std::optional<std::uint64_t> configured_ms) {
  WatchInterval interval;
  const std::uint64_t ms = configured_ms.value_or(kDefaultWatchMs);
  // For example, 100 becomes 500.
  interval.millis = ms < kMinWatchMs ? kMinWatchMs : ms;
  const auto max = static_cast<std::uint64_t>(kMaxWatchInterval.count());
  interval.period = std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(interval.millis < max ? interval.millis : max));
  return interval;
}

}  // namespace tavrin::config
