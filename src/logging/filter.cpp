/*
 * Parses log filter text into directives and decides whether a level and target pass. items_of
 * splits the text at commas. parse_directive trims each item and reads it as a plain level or as
 * target=level, checked by valid_target and level_from_name. Filter::parse stops at the first bad
 * item, while parse_lenient records one problem per bad item and goes on. enabled picks, among the
 * matching directives, the one with the longest target according to covers.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace tavrin::logging {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Level name to its number (0 trace .. 4 error, 5 off); -1 when it is no level name.
int level_from_name(std::string_view name) {
  // The array index is the Level value; "off" sits at 5, which as_level turns into an empty level.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  // Matching ignores letter case, so "WARN" and "Warn" both give 3.
  const std::string n = ascii_lower(name);
  for (int i = 0; i < 6; ++i) {
    if (n == kNames[i]) return i;
  }
  return -1;
}

std::optional<Level> as_level(int n) {
  // 5 or above gives an empty level, which enabled treats as writing nothing.
  if (n >= 5) return std::nullopt;
  return static_cast<Level>(n);
}

// Module paths: identifier segments joined by "::".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = t.find("::", start);
    const std::string_view seg = t.substr(start, sep == std::string_view::npos ? t.npos : sep - start);
    if (seg.empty()) return false;
    for (char c : seg) {
      // A segment may hold letters, digits, '_' and '-'. "tavrin::" fails on its empty last
      // segment, and "a:b" fails because a single ':' is not allowed.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    }
    if (sep == std::string_view::npos) return true;
    start = sep + 2;
  }
}

bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // The boundary check lets "tavrin::bridge" cover "tavrin::bridge::admin", whose next two
  // characters are "::", but not "tavrin::bridges", whose next character is 's'.
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

constexpr std::string_view kExpected = "expected one of trace, debug, info, warn, error, off";

// Splits at ","; an empty list has no items, but empty items inside a list are reported.
std::vector<std::string_view> items_of(std::string_view text) {
  std::vector<std::string_view> items;
  // Whitespace-only text yields no items, so it parses to an empty Filter that writes nothing.
  // "info,,warn" or "info," still yields an empty item, which parse_directive rejects.
  if (trim(text).empty()) return items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Items are left untrimmed here; parse_directive does the trimming.
    items.push_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

Result<Directive> parse_directive(std::string_view raw) {
  const std::string_view item = trim(raw);
  if (item.empty()) return unexpected(std::string("empty directive"));
  const std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    const int level = level_from_name(item);
    if (level < 0) return unexpected(fmt::format("{} is not a level name ({})", quoted(item), kExpected));
    // A plain level gets an empty target, which matches every target.
    return Directive{"", as_level(level)};
  }
  // Both sides are trimmed separately, so "tavrin = debug" is accepted. A second '=' stays in the
  // name and fails the level lookup.
  const std::string_view target = trim(item.substr(0, eq));
  const std::string_view name = trim(item.substr(eq + 1));
  if (!valid_target(target)) {
    return unexpected(fmt::format("{} is not a valid target in {}", quoted(target), quoted(item)));
  }
  const int level = level_from_name(name);
  if (level < 0) {
    return unexpected(
        fmt::format("{} is not a level name in {} ({})", quoted(name), quoted(item), kExpected));
  }
  return Directive{std::string(target), as_level(level)};
}

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  for (std::string_view item : items_of(text)) {
    auto d = parse_directive(item);
    // The first bad item ends the parse, and the directives gathered so far are dropped.
    if (!d) return unexpected(d.error());
    filter.directives_.push_back(std::move(*d));
  }
  return filter;
}

Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>& problems) {
  Filter filter;
  for (std::string_view item : items_of(text)) {
    auto d = parse_directive(item);
    if (d) {
      filter.directives_.push_back(std::move(*d));
    } else {
      // The problem text quotes the item trimmed.
      problems.push_back(fmt::format("ignoring {}: {}", quoted(trim(item)), d.error()));
    }
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The last directive among equally specific ones wins, as in a list read left to right.
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!d.target.empty() && !covers(d.target, target)) continue;
    // With ">=", a later directive replaces an earlier one of equal target length. For
    // "info,tavrin=debug,warn" and target "tavrin::x", tavrin=debug (length 6) beats both plain
    // levels (length 0). For target "other", info and warn tie and warn wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // No matching directive, or a match with the off level, writes nothing.
  if (best == nullptr || !best->level) return false;
  // With warn (3) chosen, an info event (2) is dropped and an error event (4) passes.
  return static_cast<int>(level) >= static_cast<int>(*best->level);
}

}  // namespace tavrin::logging
