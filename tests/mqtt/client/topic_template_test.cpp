/*
 * Tests topic templates: splitting a slash-separated topic into literal and placeholder segments,
 * expanding placeholders from parameters, turning them into single-level wildcards for
 * subscribing, and matching received topics back to a board and lock. Only {boardId}, {lockNumber}
 * and {serviceId} filling a whole segment become placeholders. Matching reads board and lock by
 * strict decimal rules with range checks, while a service id accepts any single segment. The last
 * test checks the epoch milliseconds helper against the system clock.
 */
#include "mqtt/client/topic_template.hpp"

#include <gtest/gtest.h>

namespace tavrin::mqtt::client {
namespace {

using Kind = TopicSegment::Kind;

TEST(TopicTemplate, ParseKeepsEveryPieceAndOnlyExactPlaceholders) {
  struct Case {
    const char* text;
    std::vector<TopicSegment> segments;
  };
  const auto lit = TopicSegment::literal;
  const auto ph = TopicSegment::placeholder;
  // Splitting keeps empty segments, so an empty text is one empty literal and "/" is two.
  const Case cases[] = {
      {"tavrin/{boardId}/locks/detection",
       {lit("tavrin"), ph(Kind::kBoardId), lit("locks"), lit("detection")}},
      {"/a//{boardId}/", {lit(""), lit("a"), lit(""), ph(Kind::kBoardId), lit("")}},
      {"", {lit("")}},
      {"/", {lit(""), lit("")}},
      {"{serviceId}/{lockNumber}", {ph(Kind::kServiceId), ph(Kind::kLockNumber)}},
      // Near misses stay literal: embedded, wrong case, blanks, unbalanced braces.
      {"board{boardId}/{boardid}/ {lockNumber}/{serviceId",
       {lit("board{boardId}"), lit("{boardid}"), lit(" {lockNumber}"), lit("{serviceId")}},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicTemplate::parse(c.text).segments(), c.segments) << c.text;
}

TEST(TopicTemplate, ExpandFillsGivenValuesAndLeavesTheRestLiteral) {
  struct Case {
    const char* text;
    TopicParams params;
    const char* topic;
  };
  // Parameters are service id, board, lock; one left empty keeps its placeholder text in the
  // topic, while board 0 is a value and expands, as in s/{serviceId}/0/16.
  const Case cases[] = {
      {"tavrin/{boardId}/locks/detection", {{}, 3, {}}, "tavrin/3/locks/detection"},
      {"/a//{boardId}/", {{}, 12, {}}, "/a//12/"},
      {"", {"svc", 1, 2}, ""},
      {"b/{boardId}/{lockNumber}", {{}, 2, {}}, "b/2/{lockNumber}"},
      {"s/{serviceId}/{boardId}/{lockNumber}", {{}, 0, 16}, "s/{serviceId}/0/16"},
      {"status/{serviceId}", {"locker-1", {}, {}}, "status/locker-1"},
      {"x/{boardId}/{boardId}", {{}, 7, {}}, "x/7/7"},
  };
  for (const auto& c : cases) EXPECT_EQ(TopicTemplate::parse(c.text).expand(c.params), c.topic) << c.text;
}

TEST(TopicTemplate, FilterTurnsEveryPlaceholderIntoAWildcard) {
  // Each placeholder becomes "+", the MQTT single-level wildcard, so the filter covers every
  // board, lock or service in that position.
  EXPECT_EQ(TopicTemplate::parse("tavrin/{boardId}/locks/detection").filter(), "tavrin/+/locks/detection");
  EXPECT_EQ(TopicTemplate::parse("{serviceId}/cmd/{boardId}/{lockNumber}").filter(), "+/cmd/+/+");
  EXPECT_EQ(TopicTemplate::parse("").filter(), "");
  EXPECT_EQ(TopicTemplate::parse("/a//{lockNumber}/").filter(), "/a//+/");
}

TEST(TopicTemplate, MatchReadsBoardAndLockByTheNumberRules) {
  const auto cmd = TopicTemplate::parse("cmd/{boardId}/{lockNumber}");
  struct Case {
    const char* topic;
    std::optional<BoardLock> result;
  };
  // A number may carry one sign and leading zeros and nothing else; board must lie in 0..15 and
  // lock in 1..16, so "-0" reads as board 0 while 16 as board or 17 as lock fails. Segment count
  // and literal text, case included, must match exactly.
  const Case cases[] = {
      {"cmd/3/16", BoardLock{3, 16}},
      {"cmd/03/007", BoardLock{3, 7}},
      {"cmd/+7/1", BoardLock{7, 1}},
      {"cmd/-0/1", BoardLock{0, 1}},
      {"cmd/0/1", BoardLock{0, 1}},
      {"cmd/15/+16", BoardLock{15, 16}},
      {"cmd/16/1", std::nullopt},
      {"cmd/-1/1", std::nullopt},
      {"cmd/3/0", std::nullopt},
      {"cmd/3/17", std::nullopt},
      {"cmd/x/1", std::nullopt},
      {"cmd//1", std::nullopt},
      {"cmd/+/1", std::nullopt},
      {"cmd/-/1", std::nullopt},
      {"cmd/+-3/1", std::nullopt},
      {"cmd/ 3/1", std::nullopt},
      {"cmd/3 /1", std::nullopt},
      {"cmd/3.0/1", std::nullopt},
      {"cmd/0x3/1", std::nullopt},
      {"cmd/3/1/", std::nullopt},
      {"cmd/3", std::nullopt},
      {"Cmd/3/1", std::nullopt},
      // Out of the signed 64-bit range: never a number, never a match, however it would wrap.
      {"cmd/9223372036854775808/1", std::nullopt},
      {"cmd/18446744073709551619/1", std::nullopt},
      {"cmd/-9223372036854775809/1", std::nullopt},
      {"cmd/00000000000000000000000000003/1", BoardLock{3, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(cmd.matches(c.topic), c.result) << c.topic;
}

TEST(TopicTemplate, MatchNeedsBothPlaceholders) {
  // A template lacking either the board or the lock placeholder never matches, even a topic equal
  // to its literal text.
  EXPECT_EQ(TopicTemplate::parse("cmd/{boardId}").matches("cmd/3"), std::nullopt);
  EXPECT_EQ(TopicTemplate::parse("cmd/{lockNumber}").matches("cmd/3"), std::nullopt);
  EXPECT_EQ(TopicTemplate::parse("cmd").matches("cmd"), std::nullopt);
  EXPECT_EQ(TopicTemplate::parse("").matches(""), std::nullopt);
}

TEST(TopicTemplate, ServiceIdAcceptsAnySegment) {
  const auto t = TopicTemplate::parse("{serviceId}/{boardId}/{lockNumber}");
  // The service segment matches any one segment, even empty or "+", but never two.
  EXPECT_EQ(t.matches("svc/1/2"), (BoardLock{1, 2}));
  EXPECT_EQ(t.matches("/1/2"), (BoardLock{1, 2}));
  EXPECT_EQ(t.matches("+/1/2"), (BoardLock{1, 2}));
  EXPECT_EQ(t.matches("a/b/1/2"), std::nullopt);
}

TEST(TopicTemplate, RepeatedPlaceholderMustBeValidEverywhereAndTheLastWins) {
  const auto t = TopicTemplate::parse("{boardId}/{lockNumber}/{boardId}");
  // Every occurrence must parse and lie in range, and the last one supplies the value: "1/2/3"
  // gives board 3, while 99 in the first place fails.
  EXPECT_EQ(t.matches("1/2/3"), (BoardLock{3, 2}));
  EXPECT_EQ(t.matches("99/2/3"), std::nullopt);
  EXPECT_EQ(t.matches("1/2/x"), std::nullopt);
}

TEST(EpochMillis, ReadsTheRealTimeClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Only a lower bound is checked: a clock read taken just before cannot exceed the helper's
  // value.
  const auto now = epoch_millis();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
}

}  // namespace
}  // namespace tavrin::mqtt::client
