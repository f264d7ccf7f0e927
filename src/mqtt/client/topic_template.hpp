#pragma once
// Topic templates of the main broker connection: a topic text whose "/"-separated segments are
// literals or the placeholders {boardId}, {lockNumber} and {serviceId}. Templates are plain values;
// the TopicSet bundles the seven templates of one generation and is shared read-only among its tasks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_file.hpp"
#include "mqtt/client/epoch_millis.hpp"

namespace tavrin::mqtt::client {

struct TopicSegment {
  enum class Kind : std::uint8_t { kLiteral, kBoardId, kLockNumber, kServiceId };

  Kind kind = Kind::kLiteral;
  std::string text;  // the literal's text; empty for a placeholder

  static TopicSegment literal(std::string text) { return {Kind::kLiteral, std::move(text)}; }
  static TopicSegment placeholder(Kind kind) { return {kind, {}}; }

  friend bool operator==(const TopicSegment&, const TopicSegment&) = default;
};

// Values for one expansion; a placeholder without a value stays in the topic as written.
struct TopicParams {
  std::optional<std::string> service_id;
  std::optional<std::uint8_t> board;
  std::optional<std::uint8_t> lock;
};

struct BoardLock {
  std::uint8_t board = 0;
  std::uint8_t lock = 0;
  friend bool operator==(const BoardLock&, const BoardLock&) = default;
};

class TopicTemplate {
 public:
  TopicTemplate() : segments_{TopicSegment{}} {}

  // Never fails: every piece between slashes (empty ones included) becomes a segment, and only a
  // piece that is exactly a placeholder's text becomes that placeholder.
  static TopicTemplate parse(std::string_view text);

  std::string expand(const TopicParams& params) const;
  // Every placeholder becomes the single-level wildcard "+".
  std::string filter() const;
  // The board (0 to 15) and lock (1 to 16) named by a received topic, or nothing when the topic does
  // not fit the template or the template lacks either placeholder.
  std::optional<BoardLock> matches(std::string_view topic) const;

  const std::vector<TopicSegment>& segments() const { return segments_; }

  friend bool operator==(const TopicTemplate&, const TopicTemplate&) = default;

 private:
  std::vector<TopicSegment> segments_;
};

// The templates of one generation with its service id and start time. Built once when the generation
// starts and shared through std::shared_ptr<const TopicSet>; never changed afterwards.
struct TopicSet {
  TopicTemplate service_status;
  TopicTemplate board_connection;
  TopicTemplate lock_command;
  TopicTemplate lock_response;
  TopicTemplate lock_status;
  TopicTemplate door_status;
  TopicTemplate lock_detection;
  std::string service_id;
  std::uint64_t started_at = 0;  // epoch milliseconds, the base of `uptime`
};

// The set of a generation starting now: the templates of `mqtt.topics`, `mqtt.clientId` as the
// service id.
TopicSet make_topic_set(const config::MqttConfig& mqtt, std::uint64_t started_at = epoch_millis());

}  // namespace tavrin::mqtt::client
