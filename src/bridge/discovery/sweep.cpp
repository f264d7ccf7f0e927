/*
 * Runs the network sweep. sweep takes the given ranges, or, when none are given, each local
 * network cut to at most a /24 plus the factory default ranges. It skips repeated range texts and
 * hands each range to sweep_range. A range that a local network already reaches is probed
 * directly; for any other, a temporary alias goes on the first candidate interface while
 * probe_range runs. probe_range probes in batches of concurrent tasks and then reads each match's
 * MAC from /proc/net/arp on a blocking thread. A failed range becomes a skipped entry, and a
 * module found in several ranges is reported once, by its IP.
 */
#include "bridge/discovery/sweep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <variant>

#include "bridge/discovery/range.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "common/ipv4.hpp"
#include "logging/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task_handle.hpp"

namespace tavrin::bridge::discovery {

namespace {

// Taking the larger of this and a network's prefix sweeps a /16 only as the /24 around the host's
// address, which keeps it at 254 hosts, within kMaxRangeHosts.
constexpr std::uint8_t kWidestLocalPrefix = 24;
// /proc/net/arp stays far below this; the bound keeps a strange file from being read whole.
constexpr std::size_t kMaxArpTableBytes = 4 * 1024 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space separate the fields, so no field is ever empty.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The modules of one batch, in host order. Each probe runs as a task of its own; one that ends by an
// exception counts as no module.
Task<std::vector<ProbeMatch>> probe_batch(std::vector<std::uint32_t> hosts, ProbeSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  // Each task shares ownership of the vector and writes only its own index, so results keep host
  // order whatever order the probes finish in.
  auto results = std::make_shared<std::vector<std::optional<ProbeMatch>>>(hosts.size());
  std::vector<runtime::TaskHandle> handles;
  handles.reserve(hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto probe = [](std::uint32_t host, ProbeSettings s, std::size_t index,
                    std::shared_ptr<std::vector<std::optional<ProbeMatch>>> out) -> Task<void> {
      try {
        auto probing = probe_host(host, s);
        auto match = co_await std::move(probing);
        (*out)[index] = match;
      } catch (...) {
      }
    };
    handles.push_back(runtime::spawn(executor, probe(hosts[i], settings, i, results), "probe"));
  }
  // Every probe is joined before the results are read.
  for (auto& handle : handles) co_await handle.join();
  std::vector<ProbeMatch> found;
  for (const auto& result : *results) {
    if (result) found.push_back(*result);
  }
  co_return found;
}

// Every batch of one range, with each module's ARP entry read when its batch is complete.
Task<std::vector<DiscoveredBridge>> probe_range(std::vector<std::uint32_t> hosts,
                                                std::optional<std::string> via, SweepSettings settings) {
  std::vector<DiscoveredBridge> found;
  // A batch setting of 0 is raised to 1; otherwise start would never advance.
  const std::size_t batch = std::max<std::size_t>(settings.batch, 1);
  for (std::size_t start = 0; start < hosts.size(); start += batch) {
    // Example: 254 hosts with batch 64 make batches of 64, 64, 64 and 62.
    std::vector<std::uint32_t> part(
        hosts.begin() + static_cast<std::ptrdiff_t>(start),
        hosts.begin() + static_cast<std::ptrdiff_t>(std::min(hosts.size(), start + batch)));
    auto batch_probes = probe_batch(std::move(part), settings.probe);
    auto matches = co_await std::move(batch_probes);
    for (const auto& match : matches) {
      // The file read runs off the event loop; a module with no usable ARP entry gets an empty
      // MAC.
      auto lookup = runtime::spawn_blocking([address = match.address] { return arp_table(address); });
      auto mac = co_await std::move(lookup);
      found.push_back(
          DiscoveredBridge{ipv4_text(match.address), std::string(match.signature), std::move(mac), via});
    }
  }
  co_return found;
}

// The modules of one range, or the reason it was skipped.
Task<Result<std::vector<DiscoveredBridge>>> sweep_range(std::string text, std::optional<std::string> iface,
                                                        StopSignals& stop, SweepSettings settings) {
  auto hosts = expand_range(text);
  if (!hosts) co_return unexpected(hosts.error());
  // This parse cannot fail, because expand_range has already parsed the same text.
  const auto range = parse_range(text);
  if (auto reason = unsweepable_reason(*range, text)) co_return unexpected(std::move(*reason));
  // The range's own address for a /32, else its first host, decides whether a local network
  // reaches the range with no alias.
  const std::uint32_t test_address = range->prefix == 32 ? range->network : range->network + 1;
  if (network_containing(test_address)) {
    auto probing = probe_range(std::move(*hosts), std::nullopt, settings);
    co_return co_await std::move(probing);
  }
  const auto candidates = up_interfaces(iface);
  if (candidates.empty()) co_return unexpected(std::string("no up network interface to alias onto"));
  auto probe_through = [hosts = std::move(*hosts), settings](
                           const TempAlias& alias) mutable -> Task<Result<std::vector<DiscoveredBridge>>> {
    // The alias address has the form "a.b.c.d/prefix"; the part before "/" is removed from the
    // hosts so the sweep does not probe the host itself.
    const std::string own = alias.address.substr(0, alias.address.find('/'));
    std::erase_if(hosts, [&](std::uint32_t host) { return ipv4_text(host) == own; });
    logging::debug(kTarget, "added temporary alias {} on {}", alias.address, alias.interface);
    // via records which alias and interface reached the modules found in this range.
    std::optional<std::string> via = fmt::format("{} dev {}", alias.address, alias.interface);
    auto probing = probe_range(std::move(hosts), std::move(via), settings);
    co_return co_await std::move(probing);
  };
  auto holding = with_temp_alias<std::vector<DiscoveredBridge>>(stop, text, candidates.front(), std::nullopt,
                                                                std::move(probe_through));
  co_return co_await std::move(holding);
}

}  // namespace

std::vector<std::string> sweep_ranges(const std::vector<std::string>& ranges,
                                      const std::vector<LocalNetwork>& local) {
  // Given ranges are used exactly as written; the local networks count only when none are given.
  if (!ranges.empty()) return ranges;
  std::vector<std::string> list;
  for (const auto& network : local) {
    const std::uint8_t prefix = std::max(network.prefix, kWidestLocalPrefix);
    list.push_back(fmt::format("{}/{}", ipv4_text(network_of(network.address, prefix)), prefix));
  }
  for (const auto range : kFactoryDefaultRanges) list.emplace_back(range);
  return list;
}

std::optional<std::string> arp_lookup(std::string_view table, std::string_view address) {
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const auto parts = fields(table.substr(start, end - start));
    // /proc/net/arp's fourth column is the hardware address, and incomplete entries show all
    // zeros. The header line never matches, because its first field is "IP".
    if (parts.size() >= 4 && parts[0] == address && parts[3] != "00:00:00:00:00:00") {
      return std::string(parts[3]);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> arp_table(std::uint32_t address) {
  std::ifstream file("/proc/net/arp", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  std::array<char, 16 * 1024> chunk;
  // Reading stops once the bound is reached, so the text may go past it by up to one 16 KiB chunk.
  while (file && text.size() < kMaxArpTableBytes) {
    file.read(chunk.data(), chunk.size());
    text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  // Reaching end of file sets only eof and fail, so just a real read error gives nothing.
  if (file.bad()) return std::nullopt;
  return arp_lookup(text, ipv4_text(address));
}

Task<SweepReport> sweep(std::vector<std::string> ranges, std::optional<std::string> iface, StopSignals& stop,
                        SweepSettings settings) {
  // Interfaces are enumerated only when no ranges are given.
  const auto list = sweep_ranges(ranges, ranges.empty() ? local_networks() : std::vector<LocalNetwork>{});
  SweepReport report;
  std::set<std::string> seen_ranges;
  std::set<std::string> reported;
  for (const auto& text : list) {
    // Texts are compared as written, so two spellings of the same range are both swept.
    if (!seen_ranges.insert(text).second) continue;
    auto sweeping = sweep_range(text, iface, stop, settings);
    auto found = co_await std::move(sweeping);
    if (!found) {
      report.skipped.push_back(SkippedRange{text, std::move(found.error())});
      continue;
    }
    for (auto& bridge : *found) {
      // The first range that reports an IP keeps its entry, including its via.
      if (reported.insert(bridge.ip).second) report.bridges.push_back(std::move(bridge));
    }
  }
  co_return report;
}

}  // namespace tavrin::bridge::discovery
