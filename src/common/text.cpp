/*
 * Formats durations, quoted and JSON strings and shortened topics, and repairs byte strings into
 * valid UTF-8. json_string runs its input through utf8_lossy first, so its output never carries an
 * invalid sequence; quoted escapes control bytes but passes bytes from 0x80 up unchanged.
 */
#include "common/text.hpp"

#include <fmt/format.h>

namespace tavrin {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  struct Unit {
    std::uint64_t nanos;
    const char* name;
    int digits;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000ULL, "s", 9}, {1'000'000ULL, "ms", 6}, {1'000ULL, "\u00b5s", 3}, {1ULL, "ns", 0}};
  const std::uint64_t n = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Units run from largest down and the first not above n is used; ns always matches, so zero and
  // negative durations give "0ns". For 1'500'000 ns: 1 ms with fraction 500000, padded to six
  // digits and trimmed to "5", giving "1.5ms".
  for (const Unit& unit : kUnits) {
    if (n < unit.nanos && unit.nanos != 1) continue;
    std::string text = std::to_string(n / unit.nanos);
    std::uint64_t frac = n % unit.nanos;
    if (frac != 0) {
      std::string digits = fmt::format("{:0{}}", frac, unit.digits);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + unit.name;
  }
  return "0ns";
}

std::string duration_text_ms(std::uint64_t millis) {
  constexpr std::uint64_t kMaxInNanos = static_cast<std::uint64_t>(INT64_MAX) / 1'000'000ULL;
  // Above this many milliseconds the nanosecond count would overflow int64, so the text is built
  // in whole seconds with up to three decimals: a remainder of 250 gives ".25".
  if (millis <= kMaxInNanos) return duration_text(std::chrono::milliseconds(millis));
  std::string text = std::to_string(millis / 1000);
  if (const std::uint64_t frac = millis % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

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
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // Leads from 0x80 to 0xC1 and from 0xF5 up match no branch, and each such byte becomes one
    // replacement.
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
    // Only the first continuation byte has the narrowed bounds; each later one is checked against
    // 0x80 to 0xBF.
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
    // On a short sequence, i moves to the byte that failed, which is read again as a lead: E2 82
    // 41 gives one replacement, then "A".
    i = j;
  }
  return out;
}

std::string json_string(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string shown_topic(std::string_view topic) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < topic.size(); ++i) {
    // Every byte but a continuation byte starts a character.
    if ((static_cast<unsigned char>(topic[i]) & 0xC0) == 0x80) continue;
    // Characters are counted by their lead bytes; when the one at index kTopicShownChars is
    // reached, the text is cut before it, so a topic of exactly that many characters is returned
    // whole.
    if (chars++ == kTopicShownChars) {
      return fmt::format("{}\u2026 ({} bytes)", topic.substr(0, i), topic.size());
    }
  }
  return std::string(topic);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so UTF-8 sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavrin
