#pragma once
// Texts that several modules must write identically: durations in log lines and outputs, quoted
// strings in error messages, JSON strings in payloads, topics in log lines; and the text forms they
// all read bytes and names in.

#include <chrono>
#include <cstddef>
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

// A JSON string literal: quote, backslash and control characters escaped (\b \t \n \f \r, else
// \u00xx in lower case), everything else as UTF-8; invalid UTF-8 becomes U+FFFD so the document
// stays valid.
std::string json_string(std::string_view text);

// Characters of a topic that a log line shows; a longer topic is cut there.
inline constexpr std::size_t kTopicShownChars = 200;

// A topic (or subscription filter) as a log line or an error shows it: whole up to kTopicShownChars
// characters, else the first kTopicShownChars, "…" and its whole length, "a/b/c… (65535 bytes)", so
// that a topic of up to 64 KiB does not flood the log. Characters are UTF-8 sequences: the cut never
// splits one.
std::string shown_topic(std::string_view topic);

// The text with ASCII A-Z lower-cased and every other byte kept, whatever the locale.
std::string ascii_lower(std::string_view text);

}  // namespace tavrin
