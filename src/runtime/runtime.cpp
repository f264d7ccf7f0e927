#include "runtime/runtime.hpp"

#include <thread>

namespace tavrin::runtime {

namespace {
std::size_t worker_count(std::size_t wanted) {
  if (wanted != 0) return wanted;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}
}  // namespace

Runtime::Runtime(std::size_t threads) : pool_(worker_count(threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  pool_.stop();
  pool_.join();
}

}  // namespace tavrin::runtime
