#pragma once
// The wall-clock time the messages carry: the `timestamp` of payloads and a generation's start.

#include <cstdint>

namespace tavrin::mqtt::client {

// Milliseconds since the Unix epoch on the real-time clock; 0 before the epoch.
std::uint64_t epoch_millis();

}  // namespace tavrin::mqtt::client
