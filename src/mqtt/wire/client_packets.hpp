#pragma once
// Every packet the broker clients build from the configuration, sized at its largest: each
// `{boardId}` and `{lockNumber}` at its longest value and the largest payload the message can carry.
// Validation holds each against kMaxPacketSize. Pure functions, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::mqtt::wire {

// The longest text the command pump answers with in a lock response (lock numbers are 1 to 16); the
// lock response message is sized with it.
inline constexpr std::string_view kLongestLockAnswer = "Lock 16 is not configured or not connected";

// The configured values the clients build packets from. The texts are borrowed for the call.
struct ClientSettings {
  std::string_view client_id;
  // The templates of `mqtt.topics`.
  std::string_view service_status;
  std::string_view board_connection;
  std::string_view lock_command;
  std::string_view lock_response;
  std::string_view lock_status;
  std::string_view door_status;
  std::string_view lock_detection;
  // The legacy client's topic, when it runs.
  std::optional<std::string_view> legacy_topic;
  struct Presence {
    std::string_view topic;
    std::string_view connected;
    std::string_view disconnected;
  };
  // When the presence client runs.
  std::optional<Presence> presence;
  // The unanswered polls after which a board is reported absent: its count is in that message.
  std::uint32_t failure_threshold = 1;
};

// A configured value that a packet is built from.
enum class Input : std::uint8_t {
  kClientId,
  kServiceStatus,
  kBoardConnection,
  kLockCommand,
  kLockResponse,
  kLockStatus,
  kDoorStatus,
  kLockDetection,
  kLegacyTopic,
  kPresenceTopic,
  kPresenceConnected,
  kPresenceDisconnected,
};

struct ClientPacket {
  std::string_view what;      // "main client's connect packet", "lock response message", ...
  std::vector<Input> inputs;  // the values it is built from, in the order of Input
  std::size_t size = 0;       // bytes on the wire at its largest
};

// The packets of the main client (connect with its last will, service status, the command
// subscription, a command taken, lock response, lock status, door status, board connection and lock
// detection messages), then those of the legacy client (connect, subscription, its longest text) and
// of the presence client (connect, announcement, goodbye) where they run. The same packets, in the same
// order, whatever the texts.
std::vector<ClientPacket> client_packets(const ClientSettings& settings);

}  // namespace tavrin::mqtt::wire
