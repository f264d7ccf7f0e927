#pragma once
// Text helpers for bytes that arrive from the broker: any byte sequence must be shown and compared
// as UTF-8 text without failing.

#include <string>
#include <string_view>

namespace tavrin::mqtt::client {

// The bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tavrin::mqtt::client
