#pragma once
// The runtime's primitives belong to the one event-loop thread that uses them: they take no lock, so
// a thread elsewhere (the blocking pool, a name lookup, a test's own thread) must post to the loop
// instead of touching them. Builds with TAVRIN_LOOP_CHECK (every build the tests use) check this;
// Release builds compile the check out.

#include <cstdint>
#include <memory>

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

// Belongs to the first loop thread that touches it. While that loop runs, any other thread that
// touches it aborts the process, naming `primitive`. Before a loop took it (a test building its
// fixture) and once its loop has ended (a runtime's leftovers are destroyed after its thread was
// joined), any thread may.
class LoopAffinity {
 public:
#if TAVRIN_LOOP_CHECK
  void check(const char* primitive) const;

 private:
  mutable std::uint64_t loop_ = 0;           // the owning loop's number, 0 before one took it
  mutable std::weak_ptr<const void> alive_;  // expires with that loop
#else
  void check(const char*) const {}
#endif
};

}  // namespace detail
}  // namespace tavrin::runtime
