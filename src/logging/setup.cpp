/*
 * Builds the process-wide Logger from a level text and the environment, and lets its filter be
 * swapped while the program runs. init_logging picks the filter (a valid TAVRIN_LOG first, else
 * `level` read leniently), decides colour and journal priorities, installs the logger and points
 * spdlog's default logger at ForwardSink. A mutex-guarded State remembers whether the filter came
 * from the environment; set_log_level reads that flag to refuse a change, and reset_logging clears
 * it and uninstalls.
 */
#include "logging/setup.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "logging/logger.hpp"

namespace tavrin::logging {

namespace {

// The mutex serialises init_logging, set_log_level, env_filter_in_effect and reset_logging, so the
// flag and the installed logger change together.
struct State {
  std::mutex mutex;
  bool env_filter_in_effect = false;
};

State& state() {
  static State s;
  return s;
}

std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// err, critical and any other value become kError; off never arrives here because sink_it_ turns
// it away first.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

// Code that logs through spdlog's own default logger ends up in our output under its logger name.
class ForwardSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level == spdlog::level::off) return;
    const Level level = from_spdlog(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // The filter is asked before the payload is copied, so events it drops cost no string.
    if (!enabled(level, target)) return;
    emit(level, target, std::string(msg.payload.data(), msg.payload.size()));
  }
  // The sink holds nothing of its own to flush.
  void flush_() override {}
};

}  // namespace

LogEnvironment LogEnvironment::from_process() {
  return LogEnvironment{getenv_text(std::string(kFilterVariable).c_str()), getenv_text("NO_COLOR"),
                        getenv_text("JOURNAL_STREAM")};
}

void init_logging(std::string_view level) { init_logging(level, LogEnvironment::from_process()); }

void init_logging(std::string_view level, const LogEnvironment& env, LogStreams streams) {
  std::lock_guard lock(state().mutex);
  std::optional<Filter> filter;
  bool from_env = false;
  // An empty variable counts as unset.
  if (env.filter && env.filter->find_first_not_of(" \t") != std::string::npos) {
    auto parsed = Filter::parse(*env.filter);
    if (parsed) {
      filter = std::move(*parsed);
      from_env = true;
    } else {
      // The invalid variable is not used at all, and from_env stays false, so a later
      // set_log_level may still replace the filter.
      std::fprintf(streams.err, "%s is not a valid log filter (%s); using %s\n",
                   std::string(kFilterVariable).c_str(), parsed.error().c_str(), quoted(level).c_str());
    }
  }
  if (!filter) {
    std::vector<std::string> problems;
    // Lenient reading keeps the valid items and collects one note per dropped item in `problems`.
    filter = Filter::parse_lenient(level, problems);
    for (const auto& p : problems) std::fprintf(streams.err, "log filter: %s\n", p.c_str());
  }
  // Flushed so the notes appear before any log line reaches `out`.
  std::fflush(streams.err);
  // Colour goes off only for a non-empty NO_COLOR: NO_COLOR="" keeps it on.
  const bool colour = !(env.no_color && !env.no_color->empty());
  const bool journal = is_journal_stream(streams.out, env.journal_stream);
  install_logger(std::make_shared<Logger>(streams.out, colour, std::move(*filter), journal));
  state().env_filter_in_effect = from_env;

  // At level trace spdlog passes every event to ForwardSink, leaving the decision to our filter.
  auto forward = std::make_shared<spdlog::logger>("spdlog", std::make_shared<ForwardSink>());
  forward->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(forward));
}

void set_log_level(std::string_view level) {
  std::unique_lock lock(state().mutex);
  // The lock is released before the note is logged.
  if (state().env_filter_in_effect) {
    lock.unlock();
    info(kTarget, "logging.level is now {}, but {} is set and keeps precedence", level, kFilterVariable);
    return;
  }
  auto logger = installed_logger();
  // Before init_logging nothing is installed, and the call returns silently.
  if (!logger) return;
  // Strict parsing rejects the whole text if any item is bad, unlike init_logging's lenient read.
  auto parsed = Filter::parse(level);
  if (!parsed) {
    lock.unlock();
    warn(kTarget, "logging.level {} is not a valid filter ({}); keeping the current level", level,
         parsed.error());
    return;
  }
  // Swapping a shared pointer cannot fail, so "could not apply log level" has no cause here.
  logger->replace_filter(std::move(*parsed));
  lock.unlock();
  info(kTarget, "log level is now {}", level);
}

bool env_filter_in_effect() {
  std::lock_guard lock(state().mutex);
  return state().env_filter_in_effect;
}

void reset_logging() {
  std::lock_guard lock(state().mutex);
  install_logger(nullptr);
  state().env_filter_in_effect = false;
  // A logger built with only a name has no sinks, so spdlog events are discarded again.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("spdlog"));
}

}  // namespace tavrin::logging
