#pragma once
// The subcommands of `tavrin-config`. Everything they print goes to the given stream, standard output
// in the program; they log nothing.

#include <filesystem>
#include <optional>
#include <ostream>

namespace tavrin::config_tool {

enum class Command { Validate, Show, Topology, Host };

// Loads the configuration from `config_path` (the search order when empty) and runs `command`.
// Returns the program's exit status: 0, or 1 for an unusable configuration or an empty topology.
int run(Command command, const std::optional<std::filesystem::path>& config_path, std::ostream& out);

}  // namespace tavrin::config_tool
