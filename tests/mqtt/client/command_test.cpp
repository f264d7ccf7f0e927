/*
 * Checks how command payloads are read in two steps. `parse_command_body` turns a JSON payload
 * into an optional `CommandBody` holding an action text and an `unlockTime`. `parse_lock_command`
 * takes a topic and a payload. It matches the topic against the set's lock command template, reads
 * the board and lock numbers from it, and turns the body's action into a `CommandAction`. Each
 * table lists inputs next to the exact result expected.
 */
#include "mqtt/client/command.hpp"

#include <gtest/gtest.h>

namespace tavrin::mqtt::client {
namespace {

// Only the lock command template and service id are filled in; every other field of the set keeps
// its default.
TopicSet command_topics() {
  TopicSet set;
  set.lock_command = TopicTemplate::parse("tavrin/{boardId}/lock/{lockNumber}/command");
  set.service_id = "svc";
  return set;
}

// Two body forms are accepted: an object whose keys may come in any order, and a two-element array
// holding action then `unlockTime`. A null value counts as a missing field.
TEST(CommandBody, AcceptedBodies) {
  struct Case {
    std::string payload;
    CommandBody body;
  };
  // The cases pin the `unlockTime` range to 0 through 4294967295 (2^32 - 1). In `RejectedBodies`,
  // 4294967296 fails, and so do -1 and any fraction or exponent form, even 1.0 or 1e3.
  const Case cases[] = {
      {"{}", {}},
      {R"({"action":null})", {}},
      {R"({"action":"unlock"})", {"unlock", {}}},
      {R"({"action":"status","unlockTime":500})", {"status", 500}},
      {R"({"unlockTime":500,"action":"status"})", {"status", 500}},
      {R"({"unlockTime":4294967295})", {{}, 4294967295u}},
      {R"({"unlockTime":0})", {{}, 0}},
      {R"({"unlockTime":-0})", {{}, 0}},
      {R"({"unlockTime":null,"action":null})", {}},
      // Unrelated keys are skipped whatever their values, nested or not.
      {R"({"x":[1,{"y":[[],{}]},"z"],"n":1.5e300,"b":true,"s":"t","o":{"action":7,"action":8}})", {}},
      {R"({"x":[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]],"action":"status"})", {"status", {}}},
      {R"(["status",1000])", {"status", 1000}},
      {R"([null,null])", {}},
      {R"(["unlock",null])", {"unlock", {}}},
      {" \t\r\n{\"action\":\"status\"}\n\r\t ", {"status", {}}},
      // Escapes in keys and values are read as JSON reads them.
      {R"({"act\u0069on":"st\u0061tus"})", {"status", {}}},
      // The action text is not judged by the body.
      {R"({"action":"UNLOCK"})", {"UNLOCK", {}}},
      // Numbers beyond a double's range are JSON like any other, and skipped like any other.
      {R"({"x":1e400})", {}},
      {R"({"x":[-1E+999,{"y":-0.5e99999}],"action":"status"})", {"status", {}}},
      {"{\"x\":" + std::string(400, '9') + ",\"unlockTime\":7}", {{}, 7}},
      {R"({"x":1e-400,"unlockTime":1})", {{}, 1}},
      // Number-like text inside strings is left alone, escaped quotes included.
      {R"({"s":"1e400\" 1e400","action":"1e400"})", {"1e400", {}}},
  };
  // Streaming the payload names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_command_body(c.payload), c.body) << c.payload;
}

// A body is rejected for: anything but an object or a two-element array of scalars, any duplicate
// key (even an unrelated one), an action that is not a string, trailing text after the document,
// invalid UTF-8, a leading zero, or an overflowing number in a field that is read.
TEST(CommandBody, RejectedBodies) {
  const std::string cases[] = {
      "",
      "   ",
      "unlock",
      "\"unlock\"",
      "null",
      "true",
      "42",
      "{",
      "{}x",
      "{} {}",
      "{}\n,",
      "[]",
      "[\"status\"]",
      "[\"status\",1,2]",
      "[[\"status\"],1]",
      "[\"status\",[1]]",
      R"({"action":"unlock","action":"unlock"})",
      R"({"action":null,"action":null})",
      R"({"foo":1,"foo":1})",
      R"({"action":1})",
      R"({"action":true})",
      R"({"action":["unlock"]})",
      R"({"action":{"a":"unlock"}})",
      R"({"unlockTime":4294967296})",
      R"({"unlockTime":18446744073709551615})",
      R"({"unlockTime":18446744073709551616})",
      R"({"unlockTime":-1})",
      R"({"unlockTime":1.5})",
      R"({"unlockTime":1.0})",
      R"({"unlockTime":1e3})",
      R"({"unlockTime":1E3})",
      R"({"unlockTime":"100"})",
      R"({"unlockTime":true})",
      R"({"unlockTime":01})",
      R"({"unlockTime":{}})",
      "[\"status\",-5]",
      "{'action':'unlock'}",
      "{\"action\":\"unlock\",}",
      "\xEF\xBB\xBF{}",         // a byte-order mark is no JSON
      "{\"action\":\"\xFF\"}",  // invalid UTF-8 inside a string
      std::string("{}\0", 3),   // a NUL after the document
      std::string("{\0}", 3),
      "{\"a\":1} /* c */",
      R"({"unlockTime":1e400})",
      R"({"action":-1e400})",
      R"(["unlock",1e400])",
      // Still invalid after an overflowing number, whatever follows it.
      R"({"x":1e400e5})",
      R"({"x":1e400.5})",
      R"({"x":1e400-1})",
      R"({"x":1-1e400})",
      R"({"x":01e400})",
      R"({"x":1e400)",
      R"({"x":"1e400})",
  };
  // Every case must give `nullopt`, never a partial body.
  for (const auto& c : cases) EXPECT_EQ(parse_command_body(c), std::nullopt) << c;
}

