#pragma once
// Trimming of white space as users of the configuration expect it: every Unicode white-space
// character, not just ASCII blanks, so that a host pasted with a no-break space still counts as blank.

#include <string_view>

namespace tavrin {

// The text without Unicode white space (UTF-8 encoded) at either end. Invalid UTF-8 is kept as is.
std::string_view trim_white_space(std::string_view text);

}  // namespace tavrin
