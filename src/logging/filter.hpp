#pragma once
// Which events the installed logger writes. A filter is a comma-separated list of directives, each a
// level name (trace, debug, info, warn, error, off; any letter case) or `target=level`:
// "info", "tavrin::transport=debug,info", "off". A target directive covers its target and the modules
// nested in it ("tavrin::bridge" covers "tavrin::bridge::admin", not "tavrin::bridges"); the most
// specific matching target wins, then the plain level; with neither, the event is not written.
// A Filter is an immutable value; the logger swaps whole filters when the level changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "logging/log.hpp"

namespace tavrin::logging {

struct Directive {
  std::string target;          // empty: applies to every target
  std::optional<Level> level;  // empty: off
};

class Filter {
 public:
  // Writes nothing.
  Filter() = default;

  // Every directive must be valid; the error is the first problem ("invalid level \"loud\" in
  // \"tavrin=loud\"...").
  static Result<Filter> parse(std::string_view text);

  // Keeps the valid directives and gives one problem text per item that was dropped, naming the
  // item and the reason.
  static Filter parse_lenient(std::string_view text, std::vector<std::string>& problems);

  bool enabled(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// One item of a filter list; the error names the item and the reason.
Result<Directive> parse_directive(std::string_view item);

}  // namespace tavrin::logging
