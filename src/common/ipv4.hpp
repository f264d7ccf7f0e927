#pragma once
// The one reading of a typed or configured IPv4 address that every part of the system shares: the
// name resolver reads "010" as octal, so a text that it and we would read differently is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A standard dotted-decimal address: four parts 0 to 255, one to three ASCII digits each, no leading
// zero on a part of more than one digit, nothing else. The address as a 32-bit number, first part
// highest.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text);

// The address in dotted decimal.
std::string ipv4_text(std::uint32_t address);

// Whether the text has the shape of a dotted quad (four parts of one to three ASCII digits) and still
// is no standard one: a leading zero, or a part above 255. A host name never has that shape.
bool is_malformed_dotted_quad(std::string_view text);

// The block that keeps the address from being a host's unicast address, when one does: "the
// broadcast address", "loopback (127.0.0.0/8)", "\"this network\" (0.0.0.0/8)", "multicast
// (224.0.0.0/4)" or "reserved (240.0.0.0/4)".
std::optional<std::string_view> special_block(std::uint32_t address);

}  // namespace tavrin
