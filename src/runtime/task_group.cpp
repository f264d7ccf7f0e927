/*
 * Keeps spawned tasks as named handles in start order and ends them in two rounds: it waits within
 * a bound, aborts the late ones, then waits as long again and reports those that survived.
 */
#include "runtime/task_group.hpp"

#include <algorithm>
#include <utility>

namespace tavrin::runtime {

namespace {
// An empty wanted name matches every task, so running() and abort() with no name cover the whole
// group.
bool named(std::string_view name, std::string_view wanted) { return wanted.empty() || name == wanted; }
}  // namespace

void TaskGroup::spawn(std::string name, Task<void> task) {
  auto handle = runtime::spawn(executor_, std::move(task), name);
  add(std::move(name), std::move(handle));
}

void TaskGroup::add(std::string name, TaskHandle task) {
  if (!task) return;
  // Tasks that ended leave, so a long-lived group does not grow.
  std::erase_if(members_, [](const Member& m) { return m.task.finished(); });
  members_.push_back(Member{std::move(name), std::move(task)});
}

std::size_t TaskGroup::running(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(members_.begin(), members_.end(), [&](const Member& m) {
    return named(m.name, name) && !m.task.finished();
  }));
}

void TaskGroup::abort(std::string_view name) {
  for (auto& member : members_) {
    if (named(member.name, name)) member.task.abort();
  }
}

Task<TaskGroup::Ended> TaskGroup::end(std::chrono::steady_clock::duration bound,
                                      std::span<const std::string_view> names) {
  using Clock = std::chrono::steady_clock;
  const auto wanted = [names](const Member& m) {
    return names.empty() || std::find(names.begin(), names.end(), m.name) != names.end();
  };
  // Copies of the handles: a task started while this waits is not waited for, and the members stay,
  // so that what runs on is still counted.
  std::vector<Member> ending;
  // Reverse iteration means the task started last is waited for first.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (wanted(*it)) ending.push_back(*it);
  }
  const auto left = [](Clock::time_point deadline) {
    return std::max(deadline - Clock::now(), Clock::duration::zero());
  };

  Ended ended;
  std::vector<Member*> late;
  // One deadline covers every task. With a bound of 2 s, if the first task takes 1.5 s, the rest
  // share the remaining 0.5 s. left() clamps at zero, so once the deadline has passed each join
  // only checks whether the task has ended.
  const auto deadline = Clock::now() + bound;
  for (auto& member : ending) {
    if (co_await member.task.join_for(left(deadline))) continue;
    ended.aborted.push_back(member.name);
    member.task.abort();
    late.push_back(&member);
  }
  // The abort round gets a fresh bound from now, so the whole end can take up to about twice the
  // bound.
  const auto abort_deadline = Clock::now() + bound;
  for (auto* member : late) {
    if (!co_await member->task.join_for(left(abort_deadline))) ended.survived.push_back(member->name);
  }
  co_return ended;
}

}  // namespace tavrin::runtime
