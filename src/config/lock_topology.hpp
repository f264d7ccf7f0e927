#pragma once
// The lock topology: which locks of which boards the daemon drives and watches, with each lock's
// invert flag. Ordered maps, so iteration is always ascending board, then ascending lock.

#include <cstdint>
#include <map>
#include <string>

namespace tavrin::config {

// Board address (0..15) -> lock number (1..16) -> the lock sensor reads inverted.
using LockTopology = std::map<std::uint8_t, std::map<std::uint8_t, bool>>;

// The text by which every part of the system decides whether a topology changed: per board
// "{board}:" then "{lock}{0|1}," per lock, then ";". Board 0 with lock 1 plain and lock 2 inverted
// and board 3 with lock 16 plain give "0:10,21,;3:160,;"; an empty topology gives "".
std::string topology_signature(const LockTopology& topology);

}  // namespace tavrin::config
