/*
 * Parses sweep ranges and expands them into host lists. parse_range trims the text, splits off the
 * prefix and reads it with parse_u8, reads the address with parse_dotted_quad, and clears the host
 * bits with network_of. expand_range parses again and lists the addresses between the network and
 * broadcast ones, refusing any range with more than kMaxRangeHosts. unsweepable_reason looks only
 * at the network address.
 */
#include "bridge/discovery/range.hpp"

#include <fmt/format.h>

#include "common/ipv4.hpp"
#include "common/white_space.hpp"

namespace tavrin::bridge::discovery {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An unsigned 8-bit decimal number: one optional "+", then digits (leading zeros allowed).
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  // Only one "+" is taken: "/+24" reads as 24, while "++24" fails at the second "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so long input cannot overflow; "0024" gives 24, and "256" fails
    // at its third digit.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::uint32_t network_of(std::uint32_t address, std::uint8_t prefix) {
  // Prefix 0 is handled apart, because shifting a 32-bit value by 32 is undefined.
  if (prefix == 0) return 0;
  if (prefix >= 32) return address;
  return address & ~((std::uint32_t{1} << (32 - prefix)) - 1);
}

Result<Range> parse_range(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string_view address_text = trimmed;
  std::uint8_t prefix = 32;
  if (const std::size_t slash = trimmed.find('/'); slash != std::string_view::npos) {
    address_text = trimmed.substr(0, slash);
    const auto parsed = parse_u8(trimmed.substr(slash + 1));
    if (!parsed) return unexpected(fmt::format("invalid prefix in {}", text));
    prefix = *parsed;
  }
  const auto address = parse_dotted_quad(address_text);
  if (!address) return unexpected(fmt::format("invalid IP/CIDR: {}", text));
  if (prefix < kMinPrefix || prefix > kMaxPrefix) {
    return unexpected(fmt::format("prefix out of range in {} (use /8../32)", text));
  }
  return Range{network_of(*address, prefix), prefix};
}

std::optional<std::string> unsweepable_reason(const Range& range, std::string_view text) {
  // A range is at most a /8 and the blocks are /8 or wider (or the one broadcast address, which only a
  // /32 range has as its network), so a range lies in one wholly or not at all.
  if (const auto what = special_block(range.network)) {
    return fmt::format("range {} is {} and is never swept", text, *what);
  }
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> expand_range(std::string_view text) {
  const auto range = parse_range(text);
  if (!range) return unexpected(range.error());
  if (range->prefix == 32) return std::vector<std::uint32_t>{range->network};
  // Example sizes: /22 gives 1024 - 2 = 1022 hosts and passes; /21 gives 2046 and is refused; /31
  // gives 2 - 2 = 0 and an empty list.
  const std::uint64_t size = std::uint64_t{1} << (32 - range->prefix);
  const std::uint64_t hosts = size - 2;
  if (hosts > kMaxRangeHosts) {
    return unexpected(fmt::format("range {} has {} hosts; keep it at 1024 or fewer (/22+)", text, hosts));
  }
  std::vector<std::uint32_t> list;
  list.reserve(hosts);
  for (std::uint64_t i = 1; i <= hosts; ++i) list.push_back(range->network + static_cast<std::uint32_t>(i));
  return list;
}

}  // namespace tavrin::bridge::discovery
