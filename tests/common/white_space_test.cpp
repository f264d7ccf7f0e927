#include "common/white_space.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(TrimWhiteSpace, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\t\r\n x\v\f", "x"},
      {"\u00a0host\u2003", "host"},
      {"\u3000\u200a\u0085", ""},
      {"\u00e9", "\u00e9"},        // a non-space two-byte character stays
      {"x\u200b", "x\u200b"},      // zero-width space is not white space
      {"\xff \xff", "\xff \xff"},  // invalid UTF-8 kept
      {" \xe2\x80", "\xe2\x80"},   // truncated sequence kept
      // Overlong encodings of a blank are invalid UTF-8, not blanks.
      {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavrin
