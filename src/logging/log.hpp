#pragma once
// The process-wide structured log: every event has a level, a target (the module's namespace text,
// "tavrin_controller" for the daemon's entry) and a message. Any task on any thread may log; each
// event is written as one whole line. Until a program installs a logger (init_logging and friends),
// events are discarded unless a HeldEvents holds them.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::logging {

enum class Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Receives every event, whatever the filter says (tests observe the log through one).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void record(const Record& r) = 0;
};
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Holds every event made from its construction until release(), so that events made before a program
// can set up its log output (the daemon's first configuration load) still reach it. Whatever is held
// when it is destroyed unreleased is dropped.
class HeldEvents {
 public:
  HeldEvents();
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;

  // Stops holding and writes what was held, in the order made, through the logger installed now and
  // its filter. Only the first call writes.
  void release();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
};

// Whether an event would be written or observed; lets callers skip formatting.
bool enabled(Level level, std::string_view target);
// Line feeds in a message are written as escapes, so that peer text cannot pose as further events;
// kKeep writes them as they are, for a block of our own text such as the settings summary.
enum class LineFeeds { kEscape, kKeep };
void emit(Level level, std::string_view target, std::string message, LineFeeds feeds = LineFeeds::kEscape);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kTrace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kDebug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kInfo, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kWarn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kError, target, format, std::forward<Args>(args)...);
}

}  // namespace tavrin::logging
