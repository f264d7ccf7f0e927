/*
 * Flattens a lock topology into its signature text; walking the ordered maps makes equal
 * topologies always give equal texts.
 */
#include "config/lock_topology.hpp"

#include <fmt/format.h>

namespace tavrin::config {

std::string topology_signature(const LockTopology& topology) {
  std::string out;
  for (const auto& [board, locks] : topology) {
    out += fmt::format("{}:", board);
    for (const auto& [lock, inverted] : locks) out += fmt::format("{}{},", lock, inverted ? 1 : 0);
    out += ';';
  }
  return out;
}

}  // namespace tavrin::config
