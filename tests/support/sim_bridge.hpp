#pragma once
// A simulated bridge module data port on loopback, with up to sixteen boards of either family behind it.
// It runs on a thread of its own, so a test drives it with plain calls from any thread: set sensor bits
// and fault modes, then read what the module saw.
//
// Like the real module it serves one TCP session at a time: while a client holds the session the
// listening socket is closed (a bound, non-listening socket keeps the port reserved), so further connects
// are refused by the kernel, exactly as a client of the real module sees it.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/protocol.hpp"

namespace tavrin::testing {

class SimBridge {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;

  // A request frame the module received, decoded as the addressed board's family reads it.
  struct Received {
    enum class Kind { kStatus, kUnlock, kSetUnlockTime, kUnknown };
    Kind kind = Kind::kUnknown;
    protocol::BoardProtocol family = protocol::BoardProtocol::ncu16l;
    std::uint8_t board = 0;
    std::uint8_t lock = 0;    // unlock only, 1..16
    std::uint16_t units = 0;  // set-unlock-time only, in 10 ms
    Bytes bytes;
    Clock::time_point at;  // when the frame was complete at the module
  };

  // Listens on 127.0.0.1:`port`; 0 picks a free port (see port()).
  explicit SimBridge(std::uint16_t port = 0);
  ~SimBridge();
  SimBridge(const SimBridge&) = delete;
  SimBridge& operator=(const SimBridge&) = delete;

  std::uint16_t port() const;

  // Boards answer only frames of their own family addressed to them.
  void add_board(std::uint8_t address, protocol::BoardProtocol family = protocol::BoardProtocol::ncu16l);
  void remove_board(std::uint8_t address);
  void set_hook(std::uint8_t board, std::uint8_t lock, bool set);
  void set_door(std::uint8_t board, std::uint8_t lock, bool set);
  bool hook(std::uint8_t board, std::uint8_t lock) const;
  // A silent board receives its frames but never answers.
  void set_silent(std::uint8_t board, bool silent);

  // Fault modes of the whole module.
  // Accepts and reads, but never answers anything (a half-open path).
  void set_half_open(bool on);
  // Bytes written in answer to every status query, before the board's reply (if any).
  void set_noise(Bytes noise);
  // Closes the session right after handling each received frame (after any reply).
  void set_close_after_frame(bool on);
  // Refuses every connect (the port stays reserved); an open session is left alone.
  void set_refuse_all(bool on);
  // Delay before each reply.
  void set_latency(std::chrono::milliseconds latency);
  // How long the module refuses connects after a session ended before it accepts the next one, as a
  // real module re-arms its single session; counted from the last session's end, also when changed
  // meanwhile.
  void set_rearm_delay(std::chrono::milliseconds delay);
  // A module slow to take connects: while held it accepts nothing and its listen queue is full, so the
  // kernel drops a client's SYNs and the client's connect hangs, neither made nor refused. Released, it
  // takes the next SYN the client sends again (TCP retries after 1 s, 3 s, 7 s, ...).
  void set_accept_held(bool held);
  // Connects to the module's port that hang unanswered (in SYN-SENT), by the kernel's socket table.
  std::size_t connects_waiting() const;

  // Writes bytes to the open session at once (nothing when none is open).
  void inject(Bytes bytes);
  // Closes the open session from the module's side.
  void drop_session();

  // What the module saw.
  std::vector<Received> received() const;
  // The frames from the `first`-th on (0-based), so a caller that follows a long run copies only what
  // is new.
  std::vector<Received> received_from(std::size_t first) const;
  std::vector<Received> unlocks() const;
  std::vector<Received> unlock_times() const;
  std::size_t sessions_accepted() const;
  bool session_open() const;

  // Waits (with a generous bound) until at least `n` frames were received / sessions accepted, or
  // until the session is open or closed as asked. Gives whether it happened in time.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_sessions(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_session_open(bool open, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status reply a board of `family` gives for these 32 sensor flags.
SimBridge::Bytes build_status_reply(protocol::BoardProtocol family, std::uint8_t address,
                                    const std::array<bool, 32>& flags);

}  // namespace tavrin::testing
