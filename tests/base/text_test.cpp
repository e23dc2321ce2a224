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

// Text in pieces, split anywhere, even inside a character: a prefix that no
// valid text can continue fails at the byte that makes it so, and a whole
// text is complete only on a character boundary.
TEST(Text, Utf8CheckerFailsAtTheFirstByteThatCannotBeCompleted) {
  const struct {
    std::string text;
    std::size_t fails_at;  // bytes fed when it fails; 0: never fails
    bool complete;
  } cases[] = {
      {"caf\xc3\xa9 \xe2\x98\x95 \xf0\x9d\x84\x9e", 0, true},
      {"caf\xc3", 0, false},              // a character left open
      {"ok\xc0\x80 and more", 3, false},  // no character starts with C0
      {"\xff", 1, false},
      {"\xe0\x80\x80", 2, false},      // overlong three-byte form
      {"\xed\xa0\x80", 2, false},      // surrogate
      {"\xf4\x90\x80\x80", 2, false},  // past U+10FFFF
      {"\xc3\xa9\xa9", 3, false},      // a continuation byte with no lead
  };
  for (const auto& c : cases) {
    // Fed byte by byte, and whole.
    Utf8Checker checker;
    std::size_t failed_at = 0;
    for (std::size_t i = 0; i < c.text.size() && failed_at == 0; ++i)
      if (!checker.feed(c.text.substr(i, 1))) failed_at = i + 1;
    EXPECT_EQ(failed_at, c.fails_at) << quote(c.text);
    EXPECT_EQ(checker.complete(), c.complete) << quote(c.text);
    Utf8Checker whole;
    EXPECT_EQ(whole.feed(c.text), c.fails_at == 0) << quote(c.text);
    if (c.fails_at != 0) {
      EXPECT_FALSE(checker.feed("x")) << "a failure is for good";
    }
  }
}

}  // namespace
}  // namespace trundled
