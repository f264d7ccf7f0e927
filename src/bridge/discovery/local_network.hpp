#pragma once
// The host's own IPv4 networks and the interfaces a temporary alias may go on. Blocking only on
// getifaddrs and small reads under /sys; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavrin::bridge::discovery {

// One IPv4 address of a local interface.
struct LocalNetwork {
  std::string name;
  std::uint32_t address = 0;
  std::uint8_t prefix = 0;  // one bits in the netmask

  bool operator==(const LocalNetwork&) const = default;
};

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// Every IPv4 address of the host's interfaces in enumeration order, without 127.x.x.x; empty when
// the interfaces cannot be enumerated.
std::vector<LocalNetwork> local_networks();

// Whether an alias may go on the interface: not loopback, not a container, bridge, tap or tun device,
// and its operstate under `sys_class_net` reads "up".
bool interface_is_candidate(std::string_view name,
                            const std::filesystem::path& sys_class_net = std::filesystem::path(kSysClassNet));

// The candidate interfaces in byte order; when `sys_class_net` cannot be listed, the interface names
// of local_networks() unfiltered and in their order.
std::vector<std::string> alias_interfaces(
    const std::filesystem::path& sys_class_net = std::filesystem::path(kSysClassNet));

// [iface] when given, taken without any check; else alias_interfaces().
std::vector<std::string> up_interfaces(const std::optional<std::string>& iface);

// The given name, or the error "no up network interface to alias onto".
Result<std::string> pick_alias_interface(const std::optional<std::string>& first);

// The first network whose first `prefix` bits equal the address's.
std::optional<LocalNetwork> network_containing(std::uint32_t address,
                                               const std::vector<LocalNetwork>& networks);
std::optional<LocalNetwork> network_containing(std::uint32_t address);

}  // namespace tavrin::bridge::discovery
