#pragma once
// Frames of the ncu16l family (16-lock boards, the 0x30 commands): fixed lengths of 5, 7 and 9 bytes, the
// board address in the high nibble of byte 1. Pure functions; board 0..15 and lock 1..16 are the caller's
// to check.

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/protocol.hpp"

namespace tavrin::protocol {

Frame build_ncu16l_status_query(std::uint8_t board);
Frame build_ncu16l_unlock(std::uint8_t board, std::uint8_t lock);
Frame build_ncu16l_set_unlock_time(std::uint8_t board, std::uint32_t millis);

// Tries the 5-, 7- and 9-byte candidates at each STX, shorter first. Nothing while a longer frame
// starting at the first unresolved STX may still be arriving.
std::optional<FoundFrame> find_ncu16l_frame(std::span<const std::uint8_t> buffer);

// A 9-byte status reply (command 0x35 or 0x36) decoded; nothing for any other frame.
std::optional<BoardStatus> parse_ncu16l_status(std::span<const std::uint8_t> frame);

}  // namespace tavrin::protocol
