#include "runtime/runtime.hpp"

#include "runtime/blocking.hpp"

namespace tavrin::runtime {

Runtime::Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace tavrin::runtime

namespace tavrin::runtime {

asio::thread_pool& blocking_pool() {
  // Never destroyed: at exit a thread may still be blocked in work nobody waits for (a child process,
  // a stalled read), and joining it would hold the process open.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace tavrin::runtime
