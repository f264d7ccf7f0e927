#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/loop_thread.hpp"

namespace tavrin::runtime {

Runtime::Runtime()
    : work_(asio::make_work_guard(io_)), thread_([this] {
        LoopThread loop;
        io_.run();
      }) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
}

asio::thread_pool& blocking_pool() {
  // Never destroyed: at exit a thread may still be blocked in work nobody waits for (a child process,
  // a stalled read), and joining it would hold the process open.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

#ifdef NDEBUG
LoopThread::LoopThread() = default;
LoopThread::~LoopThread() = default;
BlockingWork::BlockingWork() = default;
BlockingWork::~BlockingWork() = default;
#else
namespace {

enum class Role { kOther, kLoop, kBlockingWork };
thread_local Role role = Role::kOther;

std::mutex& loops_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// The loop threads running now.
std::vector<std::thread::id>& loops() {
  static auto* v = new std::vector<std::thread::id>;
  return *v;
}
bool is_loop(std::thread::id id) {
  const auto& running = loops();
  return std::find(running.begin(), running.end(), id) != running.end();
}

}  // namespace

LoopThread::LoopThread() {
  role = Role::kLoop;
  std::lock_guard lock(loops_mutex());
  loops().push_back(std::this_thread::get_id());
}

LoopThread::~LoopThread() {
  role = Role::kOther;
  std::lock_guard lock(loops_mutex());
  auto& running = loops();
  running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
}

BlockingWork::BlockingWork() { role = Role::kBlockingWork; }
BlockingWork::~BlockingWork() { role = Role::kOther; }

void detail::LoopAffinity::adopt(std::thread::id& owner) {
  std::lock_guard lock(loops_mutex());
  if (owner == std::thread::id() || !is_loop(owner)) {
    if (role == Role::kLoop) owner = std::this_thread::get_id();
    return;
  }
  if (role == Role::kOther) return;
  std::fputs("tavrin: a runtime primitive was used off the event-loop thread it belongs to\n", stderr);
  std::abort();
}
#endif

}  // namespace tavrin::runtime
