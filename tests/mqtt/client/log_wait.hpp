#pragma once
// Log assertions the broker-client tests share: counting and waiting for lines by their start.

#include <chrono>
#include <string>
#include <thread>

#include "support/log_capture.hpp"

namespace tavrin::testing {

inline std::size_t count_prefix(const LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : log.records()) n += r.message.starts_with(prefix) ? 1 : 0;
  return n;
}

// Waits (polling, with a generous bound) until `n` log lines start with `prefix`.
inline bool wait_for_prefix(const LogCapture& log, const std::string& prefix, std::size_t n = 1,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_prefix(log, prefix) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Every line, for failure messages.
inline std::string dump(const LogCapture& log) {
  std::string out;
  for (const auto& r : log.records()) {
    out += std::string(logging::level_name(r.level)) + " " + r.target + " " + r.message + "\n";
  }
  return out;
}

}  // namespace tavrin::testing
