#pragma once
// The one reader of dotted-quad IPv4 addresses that every part of the system shares, and the subnet
// rules that the bridge module's settings and the configuration check alike.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Whether a part of more than one digit may start with "0". A typed or configured address may not:
// the name resolver reads "010" as octal. The bridge module's own pages pad their octets
// ("255.255.255.000"), and that is the same address.
enum class LeadingZeros { kRefused, kAccepted };

// Four "."-separated parts of one to three ASCII digits, each 0 to 255, nothing else; leading zeros
// as `zeros` says. The address as a 32-bit number, first part highest.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text,
                                               LeadingZeros zeros = LeadingZeros::kRefused);

// The address in dotted decimal.
std::string ipv4_text(std::uint32_t address);

// Whether the text has the shape of a dotted quad (four parts of one to three ASCII digits) and still
// is no standard one: a leading zero, or a part above 255. A host name never has that shape.
bool is_malformed_dotted_quad(std::string_view text);

// The block that keeps the address from being a host's unicast address, when one does: "the
// broadcast address", "loopback (127.0.0.0/8)", "\"this network\" (0.0.0.0/8)", "multicast
// (224.0.0.0/4)" or "reserved (240.0.0.0/4)".
std::optional<std::string_view> special_block(std::uint32_t address);

// The prefix length of a netmask a host can share a subnet with a gateway under: 8 to 30 contiguous
// one bits.
std::optional<int> usable_prefix(std::uint32_t netmask);

// An address's subnet under a usable netmask.
struct Subnet {
  std::uint32_t network = 0;
  int prefix = 0;

  static Subnet of(std::uint32_t address, int prefix);
  std::uint32_t broadcast() const;
  bool contains(std::uint32_t address) const;
  // "192.168.1.0/24"
  std::string text() const;
};

// Why a gateway other than 0.0.0.0 cannot serve the hosts of `subnet` (unknown: only what the address
// alone tells): "is {special block}", "is outside {subnet}", "is the network address of {subnet}",
// "is the broadcast address of {subnet}". Nothing when it can.
std::optional<std::string> unusable_gateway(std::uint32_t gateway, std::optional<Subnet> subnet);

}  // namespace tavrin
