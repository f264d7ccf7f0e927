#include "controller/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/log_capture.hpp"
#include "support/recv_until.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace tavrin::controller {
namespace {

using runtime::Receiver;
using runtime::Sender;
using testing::run_task;

constexpr auto kInterval = 10ms;
// Below what a configuration resolves to, so that a test sees many ticks.
constexpr config::WatchInterval kFastWatch{10, kInterval};
constexpr auto kBound = 20s;

class FileWatcherTest : public ::testing::Test {
 protected:
  // The watcher's queue belongs to the loop, which outlives the test's body.
  ~FileWatcherTest() override { testing::drop_on_loop(rt_, queue_.first, queue_.second); }

  // Replaces the file in one step (a watcher must never see it half-written) with a modification time
  // of its own, so every write is a change even on a file system with coarse timestamps.
  void write(const std::string& text) {
    const fs::path staged = dir_ / "staged";
    std::ofstream(staged, std::ios::trunc) << text;
    fs::last_write_time(staged, fs::file_time_type::clock::now() + std::chrono::seconds(++stamp_));
    fs::rename(staged, path_);
  }

  // The next notification, or nothing when none arrives within the bound.
  std::optional<WatchKind> next(Receiver<WatchKind>& rx) {
    return run_task(rt_, testing::recv_until(rx, runtime::Clock::now() + kBound));
  }

  // Gives the watcher many ticks to misbehave before checking that it sent nothing.
  std::optional<WatchKind> nothing_more(Receiver<WatchKind>& rx) {
    std::this_thread::sleep_for(kInterval * 20);
    std::optional<WatchKind> taken;
    testing::on_loop(rt_, [&] { taken = rx.try_recv(); });
    return taken;
  }

  runtime::Runtime rt_;
  std::pair<runtime::Sender<WatchKind>, Receiver<WatchKind>> queue_ = runtime::make_queue<WatchKind>(4);
  testing::TempDir dir_{"tavrin-watch"};
  fs::path path_ = dir_ / "config.yaml";
  int stamp_ = 0;
};

TEST_F(FileWatcherTest, FingerprintFollowsLengthAndModificationTimeOnly) {
  EXPECT_FALSE(config::file_fingerprint(path_).has_value());

  std::ofstream(path_) << "abc";
  const auto t = fs::last_write_time(path_);
  auto first = config::file_fingerprint(path_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->length, 3u);

  // Same length, same timestamp: the contents are never looked at.
  std::ofstream(path_, std::ios::trunc) << "xyz";
  fs::last_write_time(path_, t);
  EXPECT_EQ(config::file_fingerprint(path_), first);

  // A touch alone is a change, down to the nanosecond.
  fs::last_write_time(path_, t + 1ns);
  EXPECT_NE(config::file_fingerprint(path_), first);
}

TEST_F(FileWatcherTest, FingerprintFollowsSymbolicLinks) {
  write("twelve bytes");
  fs::create_symlink(path_, dir_ / "link.yaml");
  EXPECT_EQ(config::file_fingerprint(dir_ / "link.yaml"), config::file_fingerprint(path_));
}

TEST_F(FileWatcherTest, LogsWhatItWatches) {
  testing::LogCapture log;
  write("a");
  auto& [tx, rx] = queue_;
  spawn_file_watcher(rt_.executor(), path_, config::WatchInterval::resolve(1500), tx,
                     WatchKind::ConfigurationFile, "configuration changes");
  EXPECT_TRUE(log.contains(logging::Level::kInfo,
                           "watching " + path_.string() + " every 1.5s for configuration changes",
                           "tavrin::config"));
}

TEST_F(FileWatcherTest, AnIntervalBeyondTheTimersRangeIsHeldAtItsLimit) {
  testing::LogCapture log;
  write("a");
  auto& [tx, rx] = queue_;
  // The timer counts nanoseconds; this many milliseconds would overflow it (the sanitizer build
  // reports that) or wrap into a period of almost nothing. The text keeps the configured count.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  auto handle = spawn_file_watcher(rt_.executor(), path_, config::WatchInterval::resolve(kMaxMs),
                                   std::move(tx), WatchKind::ConfigurationFile, "configuration changes");
  EXPECT_TRUE(
      log.contains(logging::Level::kInfo,
                   "watching " + path_.string() + " every 9223372036854775.807s for configuration changes",
                   "tavrin::config"));
  // The immediate first tick may or may not see this change; after it, the next tick is far off.
  write("b");
  (void)nothing_more(rx);
  write("c");
  EXPECT_EQ(nothing_more(rx), std::nullopt);
  handle.abort();
  EXPECT_TRUE(run_task(rt_, handle.join_for(kBound)));
}

