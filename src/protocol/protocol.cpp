/*
 * Holds the pieces shared by both families: the family name, the text shown to users for errors,
 * the wrapping checksum, the conversion of unlock times and the parsing of protocol names. Thin
 * dispatchers pick the ncu6l or ncu16l function for each request, search and parse. Each
 * dispatcher treats every value other than ncu6l as ncu16l.
 */
#include "protocol/protocol.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "protocol/ncu16l.hpp"
#include "protocol/ncu6l.hpp"

namespace tavrin::protocol {

std::string_view to_string(BoardProtocol protocol) {
  return protocol == BoardProtocol::ncu6l ? "ncu6l" : "ncu16l";
}

std::string ProtocolError::message() const {
  // There is one overload per alternative of the error variant, and std::visit needs all three, so
  // a new alternative needs its own text here.
  struct Text {
    std::string operator()(const BoardAddress& e) const {
      return fmt::format("board address {} out of range (valid 0..=15)", e.value);
    }
    std::string operator()(const LockNumber& e) const {
      return fmt::format("lock number {} out of range (valid 1..=16)", e.value);
    }
    std::string operator()(const UnknownProtocol& e) const {
      return fmt::format(
          "unknown board protocol {}; valid values: ncu16l (0x30-family) or ncu6l (NCU6L-LED, 0x80-family)",
          quoted(e.name));
    }
  };
  return std::visit(Text{}, error_);
}

std::uint8_t frame_checksum(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  // The cast wraps the sum modulo 256: 0xFF plus 0x02 gives 0x01.
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

std::uint16_t dwell_units(std::uint32_t millis) {
  // Times above 60 s are capped, and shorter times are cut down to whole units: 1234 ms gives 123,
  // and 5 ms gives 0.
  if (millis > 60000) return 6000;
  return static_cast<std::uint16_t>(millis / 10);
}

tl::expected<BoardProtocol, ProtocolError> parse_board_protocol(std::optional<std::string_view> name) {
  if (!name) return BoardProtocol::ncu16l;
  std::string normal;
  // A name made only of punctuation, such as "--", becomes empty here and so also selects ncu16l.
  for (char c : ascii_lower(*name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normal.push_back(c);
  }
  // The name cu16b is also accepted for the ncu16l family.
  if (normal.empty() || normal == "ncu16l" || normal == "cu16b") return BoardProtocol::ncu16l;
  if (normal == "ncu6l" || normal == "ncu6lled") return BoardProtocol::ncu6l;
  // The error keeps the name as given, not the normalised one, so the message shows what the user
  // wrote.
  return tl::unexpected(ProtocolError(ProtocolError::UnknownProtocol{std::string(*name)}));
}

Frame build_status_query(BoardProtocol protocol, std::uint8_t board) {
  return protocol == BoardProtocol::ncu6l ? build_ncu6l_status_query(board)
                                          : build_ncu16l_status_query(board);
}

Frame build_unlock_frame(BoardProtocol protocol, std::uint8_t board, std::uint8_t lock) {
  return protocol == BoardProtocol::ncu6l ? build_ncu6l_unlock(board, lock)
                                          : build_ncu16l_unlock(board, lock);
}

Frame build_set_unlock_time(BoardProtocol protocol, std::uint8_t board, std::uint32_t millis) {
  return protocol == BoardProtocol::ncu6l ? build_ncu6l_set_unlock_time(board, millis)
                                          : build_ncu16l_set_unlock_time(board, millis);
}

std::optional<FoundFrame> find_frame(BoardProtocol protocol, std::span<const std::uint8_t> buffer) {
  return protocol == BoardProtocol::ncu6l ? find_ncu6l_frame(buffer) : find_ncu16l_frame(buffer);
}

std::optional<BoardStatus> parse_status(BoardProtocol protocol, std::span<const std::uint8_t> frame) {
  return protocol == BoardProtocol::ncu6l ? parse_ncu6l_status(frame) : parse_ncu16l_status(frame);
}

}  // namespace tavrin::protocol
