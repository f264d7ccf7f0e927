/*
 * Reads the system clock as whole milliseconds since the Unix epoch, and gives 0 for any time
 * before it.
 */
#include "mqtt/client/epoch_millis.hpp"

#include <chrono>

namespace tavrin::mqtt::client {

std::uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tavrin::mqtt::client
