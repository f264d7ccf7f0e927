#pragma once
// A YAML stream read into generic value trees, on top of libyaml's event parser. The configuration
// reader maps a tree onto `ConfigFile`; the machine-configuration override looks values up in one.
//
// Scalars keep their text and whether they were written plain or quoted, because the configuration
// gives the two different meanings (a quoted number is text). Aliases are resolved to the node their
// anchor names (shared, not copied), and the child slot remembers where the alias was written, so a
// reader can charge what it reads through aliases to a budget and say which alias overran it. Marks
// are 1-based. Any caller on any thread may use it; it keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tavrin::config {

struct YamlMark {
  std::size_t line = 1;
  std::size_t column = 1;
};

// "line {l} column {c}", the way every reading error places itself.
std::string mark_text(YamlMark mark);

enum class YamlStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The integer forms of a plain scalar: decimal digits, or digits after "0x" (base 16), "0o" (base 8)
// or "0b" (base 2), with an optional leading "+" or "-". A text not of these forms has none;
// `overflow` when the magnitude does not fit 64 bits.
struct YamlInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};

// The value as a signed 64-bit integer, when it is one.
std::optional<std::int64_t> to_int64(const YamlInteger& value);

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

// A child of a collection as written: the node, and where the alias stood when it was written as one.
struct YamlRef {
  YamlNodePtr node;
  std::optional<YamlMark> alias;

  const YamlNode& operator*() const { return *node; }
  const YamlNode* operator->() const { return node.get(); }
  const YamlNode* get() const { return node.get(); }
};

struct YamlNode {
  enum class Kind { Scalar, Sequence, Mapping };

  Kind kind = Kind::Scalar;
  std::string text;                    // scalars only, as the parser unfolded it
  YamlStyle style = YamlStyle::Plain;  // scalars only
  std::string tag;                     // explicit tag, empty when none (readers look through it)
  // Scalars only, worked out once when the node is built so that a value named by many aliases costs
  // its length once: a plain scalar's integer forms (YamlInteger), or for a
  // quoted or block scalar a text that, trimmed of white space, is a signed decimal.
  std::optional<YamlInteger> integer;
  std::vector<YamlRef> items;                        // sequences
  std::vector<std::pair<YamlRef, YamlRef>> entries;  // mappings, in document order
  YamlMark mark;
  std::size_t height = 1;  // levels of nesting below and including this node, through aliases

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_plain() const { return is_scalar() && style == YamlStyle::Plain; }
  // Nothing after the colon (or an empty document).
  bool is_empty_value() const { return is_plain() && text.empty(); }
  // An empty value or a plain "~", "null", "Null", "NULL".
  bool is_null() const;

  // The value of the last entry whose key is a scalar with exactly this text; nullptr when there is
  // none or this is not a mapping.
  const YamlNode* find(std::string_view key) const;
};

// Trees deeper than this are refused, so that no reader or destructor recurses without bound.
inline constexpr std::size_t kMaxYamlDepth = 64;

// Streams with more nodes than this are refused: a node costs far more memory than the two bytes
// ("a,") it can be written with, and no configuration or machine-configuration file comes near it.
// Every alias counts as a node too, since each one adds a slot to its collection.
inline constexpr std::size_t kMaxYamlNodes = 100000;

// Every document of the stream, in order (none for an empty text or one of comments only). A leading
// UTF-8 byte-order mark is skipped, and marks count from the character after it, as an editor does.
// Errors: malformed YAML (libyaml's problem and context), an undefined alias, nesting deeper than
// `max_depth`, or more than kMaxYamlNodes nodes and aliases; each with its 1-based line and column.
Result<std::vector<YamlNodePtr>> parse_yaml_stream(std::string_view text,
                                                   std::size_t max_depth = kMaxYamlDepth);

}  // namespace tavrin::config
