#pragma once
// Asio's timers count nanoseconds in 64 bits (about 292 years): a longer configured period waits this
// long instead, 100 years.

#include <cstdint>

namespace tavrin {

inline constexpr std::uint64_t kLongestTimerMs = 100ULL * 365 * 24 * 3600 * 1000;

}  // namespace tavrin
