#pragma once
// The installed output behind the log facade: a replaceable filter in front of a text formatter that
// writes one line per event ("2024-05-01T12:00:00.123456Z  INFO tavrin::transport: connected").
// Installed by init_logging (logging/setup.hpp); log.cpp reads it for every event.

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/log.hpp"

namespace spdlog {
class formatter;
}

namespace tavrin::logging {

// Whether `out` is the stream systemd hands to the journal: `journal_stream` is the JOURNAL_STREAM
// variable ("<device>:<inode>" of that stream), and a child that inherited the variable but writes
// elsewhere (a terminal, a file, a pipe) must not be taken for it.
bool is_journal_stream(std::FILE* out, std::optional<std::string_view> journal_stream);

class Logger {
 public:
  // `out` must stay open while the logger is installed. With `journal_priority` each event starts
  // with its sd-daemon priority ("<4>" for WARN), which the journal takes off and files the line under.
  Logger(std::FILE* out, bool colour, Filter filter, bool journal_priority = false);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const;
  // Writes the event whatever the filter says; callers check `enabled` first. The whole line, colour
  // codes included, goes out in one locked write, so other writers of `out` (a tool's own output
  // lines) cannot land inside it.
  void write(Level level, std::string_view target, std::string_view message, bool keep_line_feeds = false);

  // Every event sees either the old or the new filter, never a mix.
  void replace_filter(Filter filter);
  std::shared_ptr<const Filter> filter() const { return filter_.load(); }

 private:
  std::FILE* out_;
  bool colour_;
  bool journal_priority_;
  std::mutex format_mutex_;  // the formatter keeps a cache and is not thread-safe
  std::unique_ptr<spdlog::formatter> formatter_;
  std::atomic<std::shared_ptr<const Filter>> filter_;
};

// Installs the process-wide logger; an empty pointer uninstalls it (events are discarded again).
void install_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> installed_logger();

}  // namespace tavrin::logging
