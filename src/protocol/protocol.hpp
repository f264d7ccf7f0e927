#pragma once
// The frame layer of the lock-control boards, shared by both board families: the protocol name, the
// decoded status record, the finder result, the checksum and the dispatch by family. Everything here is
// pure: byte vectors in, byte vectors and records out; safe to call from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace tavrin::protocol {

using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;

enum class BoardProtocol : std::uint8_t {
  ncu16l,  // 16-lock boards, the 0x30 command family (the default)
  ncu6l,   // NCU6L-LED boards, the 0x80 command family
};

// "ncu16l" or "ncu6l".
std::string_view to_string(BoardProtocol protocol);

// One decoded status reply. Flags 0..15 are the hook sensors of locks 1..16, flags 16..31 their door
// sensors; a flag is true when the board's bit is set, and what a set bit means is up to the reader.
struct BoardStatus {
  std::array<bool, 32> flags{};
  std::uint8_t address = 0;
  std::uint8_t command = 0;

  bool hook(std::uint8_t lock) const { return flags[lock - 1]; }
  bool door(std::uint8_t lock) const { return flags[16 + lock - 1]; }

  friend bool operator==(const BoardStatus&, const BoardStatus&) = default;
};

// One complete frame taken from a receive buffer; `end` is the index just past it, so everything before
// `end` (the frame and any garbage in front of it) is consumed by the caller.
struct FoundFrame {
  Frame bytes;
  std::size_t end = 0;

  friend bool operator==(const FoundFrame&, const FoundFrame&) = default;
};

// Why a board address, lock number or protocol name is unusable; message() is the text shown to users.
class ProtocolError {
 public:
  struct BoardAddress {
    std::int64_t value;
  };
  struct LockNumber {
    std::int64_t value;
  };
  struct UnknownProtocol {
    std::string name;  // exactly as given, before normalising
  };
  using Variant = std::variant<BoardAddress, LockNumber, UnknownProtocol>;

  ProtocolError(BoardAddress e) : error_(e) {}
  ProtocolError(LockNumber e) : error_(e) {}
  ProtocolError(UnknownProtocol e) : error_(std::move(e)) {}

  const Variant& variant() const { return error_; }
  std::string message() const;

 private:
  Variant error_;
};

// The 8-bit wrapping sum of the given bytes.
std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes);

// Milliseconds to the frames' units of 10 ms, capped at 6000 (60 s).
std::uint16_t dwell_units(std::uint32_t millis);

// An absent or empty name is ncu16l; otherwise ASCII letters are lower-cased and everything but letters
// and digits dropped before matching, so "NCU6L-LED" is ncu6l. Unrecognised names give UnknownProtocol.
tl::expected<BoardProtocol, ProtocolError> parse_board_protocol(std::optional<std::string_view> name);

// Request frames of the given family. Board 0..15 and lock 1..16 are the caller's to check.
Frame build_status_query(BoardProtocol protocol, std::uint8_t board);
Frame build_unlock_frame(BoardProtocol protocol, std::uint8_t board, std::uint8_t lock);
Frame build_set_unlock_time(BoardProtocol protocol, std::uint8_t board, std::uint32_t millis);

// The first complete, checksummed frame of the family in the buffer, or nothing (also while a frame may
// still be arriving). Reads only within the buffer and never changes it.
std::optional<FoundFrame> find_frame(BoardProtocol protocol, std::span<const std::uint8_t> buffer);

// A status reply of the family decoded, or nothing when the frame is some other frame.
std::optional<BoardStatus> parse_status(BoardProtocol protocol, std::span<const std::uint8_t> frame);

}  // namespace tavrin::protocol
