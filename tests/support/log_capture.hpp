#pragma once
// Records every log event while alive, whatever the output filter, so tests can assert on log lines.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "support/wait.hpp"

namespace tavrin::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Collector>()) { logging::add_sink(sink_); }
  ~LogCapture() { logging::remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Record> records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
  }

  // Whether an event with exactly this level and message was logged (any target when empty).
  bool contains(logging::Level level, const std::string& message, const std::string& target = "") const {
    auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const logging::Record& r) {
      return r.level == level && r.message == message && (target.empty() || r.target == target);
    });
  }

  std::size_t count(const std::string& message) const {
    auto all = records();
    return std::count_if(all.begin(), all.end(),
                         [&](const logging::Record& r) { return r.message == message; });
  }

  // Waits (polling, with a generous bound) until the message was logged.
  bool wait_for(const std::string& message,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until([&] { return count(message) > 0; }, limit);
  }

  void clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->records.clear();
  }

 private:
  struct Collector : logging::Sink {
    void record(const logging::Record& r) override {
      std::lock_guard lock(mutex);
      records.push_back(r);
    }
    mutable std::mutex mutex;
    std::vector<logging::Record> records;
  };
  std::shared_ptr<Collector> sink_;
};

}  // namespace tavrin::testing
