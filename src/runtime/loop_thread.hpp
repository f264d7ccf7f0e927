#pragma once
// The runtime's primitives belong to the one event-loop thread that uses them: they take no lock, so
// a thread elsewhere (the blocking pool, a name lookup) must post to the loop instead of touching them.
// Debug builds check this; release builds compile the check out.

#include <thread>

namespace tavrin::runtime {

// Marks the calling thread as an event loop while it lives. Runtime's thread holds one.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
};

namespace detail {

// Belongs to the first loop thread that touches it. Any other thread may touch it only while that loop
// has not yet taken it, or once that loop has ended (a runtime's leftovers are destroyed after its
// thread was joined).
class LoopAffinity {
 public:
#ifdef NDEBUG
  void check() const {}
#else
  void check() const {
    if (owner_ != std::this_thread::get_id()) adopt(owner_);
  }

 private:
  static void adopt(std::thread::id& owner);
  mutable std::thread::id owner_;
#endif
};

}  // namespace detail
}  // namespace tavrin::runtime
