#include "mqtt/client/command.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace tavrin::mqtt::client {

namespace {

using json = nlohmann::json;

// Walks the SAX events once, keeping only what a CommandBody needs. Returning false from any event
// stops the parser, which is how a body is rejected as early as possible. Nesting inside skipped
// values is only counted, so depth costs nothing but the parser's own bit per level.
class BodyReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  CommandBody body;

  bool null() { return scalar(Scalar::kNull, {}, 0); }
  bool boolean(bool) { return scalar(Scalar::kOther, {}, 0); }
  bool number_integer(number_integer_t v) {
    // Only "-0" reaches here with a non-negative value; it is the integer 0.
    if (v < 0) return scalar(Scalar::kOther, {}, 0);
    return scalar(Scalar::kInteger, {}, static_cast<std::uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) { return scalar(Scalar::kInteger, {}, v); }
  // Fractions, exponent forms and integers beyond 64 bits all arrive here.
  bool number_float(number_float_t, const string_t&) { return scalar(Scalar::kOther, {}, 0); }
  bool string(string_t& s) { return scalar(Scalar::kString, std::move(s), 0); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      root_ = Root::kObject;
    } else if (depth_ == 1 && !value_is_skipped()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    if (depth_ == 1) next_member();
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      root_ = Root::kArray;
    } else if (depth_ == 1 && !value_is_skipped()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    if (depth_ == 0) return elements_ == 2;
    if (depth_ == 1) next_member();
    return true;
  }
  bool key(string_t& k) {
    if (depth_ != 1) return true;
    if (!keys_.insert(k).second) return false;
    if (k == "action") {
      member_ = Member::kAction;
    } else if (k == "unlockTime") {
      member_ = Member::kUnlockTime;
    } else {
      member_ = Member::kSkipped;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Root { kNone, kObject, kArray };
  enum class Member { kAction, kUnlockTime, kSkipped };
  enum class Scalar { kNull, kString, kInteger, kOther };

  // The member the next value at depth 1 belongs to.
  Member current_member() const {
    if (root_ == Root::kObject) return member_;
    return elements_ == 0 ? Member::kAction : Member::kUnlockTime;
  }
  bool value_is_skipped() const { return root_ == Root::kObject && member_ == Member::kSkipped; }
  void next_member() {
    if (root_ == Root::kArray) ++elements_;
  }

  bool scalar(Scalar kind, std::string text, std::uint64_t number) {
    if (depth_ == 0) return false;  // a bare string, number, boolean or null
    if (depth_ > 1) return true;    // inside a skipped value
    if (root_ == Root::kArray && elements_ >= 2) return false;
    const Member member = current_member();
    next_member();
    switch (member) {
      case Member::kSkipped:
        return true;
      case Member::kAction:
        if (kind == Scalar::kNull) return true;
        if (kind != Scalar::kString) return false;
        body.action = std::move(text);
        return true;
      case Member::kUnlockTime:
        if (kind == Scalar::kNull) return true;
        if (kind != Scalar::kInteger || number > std::numeric_limits<std::uint32_t>::max()) return false;
        body.unlock_time = static_cast<std::uint32_t>(number);
        return true;
    }
    return false;
  }

  int depth_ = 0;
  Root root_ = Root::kNone;
  Member member_ = Member::kSkipped;
  std::size_t elements_ = 0;
  std::set<std::string> keys_;
};

}  // namespace

std::optional<CommandBody> parse_command_body(std::string_view payload) {
  // The parser would skip a byte-order mark and stop at a NUL byte as at the end of input; valid JSON
  // holds neither.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (payload.find('\0') != std::string_view::npos) return std::nullopt;
  BodyReader reader;
  try {
    if (!json::sax_parse(payload, &reader, json::input_format_t::json, /*strict=*/true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.body);
}

std::optional<LockCommand> parse_lock_command(const TopicSet& topics, std::string_view topic,
                                              std::string_view payload) {
  const auto target = topics.lock_command.matches(topic);
  if (!target) return std::nullopt;
  const auto body = parse_command_body(payload);
  if (!body) return std::nullopt;
  CommandAction action = CommandAction::kUnlock;
  if (body->action) {
    if (*body->action == "unlock") {
      action = CommandAction::kUnlock;
    } else if (*body->action == "status") {
      action = CommandAction::kStatus;
    } else {
      return std::nullopt;
    }
  }
  return LockCommand{action, target->board, target->lock};
}

}  // namespace tavrin::mqtt::client
