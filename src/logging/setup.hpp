#pragma once
// Installing the process-wide log output and changing its filter while the program runs.
// The daemon calls init_logging once after loading its configuration and set_log_level from the
// configuration-change handler; tavrin-direct and bridge call init_tool_logging; tavrin-config
// installs nothing, so its events are discarded.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::logging {

// The environment variable whose filter, when valid, overrides logging.level and the tools' defaults.
inline constexpr std::string_view kFilterVariable = "TAVRIN_LOG";
inline constexpr std::string_view kDirectDefaultFilter = "warn";
inline constexpr std::string_view kBridgeDefaultFilter = "info";
// The target of the messages written by set_log_level.
inline constexpr std::string_view kTarget = "tavrin::logging";

// What logging reads from the process environment; tests build their own.
struct LogEnvironment {
  std::optional<std::string> filter;    // TAVRIN_LOG
  std::optional<std::string> no_color;  // NO_COLOR
  // JOURNAL_STREAM: systemd names the journal's stream; lines written to it carry their priority.
  std::optional<std::string> journal_stream;
  static LogEnvironment from_process();
};

// Where lines go (out) and where notes about dropped filter items go (err). Both must stay open
// while the logger is installed.
struct LogStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Installs the logger with TAVRIN_LOG's filter when it holds a valid one (an empty value counts as
// unset; an invalid one gets a note on standard error), else with `level`
// (items that are not valid are dropped, each with a note on standard error). Colours are on unless
// NO_COLOR is set and not empty. Calling it again replaces the logger.
void init_logging(std::string_view level);
void init_logging(std::string_view level, const LogEnvironment& env, LogStreams streams = {});

// The tools' set-up: the same algorithm with their fixed default filter.
inline void init_tool_logging(std::string_view default_filter) { init_logging(default_filter); }

// Replaces the running filter with `level` read strictly (the whole text must be valid), logging the
// outcome under kTarget. Does nothing before init_logging; keeps TAVRIN_LOG's filter when that one
// is in effect.
void set_log_level(std::string_view level);

// Whether the running filter came from TAVRIN_LOG.
bool env_filter_in_effect();

// Uninstalls the logger; events are discarded again. For tests and orderly exits.
void reset_logging();

}  // namespace tavrin::logging
