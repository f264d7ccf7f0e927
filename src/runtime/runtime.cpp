#include "runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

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
// Alive while this thread runs a loop: what the primitives it owns point to.
thread_local std::shared_ptr<const void> running_loop;

}  // namespace

LoopThread::LoopThread() {
  role = Role::kLoop;
  running_loop = std::make_shared<int>(0);
}
LoopThread::~LoopThread() {
  role = Role::kOther;
  running_loop.reset();
}

BlockingWork::BlockingWork() { role = Role::kBlockingWork; }
BlockingWork::~BlockingWork() { role = Role::kOther; }

void detail::LoopAffinity::check() const {
  if (role == Role::kOther) return;
  const auto owner = owner_.lock();
  if (!owner) {
    if (role == Role::kLoop) owner_ = running_loop;
    return;
  }
  if (owner == running_loop) return;
  std::fputs("tavrin: a runtime primitive was used off the event-loop thread it belongs to\n", stderr);
  std::abort();
}
#endif

}  // namespace tavrin::runtime
