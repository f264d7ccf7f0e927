#pragma once
// A value shared between tasks: read by copying it out, replaced whole. Nobody holds the lock across
// a suspension point, so a plain mutex suffices.

#include <mutex>
#include <utility>

namespace tavrin::runtime {

template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tavrin::runtime
