/*
 * Tests the board protocol layer for two board families: building request frames, decoding status
 * replies, finding complete frames in a byte stream, parsing protocol names and formatting errors.
 * Builders dispatch on a protocol value or are called per family. Frame finders return the frame
 * bytes with the offset just past them, so a caller can drop consumed input and search again, and
 * status parsing then works on one found frame. A randomized test feeds arbitrary buffers through
 * find_frame and parse_status to check that results stay inside the buffer.
 */
#include "protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <random>

#include "protocol/ncu16l.hpp"
#include "protocol/ncu6l.hpp"

namespace tavrin::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Flag indices are zero-based: in the first decode test lock 16 is index 15 and door 15 is index
// 30, after the sixteen lock bits.
BoardStatus status_with(std::uint8_t address, std::uint8_t command, std::initializer_list<int> set) {
  BoardStatus s;
  s.address = address;
  s.command = command;
  for (int i : set) s.flags[i] = true;
  return s;
}

TEST(Builders, WorkedFramesOfBothFamilies) {
  using P = BoardProtocol;
  struct Case {
    const char* what;
    Frame frame;
    Bytes expected;
  };
  // The 60000 ms and 0xFFFFFFFF cases give identical frames because the dwell time is capped
  // before encoding, and the per-family ncu6l builder matches the dispatching one byte for byte.
  const Case cases[] = {
      {"ncu16l status 3", build_status_query(P::ncu16l, 3), {0x02, 0x30, 0x30, 0x03, 0x65}},
      {"ncu16l unlock 3/5", build_unlock_frame(P::ncu16l, 3, 5), {0x02, 0x34, 0x31, 0x03, 0x6A}},
      {"ncu16l time 3000",
       build_set_unlock_time(P::ncu16l, 3, 3000),
       {0x02, 0x30, 0x37, 0x01, 0x2C, 0x03, 0x99}},
      {"ncu16l time 60000",
       build_set_unlock_time(P::ncu16l, 3, 60000),
       {0x02, 0x30, 0x37, 0x17, 0x70, 0x03, 0xF3}},
      {"ncu16l time max",
       build_ncu16l_set_unlock_time(3, 0xFFFFFFFF),
       {0x02, 0x30, 0x37, 0x17, 0x70, 0x03, 0xF3}},
      {"ncu16l unlock 15/16", build_unlock_frame(P::ncu16l, 15, 16), {0x02, 0xFF, 0x31, 0x03, 0x35}},
      {"ncu6l status 3", build_status_query(P::ncu6l, 3), {0x02, 0x03, 0x00, 0x80, 0x00, 0x00, 0x03, 0x88}},
      {"ncu6l unlock 3/5",
       build_unlock_frame(P::ncu6l, 3, 5),
       {0x02, 0x03, 0x04, 0x81, 0x00, 0x00, 0x03, 0x8D}},
      {"ncu6l time 3000",
       build_set_unlock_time(P::ncu6l, 3, 3000),
       {0x02, 0x03, 0x00, 0x82, 0x00, 0x02, 0x03, 0xB9, 0x01, 0x2C}},
      {"ncu6l family builder",
       build_ncu6l_set_unlock_time(3, 3000),
       {0x02, 0x03, 0x00, 0x82, 0x00, 0x02, 0x03, 0xB9, 0x01, 0x2C}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
}

TEST(DwellUnits, TenMillisecondUnitsCappedAtSixtySeconds) {
  // Milliseconds divide by ten with truncation and clamp at 6000 units: 65 ms gives 6, 9 ms gives
  // 0, and anything from 60000 ms up, the largest 32-bit value included, gives 6000.
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {
      {0, 0},        {9, 0},        {10, 1},
      {65, 6},       {3000, 300},   {59999, 5999},
      {60000, 6000}, {60001, 6000}, {0xFFFFFFFF, 6000},
  };
  for (auto [ms, units] : cases) EXPECT_EQ(dwell_units(ms), units) << ms;
}

TEST(FrameChecksum, WrapsModulo256) {
  // 0xFF + 0x02 + 0x03 is 0x104, of which only the low byte 0x04 is kept; an empty span sums to
  // zero.
  const Bytes bytes{0xFF, 0x02, 0x03};
  EXPECT_EQ(frame_checksum(bytes), 0x04);
  EXPECT_EQ(frame_checksum({}), 0x00);
}

TEST(ParseBoardProtocol, NamesNormalisedBeforeMatching) {
  using P = BoardProtocol;
  // An absent, empty or only blanks-and-dash name falls back to ncu16l; matching ignores case,
  // spaces, dashes and underscores, and each family also accepts an alternative name.
  const std::pair<std::optional<std::string_view>, P> cases[] = {
      {std::nullopt, P::ncu16l}, {"", P::ncu16l},         {" - ", P::ncu16l},     {"ncu16l", P::ncu16l},
      {"NCU16L", P::ncu16l},     {"cu16b", P::ncu16l},    {"CU-16B", P::ncu16l},  {"ncu6l", P::ncu6l},
      {"NCU6L-LED", P::ncu6l},   {"ncu6l_led", P::ncu6l}, {" Ncu 6L ", P::ncu6l},
  };
  for (auto [name, expected] : cases) {
    auto parsed = parse_board_protocol(name);
    ASSERT_TRUE(parsed.has_value()) << name.value_or("<absent>");
    EXPECT_EQ(*parsed, expected) << name.value_or("<absent>");
  }
}

TEST(ParseBoardProtocol, UnknownNameKeptAsGivenAndQuoted) {
  auto parsed = parse_board_protocol("NCU-16");
  ASSERT_FALSE(parsed.has_value());
  // The error keeps the raw name in its variant, and the message quotes it with embedded quotes
  // escaped, as the a"b case shows.
  const auto* unknown = std::get_if<ProtocolError::UnknownProtocol>(&parsed.error().variant());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->name, "NCU-16");
  EXPECT_EQ(parsed.error().message(),
            "unknown board protocol \"NCU-16\"; valid values: ncu16l (0x30-family) or ncu6l (NCU6L-LED, "
            "0x80-family)");
  EXPECT_TRUE(
      parse_board_protocol("a\"b").error().message().starts_with("unknown board protocol \"a\\\"b\";"));
}

TEST(ProtocolError, RangeTexts) {
  // Out-of-range values are printed as given, a negative address included, beside the inclusive
  // valid range.
  EXPECT_EQ(ProtocolError(ProtocolError::BoardAddress{16}).message(),
            "board address 16 out of range (valid 0..=15)");
  EXPECT_EQ(ProtocolError(ProtocolError::BoardAddress{-1}).message(),
            "board address -1 out of range (valid 0..=15)");
  EXPECT_EQ(ProtocolError(ProtocolError::LockNumber{0}).message(),
            "lock number 0 out of range (valid 1..=16)");
  EXPECT_EQ(ProtocolError(ProtocolError::LockNumber{17}).message(),
            "lock number 17 out of range (valid 1..=16)");
}

TEST(ProtocolNames, ShownInLowerCase) {
  EXPECT_EQ(to_string(BoardProtocol::ncu16l), "ncu16l");
  EXPECT_EQ(to_string(BoardProtocol::ncu6l), "ncu6l");
}

TEST(Ncu16lStatus, DecodesHookAndDoorBits) {
  // D0=05 (locks 1, 3), D1=80 (lock 16), D2=01 (door 1), D3=40 (door 15).
  const Bytes reply{0x02, 0x30, 0x35, 0x05, 0x80, 0x01, 0x40, 0x03, 0x30};
  auto status = parse_ncu16l_status(reply);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, status_with(3, 0x35, {0, 2, 15, 16, 30}));
  EXPECT_TRUE(status->hook(16));
  EXPECT_TRUE(status->door(15));
  EXPECT_FALSE(status->door(16));

  // 0x36 is a status reply too; the low nibble of the address byte is ignored.
  const Bytes all{0x02, 0xF0, 0x36, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x27};
  // The dispatching parser reaches the same decoder; the address comes from the high nibble, so
  // 0xF0 gives 15.
  status = parse_status(BoardProtocol::ncu16l, all);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->address, 15);
  EXPECT_EQ(status->command, 0x36);
  for (bool f : status->flags) EXPECT_TRUE(f);
}

