#pragma once
// What the status monitor observed, handed to the event pump: a lock's hook sensor, a door's sensor
// or a board's presence. A leaf header so the monitor and the MQTT interface share it without
// depending on each other.

#include <cstdint>
#include <string>
#include <variant>

namespace tavrin::mqtt::client {

struct MonitorEvent {
  // The hook sensor after the lock's invert flag.
  struct LockStatus {
    bool unlocked = false;
    std::uint8_t board = 0;
    std::uint8_t lock = 0;
    friend bool operator==(const LockStatus&, const LockStatus&) = default;
  };
  // Never inverted.
  struct DoorStatus {
    bool door_open = false;
    std::uint8_t board = 0;
    std::uint8_t lock = 0;
    friend bool operator==(const DoorStatus&, const DoorStatus&) = default;
  };
  // "Board responding normally" or "No response after {n} attempts".
  struct BoardConnection {
    std::string message;
    bool connected = false;
    std::uint8_t board = 0;
    friend bool operator==(const BoardConnection&, const BoardConnection&) = default;
  };

  std::variant<LockStatus, DoorStatus, BoardConnection> value;

  friend bool operator==(const MonitorEvent&, const MonitorEvent&) = default;
};

}  // namespace tavrin::mqtt::client
