/*
 * Parses and formats dotted-quad IPv4 addresses as 32-bit numbers, first part highest, and checks
 * them against special blocks and subnets. parse_dotted_quad and is_malformed_dotted_quad share
 * one splitter, so both judge shape by the same rules; Subnet and unusable_gateway build on a
 * prefix mask.
 */
#include "common/ipv4.hpp"

#include <fmt/format.h>

namespace tavrin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Calls `part` for each "."-separated part; false when there are not exactly four of one to three
// digits.
template <class Part>
bool for_each_part(std::string_view text, Part part) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Rejects empty parts ("1..2.3" or a trailing "."), parts of more than three digits and a
    // fifth part; "1.2.3" passes each part and fails only at the final count.
    if (piece.empty() || piece.size() > 3 || ++parts > 4) return false;
    for (char c : piece) {
      if (!is_digit(c)) return false;
    }
    part(piece);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

unsigned value_of(std::string_view digits) {
  unsigned value = 0;
  // At most three digits reach here, so the value stays below 1000.
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

std::uint32_t mask_of(int prefix) { return ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text, LeadingZeros zeros) {
  std::uint32_t address = 0;
  bool standard = true;
  const bool shaped = for_each_part(text, [&](std::string_view part) {
    const unsigned value = value_of(part);
    if (value > 255) standard = false;
    if (zeros == LeadingZeros::kRefused && part.size() > 1 && part.front() == '0') standard = false;
    address = (address << 8) | (value & 0xFF);
  });
  if (!shaped || !standard) return std::nullopt;
  return address;
}

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

bool is_malformed_dotted_quad(std::string_view text) {
  return for_each_part(text, [](std::string_view) {}) && !parse_dotted_quad(text);
}

std::optional<std::string_view> special_block(std::uint32_t address) {
  struct Block {
    std::uint32_t network;
    std::uint32_t mask;
    std::string_view what;
  };
  // The broadcast address comes first: it lies in the reserved block too.
  static constexpr Block kBlocks[] = {
      {0xFFFFFFFFu, 0xFFFFFFFFu, "the broadcast address"},
      {0x7F000000u, 0xFF000000u, "loopback (127.0.0.0/8)"},
      {0x00000000u, 0xFF000000u, "\"this network\" (0.0.0.0/8)"},
      {0xE0000000u, 0xF0000000u, "multicast (224.0.0.0/4)"},
      {0xF0000000u, 0xF0000000u, "reserved (240.0.0.0/4)"},
  };
  for (const auto& block : kBlocks) {
    if ((address & block.mask) == block.network) return block.what;
  }
  return std::nullopt;
}

std::optional<int> usable_prefix(std::uint32_t netmask) {
  const std::uint32_t hosts = ~netmask;
  if ((hosts & (hosts + 1)) != 0) return std::nullopt;
  int prefix = 0;
  // Shifting left until nothing is left counts the one bits, which the check above has put all at
  // the top.
  for (std::uint32_t m = netmask; m != 0; m <<= 1) ++prefix;
  if (prefix < 8 || prefix > 30) return std::nullopt;
  return prefix;
}

Subnet Subnet::of(std::uint32_t address, int prefix) { return Subnet{address & mask_of(prefix), prefix}; }

std::uint32_t Subnet::broadcast() const { return network | ~mask_of(prefix); }

bool Subnet::contains(std::uint32_t address) const { return (address & mask_of(prefix)) == network; }

std::string Subnet::text() const { return fmt::format("{}/{}", ipv4_text(network), prefix); }

std::optional<std::string> unusable_gateway(std::uint32_t gateway, std::optional<Subnet> subnet) {
  if (const auto what = special_block(gateway)) return fmt::format("is {}", *what);
  if (!subnet) return std::nullopt;
  if (!subnet->contains(gateway)) return fmt::format("is outside {}", subnet->text());
  if (gateway == subnet->network) return fmt::format("is the network address of {}", subnet->text());
  if (gateway == subnet->broadcast()) return fmt::format("is the broadcast address of {}", subnet->text());
  return std::nullopt;
}

}  // namespace tavrin
