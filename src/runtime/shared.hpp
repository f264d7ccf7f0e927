#pragma once
// A value shared between the tasks of one loop: read by copying it out, replaced whole. Only the loop
// thread touches it, and nobody holds it across a suspension point, so it needs no lock.

#include <utility>

namespace tavrin::runtime {

template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}

  T get() const { return value_; }
  void set(T value) { value_ = std::move(value); }

 private:
  T value_{};
};

}  // namespace tavrin::runtime
