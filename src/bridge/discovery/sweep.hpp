#pragma once
// The network sweep: walks address ranges, probes every host on port 80, recognises bridge modules by
// their page and reports them with their MAC address from the ARP table. A range off the host's own
// networks is reached through a temporary alias held only while that range is probed. Used by the
// bridge tool's discover and adopt commands; runs on the caller's event loop, its probes as tasks
// beside it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/discovery/local_network.hpp"
#include "bridge/discovery/probe.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "common/task.hpp"

namespace tavrin::bridge::discovery {

// The networks a factory-fresh module may sit on.
inline constexpr std::string_view kFactoryDefaultRanges[] = {"192.168.0.0/24", "192.168.1.0/24"};

struct DiscoveredBridge {
  std::string ip;
  std::string signature;
  std::optional<std::string> mac;  // as the ARP table writes it
  std::optional<std::string> via;  // "{alias address} dev {interface}" when reached through an alias

  bool operator==(const DiscoveredBridge&) const = default;
};

struct SkippedRange {
  std::string range;
  std::string reason;

  bool operator==(const SkippedRange&) const = default;
};

struct SweepReport {
  std::vector<DiscoveredBridge> bridges;  // in the order found, one per address
  std::vector<SkippedRange> skipped;      // in the order the ranges were processed
};

struct SweepSettings {
  ProbeSettings probe{};
  std::size_t batch = 64;  // probes in flight at once
};

// The ranges a sweep walks: the given ones; with none, each local network narrowed to at most a /24
// and then the factory default ranges (repeats are left for the sweep to drop).
std::vector<std::string> sweep_ranges(const std::vector<std::string>& ranges,
                                      const std::vector<LocalNetwork>& local);

// The MAC address of `address` in the text of /proc/net/arp; an all-zero entry does not count.
std::optional<std::string> arp_lookup(std::string_view table, std::string_view address);
// The same on the host's table; none when it cannot be read.
std::optional<std::string> arp_table(std::uint32_t address);

// Sweeps the ranges (or the defaults of sweep_ranges when empty). Never fails: a range that cannot be
// swept becomes a skipped entry with its reason. A stop signal while an alias is held removes the
// alias and then ends the process by that signal (`stop`, which must outlive the call).
Task<SweepReport> sweep(std::vector<std::string> ranges, std::optional<std::string> iface, StopSignals& stop,
                        SweepSettings settings = {});

}  // namespace tavrin::bridge::discovery
