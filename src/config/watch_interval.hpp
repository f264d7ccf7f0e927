#pragma once
// The interval of a file watch, resolved once from its `watchInterval` key.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrin::config {

// Timers count nanoseconds in 64 bits: about 73 years is the longest period that still fits twice over.
inline constexpr std::chrono::milliseconds kMaxWatchInterval =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()) / 4;

struct WatchInterval {
  // 2000 when absent, never below 500 so that polling stays negligible; not bounded above, and what
  // texts show.
  std::uint64_t millis = 0;
  // The same as a timer period, held at kMaxWatchInterval; such a watch never ticks a second time
  // either way.
  std::chrono::milliseconds period{0};

  static WatchInterval resolve(std::optional<std::uint64_t> configured_ms);

  bool operator==(const WatchInterval&) const = default;
};

}  // namespace tavrin::config