TEST(Ncu16lStatus, OtherFramesAreNoStatus) {
  // Each frame fails for its own reason: a length or command that is no status reply, a checksum
  // off by one, a wrong end byte, or no bytes at all.
  const Bytes cases[] = {
      build_ncu16l_status_query(3),
      build_ncu16l_set_unlock_time(3, 3000),                   // a board echoing 0x37
      {0x02, 0x30, 0x37, 0x05, 0x80, 0x01, 0x40, 0x03, 0x32},  // 9 bytes, command 0x37
      {0x02, 0x30, 0x35, 0x05, 0x80, 0x01, 0x40, 0x03, 0x31},  // bad checksum
      {0x02, 0x30, 0x35, 0x05, 0x80, 0x01, 0x40, 0x04, 0x31},  // no ETX
      {},
  };
  for (const auto& frame : cases) EXPECT_FALSE(parse_ncu16l_status(frame)) << frame.size();
}

TEST(Ncu6lStatus, DecodesLittleEndianHookField) {
  // Data 21 84: locks 1, 6, 11, 16.
  const Bytes reply{0x02, 0x03, 0x00, 0x80, 0x10, 0x02, 0x03, 0x3F, 0x21, 0x84};
  // The finder runs first so the parser receives exactly one frame's bytes.
  auto found = find_ncu6l_frame(reply);
  ASSERT_TRUE(found);
  auto status = parse_status(BoardProtocol::ncu6l, found->bytes);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, status_with(3, 0x80, {0, 5, 10, 15}));

  // LEN=1 leaves locks 9..16 unset; the address is the low nibble.
  const Bytes one{0x02, 0x05, 0x00, 0x80, 0x10, 0x01, 0x03, 0x9A, 0xFF};
  ASSERT_TRUE(find_ncu6l_frame(one));
  status = parse_ncu6l_status(one);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, status_with(5, 0x80, {0, 1, 2, 3, 4, 5, 6, 7}));

  // Data beyond the second byte is ignored.
  Bytes three{0x02, 0x13, 0x00, 0x80, 0x10, 0x03, 0x03, 0x00, 0x01, 0x00, 0xFF};
  // Index 7 is set to the modulo-256 sum of the first seven bytes and the data bytes 0x01, 0x00
  // and 0xFF, so the finder accepts the frame; only 0x01 0x00 reach the hook field, leaving lock 1
  // alone set.
  three[7] = static_cast<std::uint8_t>(frame_checksum(std::span(three).first(7)) + 0x01 + 0xFF);
  ASSERT_TRUE(find_ncu6l_frame(three));
  status = parse_ncu6l_status(three);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, status_with(3, 0x80, {0}));
}

