#pragma once
// Texts that several modules must write identically: durations in log lines and outputs, and
// quoted strings in error messages.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin {

// A duration as a decimal number in the largest of s, ms, µs, ns in which it is at least 1, with the
// fraction's trailing zeros dropped: 1s, 1.5s, 400ms, 15s, 0ns.
std::string duration_text(std::chrono::nanoseconds d);

// The same for a millisecond count; any 64-bit count (configured values are not bounded above, and
// nanoseconds overflow past about 292 years).
std::string duration_text_ms(std::uint64_t millis);

// The text between double quotes, with a backslash before a quote or backslash and control
// characters written as escapes (\n, \t, \r, \0 and \u{XX} for the rest).
std::string quoted(std::string_view text);

}  // namespace tavrin
