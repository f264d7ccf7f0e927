/*
 * Tests the bridge admin form helpers. parse_form_fields turns a page's select and input controls
 * into an ordered list of name/value pairs. form_field and set_form_field read and rewrite the
 * first pair of a name, and encode_form_pairs with push_form_part build the percent-encoded parts
 * of a submission. Values enter through latin1_to_utf8 and are sent back in the page's own
 * single-byte encoding. page_markup and response_body are checked for blanking value attributes
 * and for cutting an HTTP reply down to its body.
 */
#include "bridge/admin/form.hpp"

#include <gtest/gtest.h>

#include "bridge/admin/bridge_admin.hpp"
#include "support/sim_bridge_web.hpp"

namespace tavrin::bridge::admin {
namespace {

using namespace std::string_literals;

// Each case pairs a page fragment with the exact fields the parser must give. The cases pin down
// its pattern rules: only double-quoted attributes count, value must come before selected, element
// and type names match in any case, and attribute names match case-sensitively.
TEST(ParseFormFields, ReadsControlsTheWayTheModuleWritesThem) {
  struct Case {
    const char* what;
    std::string page;
    Form fields;
  };
  // The unclosed-select case shows that a select's options are searched up to its closing tag or
  // the page's end. Both a and b therefore pick up the later selected option 2.
  const Case cases[] = {
      {"second option selected",
       R"(<select name="fsipmd"><option value="0">DHCP</option><option value="1" selected>Static</option></select>)",
       {{"fsipmd", "1"}}},
      {"no option selected",
       R"(<select name="fsipmd"><option value="0">a</option></select>)",
       {{"fsipmd", ""}}},
      {"select without attributes is not matched", R"(<select><option value="1" selected></select>)", {}},
      {"select and option tags in capitals",
       R"(<SELECT name="m"><OPTION value="7" SELECTED>x</OPTION></SELECT>)",
       {{"m", "7"}}},
      {"selected before value is not recognised",
       R"(<select name="m"><option selected value="2"></select>)",
       {{"m", ""}}},
      {"selected option of a later select does not leak into an earlier one",
       R"(<select name="a"><option value="1"></select><select name="b"><option value="2" selected></select>)",
       {{"a", ""}, {"b", "2"}}},
      {"select without closing tag reaches to the end of the page",
       R"(<select name="a"><option value="1"><select name="b"><option value="2" selected>)",
       {{"a", "2"}, {"b", "2"}}},
      {"submit, button and reset inputs in any case are left out",
       R"(<input type="Submit" name="formbutton1" value="Apply"><input type="BUTTON" name="b" value="x">)"
       R"(<input type="reset" name="r" value="y"><input type="text" name="t" value="v">)",
       {{"t", "v"}}},
      {"input without value attribute", R"(<input type="text" name="ftip4">)", {{"ftip4", ""}}},
      {"unchecked checkbox still gives its value",
       R"(<input type="checkbox" name="c" value="1">)",
       {{"c", "1"}}},
      {"input without name is skipped",
       R"(<input type="text" value="1"><input name="n" value="2">)",
       {{"n", "2"}}},
      {"single-quoted and unquoted attributes are not recognised",
       R"(<input name='a' value='1'><input name=b value=2>)",
       {}},
      {"a longer attribute name ending in name is another attribute",
       R"(<input devname="first" name="second" value="v">)",
       {{"second", "v"}}},
      {"a quoted value is read whole, \">\" included",
       R"(<input type="text" name="ftdvname" value="Nord>Sud" size="16"><input name="n" value="2">)",
       {{"ftdvname", "Nord>Sud"}, {"n", "2"}}},
      {"attribute-like text inside another attribute's value is no attribute",
       R"(<input title="x name=" name="a" data-x=" value=" value="real">)",
       {{"a", "real"}}},
      {"a selected option whose value holds \">\"",
       R"(<select name="m"><option value="a>b" selected>A</option></select>)",
       {{"m", "a>b"}}},
      {"element name in any case", R"(<INPUT name="x" value="1"><Input name="y">)", {{"x", "1"}, {"y", ""}}},
      {"attribute names are case-sensitive", R"(<input NAME="x" value="1">)", {}},
      {"duplicate names are kept in page order",
       R"(<input name="d" value="1"><input name="d" value="2">)",
       {{"d", "1"}, {"d", "2"}}},
      {"empty page", "", {}},
      {"unterminated tag", R"(<input name="a" value="1")", {}},
      {"binary bytes around a field",
       "\x00\xff\xfe<input name=\"a\" value=\"\xc3\xa9\">\x80"s,
       {{"a", "\xc3\xa9"}}},
  };
  // The description is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(parse_form_fields(c.page), c.fields) << c.what;
}

TEST(ParseFormFields, SimulatedSystemPage) {
  testing::SimBridgeWeb::Settings s;
  s.mode = "1";
  // The simulated page is decoded from Latin-1 first, which is why the accented device name comes
  // out as UTF-8. Both formbutton inputs are submit-like, so they are absent.
  const Form form = parse_form_fields(latin1_to_utf8(testing::SimBridgeWeb::system_page(s)));
  EXPECT_EQ(form_field(form, "fsipmd"), "1");
  EXPECT_EQ(form_field(form, "ftdvname"), "Entr\u00e9e-Nord");
  EXPECT_EQ(form_field(form, "ftsm1"), "255");
  EXPECT_FALSE(form_field(form, "formbutton1"));
  EXPECT_FALSE(form_field(form, "formbutton2"));
}

// Pages a hostile or broken peer may send: the parser must finish and give what the patterns allow.
TEST(ParseFormFields, HostilePagesFinish) {
  // None of the 100000 selects is closed, so each one sees the single selected option at the very
  // end, and every field reads 9.
  std::string many_selects;
  for (int i = 0; i < 100000; ++i) many_selects += "<select name=\"s\"><option value=\"1\">";
  many_selects += "<option value=\"9\" selected>";
  const Form selects = parse_form_fields(many_selects);
  ASSERT_EQ(selects.size(), 100000u);
  EXPECT_EQ(selects.front().value, "9");
  EXPECT_EQ(selects.back().value, "9");

  // This is a 3 MiB page with an unterminated "<input " every 64 bytes and no '>' anywhere, so no
  // tag ever ends and no field comes out.
  std::string open_tags(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < open_tags.size(); i += 64) open_tags.replace(i, 7, "<input ");
  EXPECT_TRUE(parse_form_fields(open_tags).empty());

  std::string binary(2 * 1024 * 1024, '\0');
  // Because 131 is odd, the bytes cycle through all 256 values; for i = 0, 1, 2 the bytes are 0,
  // 131 and 262 % 256 = 6.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 256);
  parse_form_fields(latin1_to_utf8(binary));
  // The result is discarded; the call only has to return.
  parse_form_fields(binary);  // not even valid UTF-8
}

// Only letters, digits and -._~ pass unchanged. Every other byte becomes %XX with upper-case hex,
// including each of the two bytes of a UTF-8 é and a NUL.
TEST(FormUrlencode, PercentEncodesEveryByteButUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"p&s=w+rd x", "p%26s%3Dw%2Brd%20x"},
      {"\u00e9", "%C3%A9"},
      {"a/b?c#d%", "a%2Fb%3Fc%23d%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

// A lookup of A misses a, so names match case-sensitively. set_form_field rewrites only the first
// a and leaves the later duplicate, and a missing name gives an error that names the field.
TEST(FormFunctions, FirstFieldWinsInLookupAndReplacement) {
  Form form{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(form_field(form, "a"), "1");
  EXPECT_FALSE(form_field(form, "A"));
  ASSERT_TRUE(set_form_field(form, "a", "x"));
  EXPECT_EQ(form, (Form{{"a", "x"}, {"b", "2"}, {"a", "3"}}));
  auto missing = set_form_field(form, "fsipmd", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bridge form missing field fsipmd");
}

// The é is UTF-8 in the Form but is sent as the single byte %E9, so encode_form_pairs converts
// back to Latin-1 before percent-encoding. The apply button pair is pushed last.
TEST(FormFunctions, EncodesPairsInFormOrderThenTheApplyButton) {
  Form form{{"ftdvname", "Entr\u00e9e Nord"}, {"a&b", "c=d"}, {"empty", ""}};
  auto parts = encode_form_pairs(form);
  push_form_part(parts, apply_button_pair());
  EXPECT_EQ(parts, (std::vector<std::string>{"ftdvname=Entr%E9e%20Nord", "a%26b=c%3Dd",
                                             "empty=", "formbutton1=Apply"}));
}

// With duplicates, only the first occurrence of each name is sent, carrying the value form_field
// reads. The second ftip1 and the second r are dropped.
TEST(FormFunctions, ARepeatedNameIsSentOnceWithTheValueEveryLookupReads) {
  Form form{{"ftip1", "10"}, {"r", "a"}, {"ftip1", "99"}, {"r", "b"}};
  ASSERT_TRUE(set_form_field(form, "ftip1", "172"));
  EXPECT_EQ(encode_form_pairs(form), (std::vector<std::string>{"ftip1=172", "r=a"}));
}

// Both value and VALUE are emptied, including a quoted value that holds >, while the form's action
// text is kept.
TEST(PageMarkup, EmptiesEveryValueAttributeAndKeepsTheRest) {
  EXPECT_EQ(page_markup(R"(<form action="/LOGIN"><input name="ftdvname" value="LOGIN>x" VALUE="y"></form>)"),
            R"(<form action="/LOGIN"><input name="ftdvname" value="" value=""></form>)");
}

TEST(FormFunctions, ValuesGoBackInThePagesOwnBytes) {
  // Every byte a page can hold comes back as itself, also bytes that look like UTF-8 on their own.
  std::string every_byte;
  // The round trip over all 256 bytes shows that latin1_to_utf8 and utf8_to_latin1 undo each other
  // for any byte a page holds.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  EXPECT_EQ(utf8_to_latin1(latin1_to_utf8(every_byte)), every_byte);
  // In the page, C3 and A9 are two separate Latin-1 characters, so they go out as %C3%A9 and are
  // not folded into one é.
  EXPECT_EQ(encode_form_pairs({{"n", latin1_to_utf8("Entr\xC3\xA9"
                                                    "e \xFF")}}),
            std::vector<std::string>{"n=Entr%C3%A9e%20%FF"});

  // What no page can hold is kept as it is.
  const std::pair<std::string, std::string> kept[] = {
      {"\u20ac", "\xE2\x82\xAC"},    // above U+00FF
      {"\xC3", "\xC3"},              // a lead byte at the end
      {"\xC3(", "\xC3("},            // a lead byte without its continuation
      {"\xC4\x80", "\xC4\x80"},      // U+0100
      {"\xA9\xC3\xA9", "\xA9\xE9"},  // a stray continuation byte, then é
  };
  // utf8_to_latin1 converts only well-formed two-byte sequences up to U+00FF. Anything else passes
  // through byte for byte, as in the last case: the stray A9 is kept and the following C3 A9
  // becomes E9.
  for (const auto& [in, out] : kept) EXPECT_EQ(utf8_to_latin1(in), out) << in;
}

// A body is cut out only when the text starts with upper-case HTTP/ and holds a blank line. The
// first CRLF CRLF ends the head, so later blank lines stay in the body; any other text comes back
// whole.
TEST(ResponseBody, SplitsOnlyRealHttpReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.0 200 OK\r\nA: b\r\n\r\n<html>", "<html>"},
      {"HTTP/1.0 200 OK\r\nA: b\r\n\r\nx\r\n\r\ny", "x\r\n\r\ny"},
      {"HTTP/1.0 200 OK\r\nA: b\r\n", "HTTP/1.0 200 OK\r\nA: b\r\n"},
      {"<html>\r\n\r\nbody", "<html>\r\n\r\nbody"},
      {"HTTP/", "HTTP/"},
      {"HTTP/\r\n\r\n", ""},
      {"http/1.0 200\r\n\r\nb", "http/1.0 200\r\n\r\nb"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(response_body(in), out) << in;
}

// Bytes 80 and FF become the two-byte sequences C2 80 and C3 BF, while 00 and 7F stay single
// bytes.
TEST(Latin1, EveryByteBecomesTheCharacterOfItsCode) {
  EXPECT_EQ(latin1_to_utf8("Entr\xE9"
                           "e"),
            "Entr\u00e9e");
  EXPECT_EQ(latin1_to_utf8(std::string("\x00\x7f\x80\xff", 4)), std::string("\x00\x7f\xc2\x80\xc3\xbf", 6));
}

}  // namespace
}  // namespace tavrin::bridge::admin
