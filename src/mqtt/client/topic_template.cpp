/*
 * Turns configured topic strings into segment lists and back. parse splits on "/" and marks whole
 * segments equal to {boardId}, {lockNumber} or {serviceId} as placeholders. expand fills them from
 * TopicParams, filter replaces each with "+" for subscribing, and matches reads a board and lock
 * back out of an incoming topic. make_topic_set parses each configured topic once and takes the
 * client id as the service id.
 */
#include "mqtt/client/topic_template.hpp"

#include <charconv>
#include <limits>

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kBoardId = "{boardId}";
constexpr std::string_view kLockNumber = "{lockNumber}";
constexpr std::string_view kServiceId = "{serviceId}";

// Splits at every slash and keeps empty pieces: "a//b" gives "a", "", "b", "/a" gives "", "a", and
// "" gives one empty piece. This matches MQTT's counting of topic levels.
std::vector<std::string_view> split_topic(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
}

// A decimal integer with an optional sign that fits a signed 64-bit value; anything else (blanks,
// a bare sign, an overflowing value) is no number at all, so it can never match a placeholder.
std::optional<std::int64_t> segment_number(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view parsed = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  // An overflowing value such as 9223372036854775808 makes from_chars report result_out_of_range,
  // so it comes out as no number.
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

}  // namespace

TopicTemplate TopicTemplate::parse(std::string_view text) {
  TopicTemplate t;
  t.segments_.clear();
  // A placeholder must fill a whole segment: "lock{lockNumber}" stays a literal and is matched as
  // plain text.
  for (std::string_view piece : split_topic(text)) {
    if (piece == kBoardId) {
      t.segments_.push_back(TopicSegment::placeholder(TopicSegment::Kind::kBoardId));
    } else if (piece == kLockNumber) {
      t.segments_.push_back(TopicSegment::placeholder(TopicSegment::Kind::kLockNumber));
    } else if (piece == kServiceId) {
      t.segments_.push_back(TopicSegment::placeholder(TopicSegment::Kind::kServiceId));
    } else {
      t.segments_.push_back(TopicSegment::literal(std::string(piece)));
    }
  }
  return t;
}

std::string TopicTemplate::expand(const TopicParams& params) const {
  std::string out;
  bool first = true;
  for (const TopicSegment& segment : segments_) {
    if (!first) out += '/';
    first = false;
    switch (segment.kind) {
      case TopicSegment::Kind::kLiteral:
        out += segment.text;
        break;
      case TopicSegment::Kind::kBoardId:
        // A missing value puts the placeholder text back. Board 3 with no lock expands
        // "x/{boardId}/{lockNumber}" to "x/3/{lockNumber}".
        out += params.board ? std::to_string(*params.board) : std::string(kBoardId);
        break;
      case TopicSegment::Kind::kLockNumber:
        out += params.lock ? std::to_string(*params.lock) : std::string(kLockNumber);
        break;
      case TopicSegment::Kind::kServiceId:
        out += params.service_id ? *params.service_id : std::string(kServiceId);
        break;
    }
  }
  return out;
}

std::string TopicTemplate::filter() const {
  std::string out;
  bool first = true;
  for (const TopicSegment& segment : segments_) {
    if (!first) out += '/';
    first = false;
    // Every placeholder, {serviceId} included, becomes the single-level wildcard:
    // "x/{boardId}/{lockNumber}" gives "x/+/+".
    out += segment.kind == TopicSegment::Kind::kLiteral ? segment.text : std::string("+");
  }
  return out;
}

std::optional<BoardLock> TopicTemplate::matches(std::string_view topic) const {
  const auto pieces = split_topic(topic);
  // Level counts must agree because each + stands for exactly one level, so "x/3/4/extra" does not
  // match "x/+/+".
  if (pieces.size() != segments_.size()) return std::nullopt;
  std::optional<std::uint8_t> board;
  std::optional<std::uint8_t> lock;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const TopicSegment& segment = segments_[i];
    switch (segment.kind) {
      case TopicSegment::Kind::kLiteral:
        if (pieces[i] != segment.text) return std::nullopt;
        break;
      case TopicSegment::Kind::kBoardId: {
        auto n = segment_number(pieces[i]);
        // Board ids run from 0 to 15, so "16" or "-1" makes the whole topic a non-match.
        if (!n || *n < 0 || *n > 15) return std::nullopt;
        // The range check above keeps the value within uint8_t before the cast.
        board = static_cast<std::uint8_t>(*n);
        break;
      }
      case TopicSegment::Kind::kLockNumber: {
        auto n = segment_number(pieces[i]);
        // Lock numbers run from 1 to 16, so lock "0" matches nothing even when the board is valid.
        if (!n || *n < 1 || *n > 16) return std::nullopt;
        lock = static_cast<std::uint8_t>(*n);
        break;
      }
      // Any service id is accepted here; it is not compared with this service's own id.
      case TopicSegment::Kind::kServiceId:
        break;
    }
  }
  // A template lacking either the board or the lock placeholder can never produce a match.
  if (!board || !lock) return std::nullopt;
  return BoardLock{*board, *lock};
}

// Each template is parsed once here; started_at and the client id are stored as given, without
// checks.
TopicSet make_topic_set(const config::MqttConfig& mqtt, std::uint64_t started_at) {
  TopicSet set;
  set.service_status = TopicTemplate::parse(mqtt.topics.serviceStatus);
  set.board_connection = TopicTemplate::parse(mqtt.topics.boardConnection);
  set.lock_command = TopicTemplate::parse(mqtt.topics.lockCommand);
  set.lock_response = TopicTemplate::parse(mqtt.topics.lockResponse);
  set.lock_status = TopicTemplate::parse(mqtt.topics.lockStatus);
  set.door_status = TopicTemplate::parse(mqtt.topics.doorStatus);
  set.lock_detection = TopicTemplate::parse(mqtt.topics.lockDetection);
  set.service_id = mqtt.clientId;
  set.started_at = started_at;
  return set;
}

}  // namespace tavrin::mqtt::client
