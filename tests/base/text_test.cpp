#include "rover/trundled/base/text.h"

#include <gtest/gtest.h>

namespace trundled {
namespace {

TEST(Quote, EscapesLikeOurMessagesPrintThem) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\u0085", R"("\u0085")"},  // C1 control
      {"\u00a0", R"("\u00a0")"},  // no-break space
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},  // language tag
      {"h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a valid replacement character stays
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Text, TrimAndCaseAndHex) {
  EXPECT_EQ(trim(" \t\r\n\v\f a b \n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\u00a0x"), "\u00a0x");  // only ASCII blanks
  EXPECT_EQ(to_lower("AbC-\u00c9"), "abc-\u00c9");
  EXPECT_EQ(to_upper("#a1b2c3"), "#A1B2C3");
  EXPECT_EQ(hex_lower(std::string("\x00\xab\x7f\xff", 4)), "00ab7fff");
}

// Long runs of ASCII are checked eight bytes at a time: a fault just past
// such a run, or inside the last few bytes, is still found.
TEST(Text, ValidUtf8AroundRunsOfAscii) {
  const std::string run(13, 'a');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {run, true},
      {run + "caf\xc3\xa9 \xe2\x98\x95 \xf0\x9d\x84\x9e" + run, true},
      {run + "\xc3", false},                // cut short at the end
      {run + "\xc0\xaf" + run, false},      // overlong
      {run + "\xed\xa0\x80" + run, false},  // surrogate
      {run + "\xf4\x90\x80\x80", false},    // past U+10FFFF
      {std::string(8, 'a') + "\xff", false},
      {"\xff" + run, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << quote(c.text);
}

}  // namespace
}  // namespace trundled
