#pragma once
// The bridge module's IPv4 settings as its system form shows them, and the form functions that read
// and rewrite them. The operations that talk to the module are BridgeAdmin's (bridge_admin.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/admin/form.hpp"
#include "common/result.hpp"

namespace tavrin::bridge::admin {

// The settings as the module reports them.
struct BridgeNetwork {
  std::string device_name;  // ftdvname; empty when the form has none
  std::string ip;           // ftip1..4 joined with "."
  std::string gateway;      // ftgw1..4
  std::string netmask;      // ftsm1..4
  bool dhcp = false;        // fsipmd is exactly "0"

  bool operator==(const BridgeNetwork&) const = default;
};

// The static settings the module is to hold; a gateway or netmask left out is neither compared nor
// written.
struct StaticNetwork {
  std::string ip;
  std::optional<std::string> gateway;
  std::optional<std::string> netmask;

  bool operator==(const StaticNetwork&) const = default;
};

// The system form made ready to store static settings: the body of its submission and the settings
// the module must show once it stored them.
struct StaticWrite {
  std::string body;
  BridgeNetwork expected;  // device_name not compared
};

// What ensure_static_ip did when no error occurred.
struct StaticIpOutcome {
  // Nothing changed; the settings as read.
  struct Verified {
    BridgeNetwork network;
  };
  // Rewritten and rebooted; the settings read before and the ones written.
  struct Updated {
    BridgeNetwork before;
    StaticNetwork written;
  };
  std::variant<Verified, Updated> result;

  const Verified* as_verified() const { return std::get_if<Verified>(&result); }
  const Updated* as_updated() const { return std::get_if<Updated>(&result); }
};

// The differences as texts, in the order mode, ip, gateway, netmask ("mode dhcp -> static",
// "ip {old} -> {new}", ...); addresses compare as texts. Empty when nothing differs.
std::vector<std::string> network_changes(const BridgeNetwork& current, const StaticNetwork& desired);

// How the settings a module shows differ from the ones it was sent, in the order mode, ip, gateway,
// netmask ("ip \"192.168.0.178\" instead of \"10.0.0.5\"", values quoted); empty when it stored them.
// Addresses compare by their octets (a module may show "010" for the 10 it was sent); the device name
// is not compared.
std::vector<std::string> stored_differences(const BridgeNetwork& shown, const BridgeNetwork& sent);

// Whether the module can be reached at `desired` once it holds it; checked before anything is written
// to a module. The address must be a unicast host address: outside 0.0.0.0/8, 127.0.0.0/8,
// 224.0.0.0/4 and 240.0.0.0/4, and neither the network nor the broadcast address of its subnet under
// the netmask it will have (the desired one, else `module_netmask`, the module's own, when that is a
// usable netmask). A netmask is 8 to 30 contiguous one bits. A gateway is 0.0.0.0 (none) or a unicast
// address other than the address, inside that subnet and neither its network nor its broadcast
// address; the one the module keeps (`module_gateway`, when none is desired) must not be the address.
// The module's values may be zero-padded. Errors: "invalid {ip|gateway|netmask}: {quoted value}" for
// a text that is no dotted quad, then one naming the value and the rule it breaks.
Result<void> check_static_network(const StaticNetwork& desired,
                                  std::optional<std::string_view> module_netmask = std::nullopt,
                                  std::optional<std::string_view> module_gateway = std::nullopt);

// The values of {prefix}1..{prefix}4 joined with "." (a missing field reads as empty).
std::string read_dotted_quad(const Form& form, std::string_view prefix);

// Appends the value of the field {prefix}{n} (empty when missing) to `parts`.
void push_octet_field(const Form& form, std::string_view prefix, int n, std::vector<std::string>& parts);

// Sets {prefix}n to the n-th "."-separated part of `address`, as written; error
// "bridge form missing field {name}" for a field the form lacks.
Result<void> set_octet_fields(Form& form, std::string_view prefix, std::string_view address);

// The settings the form shows.
BridgeNetwork network_from_form(const Form& form);

}  // namespace tavrin::bridge::admin
