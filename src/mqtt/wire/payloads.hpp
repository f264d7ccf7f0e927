#pragma once
// The JSON payloads of the main broker connection, one record per message, each written one way:
// compact JSON with the keys in the fixed order that subscribers may rely on. The main client
// publishes them and validation sizes them at their largest. Pure functions, no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::mqtt::wire {

// The version the build sets (TAVRIN_VERSION, else the project version), the one the package carries too.
std::string_view service_version();

struct LockStatusPayload {
  std::string board_id;
  std::uint8_t lock_number = 0;
  std::string status;  // "unlocked" or "locked"
  std::uint64_t timestamp = 0;
};

struct DoorStatusPayload {
  std::string board_id;
  std::uint8_t lock_number = 0;
  bool door_open = false;
  std::uint64_t timestamp = 0;
};

struct BoardConnectionPayload {
  std::string board_id;
  bool connected = false;
  std::uint64_t timestamp = 0;
  std::string message;
};

struct LockResponsePayload {
  std::string board_id;
  std::uint8_t lock_number = 0;
  bool success = false;
  std::string message;
  std::uint64_t timestamp = 0;
};

// Absent optional keys are left out, not written as null.
struct ServiceStatusPayload {
  std::string service_id;
  bool connected = false;
  std::uint64_t timestamp = 0;
  std::optional<std::string> version;
  std::optional<std::uint64_t> uptime;
};

struct DetectedLock {
  std::uint8_t lock_number = 0;
  bool is_connected = true;
  bool has_lock_sensor = true;
  bool has_door_sensor = true;
  bool invert_sensor = false;
};

struct LockDetectionPayload {
  std::string board_id;
  std::uint8_t board_address = 0;
  std::vector<DetectedLock> detected_locks;
  std::size_t total_connected = 0;
  std::uint64_t timestamp = 0;
};

// Compact JSON with the keys in their published order.
std::string to_json(const LockStatusPayload& p);
std::string to_json(const DoorStatusPayload& p);
std::string to_json(const BoardConnectionPayload& p);
std::string to_json(const LockResponsePayload& p);
std::string to_json(const ServiceStatusPayload& p);
std::string to_json(const LockDetectionPayload& p);

}  // namespace tavrin::mqtt::wire
