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

}  // namespace tavrin::bin
