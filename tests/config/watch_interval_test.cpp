/*
 * Checks how WatchInterval::resolve turns an optional configured millisecond count into a timer
 * period: absent gives two seconds, counts below 500 are raised to 500, and counts at or above
 * kMaxWatchInterval are capped there. Each case also checks the millis field against the period or
 * the configured count.
 */
#include "config/watch_interval.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

using namespace std::chrono_literals;

namespace tavrin::config {
namespace {

TEST(WatchInterval, DefaultsToTwoSecondsAndNeverGoesBelowHalfASecond) {
  struct Case {
    std::optional<std::uint64_t> configured;
    std::chrono::milliseconds effective;
  };
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // Cases at, just above and far above the cap check that oversized counts are clamped.
  const auto max_ms = static_cast<std::uint64_t>(kMaxWatchInterval.count());
  for (const Case& c :
       {Case{std::nullopt, 2000ms}, Case{0, 500ms}, Case{100, 500ms}, Case{499, 500ms}, Case{500, 500ms},
        Case{501, 501ms}, Case{10000, 10000ms}, Case{max_ms, kMaxWatchInterval},
        Case{max_ms + 1, kMaxWatchInterval}, Case{kHuge, kMaxWatchInterval}}) {
    const std::string shown = c.configured ? std::to_string(*c.configured) : "absent";
    const WatchInterval resolved = WatchInterval::resolve(c.configured);
    EXPECT_EQ(resolved.period, c.effective) << shown;
    // The count that texts show keeps the configured value.
    const std::uint64_t millis = resolved.millis;
    // Below the cap, millis follows the clamped period (100 gives 500). At the cap it keeps the
    // configured count (kHuge stays kHuge).
    if (c.effective < kMaxWatchInterval) {
      EXPECT_EQ(millis, static_cast<std::uint64_t>(c.effective.count())) << shown;
    } else {
      EXPECT_EQ(millis, *c.configured) << shown;
    }
  }
  // A timer period of that length still fits in nanoseconds, twice over.
  EXPECT_LT(kMaxWatchInterval.count(), std::chrono::nanoseconds::max().count() / 1'000'000 / 2);
}

}  // namespace
}  // namespace tavrin::config
