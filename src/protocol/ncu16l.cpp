/*
 * Builds and recognises lock board frames: STX, an address byte with the board in its high nibble,
 * a command, any data bytes, ETX, and a checksum over everything before it. The builders assemble
 * the leading bytes and seal appends the tail. find_ncu16l_frame picks a frame of 5, 7 or 9 bytes
 * out of a receive buffer, and parse_ncu16l_status reads the 9-byte status reply.
 */
#include "protocol/ncu16l.hpp"

namespace tavrin::protocol {
namespace {

constexpr std::uint8_t kStatusQuery = 0x30;
constexpr std::uint8_t kUnlock = 0x31;
constexpr std::uint8_t kSetUnlockTime = 0x37;
constexpr std::uint8_t kStatusReplyA = 0x35;
constexpr std::uint8_t kStatusReplyB = 0x36;
constexpr std::size_t kShortest = 5;
constexpr std::size_t kLongest = 9;

// Appends ETX and the checksum of everything before it.
Frame seal(Frame frame) {
  frame.push_back(kEtx);
  frame.push_back(frame_checksum(frame));
  return frame;
}

// A candidate of `length` bytes at the start of `rest`: ETX in its second-to-last byte, the checksum last.
bool candidate_holds(std::span<const std::uint8_t> rest, std::size_t length) {
  if (rest.size() < length) return false;
  return rest[length - 2] == kEtx && rest[length - 1] == frame_checksum(rest.first(length - 1));
}

}  // namespace

Frame build_ncu16l_status_query(std::uint8_t board) {
  return seal({kStx, static_cast<std::uint8_t>(board << 4), kStatusQuery});
}

Frame build_ncu16l_unlock(std::uint8_t board, std::uint8_t lock) {
  // Locks 1 to 16 go in the low nibble as 0 to 15, so lock 16 on board 2 gives the address byte
  // 0x2F.
  return seal({kStx, static_cast<std::uint8_t>((board << 4) | ((lock - 1) & 0x0F)), kUnlock});
}

Frame build_ncu16l_set_unlock_time(std::uint8_t board, std::uint32_t millis) {
  const std::uint16_t units = dwell_units(millis);
  return seal({kStx, static_cast<std::uint8_t>(board << 4), kSetUnlockTime,
               static_cast<std::uint8_t>(units >> 8), static_cast<std::uint8_t>(units & 0xFF)});
}

std::optional<FoundFrame> find_ncu16l_frame(std::span<const std::uint8_t> buffer) {
  for (std::size_t i = 0; i + kShortest <= buffer.size(); ++i) {
    if (buffer[i] != kStx) continue;
    const auto rest = buffer.subspan(i);
    // Shorter candidates are tried first. The consumed count i + length includes any bytes before
    // the STX, so the caller drops those bytes along with the frame.
    for (std::size_t length : {std::size_t{5}, std::size_t{7}, std::size_t{9}}) {
      if (candidate_holds(rest, length)) {
        return FoundFrame{Frame(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length)),
                          i + length};
      }
    }
    // A longer frame from this STX may still be arriving; later positions wait for it.
    if (rest.size() < kLongest) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<BoardStatus> parse_ncu16l_status(std::span<const std::uint8_t> frame) {
  if (frame.size() != 9 || frame[0] != kStx || frame[7] != kEtx) return std::nullopt;
  if (frame[2] != kStatusReplyA && frame[2] != kStatusReplyB) return std::nullopt;
  if (frame[8] != frame_checksum(frame.first(8))) return std::nullopt;
  BoardStatus status;
  for (std::size_t byte = 0; byte < 4; ++byte) {
    // Flag n is bit n % 8 of data byte n / 8, so flag 0 is the lowest bit of frame[3] and flag 31
    // is the highest bit of frame[6].
    for (std::size_t bit = 0; bit < 8; ++bit) status.flags[byte * 8 + bit] = (frame[3 + byte] >> bit) & 1;
  }
  status.address = frame[1] >> 4;
  status.command = frame[2];
  return status;
}

}  // namespace tavrin::protocol
