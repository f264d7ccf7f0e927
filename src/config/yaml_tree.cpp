/*
 * Builds generic YAML trees from libyaml's events. Builder::run pulls one event at a time through
 * the Parser and Event wrappers, which free libyaml's resources. handle turns each event into
 * nodes, an explicit Frame stack holds the collections still open, and add hangs each finished
 * node under its parent or appends it as a document. Anchors map names to finished nodes within
 * one document, so aliases share those nodes. Every node and alias counts against kMaxYamlNodes,
 * and depth is checked when a collection opens and again through the heights that aliases bring
 * in.
 */
#include "config/yaml_tree.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <map>
#include <optional>

#include "common/text.hpp"
#include "common/white_space.hpp"

namespace tavrin::config {

std::string mark_text(YamlMark mark) { return fmt::format("line {} column {}", mark.line, mark.column); }

bool YamlNode::is_null() const {
  return is_plain() && (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
}

const YamlNode* YamlNode::find(std::string_view key) const {
  if (!is_mapping()) return nullptr;
  const YamlNode* found = nullptr;
  for (const auto& [k, v] : entries) {
    // No early exit: a later entry with the same key overwrites found.
    if (k->is_scalar() && k->text == key) found = v.get();
  }
  return found;
}

std::optional<std::int64_t> to_int64(const YamlInteger& value) {
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(INT64_MAX);
  if (value.overflow) return std::nullopt;
  if (!value.negative) {
    if (value.magnitude > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(value.magnitude);
  }
  // A negative magnitude may be one larger than INT64_MAX.
  if (value.magnitude > kLimit + 1) return std::nullopt;
  // For example, "-9223372036854775808" has magnitude 2^63, which is returned directly because
  // negating it as int64 would overflow.
  if (value.magnitude == kLimit + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(value.magnitude);
}

namespace {

// The integer forms of YamlInteger. Read only here, once per scalar as its node is built: a reader
// takes YamlNode::integer, so a value named by many aliases is never read again.
std::optional<YamlInteger> parse_integer_form(std::string_view text) {
  YamlInteger value;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    value.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The prefix is read after the sign, so "-0x10" is negative 16.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  // A bare sign or a bare prefix such as "0x" has no digits and is not an integer.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Rejects digits too large for the base, such as '9' in base 8 or '2' in base 2.
    if (digit >= base) return std::nullopt;
    // Tested before the multiplication. Once set, the flag stays set and the wrapped magnitude is
    // never trusted, because to_int64 refuses any value with overflow.
    if (value.magnitude > (UINT64_MAX - digit) / base) value.overflow = true;
    value.magnitude = value.magnitude * base + digit;
  }
  return value;
}

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

std::optional<YamlInteger> classify(std::string_view text, YamlStyle style) {
  if (style == YamlStyle::Plain) return parse_integer_form(text);
  // Non-plain scalars accept only an optionally signed decimal after trimming, so " 42 " counts
  // but a quoted "0x10" does not.
  const std::string_view trimmed = trim_white_space(text);
  std::string_view digits = trimmed;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The trimmed text has no x, o or b prefix here, so it parses in base 10. A leading zero, as in
  // "012", stays decimal.
  return parse_integer_form(trimmed);
}

// libyaml's marks are 0-based, and these are 1-based.
YamlMark to_mark(const yaml_mark_t& m) { return YamlMark{m.line + 1, m.column + 1}; }

// libyaml gives a reader error (bad encoding) only a byte offset; count lines up to it.
YamlMark mark_at_offset(std::string_view text, std::size_t offset) {
  YamlMark mark;
  // Clamped so that an offset past the end counts the whole text.
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++mark.line;
      mark.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

std::string parser_error(const yaml_parser_t& parser, std::string_view text) {
  // A memory error carries no problem text and no marks.
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
  const std::string problem = parser.problem != nullptr ? parser.problem : "malformed YAML";
  if (parser.error == YAML_READER_ERROR) {
    return fmt::format("{} at {}", problem, mark_text(mark_at_offset(text, parser.problem_offset)));
  }
  std::string message = fmt::format("{} at {}", problem, mark_text(to_mark(parser.problem_mark)));
  if (parser.context != nullptr) {
    // libyaml's context, when it gives one, is appended in parentheses with its own mark.
    message += fmt::format(" ({} at {})", parser.context, mark_text(to_mark(parser.context_mark)));
  }
  return message;
}

YamlStyle to_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return YamlStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return YamlStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return YamlStyle::Folded;
    default:
      // Plain and any other style libyaml reports map to Plain.
      return YamlStyle::Plain;
  }
}

// A missing tag or anchor becomes the empty string. complete treats an empty anchor as no anchor.
std::string c_text(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

class Parser {
 public:
  // ok_ records whether initialisation succeeded, and the destructor deletes the parser only then.
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool next(yaml_parser_t* parser) {
    // filled_ is true only after a successful parse, so the destructor frees only events that
    // libyaml filled.
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

// Builds the trees of a stream from libyaml's events without recursion.
class Builder {
 public:
  Builder(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {
    // Forced to UTF-8, libyaml would count the mark as a column of the first line.
    if (text_.starts_with(kByteOrderMark)) text_.remove_prefix(kByteOrderMark.size());
  }

  Result<std::vector<YamlNodePtr>> run() {
    Parser parser;
    if (!parser.ok()) return unexpected(std::string("out of memory while reading YAML"));
    // libyaml reads text_ in place, so the text must outlive run.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
    for (;;) {
      // A new Event on each pass frees every event before the next one is parsed.
      Event event;
      if (!event.next(parser.get())) return unexpected(parser_error(*parser.get(), text_));
      if (event->type == YAML_STREAM_END_EVENT) break;
      if (auto r = handle(*event); !r) return unexpected(r.error());
    }
    // Moves the documents out; a Builder is run only once.
    return std::move(documents_);
  }

 private:
  // An open collection. Its anchor is registered only when it completes, so an alias inside its
  // own anchored collection is unknown. In a mapping, pending_key holds a key until its value
  // arrives.
  struct Frame {
    std::shared_ptr<YamlNode> node;
    std::string anchor;
    std::optional<YamlRef> pending_key;
  };

  Result<void> handle(const yaml_event_t& event) {
    const YamlMark mark = to_mark(event.start_mark);
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Anchors are cleared per document, so an alias cannot reach into an earlier document.
        anchors_.clear();
        return {};
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<YamlNode>();
        node->kind = YamlNode::Kind::Scalar;
        node->text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        node->style = to_style(event.data.scalar.style);
        node->integer = classify(node->text, node->style);
        node->tag = c_text(event.data.scalar.tag);
        node->mark = mark;
        return complete(std::move(node), c_text(event.data.scalar.anchor));
      }
      case YAML_ALIAS_EVENT: {
        const std::string name = c_text(event.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          return unexpected(fmt::format("unknown anchor {} at {}", quoted(name), mark_text(mark)));
        }
        // An alias adds a slot to its collection, so it counts as a node even though it builds
        // none.
        if (auto r = count_node(mark); !r) return r;
        // The slot keeps the alias's own mark next to the shared target.
        return add(YamlRef{it->second, mark});
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // With a max_depth of 64 and 64 frames open, a 65th collection is refused.
        if (stack_.size() + 1 > max_depth_) {
          return unexpected(fmt::format("nesting deeper than {} levels at {}", max_depth_, mark_text(mark)));
        }
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        auto node = std::make_shared<YamlNode>();
        node->kind = sequence ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping;
        node->tag = c_text(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        node->mark = mark;
        stack_.push_back(
            Frame{std::move(node),
                  c_text(sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor),
                  std::nullopt});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // libyaml pairs each end event with its start, so the stack is not empty here.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        return complete(std::move(frame.node), frame.anchor);
      }
      default:
        // Stream start, document end and other events build nothing.
        return {};
    }
  }

  Result<void> count_node(YamlMark mark) {
    // Pre-increment: the 100001st node or alias fails.
    if (++nodes_ > kMaxYamlNodes) {
      return unexpected(fmt::format("more than {} nodes at {}", kMaxYamlNodes, mark_text(mark)));
    }
    return {};
  }

  Result<void> complete(std::shared_ptr<YamlNode> node, const std::string& anchor) {
    if (auto r = count_node(node->mark); !r) return r;
    YamlNodePtr done = std::move(node);
    // The map assignment lets a later anchor with the same name replace the earlier one for the
    // aliases that follow it.
    if (!anchor.empty()) anchors_[anchor] = done;
    return add(YamlRef{std::move(done), std::nullopt});
  }

  // Hangs a finished node (or an alias's target) under the open collection, or makes it a document.
  Result<void> add(YamlRef child) {
    // With no collection open, the node is a document root.
    if (stack_.empty()) {
      documents_.push_back(std::move(child.node));
      return {};
    }
    Frame& parent = stack_.back();
    // Aliases can stack trees on trees; bound the real height, not just the written nesting.
    parent.node->height = std::max(parent.node->height, child->height + 1);
    // The parent's height plus the open frames above it gives the full height. For example, with a
    // max_depth of 64, an alias to a tree of height 60 added five frames deep makes the parent's
    // height 61, and 61 + 4 = 65 is refused.
    if (parent.node->height + stack_.size() - 1 > max_depth_) {
      return unexpected(
          fmt::format("nesting deeper than {} levels at {}", max_depth_, mark_text(child->mark)));
    }
    if (parent.node->is_sequence()) {
      parent.node->items.push_back(std::move(child));
    } else if (!parent.pending_key) {
      parent.pending_key = std::move(child);
    } else {
      parent.node->entries.emplace_back(std::move(*parent.pending_key), std::move(child));
      parent.pending_key.reset();
    }
    return {};
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t nodes_ = 0;
  std::vector<Frame> stack_;
  std::map<std::string, YamlNodePtr> anchors_;
  std::vector<YamlNodePtr> documents_;
};

}  // namespace

Result<std::vector<YamlNodePtr>> parse_yaml_stream(std::string_view text, std::size_t max_depth) {
  // A fresh Builder per call, so no anchors, counts or stack outlive the call.
  return Builder(text, max_depth).run();
}

}  // namespace tavrin::config
