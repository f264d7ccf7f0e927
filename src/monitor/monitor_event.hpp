#pragma once
// What the status monitor observed, handed to the event pump: a lock's hook sensor, a door's sensor
// or a board's presence. The monitor's own type, in a leaf of its own: the MQTT interface, which turns
// it into messages, depends on this header only, and the monitor on nothing of the MQTT interface.

#include <cstdint>
#include <string>
#include <variant>

namespace tavrin::monitor {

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

}  // namespace tavrin::monitor
