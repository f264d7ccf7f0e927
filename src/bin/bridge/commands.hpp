#pragma once
// The bodies of the bridge tool's subcommands. Every result line goes to `out`; a failure comes back
// as one text for the entry to print after "error: ".

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "bridge/admin/bridge_admin.hpp"
#include "bridge/discovery/sweep.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "config/config.hpp"

namespace tavrin::bridge_tool {

struct Show {};
struct Apply {};
struct SetIp {
  std::string ip;
  std::optional<std::string> gateway;
  std::optional<std::string> netmask;
};
struct Reset {};
struct Discover {
  std::vector<std::string> ranges;
  std::optional<std::string> iface;
};
struct Adopt {
  std::string new_ip;
  std::optional<std::string> from;
  std::optional<std::string> iface;
  bool dry_run = false;
};
using BridgeCommand = std::variant<Show, Apply, SetIp, Reset, Discover, Adopt>;

struct Cli {
  std::optional<std::filesystem::path> config;
  BridgeCommand command;
};

// The web client of the configured module: connection.host, the configured password and web port or
// the factory defaults.
bridge::admin::BridgeAdmin admin_from_config(const config::Config& config);

Task<Result<void>> show(const bridge::admin::BridgeAdmin& admin, std::ostream& out);
// Always succeeds: a failure is its "bridge unreachable: {error}" line.
Task<Result<void>> apply(const bridge::admin::BridgeAdmin& admin, const config::Config& config,
                         std::ostream& out);
Task<Result<void>> set_ip(const bridge::admin::BridgeAdmin& admin, SetIp command, std::ostream& out);
Task<Result<void>> reset(const bridge::admin::BridgeAdmin& admin, std::ostream& out);

// Sweeps and prints the header, the skipped ranges and the bridges (or "no bridges found"); gives
// the bridges in report order.
Task<std::vector<bridge::discovery::DiscoveredBridge>> print_sweep(std::vector<std::string> ranges,
                                                                   std::optional<std::string> iface,
                                                                   bridge::discovery::StopSignals& stop,
                                                                   std::ostream& out);

// The discover printout of a finished sweep.
void print_report(const bridge::discovery::SweepReport& report, std::ostream& out);

// Runs the chosen command: discover and adopt without loading the configuration and with the stop
// signals caught for as long as they run (they may hold a temporary alias), the others on the
// configured module.
Task<Result<void>> run_bridge(Cli cli, std::ostream& out);

}  // namespace tavrin::bridge_tool
