/*
 * Loads the configuration once and runs one subcommand on it, writing only to the given stream.
 * Every subcommand but `topology` exits 0 once loading succeeds. `print_topology` walks the lock
 * map board by board, then names the machine-config file whenever that override is enabled.
 */
#include "commands.hpp"

#include <string>

#include "config/config.hpp"
#include "config/machine_config.hpp"
#include "config/summary.hpp"

namespace tavrin::config_tool {

namespace {

int print_topology(const config::Config& config, std::ostream& out) {
  // A configuration can load and still give no locks to drive. That case exits 1, so a script can
  // tell it apart from a usable topology.
  if (config.locks.empty()) {
    out << "no locks configured\n";
    return 1;
  }
  for (const auto& [board, locks] : config.locks) {
    // The casts make the numbers print as integers, whatever type they are stored in.
    out << "board " << static_cast<unsigned>(board) << ":\n";
    for (const auto& [lock, inverted] : locks) {
      out << "  lock " << static_cast<unsigned>(lock) << (inverted ? " (invertSensor)" : "") << "\n";
    }
  }
  // Named whenever the override is on, also when it did not apply: the operator then sees which file
  // was expected to drive the topology.
  const auto& machine = config.file.machineConfig;
  if (machine && machine->enabled) {
    out << "\nderived from " << config::path_text(config::machine_config_path(config)) << "\n";
  }
  return 0;
}

}  // namespace

int run(Command command, const std::optional<std::filesystem::path>& config_path, std::ostream& out) {
  // Loading failures all stop here with status 1, before any subcommand runs.
  auto loaded = config::load_config(config_path, config::AcceptedFiles::kAny);
  if (!loaded) {
    out << "invalid configuration\n" << loaded.error().message() << "\n";
    return 1;
  }
  const config::Config& config = *loaded;
  switch (command) {
    case Command::Validate:
      out << "configuration is valid: " << config::path_text(config.path) << "\n"
          << config::summary(config) << "\n";
      return 0;
    case Command::Show:
      out << config::summary(config) << "\n";
      return 0;
    case Command::Topology:
      return print_topology(config, out);
    case Command::Host:
      out << config.file.connection.host << "\n";
      return 0;
  }
  // Reached only for a value outside the four enumerators.
  return 1;
}

}  // namespace tavrin::config_tool
