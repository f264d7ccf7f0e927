#include "mqtt/client/command.hpp"

#include <cmath>
#include <cstdlib>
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number (by the grammar's strict rules, read greedily) that starts at `i`, or 0.
std::size_t number_length(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  std::size_t j = i;
  if (j < n && s[j] == '-') ++j;
  if (j >= n || !is_digit(s[j])) return 0;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < n && is_digit(s[j])) ++j;
  }
  if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
    j += 2;
    while (j < n && is_digit(s[j])) ++j;
  }
  if (j < n && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < n && is_digit(s[k])) {
      j = k + 1;
      while (j < n && is_digit(s[j])) ++j;
    }
  }
  return j - i;
}

// The JSON reader refuses a number beyond the range of a double ("number overflow"), although the
// grammar sets no limit and such a number may stand in a member that is skipped. Each one becomes
// 0e0 with its own sign: still a number that is no integer (so still refused where a command member
// reads it), one that starts like the original (so it cannot join what precedes it) and, like the
// original, cannot be continued by what follows it, so the document stays exactly as valid as it
// was. Gives nothing when there is no such number.
std::optional<std::string> without_overflowing_numbers(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string; an unterminated one runs to the end and the reader refuses it.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    const std::size_t len = c == '-' || is_digit(c) ? number_length(text, i) : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    const std::string token(text.substr(i, len));
    if (std::isinf(std::strtod(token.c_str(), nullptr))) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied));
      out->append(token.front() == '-' ? "-0e0" : "0e0");
      copied = i + len;
    }
    i += len;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<CommandBody> parse_command_body(std::string_view payload) {
  // The parser would skip a byte-order mark and stop at a NUL byte as at the end of input; valid JSON
  // holds neither.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (payload.find('\0') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> rewritten = without_overflowing_numbers(payload);
  if (rewritten) payload = *rewritten;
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
