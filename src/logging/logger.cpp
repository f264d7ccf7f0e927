#include "logging/logger.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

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

// A message that spans lines would let one event pose as several (peer texts end up in messages).
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::atomic<std::shared_ptr<Logger>>& slot() {
  static std::atomic<std::shared_ptr<Logger>> s;
  return s;
}

}  // namespace

Logger::Logger(std::FILE* out, bool colour, Filter filter)
    : filter_(std::make_shared<const Filter>(std::move(filter))) {
  using Sink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
  auto sink = std::make_shared<Sink>(out, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::trace);
  sink_ = std::move(sink);
}

bool Logger::enabled(Level level, std::string_view target) const {
  return filter_.load()->enabled(level, target);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  const std::string text = one_line(message);
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
  sink_->log(msg);
}

void Logger::replace_filter(Filter filter) {
  filter_.store(std::make_shared<const Filter>(std::move(filter)));
}

void install_logger(std::shared_ptr<Logger> logger) { slot().store(std::move(logger)); }

std::shared_ptr<Logger> installed_logger() { return slot().load(); }

}  // namespace tavrin::logging
