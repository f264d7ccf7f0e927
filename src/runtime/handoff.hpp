#pragma once
// A result handed from another thread (the blocking pool, a name lookup) to a task waiting on the
// event loop. The thread never touches the loop's primitives: it posts the reply to the loop, as
// Asio's own objects do. A waiter that gave up (cancelled, or its frame destroyed) withdraws first, so
// nothing is posted to a loop that may be gone by the time the thread finishes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/oneshot.hpp"

namespace tavrin::runtime {

template <class T>
class Handoff {
 public:
  Handoff(asio::any_io_executor loop, OneShotSender<T> reply)
      : loop_(std::move(loop)), reply_(std::move(reply)) {}

  // From any thread: posts `value` to the waiter, unless it withdrew.
  void deliver(T value) {
    std::lock_guard lock(mutex_);
    if (!reply_) return;
    asio::post(loop_, [reply = std::move(reply_), value = std::move(value)]() mutable {
      reply.send(std::move(value));
    });
  }

  // On the loop (or while its runtime is destroyed): nothing is posted for this waiter from now on.
  void withdraw() {
    OneShotSender<T> dropped;  // closed outside the lock
    std::lock_guard lock(mutex_);
    dropped = std::move(reply_);
  }

  // Withdraws when it goes out of scope: kept in the waiting frame.
  class Waiting {
   public:
    explicit Waiting(std::shared_ptr<Handoff> handoff) : handoff_(std::move(handoff)) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { handoff_->withdraw(); }

   private:
    std::shared_ptr<Handoff> handoff_;
  };

 private:
  std::mutex mutex_;
  asio::any_io_executor loop_;
  OneShotSender<T> reply_;
};

}  // namespace tavrin::runtime
