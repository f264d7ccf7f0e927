#pragma once
// Lock commands as they arrive over MQTT: the topic names board and lock, the JSON body the action.
// parse_lock_command is pure; the broker pumps log and drop what it rejects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/client/topic_template.hpp"

namespace tavrin::mqtt::client {

enum class CommandAction : std::uint8_t {
  kUnlock = 0,
  kStatus = 1,
};

// One queued command; board 0 to 15, lock 1 to 16.
struct LockCommand {
  CommandAction action = CommandAction::kUnlock;
  std::uint8_t board = 0;
  std::uint8_t lock = 0;
  friend bool operator==(const LockCommand&, const LockCommand&) = default;
};

// The JSON body of a command message, as an object ({"action": ..., "unlockTime": ...}, other keys
// skipped, no key twice) or as a two-element array [action, unlockTime]. Absent and null read alike.
// unlockTime is checked (an unsigned 32-bit integer) but never used: only the configuration sets the
// boards' dwell time.
struct CommandBody {
  std::optional<std::string> action;
  std::optional<std::uint32_t> unlock_time;
  friend bool operator==(const CommandBody&, const CommandBody&) = default;
};

// The body, or nothing when the payload is not exactly one such JSON document (blanks around it
// allowed). The action text is not judged here.
std::optional<CommandBody> parse_command_body(std::string_view payload);

// Gives nothing for every rejection: a topic that does not match the command template, an unusable
// body, or an action other than "unlock" and "status".
std::optional<LockCommand> parse_lock_command(const TopicSet& topics, std::string_view topic,
                                              std::string_view payload);

}  // namespace tavrin::mqtt::client
