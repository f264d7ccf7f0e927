#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tavrin {
namespace {

TEST(DurationText, LargestUnitWithTrailingZerosDropped) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {1s, "1s"},     {1500ms, "1.5s"},   {400ms, "400ms"},  {15s, "15s"},      {250ms, "250ms"},
      {2000ms, "2s"}, {1001ms, "1.001s"}, {1us, "1\u00b5s"}, {1500us, "1.5ms"}, {999ns, "999ns"},
      {0ns, "0ns"},   {60000ms, "60s"},   {90s, "90s"},      {1ns, "1ns"},      {1234567ns, "1.234567ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text) << c.d.count();
}

TEST(DurationText, MillisecondCountsOfAnySizeAreWritten) {
  EXPECT_EQ(duration_text_ms(0), "0ns");
  EXPECT_EQ(duration_text_ms(250), "250ms");
  EXPECT_EQ(duration_text_ms(1500), "1.5s");
  EXPECT_EQ(duration_text_ms(9'223'372'036'854ULL), "9223372036.854s");
  EXPECT_EQ(duration_text_ms(18'446'744'073'709'551'615ULL), "18446744073709551.615s");
  EXPECT_EQ(duration_text_ms(18'446'744'073'709'551'000ULL), "18446744073709551s");
  EXPECT_EQ(duration_text_ms(10'000'000'000'000'100ULL), "10000000000000.1s");
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted("ncu16"), "\"ncu16\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("x\ny\t\x01"), "\"x\\ny\\t\\u{1}\"");
  EXPECT_EQ(quoted(""), "\"\"");
}

TEST(JsonString, EscapesByTheJsonRules) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"/slash", R"("/slash")"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x92", "\"caf\xC3\xA9 \xF0\x9F\x94\x92\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json);
}

// A log line shows at most 200 characters of a topic, never half of one, and the whole length.
TEST(ShownTopic, CutsALongTopicAtTwoHundredCharacters) {
  const std::string e = "\xC3\xA9";
  std::string two_hundred_e;
  for (int i = 0; i < 200; ++i) two_hundred_e += e;
  struct Case {
    std::string topic;
    std::string shown;
  };
  const Case cases[] = {
      {"tavrin/1/lock/2/command", "tavrin/1/lock/2/command"},
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026 (201 bytes)"},
      {std::string(65535, 'a'), std::string(200, 'a') + "\u2026 (65535 bytes)"},
      {two_hundred_e, two_hundred_e},
      {two_hundred_e + "x", two_hundred_e + "\u2026 (401 bytes)"},
      {std::string(199, 'a') + e + "x", std::string(199, 'a') + e + "\u2026 (202 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_topic(c.topic), c.shown) << c.topic.substr(0, 40);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},
      {"\xE2\x82", r},  // truncated: one replacement
      {"\xE2\x82z", r + "z"},
      {"\xC0\xAF", r + r},                  // overlong lead bytes are invalid alone
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x94", r},
      {"\x80\x80", r + r},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace tavrin
