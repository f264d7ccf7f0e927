#pragma once
// Waiting for what another thread or process brings about: polled with a generous bound, never a
// fixed sleep.

#include <chrono>
#include <thread>

namespace tavrin::testing {

// Polls `done` until it holds or `limit` has passed; gives whether it held.
template <class Done>
bool wait_until(Done done, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavrin::testing
