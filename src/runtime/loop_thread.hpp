#pragma once
// The runtime's primitives belong to the one event-loop thread that uses them: they take no lock, so
// a thread elsewhere (the blocking pool, a name lookup) must post to the loop instead of touching them.
// Debug builds check this; release builds compile the check out.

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

// Marks the calling thread as doing blocking work for a loop (the pool, a name lookup) while it lives.
class BlockingWork {
 public:
  BlockingWork();
  ~BlockingWork();
  BlockingWork(const BlockingWork&) = delete;
  BlockingWork& operator=(const BlockingWork&) = delete;
};

namespace detail {

// Belongs to the first loop thread that touches it. While that loop runs, another loop or blocking
// work must not touch it. A thread that is neither (a test driving its fixture between runs of the
// loop) is let through; so is anyone once the loop has ended (a runtime's leftovers are destroyed after
// its thread was joined).
class LoopAffinity {
 public:
#ifdef NDEBUG
  void check() const {}
#else
  void check() const;

 private:
  mutable std::weak_ptr<const void> owner_;  // expires with its loop
#endif
};

}  // namespace detail
}  // namespace tavrin::runtime
