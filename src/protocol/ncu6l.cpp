/*
 * Builds and reads ncu6l frames. Each builder fills the shared layout through build. The finder
 * scans a receive buffer for the first frame whose ETX and checksum hold. The parser turns a
 * status reply into hook flags. Builders and finder agree on the checksum: the wrapping sum of
 * bytes 0..6 plus the data bytes.
 */
#include "protocol/ncu6l.hpp"

#include <algorithm>

namespace tavrin::protocol {
namespace {

constexpr std::uint8_t kStatus = 0x80;
constexpr std::uint8_t kUnlock = 0x81;
constexpr std::uint8_t kSetUnlockTime = 0x82;
constexpr std::uint8_t kReplyMarker = 0x10;
// Bytes before the data: STX, board, index, command, byte 4, data count, ETX and checksum.
constexpr std::size_t kHeader = 8;

// Header bytes 0..6, the checksum over them and the data, then the data.
Frame build(std::uint8_t board, std::uint8_t index, std::uint8_t command,
            std::span<const std::uint8_t> data) {
  Frame frame{kStx, board, index, command, 0x00, static_cast<std::uint8_t>(data.size()), kEtx};
  frame.push_back(static_cast<std::uint8_t>(frame_checksum(frame) + frame_checksum(data)));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

}  // namespace

Frame build_ncu6l_status_query(std::uint8_t board) { return build(board, 0x00, kStatus, {}); }

Frame build_ncu6l_unlock(std::uint8_t board, std::uint8_t lock) {
  // The index byte counts from 0, so lock 1 is sent as 0x00 and lock 16 as 0x0F.
  return build(board, static_cast<std::uint8_t>(lock - 1), kUnlock, {});
}

Frame build_ncu6l_set_unlock_time(std::uint8_t board, std::uint32_t millis) {
  const std::uint16_t units = dwell_units(millis);
  // The units go out big-endian in units of 10 ms: 1500 ms gives 150, sent as 0x00 0x96.
  const std::uint8_t data[] = {static_cast<std::uint8_t>(units >> 8),
                               static_cast<std::uint8_t>(units & 0xFF)};
  return build(board, 0x00, kSetUnlockTime, data);
}

std::optional<FoundFrame> find_ncu6l_frame(std::span<const std::uint8_t> buffer) {
  for (std::size_t i = 0; i + kHeader <= buffer.size(); ++i) {
    if (buffer[i] != kStx) continue;
    // Byte 5 counts the data bytes, so a count of 2 makes a 10-byte frame.
    const std::size_t length = kHeader + buffer[i + 5];
    // The announced frame may still be arriving; no later position is tried until it has.
    if (buffer.size() - i < length) return std::nullopt;
    if (buffer[i + 6] != kEtx) continue;
    const auto frame = buffer.subspan(i, length);
    const auto sum =
        static_cast<std::uint8_t>(frame_checksum(frame.first(7)) + frame_checksum(frame.subspan(kHeader)));
    if (frame[7] != sum) continue;
    return FoundFrame{Frame(frame.begin(), frame.end()), i + length};
  }
  return std::nullopt;
}

std::optional<BoardStatus> parse_ncu6l_status(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeader || frame[3] != kStatus || frame[5] == 0 || frame[4] != kReplyMarker) {
    return std::nullopt;
  }
  // Only the first two data bytes reach the 16 hook flags.
  const std::size_t data = std::min<std::size_t>({frame[5], frame.size() - kHeader, 2});
  BoardStatus status;
  for (std::size_t byte = 0; byte < data; ++byte) {
    for (std::size_t bit = 0; bit < 8; ++bit)
      status.flags[byte * 8 + bit] = (frame[kHeader + byte] >> bit) & 1;
  }
  // Only the low nibble of byte 1 is taken as the board address.
  status.address = frame[1] & 0x0F;
  status.command = kStatus;
  return status;
}

}  // namespace tavrin::protocol
