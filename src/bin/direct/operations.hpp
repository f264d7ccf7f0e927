#pragma once
// The operations of tavrin-direct: print a board's sensors, open one lock, watch a board for changes.
// They load the configuration, start their own link task (never rebooting the module) and talk to the
// board only through it. Results go to `out`, flushed line by line so a pipe sees them as they happen;
// the final error text is the caller's to print.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <variant>

#include "common/result.hpp"
#include "common/task.hpp"
#include "transport/link.hpp"

namespace tavrin::direct {

struct Status {
  std::uint8_t board = 0;
};
struct Open {
  std::uint8_t lock = 0;
  std::uint8_t board = 0;
};
struct Watch {
  std::uint8_t board = 0;
  std::uint64_t interval = 250;  // milliseconds
};
using Command = std::variant<Status, Open, Watch>;

struct DirectSettings {
  std::chrono::milliseconds unlock_pause{600};  // between the unlock and the second table
  std::chrono::milliseconds min_interval{100};  // the shortest watch poll interval
  transport::LinkSettings link{};
};

// Loads the configuration, prints the connect line, spawns the link task, checks the board and lock
// ranges and runs the command. Gives the error text on failure (the configuration error, a range
// error, "board {b} did not answer", "the unlock command did not reach the board").
Task<Result<void>> run_direct(std::optional<std::filesystem::path> config_path, Command command,
                              std::ostream& out, DirectSettings settings = {});

// One status request and the table of its reply; "board {b} did not answer" when none came.
Task<Result<void>> print_board_status(const transport::LinkHandle& link, std::uint8_t board,
                                      std::ostream& out);

}  // namespace tavrin::direct
