#pragma once
// Log assertions the broker-client tests share: counting and waiting for lines by their start.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {

inline std::size_t count_prefix(const LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : log.records()) n += r.message.starts_with(prefix) ? 1 : 0;
  return n;
}

// Waits (polling, with a generous bound) until `n` log lines start with `prefix`.
inline bool wait_for_prefix(const LogCapture& log, const std::string& prefix, std::size_t n = 1,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return wait_until([&] { return count_prefix(log, prefix) >= n; }, limit);
}

// Every line that starts with `prefix` was logged at `level`.
inline void expect_level(const LogCapture& log, const std::string& prefix, logging::Level level) {
  for (const auto& r : log.records()) {
    if (!r.message.starts_with(prefix)) continue;
    EXPECT_EQ(r.level, level) << r.message;
  }
}

// A mosquitto log without the time stamps that open its lines ("1700000000: "), so that
// consecutive lines can be matched as one text.
inline std::string without_times(const std::string& broker_log) {
  std::string out;
  std::size_t at = 0;
  while (at < broker_log.size()) {
    std::size_t end = broker_log.find('\n', at);
    if (end == std::string::npos) end = broker_log.size();
    std::string_view line(broker_log.data() + at, end - at);
    if (const auto colon = line.find(": ");
        colon != std::string_view::npos &&
        line.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos) {
      line.remove_prefix(colon + 2);
    }
    out.append(line);
    out += '\n';
    at = end + 1;
  }
  return out;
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
