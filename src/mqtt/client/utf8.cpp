/*
 * Turns arbitrary bytes into valid UTF-8 and trims Unicode white space from valid text. utf8_lossy
 * walks the input once: it copies ASCII bytes and complete well-formed sequences unchanged, and
 * emits the replacement for each lead byte that cannot start a sequence and for each sequence cut
 * short. trim_unicode_space peels whole code points off each end with sequence_length and decode
 * and checks each one against is_white_space.
 */
#include "mqtt/client/utf8.hpp"

#include <cstdint>

namespace tavrin::mqtt::client {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  // These are the code points with the White_Space property: tab through carriage return, space,
  // NEL, no-break space and the listed spaces and separators.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`; 1 for anything that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t decode(std::string_view seq) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These are the bounds for the next continuation byte. The lead-specific limits apply to the
    // first one only and are reset to 80 to BF after it, so E0 A0 80 passes while E0 9F 80 is
    // refused.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lower = 0xA0;  // overlong
      if (lead == 0xED) upper = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lower = 0x90;  // overlong
      if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;  // the maximal subpart read so far; the offending byte starts afresh
    }
    // j stops at the byte that broke the sequence, so that byte is read again as a new lead. For
    // example, E2 82 41 gives one replacement and then "A".
    i = j;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading side: decode forwards.
  while (!text.empty()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text.front()));
    if (n > text.size() || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  // Trailing side: step back over continuation bytes to the lead byte.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // Steps back over at most three continuation bytes, the most that a four-byte sequence has.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
      --start;
    }
    std::string_view last = text.substr(start);
    // A final sequence that is cut short, or that has extra continuation bytes, stops the trim
    // instead of being decoded.
    if (sequence_length(static_cast<unsigned char>(last.front())) != last.size()) break;
    if (!is_white_space(decode(last))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

}  // namespace tavrin::mqtt::client
