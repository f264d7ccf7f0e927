/*
 * Tests the logging setup by calling init_logging with a level string, an environment (filter
 * variable, NO_COLOR, journal stream id) and two output streams, then reading back what was
 * written. The LoggingSetup fixture points standard output and error at two in-memory streams and
 * resets logging when it is destroyed, so each test starts uninitialised. The cases check the line
 * format and escaping, how the filter variable outranks the configured level, runtime changes
 * through set_log_level, and events held before setup. They also cover colouring, journal priority
 * prefixes, routing of spdlog's default logger and concurrent logging.
 */
#include "logging/setup.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "support/log_capture.hpp"

namespace tavrin::logging {
namespace {

// A memory stream standing in for standard output or error.
class MemoryFile {
 public:
  // buffer_ and size_ are declared before file_, so their default initialisers run before
  // open_memstream is handed their addresses.
  MemoryFile() : file_(open_memstream(&buffer_, &size_)) {}
  ~MemoryFile() {
    // The stream is closed before the buffer is freed, because the stream may still write into it
    // and update buffer_ until it is closed.
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* get() { return file_; }
  std::string text() {
    // The flush brings buffer_ and size_ up to date with everything written so far; without it,
    // recent lines could be missing.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }
  // Splits the text on '\n'. A trailing fragment with no newline gets "<no newline>" appended so
  // that an exact-match assertion fails on it. For example, "a\nb" gives {"a", "b<no newline>"},
  // and an empty buffer gives no lines.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t nl = all.find('\n', start);
      if (nl == std::string::npos) {
        out.push_back(all.substr(start) + "<no newline>");
        break;
      }
      out.push_back(all.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

class LoggingSetup : public ::testing::Test {
 protected:
  // Resets before the members are destroyed, so logging never writes into a closed stream and its
  // state does not carry into the next test.
  ~LoggingSetup() override { reset_logging(); }

  // By default there is no filter variable, and NO_COLOR is set to a non-empty value so lines
  // carry no escape codes; the journal stream id is left unset.
  void init(std::string_view level, std::optional<std::string> env_filter = std::nullopt,
            std::optional<std::string> no_color = std::string("1")) {
    init_logging(level, LogEnvironment{std::move(env_filter), std::move(no_color), std::nullopt},
                 LogStreams{out.get(), err.get()});
  }

  MemoryFile out;
  MemoryFile err;
};

TEST_F(LoggingSetup, LineCarriesUtcTimeLevelTargetAndMessage) {
  init("trace");
  warn("tavrin::transport", "link {} down", 3);
  trace("tavrin_controller", "tick");
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The level is right-aligned to five characters, hence the two spaces before WARN but one before
  // TRACE. The timestamp has six fractional digits and ends in Z.
  EXPECT_TRUE(RE2::FullMatch(
      lines[0], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tavrin::transport: link 3 down)"))
      << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\S+Z TRACE tavrin_controller: tick)")) << lines[1];
}

TEST_F(LoggingSetup, MessageWithLineBreaksOrControlsStaysOneVisibleLine) {
  init("info");
  info("tavrin::mqtt::client", "topic {}", "a\nfake line\r");
  info("tavrin::bridge::admin", "name {}", "x\x1b[2Jy\tz\x7f");
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("topic a\\nfake line\\r"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("name x\\u{1b}[2Jy\tz\\u{7f}"), std::string::npos) << lines[1];
}

TEST_F(LoggingSetup, LevelFromConfigurationWhenVariableUnsetOrInvalid) {
  for (std::optional<std::string> env :
       {std::optional<std::string>(), std::optional<std::string>("loud"), std::optional<std::string>("")}) {
    // Resetting lets each case run init_logging from an uninitialised state.
    reset_logging();
    init("warn", env);
    EXPECT_FALSE(env_filter_in_effect());
    EXPECT_FALSE(enabled(Level::kInfo, "tavrin::monitor"));
    EXPECT_TRUE(enabled(Level::kWarn, "tavrin::monitor"));
    // A later change is applied.
    set_log_level("debug");
    EXPECT_TRUE(enabled(Level::kDebug, "tavrin::monitor"));
  }
  EXPECT_NE(err.text().find("TAVRIN_LOG is not a valid log filter"), std::string::npos) << err.text();
}

TEST_F(LoggingSetup, ValidVariableTakesPrecedenceOverConfigurationAndRuntimeChanges) {
  // The variable sets debug for one target and info everywhere else, so the configured "error" has
  // no effect.
  init("error", std::string("tavrin::transport=debug,info"));
  EXPECT_TRUE(env_filter_in_effect());
  EXPECT_TRUE(enabled(Level::kDebug, "tavrin::transport"));
  EXPECT_TRUE(enabled(Level::kInfo, "tavrin::monitor"));

  testing::LogCapture capture;
  // While the variable is in effect, a runtime change only logs one INFO note naming the variable
  // and leaves the filter as it was.
  set_log_level("trace");
  EXPECT_TRUE(capture.contains(Level::kInfo,
                               "logging.level is now trace, but TAVRIN_LOG is set and keeps precedence",
                               "tavrin::logging"));
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_FALSE(capture.contains(Level::kInfo, "log level is now trace"));
}

// With warn, the INFO line is dropped. After the switch to debug, the INFO confirmation and the
// DEBUG line both pass. After the switch to error, both the confirmation and the WARN line are
// dropped, which leaves exactly two lines.
TEST_F(LoggingSetup, RuntimeChangeConfirmsUnderTheNewFilter) {
  init("warn");
  info("tavrin::monitor", "suppressed");
  set_log_level("debug");
  debug("tavrin::monitor", "now visible");
  set_log_level("error");  // the confirmation is INFO, so the new filter swallows it
  warn("tavrin::monitor", "swallowed too");
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u) << out.text();
  EXPECT_NE(lines[0].find(" INFO tavrin::logging: log level is now debug"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG tavrin::monitor: now visible"), std::string::npos) << lines[1];
}

TEST_F(LoggingSetup, InvalidItemAtStartIsDroppedButRefusedWholeAtRuntime) {
  // At start, the bad item is reported on the error stream and the valid "info" part still
  // applies.
  init("info,tavrin::transport=loud");
  const std::string note = err.text();
  EXPECT_NE(note.find("tavrin::transport=loud"), std::string::npos) << note;
  EXPECT_NE(note.find("not a level name"), std::string::npos) << note;
  EXPECT_TRUE(enabled(Level::kInfo, "tavrin::transport"));
  EXPECT_FALSE(enabled(Level::kDebug, "tavrin::transport"));

  std::vector<Record> records;
  {
    testing::LogCapture capture;
    // At runtime, the whole string is refused with one WARN, and the previous info filter remains,
    // so debug stays off.
    set_log_level("debug,tavrin::transport=loud");
    records = capture.records();
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kWarn);
  EXPECT_EQ(records[0].target, "tavrin::logging");
  EXPECT_EQ(records[0].message.rfind("logging.level debug,tavrin::transport=loud is not a valid filter (", 0),
            0u)
      << records[0].message;
  EXPECT_NE(records[0].message.find("); keeping the current level"), std::string::npos);
  EXPECT_FALSE(enabled(Level::kDebug, "tavrin::monitor"));
}

// Before init and after reset, set_log_level logs nothing and no level is enabled, not even error.
TEST_F(LoggingSetup, SetLevelBeforeInitDoesNothing) {
  {
    testing::LogCapture capture;
    set_log_level("debug");
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_FALSE(enabled(Level::kError, "x"));
  init("debug");
  reset_logging();
  EXPECT_FALSE(enabled(Level::kError, "x"));
}

// The daemon's first configuration load logs before the output exists: its events are written once the
// output is set up, in the order made and through the filter set up; unreleased, they are dropped.
TEST_F(LoggingSetup, HeldEventsAreWrittenInOrderOnceTheOutputIsSetUp) {
  {
    // While the holder lives, events are held. release() writes them through the filter set up by
    // init: the debug line is dropped and the line feed is escaped.
    HeldEvents held;
    warn("tavrin::config", "first {}", 1);
    debug("tavrin::config", "filtered out");
    info("tavrin::config", "second");
    warn("tavrin::config", "third\nline");
    init("info");
    // init alone does not write the held events; only release does.
    EXPECT_EQ(out.text(), "");
    held.release();
    warn("tavrin::controller", "after");
    // The second release adds nothing, so the "after" line stays last and the count is four.
    held.release();
  }
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 4u) << out.text();
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\S+Z  WARN tavrin::config: first 1)")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(\S+Z  INFO tavrin::config: second)")) << lines[1];
  EXPECT_TRUE(RE2::FullMatch(lines[2], R"(\S+Z  WARN tavrin::config: third\\nline)")) << lines[2];
  EXPECT_TRUE(RE2::FullMatch(lines[3], R"(\S+Z  WARN tavrin::controller: after)")) << lines[3];

  // The out stream keeps its earlier four lines across the reset, so the check below shows the
  // dropped event added none.
  reset_logging();
  {
    HeldEvents dropped;
    warn("tavrin::config", "never written");
  }
  init("info");
  EXPECT_EQ(out.lines().size(), 4u) << out.text();
  EXPECT_FALSE(enabled(Level::kDebug, "tavrin::config"));  // holding ended with its holder
}

TEST_F(LoggingSetup, ColoursUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {{std::nullopt, true}, {std::string(""), true}, {std::string("1"), false}};
  for (const auto& c : cases) {
    // Each case gets a fresh stream, and reset_logging runs before reading so the line is
    // complete.
    MemoryFile file;
    init_logging("info", LogEnvironment{std::nullopt, c.no_color, std::nullopt},
                 LogStreams{file.get(), err.get()});
    error("tavrin::monitor", "boom");
    reset_logging();
    // NO_COLOR unset or empty gives colour, detected as any escape byte; a non-empty value gives
    // plain text.
    EXPECT_EQ(file.text().find('\x1b') != std::string::npos, c.coloured) << file.text();
  }
}

// A file with a descriptor (a memory stream has none), as systemd hands standard output to a service.
class RealFile {
 public:
  // tmpfile has a real descriptor, which fstat needs to get a device and inode.
  RealFile() : file_(std::tmpfile()) {}
  ~RealFile() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  // What JOURNAL_STREAM holds when this file is the journal's stream.
  std::string stream_id() {
    struct stat st {};
    // Gives "device:inode" in decimal, or an empty string if fstat fails.
    if (::fstat(::fileno(file_), &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string text() {
    std::fflush(file_);
    // Writing leaves the position at the end, so reading starts again from the beginning.
    std::rewind(file_);
    std::string all;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  std::FILE* file_;
};

// Under systemd the priority prefix lets the journal file each line under its level; a child that
// inherited JOURNAL_STREAM but writes to a terminal, a file or a pipe must keep plain lines.
TEST_F(LoggingSetup, JournalPriorityPrefixOnlyWhenStandardOutputIsTheJournalStream) {
  // Gives a valid stream id that belongs to a different file, so it must not count as a match.
  RealFile other;
  struct Case {
    const char* name;
    std::optional<std::string> journal_stream;  // "out" stands for the output file's own id
    bool prefixed;
  };
  const Case cases[] = {
      {"names standard output", std::string("out"), true},
      {"unset", std::nullopt, false},
      {"names another file", other.stream_id(), false},
      {"not a device and inode", std::string("journal"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealFile file;
    std::optional<std::string> stream = c.journal_stream;
    // The output file exists only inside the loop, so its id is filled in here.
    if (stream == "out") stream = file.stream_id();
    init_logging("trace", LogEnvironment{std::nullopt, std::string("1"), stream},
                 LogStreams{file.get(), err.get()});
    error("tavrin::monitor", "e");
    warn("tavrin::monitor", "w");
    info("tavrin::monitor", "i");
    debug("tavrin::monitor", "d");
    trace("tavrin::monitor", "t");
    // kKeep writes the line feed raw, so the message spans two lines but gets only one prefix,
    // before its first line.
    emit(Level::kWarn, "tavrin::config", "settings:\n  a: 1", LineFeeds::kKeep);
    reset_logging();
    // The group is either "<digit>" or empty, so one pattern serves both the prefixed and plain
    // cases.
    const std::string p = c.prefixed ? "(<\\d>)" : "()";
    const std::string text = file.text();
    EXPECT_TRUE(RE2::FullMatch(
        text, p + R"(\S+Z ERROR tavrin::monitor: e\n)" + p + R"(\S+Z  WARN tavrin::monitor: w\n)" + p +
                  R"(\S+Z  INFO tavrin::monitor: i\n)" + p + R"(\S+Z DEBUG tavrin::monitor: d\n)" + p +
                  R"(\S+Z TRACE tavrin::monitor: t\n)" + p +
                  R"(\S+Z  WARN tavrin::config: settings:\n  a: 1\n)"))
        << text;
    if (c.prefixed) {
      std::string prefixes;
      // The messages contain no '<', so each '<' starts a prefix. Error, warn, info, debug, trace
      // and warn map to 3, 4, 6, 7, 7 and 4.
      for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        prefixes += text.substr(at, 3);
      }
      EXPECT_EQ(prefixes, "<3><4><6><7><7><4>") << text;
    }
  }
}

TEST_F(LoggingSetup, SpdlogDefaultLoggerIsRoutedThroughTheFilter) {
  // The filter names the target "spdlog", under which events from spdlog's default logger are
  // written.
  init("spdlog=warn");
  spdlog::info("hidden");
  spdlog::warn("shown {}", 1);
  auto lines = out.lines();
  ASSERT_EQ(lines.size(), 1u) << out.text();
  EXPECT_NE(lines[0].find(" WARN spdlog: shown 1"), std::string::npos) << lines[0];
}

// Loggers on many threads while another thread keeps swapping the filter: every line stays whole and
// only events that one of the two filters admits are written.
TEST_F(LoggingSetup, FilterReplacedWhileOtherThreadsLog) {
  // Trace is admitted by neither filter and info by both. So no trace line may appear, and all 4 ×
  // 500 info lines must appear, whatever order the swaps happen in.
  init("info");
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        debug("tavrin::monitor", "writer {} debug {}", t, i);
        info("tavrin::monitor", "writer {} info {}", t, i);
        trace("tavrin::monitor", "writer {} trace {}", t, i);
      }
    });
  }
  std::thread changer([&] {
    int n = 0;
    while (!stop.load()) set_log_level(n++ % 2 == 0 ? "debug" : "info");
  });
  for (auto& w : writers) w.join();
  stop = true;
  changer.join();
  int info_lines = 0;
  for (const auto& line : out.lines()) {
    ASSERT_TRUE(RE2::FullMatch(
        line,
        R"(\S+Z (?:DEBUG tavrin::monitor: writer \d debug \d+| INFO tavrin::monitor: writer \d info \d+| INFO tavrin::logging: log level is now (?:debug|info)))"))
        << line;
    // Confirmation lines contain "info" but not "writer", so they are not counted.
    if (line.find("info ") != std::string::npos && line.find("writer") != std::string::npos) ++info_lines;
  }
  EXPECT_EQ(info_lines, 4 * 500);
}

// Other writers of standard output (a tool's own lines) must not land inside a coloured log line.
TEST_F(LoggingSetup, ColouredLineIsOneWriteAgainstOtherWritersOfTheStream) {
  // NO_COLOR is unset, so the lines are coloured.
  init("info", std::nullopt, std::nullopt);
  std::atomic<bool> started{false};
  std::thread other([&] {
    started = true;
    for (int i = 0; i < 20000; ++i) std::fputs("plain output line\n", out.get());
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 20000; ++i) warn("tavrin::transport", "event {}", i);
  other.join();
  int events = 0;
  for (const auto& line : out.lines()) {
    if (line == "plain output line") continue;
    // Any interleaving inside a line would break this pattern: the colour codes, the padded WARN,
    // the reset code and the message must appear as one unit.
    ASSERT_TRUE(RE2::FullMatch(line, R"(\S+Z (?:\x1b\[[0-9;]+m)+ WARN\x1b\[m tavrin::transport: event \d+)"))
        << line;
    ++events;
  }
  EXPECT_EQ(events, 20000);
}

}  // namespace
}  // namespace tavrin::logging
