#pragma once
// Writing the unlock dwell time, which the boards keep in their flash, to every board of a topology.
// Runs inside its caller's task: the controller's start, and the configuration-change handler (with
// the monitor paused). Every outcome is logged with the target "tavrin::controller"; it never fails.

#include <chrono>
#include <cstdint>

#include "common/task.hpp"
#include "config/lock_topology.hpp"
#include "transport/link.hpp"

namespace tavrin::controller {

struct DwellSettings {
  // After each board that took the value, also after the last one: a board writing its flash must
  // not be asked for the next thing at once.
  std::chrono::milliseconds pause_after_accept{500};
};

// Boards ascending, one at a time. A board accepts when the link wrote its frame; one that does not
// is warned about and the write goes on at once. A summary line follows unless there was no board.
Task<void> write_unlock_dwell_time(transport::LinkHandle link, std::uint32_t millis,
                                   config::LockTopology topology, DwellSettings settings = {});

}  // namespace tavrin::controller
