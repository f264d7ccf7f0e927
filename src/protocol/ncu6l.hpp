#pragma once
// Frames of the ncu6l family (NCU6L-LED boards, the 0x80 commands): an 8-byte header whose byte 5 gives the
// number of data bytes following the checksum. Pure functions; board 0..15 and lock 1..16 are the
// caller's to check.

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/protocol.hpp"

namespace tavrin::protocol {

Frame build_ncu6l_status_query(std::uint8_t board);
Frame build_ncu6l_unlock(std::uint8_t board, std::uint8_t lock);
Frame build_ncu6l_set_unlock_time(std::uint8_t board, std::uint32_t millis);

// The first complete frame whose ETX and checksum hold. Stops at the first STX whose announced length runs
// past the buffer, since that frame may still be arriving.
std::optional<FoundFrame> find_ncu6l_frame(std::span<const std::uint8_t> buffer);

// A status reply (command 0x80, byte 4 = 0x10, at least one data byte) decoded; the family reports hook
// sensors only, so the door flags stay false. Nothing for any other frame.
std::optional<BoardStatus> parse_ncu6l_status(std::span<const std::uint8_t> frame);

}  // namespace tavrin::protocol