TEST_F(FileWatcherTest, ReportsEveryChangeOfTheFileOnce) {
  write("a: 1\n");
  auto& [tx, rx] = queue_;
  spawn_file_watcher(rt_.executor(), path_, kFastWatch, std::move(tx), WatchKind::TopologyFile,
                     "topology changes");
  EXPECT_EQ(nothing_more(rx), std::nullopt) << "an unchanged file must not be reported";

  write("a: 2\n");
  EXPECT_EQ(next(rx), WatchKind::TopologyFile);
  EXPECT_EQ(nothing_more(rx), std::nullopt);

  // Deleting is one change; the file then stays missing without further notifications.
  fs::remove(path_);
  EXPECT_EQ(next(rx), WatchKind::TopologyFile);
  EXPECT_EQ(nothing_more(rx), std::nullopt);

  write("a: 3\n");
  EXPECT_EQ(next(rx), WatchKind::TopologyFile);
  EXPECT_EQ(nothing_more(rx), std::nullopt);
}

TEST_F(FileWatcherTest, AFileCreatedAfterTheStartIsReported) {
  auto& [tx, rx] = queue_;
  spawn_file_watcher(rt_.executor(), path_, kFastWatch, std::move(tx), WatchKind::ConfigurationFile,
                     "configuration changes");
  EXPECT_EQ(nothing_more(rx), std::nullopt);
  write("created");
  EXPECT_EQ(next(rx), WatchKind::ConfigurationFile);
}

// A watcher starts from the file as the configuration read it, however long after the read it is
// spawned: an edit made in between is reported at once, and an untouched file is not.
TEST_F(FileWatcherTest, StartsFromTheFileAsItWasRead) {
  struct Case {
    const char* name;
    bool edited_after_read;
    bool read_elsewhere;  // the read found another file (the orchestrator's came or went since)
    bool reported;
  };
  const Case cases[] = {
      {"unchanged since the read", false, false, false},
      {"edited after the read", true, false, true},
      {"another file was read", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = runtime::make_queue<WatchKind>(4);
    write("read: 1\n");
    auto as_read = config::FileAsRead::before_reading(c.read_elsewhere ? dir_ / "other.yaml" : path_);
    if (c.edited_after_read) write("read: 2\n");
    auto handle = spawn_file_watcher(rt_.executor(), path_, kFastWatch, std::move(tx),
                                     WatchKind::ConfigurationFile, "configuration changes", as_read);
    if (c.reported) {
      EXPECT_EQ(next(rx), WatchKind::ConfigurationFile);
    }
    EXPECT_EQ(nothing_more(rx), std::nullopt);
    handle.abort();
    EXPECT_TRUE(run_task(rt_, handle.join_for(kBound)));
    testing::drop_on_loop(rt_, rx);
  }
}

TEST_F(FileWatcherTest, WaitsForRoomInAFullQueueInsteadOfDroppingTheChange) {
  write("a");
  auto& [tx, rx] = queue_;
  // Four notifications of the other file already wait in the handler's queue.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(tx.try_send(WatchKind::ConfigurationFile), runtime::TrySend::kSent);
  }
  spawn_file_watcher(rt_.executor(), path_, kFastWatch, tx, WatchKind::TopologyFile, "topology changes");
  write("b");
  // Let the watcher find the queue full for a good while.
  std::this_thread::sleep_for(kInterval * 20);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(next(rx), WatchKind::ConfigurationFile);
  EXPECT_EQ(next(rx), WatchKind::TopologyFile);

  // It goes on watching after the wait.
  write("c");
  EXPECT_EQ(next(rx), WatchKind::TopologyFile);
}

TEST_F(FileWatcherTest, EndsAtTheNextChangeOnceTheReceiverIsGone) {
  write("a");
  auto& [tx, rx] = queue_;
  auto handle = spawn_file_watcher(rt_.executor(), path_, kFastWatch, std::move(tx),
                                   WatchKind::ConfigurationFile, "configuration changes");
  { auto gone = std::move(rx); }
  // Nothing changed, so it has had no reason to notice yet.
  std::this_thread::sleep_for(kInterval * 20);
  EXPECT_FALSE(testing::on_loop(rt_, [&] { return handle.finished(); }));

  write("b");
  EXPECT_TRUE(run_task(rt_, handle.join_for(kBound)));
}

}  // namespace
}  // namespace tavrin::controller
