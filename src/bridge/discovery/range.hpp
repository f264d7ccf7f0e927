#pragma once
// Address ranges of the network sweep: one IPv4 address ("10.0.0.7") or a network ("10.0.0.0/24"),
// parsed strictly and expanded into the hosts a sweep probes. Pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavrin::bridge::discovery {

// A range as its network address (host bits cleared) and prefix length (8 to 32).
struct Range {
  std::uint32_t network = 0;
  std::uint8_t prefix = 32;

  bool operator==(const Range&) const = default;
};

// More hosts than this make a range too large to sweep.
inline constexpr std::size_t kMaxRangeHosts = 1024;
inline constexpr std::uint8_t kMinPrefix = 8;
inline constexpr std::uint8_t kMaxPrefix = 32;

// The first `prefix` bits of the address, the rest cleared.
std::uint32_t network_of(std::uint32_t address, std::uint8_t prefix);

// The text (trimmed) as a range. Errors, with the text as given: "invalid prefix in {text}",
// "invalid IP/CIDR: {text}", "prefix out of range in {text} (use /8../32)", checked in that order.
Result<Range> parse_range(std::string_view text);

// Why a range lies where no module can be reached (loopback, "this network" 0.0.0.0/8, multicast,
// reserved, the broadcast address): "range {text} is {what} and is never swept"; nothing for any
// other range. Such a range must never become an alias on a real interface.
std::optional<std::string> unsweepable_reason(const Range& range, std::string_view text);

// The hosts of a range in ascending order: the one address of a /32, else every address but the
// network and broadcast ones (none for a /31). Errors: parse_range's, and "range {text} has {hosts}
// hosts; keep it at 1024 or fewer (/22+)".
Result<std::vector<std::uint32_t>> expand_range(std::string_view text);

}  // namespace tavrin::bridge::discovery
