#pragma once
// The usage errors of the tools' command lines, worded for the operator who mistyped them. CLI11 2.1
// reports a mistyped subcommand as a missing one when a subcommand is required, and lists unexpected
// arguments last one first. Used by the tools' `main` only, after `parse` threw.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::bin {

// The arguments that `app` or the first of its parsed subcommands left over, in the order given.
inline std::vector<std::string> leftover_arguments(const CLI::App& app) {
  std::vector<std::string> left = app.remaining();
  if (!left.empty()) return left;
  for (const CLI::App* sub : app.get_subcommands()) {
    left = leftover_arguments(*sub);
    if (!left.empty()) return left;
  }
  return left;
}

// The error to report instead of `e`, thrown while parsing `app`: "Unrecognised subcommand: {word}"
// when the first argument left over is a word where a subcommand was required, or the unexpected
// arguments in the order given. Empty when `e` says it well (help requests among them).
inline std::optional<CLI::ParseError> usage_error(const CLI::App& app, const CLI::ParseError& e) {
  const bool missing_subcommand = e.get_name() == "RequiredError" && app.get_subcommands().empty();
  const bool extras = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError);
  if (!missing_subcommand && !extras) return std::nullopt;
  std::vector<std::string> left = leftover_arguments(app);
  if (left.empty()) return std::nullopt;
  if (missing_subcommand && !left.front().empty() && left.front().front() != '-') {
    return CLI::ParseError("Unrecognised subcommand: " + left.front(), CLI::ExitCodes::ExtrasError);
  }
  // ExtrasError joins its list from the back.
  return CLI::ExtrasError(std::vector<std::string>(left.rbegin(), left.rend()));
}

// CLI11 lets "--flag=value" set a flag from its value ("--dry-run=0" turns it off again), but a flag
// takes no value. The first argument before "--" that gives one to a flag of `app` or of any of its
// subcommands, as a usage error; nothing when there is none.
inline std::optional<CLI::ParseError> flag_given_a_value(const CLI::App& app, int argc,
                                                         const char* const* argv) {
  std::vector<const CLI::App*> apps{&app};
  for (std::size_t i = 0; i < apps.size(); ++i) {
    for (const CLI::App* sub : apps[i]->get_subcommands([](const CLI::App*) { return true; }))
      apps.push_back(sub);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const std::size_t equals = arg.find('=');
    if (!arg.starts_with("--") || equals == std::string::npos) continue;
    const std::string name = arg.substr(2, equals - 2);
    for (const CLI::App* each : apps) {
      for (const CLI::Option* option : each->get_options()) {
        if (option->get_items_expected_max() != 0 || !option->check_lname(name)) continue;
        return CLI::ParseError("The flag --" + name + " takes no value: " + arg,
                               CLI::ExitCodes::ArgumentMismatch);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::bin
