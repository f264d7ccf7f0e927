#pragma once
// What a test may see of a Link's private state, and nothing the link's users need.

#include <cstddef>

#include "transport/link.hpp"

namespace tavrin::transport {

struct LinkProbe {
  // Bytes received and not yet taken as a frame or discarded.
  static std::size_t buffered(const Link& link) { return link.rx_.size(); }
};

}  // namespace tavrin::transport
