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

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOfAnyScriptAtBothEnds) {
  EXPECT_EQ(trim_white_space("  lock/1/open\r\n"), "lock/1/open");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80lock\xE2\x80\xA8\x0B"), "lock");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\xEF\xBF\xBDx\xEF\xBF\xBD"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
}

}  // namespace
}  // namespace tavrin
