#pragma once
// Texts that several modules must write identically: durations in log lines and outputs, and
// quoted strings in error messages; and the text forms they all read bytes and names in.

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

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD: any byte sequence (a
// broker payload, a file name, a child's output) can be shown and compared as text without failing.
std::string utf8_lossy(std::string_view bytes);

// The text with ASCII A-Z lower-cased and every other byte kept, whatever the locale.
std::string ascii_lower(std::string_view text);

}  // namespace tavrin
