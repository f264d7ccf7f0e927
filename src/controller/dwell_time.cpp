/*
 * Writes the unlock dwell time to each board of the topology in turn and counts the boards that
 * accepted it and those that refused. It then logs one summary line whose level and wording depend
 * on that mix.
 */
#include "controller/dwell_time.hpp"

#include "controller/shared_values.hpp"
#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace tavrin::controller {

Task<void> write_unlock_dwell_time(transport::LinkHandle link, std::uint32_t millis,
                                   config::LockTopology topology, DwellSettings settings) {
  std::size_t accepting = 0;
  std::size_t refusing = 0;
  for (const auto& [board, locks] : topology) {
    const bool written = co_await link.set_unlock_time(board, millis);
    if (written) {
      ++accepting;
      // Each accepting board gets this pause, the last one included, before the loop moves on. The
      // sleep's result is ignored.
      const bool slept = co_await runtime::sleep_for(settings.pause_after_accept);
      (void)slept;
    } else {
      ++refusing;
      logging::warn(kTarget, "could not write the unlock dwell time to board {}", board);
    }
  }
  // Worked cases: 3 accepted and 0 refused gives info; 2 and 1 gives a warning with both counts; 0
  // and 2 gives the no-board warning; an empty topology logs nothing.
  if (accepting > 0 && refusing == 0) {
    logging::info(kTarget, "unlock dwell time set to {} ms on {} board(s)", millis, accepting);
  } else if (accepting > 0) {
    logging::warn(
        kTarget,
        "unlock dwell time set to {} ms on {} board(s); {} did not accept it and keep the value already "
        "in their flash",
        millis, accepting, refusing);
  } else if (refusing > 0) {
    logging::warn(
        kTarget,
        "no board accepted the unlock dwell time of {} ms; each keeps the value already in its flash",
        millis);
  }
}

}  // namespace tavrin::controller
