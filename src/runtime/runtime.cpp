#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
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

#if TAVRIN_LOOP_CHECK
namespace {

std::atomic<std::uint64_t> loops_started{0};
// While this thread runs a loop: its number (never reused) and what its primitives watch expire.
thread_local std::uint64_t running_loop = 0;
thread_local std::shared_ptr<const void> running_loop_alive;

}  // namespace

LoopThread::LoopThread() {
  running_loop = ++loops_started;
  running_loop_alive = std::make_shared<int>(0);
}
LoopThread::~LoopThread() {
  running_loop = 0;
  running_loop_alive.reset();
}

void detail::LoopAffinity::check(const char* primitive) const {
  if (loop_ != 0 && loop_ == running_loop) return;
  if (alive_.expired()) {
    if (running_loop != 0) {
      loop_ = running_loop;
      alive_ = running_loop_alive;
    }
    return;
  }
  std::fprintf(stderr, "tavrin: a runtime %s was used off the event-loop thread it belongs to\n", primitive);
  std::abort();
}
#else
LoopThread::LoopThread() = default;
LoopThread::~LoopThread() = default;
#endif

}  // namespace tavrin::runtime
