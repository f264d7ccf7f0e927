// A group ends its tasks in reverse start order within one bound, aborts the late ones and says what
// survived the abort; it counts the tasks that still run, by name.

#include "runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/latch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/run_task.hpp"

using namespace std::chrono_literals;

namespace tavrin::runtime {
namespace {

using testing::on_loop;
using testing::run_task;

// Notes its name when its frame goes, however it ended.
struct NoteEnd {
  std::shared_ptr<std::vector<std::string>> ended;
  std::string name;
  ~NoteEnd() { ended->push_back(name); }
};

// Runs until `release` is set, or until aborted.
Task<void> until(std::shared_ptr<Latch> release, std::shared_ptr<std::vector<std::string>> ended,
                 std::string name) {
  const NoteEnd note{std::move(ended), std::move(name)};
  (void)co_await release->wait();
}

// Runs until `release` is set, an abort notwithstanding.
Task<void> stubborn(std::shared_ptr<Latch> release) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!release->is_set()) (void)co_await release->wait();
}

class TaskGroupTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& names) {
    on_loop(rt_, [&] {
      group_ = TaskGroup(rt_.executor());
      for (const auto& name : names) group_.spawn(name, until(release_, ended_, name));
    });
  }
  std::size_t running(std::string_view name = {}) {
    return on_loop(rt_, [&] { return group_.running(name); });
  }
  TaskGroup::Ended end(std::chrono::milliseconds bound, std::span<const std::string_view> names = {}) {
    return run_task(rt_, group_.end(bound, names));
  }

  Runtime rt_;
  TaskGroup group_;
  std::shared_ptr<Latch> release_ = std::make_shared<Latch>();
  std::shared_ptr<std::vector<std::string>> ended_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(TaskGroupTest, CountsWhatRunsByName) {
  start({"watcher", "watcher", "pump"});
  EXPECT_EQ(running("watcher"), 2u);
  EXPECT_EQ(running("pump"), 1u);
  EXPECT_EQ(running("nothing"), 0u);
  EXPECT_EQ(running(), 3u);
  on_loop(rt_, [&] { release_->set(); });
  const auto ended = end(20s);
  EXPECT_TRUE(ended.aborted.empty());
  EXPECT_TRUE(ended.survived.empty());
  EXPECT_EQ(running(), 0u);
}

// The late ones are aborted at the one bound, in reverse start order, and none is reported twice.
TEST_F(TaskGroupTest, EndsInReverseStartOrderAndAbortsWhatIsLate) {
  start({"first", "second", "third"});
  const auto ended = end(300ms);
  const std::vector<std::string> reversed{"third", "second", "first"};
  EXPECT_EQ(ended.aborted, reversed);
  EXPECT_TRUE(ended.survived.empty());
  EXPECT_EQ(*ended_, reversed);
  EXPECT_EQ(running(), 0u);
}

TEST_F(TaskGroupTest, EndsOnlyTheNamedTasks) {
  start({"watcher", "handler", "pump", "watcher"});
  on_loop(rt_, [&] { group_.abort("watcher"); });
  constexpr std::string_view kWatch[] = {"watcher", "handler"};
  const auto ended = end(300ms, kWatch);
  EXPECT_EQ(ended.aborted, (std::vector<std::string>{"handler"}));
  EXPECT_EQ(running("watcher"), 0u);
  EXPECT_EQ(running("handler"), 0u);
  EXPECT_EQ(running("pump"), 1u);
  on_loop(rt_, [&] { release_->set(); });
  EXPECT_TRUE(end(20s).aborted.empty());
  EXPECT_EQ(running(), 0u);
}

// A task that outlives its abort is said to have survived, and it is still counted.
TEST_F(TaskGroupTest, SaysWhatSurvivedItsAbort) {
  start({});
  on_loop(rt_, [&] { group_.spawn("stubborn", stubborn(release_)); });
  const auto ended = end(100ms);
  EXPECT_EQ(ended.aborted, (std::vector<std::string>{"stubborn"}));
  EXPECT_EQ(ended.survived, (std::vector<std::string>{"stubborn"}));
  EXPECT_EQ(running("stubborn"), 1u);
  on_loop(rt_, [&] { release_->set(); });
  EXPECT_TRUE(end(20s).survived.empty());
  EXPECT_EQ(running(), 0u);
}

}  // namespace
}  // namespace tavrin::runtime