TEST(Ncu6lStatus, OtherFramesAreNoStatus) {
  const Bytes cases[] = {
      build_ncu6l_status_query(3),                             // byte 4 is 0x00 and LEN 0
      {0x02, 0x03, 0x04, 0x81, 0x10, 0x00, 0x03, 0x9D},        // an unlock echo
      {0x02, 0x03, 0x00, 0x80, 0x10, 0x00, 0x03, 0x98},        // LEN 0
      {0x02, 0x03, 0x00, 0x80, 0x00, 0x01, 0x03, 0x89, 0x01},  // byte 4 not 0x10
      {0x02, 0x03, 0x00, 0x80, 0x10, 0x01, 0x03},              // too short
  };
  for (const auto& frame : cases) EXPECT_FALSE(parse_ncu6l_status(frame)) << frame.size();
}

// Each row: the buffer, and the expected frame with its end, or nothing.
struct FinderCase {
  const char* what;
  Bytes buffer;
  std::optional<FoundFrame> expected;
};

TEST(FindNcu16lFrame, Cases) {
  const Bytes reply{0x02, 0x30, 0x35, 0x05, 0x80, 0x01, 0x40, 0x03, 0x30};
  const Bytes time = build_ncu16l_set_unlock_time(3, 3000);
  auto with_garbage = Bytes{0xAA, 0x03, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  with_garbage.insert(with_garbage.end(), reply.begin(), reply.end());
  auto lone_then_reply = Bytes{0x02, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
  lone_then_reply.insert(lone_then_reply.end(), reply.begin(), reply.end());

  // Shorter candidates are tried before longer ones, and the returned end counts any bytes skipped
  // before the frame, so the garbage case ends at the buffer size.
  const FinderCase cases[] = {
      {"empty", {}, std::nullopt},
      {"status reply", reply, FoundFrame{reply, 9}},
      {"status reply with trailing bytes",
       [&] {
         auto b = reply;
         b.push_back(0x02);
         return b;
       }(),
       FoundFrame{reply, 9}},
      {"seven-byte frame", time, FoundFrame{time, 7}},
      {"four bytes of a reply", Bytes(reply.begin(), reply.begin() + 4), std::nullopt},
      {"eight bytes of a reply", Bytes(reply.begin(), reply.begin() + 8), std::nullopt},
      // A 9-byte reply whose D0 is ETX and D1 the checksum of bytes 0..3 reads as a 5-byte frame first.
      {"shorter candidate first",
       {0x02, 0x30, 0x35, 0x03, 0x6A, 0x00, 0x00, 0x03, 0xD7},
       FoundFrame{{0x02, 0x30, 0x35, 0x03, 0x6A}, 5}},
      // Fewer than 9 bytes after a lone STX: a longer frame might still come, so nothing yet.
      {"lone STX with six bytes", Bytes(lone_then_reply.begin(), lone_then_reply.begin() + 7), std::nullopt},
      {"lone STX skipped once nine bytes follow", lone_then_reply, FoundFrame{reply, 16}},
      {"garbage before a frame", with_garbage, FoundFrame{reply, with_garbage.size()}},
      {"wrong checksum", {0x02, 0x30, 0x30, 0x03, 0x66, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_ncu16l_frame(c.buffer), c.expected) << c.what;

  // The shorter candidate is no status reply; its leftovers hold no frame either.
  const Bytes tricky{0x02, 0x30, 0x35, 0x03, 0x6A, 0x00, 0x00, 0x03, 0xD7};
  // Skipping past the 5-byte frame leaves four bytes, too few for another frame.
  auto found = find_ncu16l_frame(tricky);
  ASSERT_TRUE(found);
  EXPECT_FALSE(parse_ncu16l_status(found->bytes));
  EXPECT_FALSE(find_ncu16l_frame(std::span(tricky).subspan(found->end)));
}

TEST(FindNcu6lFrame, Cases) {
  const Bytes reply{0x02, 0x03, 0x00, 0x80, 0x10, 0x02, 0x03, 0x3F, 0x21, 0x84};
  const Bytes query = build_ncu6l_status_query(3);
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Bytes garbage{0x00, 0xFF, 0x03, 0x80};
  Bytes bad_etx = reply;
  bad_etx[6] = 0x04;
  Bytes bad_sum = reply;
  bad_sum[7] ^= 0x01;
  // LEN = 255 announces 263 bytes; a complete frame behind it must wait until they are all there.
  const Bytes huge_header{0x02, 0x00, 0x00, 0x80, 0x10, 0xFF, 0x03, 0x00};

  // Length is eight header bytes plus the LEN byte at index 5: the reply with LEN 2 ends at 10,
  // the query with LEN 0 at 8. A frame with a wrong end byte or checksum is passed over, so the
  // query's end counts both frames, 18.
  const FinderCase cases[] = {
      {"empty", {}, std::nullopt},
      {"status reply", reply, FoundFrame{reply, 10}},
      {"request without data", query, FoundFrame{query, 8}},
      {"header only of a reply", Bytes(reply.begin(), reply.begin() + 8), std::nullopt},
      {"one data byte missing", Bytes(reply.begin(), reply.begin() + 9), std::nullopt},
      {"garbage before a frame", concat({garbage, reply}), FoundFrame{reply, 14}},
      {"wrong ETX moves on", concat({bad_etx, query}), FoundFrame{query, 18}},
      {"wrong checksum moves on", concat({bad_sum, query}), FoundFrame{query, 18}},
      {"LEN 255 waits", concat({huge_header, reply, query}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_ncu6l_frame(c.buffer), c.expected) << c.what;
}

// Random buffers, biased towards STX, ETX and frame pieces so the finders reach their deeper branches.
// Whatever the input, a finder returns a frame lying inside the buffer and ending at `end`.
TEST(Finders, RandomBuffersStayInBounds) {
  // A fixed seed makes every run test the same buffers.
  std::mt19937 rng(20240611);
  const Bytes pieces[] = {
      {0x02, 0x30, 0x35, 0x05, 0x80, 0x01, 0x40, 0x03, 0x30},
      build_ncu16l_unlock(3, 5),
      build_ncu16l_set_unlock_time(1, 700),
      {0x02, 0x03, 0x00, 0x80, 0x10, 0x02, 0x03, 0x3F, 0x21, 0x84},
      build_ncu6l_set_unlock_time(2, 3000),
  };
  // kind picks the next item: 0 a prefix of a known frame, 1 or 2 an STX, 3 an ETX, 4 to 9 a
  // random byte; lengths up to 300 can exceed the 263 bytes a LEN 255 header announces.
  std::uniform_int_distribution<int> byte(0, 255), kind(0, 9), length(0, 300);
  for (int round = 0; round < 20000; ++round) {
    Bytes buffer;
    const int target = length(rng);
    while (static_cast<int>(buffer.size()) < target) {
      const int k = kind(rng);
      if (k == 0) {
        const auto& p = pieces[byte(rng) % std::size(pieces)];
        // The prefix runs from one byte to the whole piece, so truncated frames are common.
        buffer.insert(buffer.end(), p.begin(), p.begin() + 1 + byte(rng) % p.size());
      } else if (k <= 2) {
        buffer.push_back(0x02);
      } else if (k == 3) {
        buffer.push_back(0x03);
      } else {
        buffer.push_back(static_cast<std::uint8_t>(byte(rng)));
      }
    }
    // An exact-size heap copy so ASan flags any read past the end.
    auto exact = std::make_unique<std::uint8_t[]>(buffer.size() + 1);
    std::copy(buffer.begin(), buffer.end(), exact.get());
    const std::span<const std::uint8_t> view(exact.get(), buffer.size());
    for (auto protocol : {BoardProtocol::ncu16l, BoardProtocol::ncu6l}) {
      // Each result must end inside the view, its bytes must equal the view just before that end,
      // and it must start with STX; parsing it must not read out of bounds either.
      auto found = find_frame(protocol, view);
      if (!found) continue;
      ASSERT_LE(found->end, view.size());
      ASSERT_GE(found->end, found->bytes.size());
      ASSERT_TRUE(std::equal(found->bytes.begin(), found->bytes.end(),
                             view.begin() + (found->end - found->bytes.size())));
      ASSERT_EQ(found->bytes.front(), 0x02);
      (void)parse_status(protocol, found->bytes);
    }
  }
}

}  // namespace
}  // namespace tavrin::protocol
