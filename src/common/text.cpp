#include "common/text.hpp"

#include <fmt/format.h>

namespace tavrin {

std::string duration_text(std::chrono::nanoseconds d) {
  struct Unit {
    std::uint64_t nanos;
    const char* name;
    int digits;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000ULL, "s", 9}, {1'000'000ULL, "ms", 6}, {1'000ULL, "\u00b5s", 3}, {1ULL, "ns", 0}};
  const std::uint64_t n = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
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

}  // namespace tavrin
