#pragma once
// The temporary address alias through which a sweep or an adoption reaches a network the host is not
// on, added and removed with the host's `ip` command, and the stop signals caught while one exists.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/discovery/range.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace tavrin::bridge::discovery {

inline constexpr std::string_view kTarget = "tavrin::bridge::discovery";

struct TempAlias {
  std::string address;  // "{alias address}/{alias prefix}", exactly as passed to `ip`
  std::string interface;

  bool operator==(const TempAlias&) const = default;
};

// The alias address with its prefix for a range: the last usable address of the range with its
// prefix (network + 1 for a /31); for a single address, the next address in a /24.
std::string alias_address(const Range& range);

// Runs `ip addr add {address} dev {interface}` (off the event loop). Errors: parse_range's, "could
// not run `ip`: {error}", "cannot add temporary alias {address} on {interface} ({detail});
// foreign-subnet discovery needs root — rerun with sudo" with the command's standard error as detail.
Task<Result<TempAlias>> add_temp_alias(std::string range_text, std::string interface);

// Runs `ip addr del`; every outcome is ignored.
Task<void> remove_temp_alias(TempAlias alias);

// SIGINT and SIGTERM, caught from construction on. While an alias exists a stop must take it away
// before the process ends; the owner races its work against wait(), removes the alias and then calls
// end_process, which ends the program the way the signal would have.
class StopSignals {
 public:
  explicit StopSignals(asio::any_io_executor executor);
  // Gives the number of the signal that arrived (also one that arrived before the call).
  Task<int> wait();
  // Flushes standard output, gives the signal back its default action and raises it.
  [[noreturn]] void end_process(int signal);

 private:
  asio::signal_set signals_;
};

}  // namespace tavrin::bridge::discovery
