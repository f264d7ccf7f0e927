/*
 * Checks a wanted static address against itself and against what the module's form shows, and
 * moves addresses between BridgeNetwork values and the form's groups of four octet fields.
 * check_static_network rejects bad addresses. network_from_form reads the form and
 * set_octet_fields rewrites it. network_changes lists what a write would change, and
 * stored_differences compares what the module shows afterwards with what was sent, treating
 * different spellings of the same octets as equal.
 */
#include "bridge/admin/network.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// A module may show a stored address in its own spelling: the same octets are the same address.
bool same_address(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto x = parse_dotted_quad(a, LeadingZeros::kAccepted);
  return x && x == parse_dotted_quad(b, LeadingZeros::kAccepted);
}

// Desired values use parse_dotted_quad's default rule, and the error names the field, as "invalid
// gateway: " followed by the quoted text.
Result<std::uint32_t> parsed(std::string_view name, const std::string& value) {
  if (const auto address = parse_dotted_quad(value)) return *address;
  return unexpected(fmt::format("invalid {}: {}", name, quoted(value)));
}

constexpr std::string_view kUnicast = "a module needs a unicast host address";

}  // namespace

// All given values are parsed first, so a malformed entry is reported before any check on its
// meaning; the subnet comes from the desired netmask or, failing that, from the module's.
Result<void> check_static_network(const StaticNetwork& desired,
                                  std::optional<std::string_view> module_netmask,
                                  std::optional<std::string_view> module_gateway) {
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
  // An unusable desired netmask is an error, while an unusable or unparsable module netmask only
  // leaves `prefix` empty, which skips the network and broadcast checks below.
  std::optional<int> prefix;
  if (netmask) {
    prefix = usable_prefix(*netmask);
    if (!prefix) {
      return unexpected(fmt::format(
          "netmask {} is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)", *desired.netmask));
    }
  } else if (module_netmask) {
    // A module whose own netmask is unusable gives nothing to check the address against.
    if (const auto m = parse_dotted_quad(*module_netmask, LeadingZeros::kAccepted))
      prefix = usable_prefix(*m);
  }
  std::optional<Subnet> subnet;
  if (prefix) {
    subnet = Subnet::of(*ip, *prefix);
    if (*ip == subnet->network) {
      return unexpected(
          fmt::format("ip {} is the network address of {}; {}", desired.ip, subnet->text(), kUnicast));
    }
    if (*ip == subnet->broadcast()) {
      return unexpected(
          fmt::format("ip {} is the broadcast address of {}; {}", desired.ip, subnet->text(), kUnicast));
    }
  }
  if (gateway && *gateway != 0) {
    if (*gateway == *ip) {
      return unexpected(
          fmt::format("gateway {} is the module's own address; give 0.0.0.0 for none or another address",
                      *desired.gateway));
    }
    if (const auto why = unusable_gateway(*gateway, subnet)) {
      const std::string_view wanted = subnet ? "an address inside the module's subnet" : "a unicast address";
      return unexpected(
          fmt::format("gateway {} {}; give 0.0.0.0 for none or {}", *desired.gateway, *why, wanted));
    }
  }
  // Only when no gateway is given is the module's kept gateway compared with the new ip; an
  // unparsable kept gateway compares unequal and passes.
  if (!gateway && module_gateway) {
    // The module would route through itself; a kept gateway elsewhere is the operator's to move.
    if (parse_dotted_quad(*module_gateway, LeadingZeros::kAccepted) == *ip) {
      return unexpected(fmt::format(
          "ip {} is the gateway the module keeps; a module needs an address of its own", desired.ip));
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

// A missing octet field reads as empty, so a form without ftip3 gives "10.0..1" rather than an
// error.
void push_octet_field(const Form& form, std::string_view prefix, int n, std::vector<std::string>& parts) {
  parts.push_back(form_field(form, fmt::format("{}{}", prefix, n)).value_or(""));
}

std::string read_dotted_quad(const Form& form, std::string_view prefix) {
  std::vector<std::string> octets;
  for (int n = 1; n <= 4; ++n) push_octet_field(form, prefix, n, octets);
  return fmt::format("{}", fmt::join(octets, "."));
}

// Fields are set in order, so when one is missing the earlier ones already hold new values; an
// address with five parts looks for a fifth field.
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
  // DHCP only when fsipmd is exactly "0"; a missing field or any other value reads as static.
  net.dhcp = form_field(form, "fsipmd") == std::optional<std::string>("0");
  net.ip = read_dotted_quad(form, "ftip");
  net.gateway = read_dotted_quad(form, "ftgw");
  net.netmask = read_dotted_quad(form, "ftsm");
  return net;
}

}  // namespace tavrin::bridge::admin
