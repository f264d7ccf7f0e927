#include "bridge/admin/network.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

#include "common/ipv4.hpp"
#include "common/text.hpp"

namespace tavrin::bridge::admin {

namespace {

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The four octet values of a text the module shows, leading zeros allowed ("010" counts as 10).
std::optional<std::array<int, 4>> octets(std::string_view text) {
  const auto parts = split_dots(text);
  if (parts.size() != 4) return std::nullopt;
  std::array<int, 4> values{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (parts[i].empty() || parts[i].size() > 3) return std::nullopt;
    for (const char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      values[i] = values[i] * 10 + (c - '0');
    }
    if (values[i] > 255) return std::nullopt;
  }
  return values;
}

// A module may show a stored address in its own spelling: the same octets are the same address.
bool same_address(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto x = octets(a);
  return x && x == octets(b);
}

// The prefix length of a netmask of contiguous one bits, if it is one.
std::optional<int> prefix_of(std::uint32_t mask) {
  const std::uint32_t hosts = ~mask;
  if ((hosts & (hosts + 1)) != 0) return std::nullopt;
  int prefix = 0;
  for (std::uint32_t m = mask; m != 0; m <<= 1) ++prefix;
  return prefix;
}

// A netmask a module can hold and still share its subnet with a host and a gateway.
std::optional<int> usable_prefix(std::uint32_t mask) {
  const auto prefix = prefix_of(mask);
  if (!prefix || *prefix < 8 || *prefix > 30) return std::nullopt;
  return prefix;
}

Result<std::uint32_t> parsed(std::string_view name, const std::string& value) {
  if (const auto address = parse_dotted_quad(value)) return *address;
  return unexpected(fmt::format("invalid {}: {}", name, quoted(value)));
}

constexpr std::string_view kUnicast = "a module needs a unicast host address";

}  // namespace

Result<void> check_static_network(const StaticNetwork& desired,
                                  std::optional<std::string_view> module_netmask) {
  const auto ip = parsed("ip", desired.ip);
  if (!ip) return unexpected(ip.error());
  std::optional<std::uint32_t> gateway, netmask;
  if (desired.gateway) {
    const auto g = parsed("gateway", *desired.gateway);
    if (!g) return unexpected(g.error());
    gateway = *g;
  }
  if (desired.netmask) {
    const auto m = parsed("netmask", *desired.netmask);
    if (!m) return unexpected(m.error());
    netmask = *m;
  }
  if (const auto what = special_block(*ip)) {
    return unexpected(fmt::format("ip {} is {}; {}", desired.ip, *what, kUnicast));
  }
  std::optional<int> prefix;
  if (netmask) {
    prefix = usable_prefix(*netmask);
    if (!prefix) {
      return unexpected(fmt::format(
          "netmask {} is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)", *desired.netmask));
    }
  } else if (module_netmask) {
    // A module whose own netmask is unusable gives nothing to check the address against.
    if (const auto m = parse_dotted_quad(*module_netmask)) prefix = usable_prefix(*m);
  }
  if (prefix) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - *prefix);
    const std::uint32_t network = *ip & mask;
    const std::string subnet = fmt::format("{}/{}", ipv4_text(network), *prefix);
    if (*ip == network) {
      return unexpected(fmt::format("ip {} is the network address of {}; {}", desired.ip, subnet, kUnicast));
    }
    if (*ip == (network | ~mask)) {
      return unexpected(
          fmt::format("ip {} is the broadcast address of {}; {}", desired.ip, subnet, kUnicast));
    }
  }
  if (gateway && *gateway != 0) {
    if (const auto what = special_block(*gateway)) {
      return unexpected(fmt::format("gateway {} is {}; give 0.0.0.0 for none or a unicast address",
                                    *desired.gateway, *what));
    }
    if (*gateway == *ip) {
      return unexpected(
          fmt::format("gateway {} is the module's own address; give 0.0.0.0 for none or another address",
                      *desired.gateway));
    }
  }
  return {};
}

std::vector<std::string> network_changes(const BridgeNetwork& current, const StaticNetwork& desired) {
  std::vector<std::string> changes;
  if (current.dhcp) changes.push_back("mode dhcp -> static");
  if (current.ip != desired.ip) changes.push_back(fmt::format("ip {} -> {}", current.ip, desired.ip));
  if (desired.gateway && current.gateway != *desired.gateway) {
    changes.push_back(fmt::format("gateway {} -> {}", current.gateway, *desired.gateway));
  }
  if (desired.netmask && current.netmask != *desired.netmask) {
    changes.push_back(fmt::format("netmask {} -> {}", current.netmask, *desired.netmask));
  }
  return changes;
}

std::vector<std::string> stored_differences(const BridgeNetwork& shown, const BridgeNetwork& sent) {
  std::vector<std::string> differences;
  auto mode = [](const BridgeNetwork& n) { return n.dhcp ? "dhcp" : "static"; };
  if (shown.dhcp != sent.dhcp)
    differences.push_back(fmt::format("mode {} instead of {}", mode(shown), mode(sent)));
  auto compare = [&](std::string_view name, const std::string& a, const std::string& b) {
    if (!same_address(a, b))
      differences.push_back(fmt::format("{} {} instead of {}", name, quoted(a), quoted(b)));
  };
  compare("ip", shown.ip, sent.ip);
  compare("gateway", shown.gateway, sent.gateway);
  compare("netmask", shown.netmask, sent.netmask);
  return differences;
}

bool parse_ipv4(std::string_view text) { return parse_dotted_quad(text).has_value(); }

void push_octet_field(const Form& form, std::string_view prefix, int n, std::vector<std::string>& parts) {
  parts.push_back(form_field(form, fmt::format("{}{}", prefix, n)).value_or(""));
}

std::string read_dotted_quad(const Form& form, std::string_view prefix) {
  std::vector<std::string> octets;
  for (int n = 1; n <= 4; ++n) push_octet_field(form, prefix, n, octets);
  return fmt::format("{}", fmt::join(octets, "."));
}

Result<void> set_octet_fields(Form& form, std::string_view prefix, std::string_view address) {
  int n = 0;
  for (std::string_view part : split_dots(address)) {
    if (auto ok = set_form_field(form, fmt::format("{}{}", prefix, ++n), std::string(part)); !ok) return ok;
  }
  return {};
}

BridgeNetwork network_from_form(const Form& form) {
  BridgeNetwork net;
  net.device_name = form_field(form, "ftdvname").value_or("");
  net.dhcp = form_field(form, "fsipmd") == std::optional<std::string>("0");
  net.ip = read_dotted_quad(form, "ftip");
  net.gateway = read_dotted_quad(form, "ftgw");
  net.netmask = read_dotted_quad(form, "ftsm");
  return net;
}

}  // namespace tavrin::bridge::admin