// Nesting 100000 levels deep goes well past what a parser recursing once per level could handle.
TEST(CommandBody, DeepNestingIsRejectedOrSkippedWithoutRecursion) {
  const std::string open(100000, '[');
  const std::string close(100000, ']');
  // A top-level array must hold exactly two scalars, so a nested one fails.
  EXPECT_EQ(parse_command_body(open + close), std::nullopt);
  // Unclosed brackets fail.
  EXPECT_EQ(parse_command_body(open), std::nullopt);
  // The same nesting under an unrelated key is skipped, which leaves an empty body.
  EXPECT_EQ(parse_command_body("{\"x\":" + open + close + "}"), CommandBody{});
}

// A missing or null action means `kUnlock`. Only the exact lowercase texts "unlock" and "status"
// map to actions, even though the body reader accepts any action text. `unlockTime` is read but
// not kept in the `LockCommand`.
TEST(ParseLockCommand, ActionsAndTopics) {
  const auto topics = command_topics();
  const std::string topic = "tavrin/3/lock/5/command";
  struct Case {
    std::string topic;
    std::string payload;
    std::optional<LockCommand> command;
  };
  // The topic cases accept board 15 and lock 16 and reject board 16 and lock 0. A topic whose last
  // segment differs from the template does not match.
  const Case cases[] = {
      {topic, "{}", LockCommand{CommandAction::kUnlock, 3, 5}},
      {topic, R"({"action":null})", LockCommand{CommandAction::kUnlock, 3, 5}},
      {topic, R"({"other":{"deep":[1,2]}})", LockCommand{CommandAction::kUnlock, 3, 5}},
      {topic, R"({"action":"unlock","unlockTime":3000})", LockCommand{CommandAction::kUnlock, 3, 5}},
      {topic, R"({"action":"status","unlockTime":500})", LockCommand{CommandAction::kStatus, 3, 5}},
      {topic, R"(["status",1000])", LockCommand{CommandAction::kStatus, 3, 5}},
      {topic, "[null,null]", LockCommand{CommandAction::kUnlock, 3, 5}},
      {"tavrin/15/lock/16/command", "{}", LockCommand{CommandAction::kUnlock, 15, 16}},
      {"tavrin/0/lock/1/command", "{}", LockCommand{CommandAction::kUnlock, 0, 1}},
      {topic, R"({"action":"Unlock"})", std::nullopt},
      {topic, R"({"action":"UNLOCK"})", std::nullopt},
      {topic, R"({"action":""})", std::nullopt},
      {topic, R"({"action":" unlock"})", std::nullopt},
      {topic, R"({"action":"unlock "})", std::nullopt},
      {topic, R"({"action":"open"})", std::nullopt},
      {topic, "unlock", std::nullopt},
      {topic, "", std::nullopt},
      {"tavrin/3/lock/5/cmd", "{}", std::nullopt},
      {"tavrin/16/lock/5/command", "{}", std::nullopt},
      {"tavrin/3/lock/0/command", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Printing both topic and payload identifies which case failed.
    EXPECT_EQ(parse_lock_command(topics, c.topic, c.payload), c.command) << c.topic << " " << c.payload;
  }
}

}  // namespace
}  // namespace tavrin::mqtt::client
