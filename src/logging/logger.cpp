/*
 * Formats and writes the log lines of a Logger. Each write escapes control characters in the
 * message and formats a UTC timestamp, the level, the target and the message with an spdlog
 * pattern formatter. It optionally colours the level and prefixes a journal priority, then writes
 * the line while holding the stream's lock. The filter sits behind an atomic shared pointer so
 * replace_filter can swap it while other threads read it. install_logger stores the logger in one
 * atomic process-wide slot, and installed_logger reads that slot. is_journal_stream tells whether
 * a stream is the file named by a "device:inode" text.
 */
#include "logging/logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <sys/stat.h>

#include <charconv>
#include <string>

namespace tavrin::logging {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  // Reached only for a value outside the enumerators.
  return spdlog::level::info;
}

// spdlog's own %l says "warning" and "critical"; our lines carry our five names, right-aligned.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        // Padded to five characters, so every level name lines up.
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      // err, and any other spdlog level such as critical, prints as ERROR.
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag holds no state, so a fresh instance is an exact copy.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// A message that spans lines would let one event pose as several, and terminal control sequences
// could rewrite what an operator sees; peer texts end up in messages, so both are written as escapes.
std::string one_line(std::string_view message, bool keep_line_feeds) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // keep_line_feeds affects only '\n'; '\r' is still escaped.
    if (c == '\n' && keep_line_feeds) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The colours spdlog's console sinks give these levels.
std::string_view colour_of(Level level) {
  switch (level) {
    case Level::kTrace:
      return "\033[37m";
    case Level::kDebug:
      return "\033[36m";
    case Level::kInfo:
      return "\033[32m";
    case Level::kWarn:
      return "\033[33m\033[1m";
    case Level::kError:
      return "\033[31m\033[1m";
  }
  return "";
}
constexpr std::string_view kColourReset = "\033[m";

// sd-daemon(3): error 3, warning 4, info 6, debug 7; the journal has no level below debug.
std::string_view journal_prefix(Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug:
      // Trace and debug share priority 7.
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
  }
  return "<6>";
}

template <class N>
bool parse_whole(std::string_view text, N& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // All of the text must be consumed. "12x" and "" are rejected, and a value too large for N gives
  // an error code, so it is rejected too.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::atomic<std::shared_ptr<Logger>>& slot() {
  // Atomic shared_ptr lets any thread load the logger while install_logger stores a new one.
  static std::atomic<std::shared_ptr<Logger>> s;
  return s;
}

}  // namespace

bool is_journal_stream(std::FILE* out, std::optional<std::string_view> journal_stream) {
  // A missing journal value or a null stream never counts as the journal.
  if (!journal_stream || out == nullptr) return false;
  const std::size_t colon = journal_stream->find(':');
  // Expected as "device:inode"; for example, "8:1234" means device 8 and inode 1234.
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parse_whole(journal_stream->substr(0, colon), device) ||
      !parse_whole(journal_stream->substr(colon + 1), inode)) {
    return false;
  }
  const int fd = ::fileno(out);
  struct stat st {};
  // Failure of fileno or fstat counts as not the journal.
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

Logger::Logger(std::FILE* out, bool colour, Filter filter, bool journal_priority)
    : out_(out),
      colour_(colour),
      journal_priority_(journal_priority),
      filter_(std::make_shared<const Filter>(std::move(filter))) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // '*' is the LevelFlag. %^ and %$ bracket it, which sets the colour range that write uses to
  // wrap the level. %n is the target, %v the message and %f the microseconds.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  formatter_ = std::move(formatter);
}

Logger::~Logger() = default;

bool Logger::enabled(Level level, std::string_view target) const {
  return filter_.load()->enabled(level, target);
}

void Logger::write(Level level, std::string_view target, std::string_view message, bool keep_line_feeds) {
  const std::string text = one_line(message, keep_line_feeds);
  // log_msg holds views of target and text, and both outlive the formatting below.
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  // The single formatter is used only under this mutex.
  std::lock_guard lock(format_mutex_);
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string_view all(formatted.data(), formatted.size());
  std::string line;
  // Colour needs both the setting and a non-empty range marked by the pattern.
  const bool coloured = colour_ && msg.color_range_end > msg.color_range_start;
  // On the first line only: the journal reads the prefix where a record starts, and a block such as
  // the settings summary is one event.
  if (journal_priority_) line.append(journal_prefix(level));
  if (coloured) {
    line.reserve(line.size() + all.size() + 16);
    line.append(all.substr(0, msg.color_range_start));
    line.append(colour_of(level));
    line.append(all.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    line.append(kColourReset);
    line.append(all.substr(msg.color_range_end));
  } else if (journal_priority_) {
    line.append(all);
  }
  // With neither colour nor a journal prefix, the formatted buffer is written as is, without a
  // copy.
  const std::string_view bytes = coloured || journal_priority_ ? std::string_view(line) : all;
  // Holding the stream lock across fwrite and fflush keeps lines from different threads whole. The
  // flush makes each line appear at once.
  flockfile(out_);
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
  funlockfile(out_);
}

void Logger::replace_filter(Filter filter) {
  // Readers that already loaded the old filter keep it alive until they finish.
  filter_.store(std::make_shared<const Filter>(std::move(filter)));
}

void install_logger(std::shared_ptr<Logger> logger) { slot().store(std::move(logger)); }

// Empty until install_logger has stored a logger.
std::shared_ptr<Logger> installed_logger() { return slot().load(); }

}  // namespace tavrin::logging
