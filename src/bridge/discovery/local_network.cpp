/*
 * Lists the host's IPv4 addresses through getifaddrs, narrows the entries of a
 * /sys/class/net-style directory to interfaces that may take an alias, and finds the local network
 * holding an address. local_networks serves two callers: alias_interfaces falls back to its names
 * when the directory cannot be listed, and the one-argument network_containing enumerates afresh
 * on every call. interface_is_candidate filters by name and then by the interface's operstate
 * file, and alias_interfaces sorts what passes.
 */
#include "bridge/discovery/local_network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <memory>
#include <system_error>

#include "bridge/discovery/range.hpp"
#include "common/text.hpp"
#include "common/white_space.hpp"

namespace tavrin::bridge::discovery {

namespace fs = std::filesystem;

std::vector<LocalNetwork> local_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The list is freed on every return; each LocalNetwork copies ifa_name into its own string
  // before that happens.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<LocalNetwork> networks;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const std::uint32_t host = ntohl(address->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;
    // An entry without a netmask keeps mask 0 and so prefix 0, and network_containing then matches
    // every address against it.
    std::uint32_t mask = 0;
    if (entry->ifa_netmask != nullptr) {
      mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    }
    networks.push_back(LocalNetwork{entry->ifa_name, host, static_cast<std::uint8_t>(std::popcount(mask))});
  }
  return networks;
}

bool interface_is_candidate(std::string_view name, const fs::path& sys_class_net) {
  // These are prefixes, so "br-" skips "br-1a2b" but keeps "bridge0", while "tun" also skips any
  // name that begins with "tun".
  static constexpr std::array<std::string_view, 6> kSkipped{"docker", "veth", "br-", "virbr", "tap", "tun"};
  if (name == "lo") return false;
  for (const auto prefix : kSkipped) {
    if (name.starts_with(prefix)) return false;
  }
  // A name with a "/" would read some other file.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
  std::ifstream file(sys_class_net / std::string(name) / "operstate");
  if (!file) return false;
  std::string state;
  std::array<char, 64> chunk;
  // A file shorter than the chunk sets eof and fail but not bad, so gcount still gives the bytes
  // read; trim_white_space then drops the trailing newline.
  file.read(chunk.data(), chunk.size());
  state.assign(chunk.data(), static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return false;
  return trim_white_space(state) == "up";
}

std::vector<std::string> alias_interfaces(const fs::path& sys_class_net) {
  std::error_code ec;
  fs::directory_iterator it(sys_class_net, ec);
  // When the directory cannot be opened, the names come from local_networks unfiltered, once per
  // IPv4 address, so they may repeat.
  if (ec) {
    std::vector<std::string> names;
    for (auto& network : local_networks()) names.push_back(std::move(network.name));
    return names;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error stops the walk, and the names found so far are still sorted and returned.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (utf8_lossy(name) != name) continue;
    if (interface_is_candidate(name, sys_class_net)) names.push_back(name);
  }
  // The sorted order means the first candidate, which sweep aliases onto, does not depend on
  // directory order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> up_interfaces(const std::optional<std::string>& iface) {
  if (iface) return {*iface};
  return alias_interfaces();
}

Result<std::string> pick_alias_interface(const std::optional<std::string>& first) {
  if (!first) return unexpected(std::string("no up network interface to alias onto"));
  return *first;
}

std::optional<LocalNetwork> network_containing(std::uint32_t address,
                                               const std::vector<LocalNetwork>& networks) {
  for (const auto& network : networks) {
    const std::uint8_t prefix = std::min<std::uint8_t>(network.prefix, 32);
    if (network_of(network.address, prefix) == network_of(address, prefix)) return network;
  }
  return std::nullopt;
}

std::optional<LocalNetwork> network_containing(std::uint32_t address) {
  return network_containing(address, local_networks());
}

}  // namespace tavrin::bridge::discovery
