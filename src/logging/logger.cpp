#include "logging/logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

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
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// A message that spans lines would let one event pose as several, and terminal control sequences
// could rewrite what an operator sees; peer texts end up in messages, so both are written as escapes.
std::string one_line(std::string_view message, bool keep_line_feeds) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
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

std::atomic<std::shared_ptr<Logger>>& slot() {
  static std::atomic<std::shared_ptr<Logger>> s;
  return s;
}

}  // namespace

Logger::Logger(std::FILE* out, bool colour, Filter filter)
    : out_(out), colour_(colour), filter_(std::make_shared<const Filter>(std::move(filter))) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  formatter_ = std::move(formatter);
}

Logger::~Logger() = default;

bool Logger::enabled(Level level, std::string_view target) const {
  return filter_.load()->enabled(level, target);
}

void Logger::write(Level level, std::string_view target, std::string_view message, bool keep_line_feeds) {
  const std::string text = one_line(message, keep_line_feeds);
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  std::lock_guard lock(format_mutex_);
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::string_view all(formatted.data(), formatted.size());
  std::string line;
  const bool coloured = colour_ && msg.color_range_end > msg.color_range_start;
  if (coloured) {
    line.reserve(all.size() + 16);
    line.append(all.substr(0, msg.color_range_start));
    line.append(colour_of(level));
    line.append(all.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
    line.append(kColourReset);
    line.append(all.substr(msg.color_range_end));
  }
  const std::string_view bytes = coloured ? std::string_view(line) : all;
  flockfile(out_);
  std::fwrite(bytes.data(), 1, bytes.size(), out_);
  std::fflush(out_);
  funlockfile(out_);
}

void Logger::replace_filter(Filter filter) {
  filter_.store(std::make_shared<const Filter>(std::move(filter)));
}

void install_logger(std::shared_ptr<Logger> logger) { slot().store(std::move(logger)); }

std::shared_ptr<Logger> installed_logger() { return slot().load(); }

}  // namespace tavrin::logging
