/*
 * Routes each log event to the installed logger, through its filter, and to every registered sink,
 * unfiltered. Sinks live in one process-wide list guarded by a mutex. An atomic count is updated
 * after each change, so enabled and emit can skip the lock when nothing observes. HeldEvents
 * registers a recording sink for its lifetime and, on release, replays the records through the
 * logger installed at that moment.
 */
#include "logging/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "logging/logger.hpp"

namespace tavrin::logging {

namespace {

struct Observers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  // Read without the mutex by enabled and emit; written only under it, after each change to sinks.
  std::atomic<std::size_t> count{0};
};

Observers& observers() {
  // A function-local static, so it is built on first use with initialisation that is thread-safe.
  static Observers o;
  return o;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& o = observers();
  std::lock_guard lock(o.mutex);
  o.sinks.push_back(std::move(sink));
  o.count = o.sinks.size();
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& o = observers();
  std::lock_guard lock(o.mutex);
  // Removes every entry equal to this pointer, so a sink added twice goes entirely; removing an
  // absent sink changes nothing.
  o.sinks.erase(std::remove(o.sinks.begin(), o.sinks.end(), sink), o.sinks.end());
  o.count = o.sinks.size();
}

class HeldEvents::Recorder : public Sink {
 public:
  // Called under the observers' lock, as is every read of `records` before release.
  void record(const Record& r) override { records.push_back(r); }
  std::vector<Record> records;
};

HeldEvents::HeldEvents() : recorder_(std::make_shared<Recorder>()) { add_sink(recorder_); }

HeldEvents::~HeldEvents() {
  if (recorder_) remove_sink(recorder_);
}

void HeldEvents::release() {
  if (!recorder_) return;
  remove_sink(recorder_);
  // Moving out leaves recorder_ null, so a later release or the destructor does nothing. Once the
  // sink is removed under the lock, no emit can append to its records.
  const auto recorder = std::move(recorder_);
  // Straight to the output: the observers saw each event when it was made.
  auto logger = installed_logger();
  if (!logger) return;
  for (const Record& r : recorder->records) {
    // Held records pass through the current logger's filter, not the one in force when they were
    // made.
    if (logger->enabled(r.level, r.target)) logger->write(r.level, r.target, r.message);
  }
}

bool enabled(Level level, std::string_view target) {
  // Any sink makes every level enabled, so observers also receive events the filter would have
  // skipped.
  if (observers().count.load() > 0) return true;
  auto logger = installed_logger();
  return logger && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, LineFeeds feeds) {
  if (auto logger = installed_logger(); logger && logger->enabled(level, target)) {
    // The logger writes before the sinks are fed, because the message is moved into the Record
    // only after that.
    logger->write(level, target, message, feeds == LineFeeds::kKeep);
  }
  auto& o = observers();
  // With no sink, this skips building a Record and taking the lock.
  if (o.count.load() == 0) return;
  Record r{level, std::string(target), std::move(message)};
  std::lock_guard lock(o.mutex);
  for (auto& sink : o.sinks) sink->record(r);
}

}  // namespace tavrin::logging
