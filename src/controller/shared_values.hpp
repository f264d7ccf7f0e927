#pragma once
// The values one generation of the lock service shares between its tasks besides its queues: the lock
// topology the command pump checks commands against, and the spacing between two unlocks. The
// controller creates both; the configuration-change handler is their only writer. Any task of the
// generation may read them.
//
// Both are read and written only on the runtime's one event-loop thread, and never held across a
// suspension point: reading is copying the value out (Shared::get), writing replaces it whole
// (Shared::set). That gives every reader a consistent value and lets a writer wait for no one, which
// is what a read/write lock would give here, without a lock to hold.

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/lock_topology.hpp"
#include "runtime/shared.hpp"

namespace tavrin::controller {

inline constexpr std::string_view kTarget = "tavrin::controller";
inline constexpr std::size_t kLockCommandQueueCapacity = 64;

using SharedTopology = runtime::Shared<config::LockTopology>;

// The minimum time between two unlocks, in milliseconds, already within what timers count.
using UnlockSpacing = runtime::Shared<std::uint64_t>;

}  // namespace tavrin::controller
