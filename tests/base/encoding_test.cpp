/*
 * Pins base64 with the standard alphabet and padding: known texts both ways, round trips at
 * several lengths, line breaks inside the text, and the byte offset that a failed decode reports.
 */
#include "rover/trundled/base/encoding.h"

#include <gtest/gtest.h>

namespace trundled {
namespace {

TEST(Base64, KnownTextsBothWays) {
  const struct {
    // Held as std::string because the bytes may include zero; the row starting with \x00 passes
    // its length, as a plain C string would end at once.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x80", 4), "AP/+gA=="},
      {std::string("\x80", 1), "gA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Only length 256 reaches all byte values. The shorter ones vary the tail: 1 and 88 leave one
  // byte over a multiple of three, 2 leaves two.
  for (size_t len : {size_t{1}, size_t{2}, size_t{88}, size_t{256}}) {
    auto back = base64_decode(base64_encode(all.substr(0, len)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all.substr(0, len));
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  auto got = base64_decode("Zm9v\r\nYm\nFy\r\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "foobar");
  // A line break may even fall between the two padding characters.
  got = base64_decode("Zg=\n=\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "f");
}

TEST(Base64, ErrorsNameTheFirstBadByte) {
  const struct {
    const char* text;
    // Counted from zero. The cause decides which byte is named: "Zg==Zg==" gives 4, the first byte
    // after complete padding, but "Zg=x" gives 2, the padding character itself.
    int offset;
  } cases[] = {
      {"Zm9v!", 4},                    // not in the alphabet
      {"Zm-v", 2},                     // URL alphabet
      {"Z", 0},                        // incomplete quantum: its start
      {"Zm9vZg", 4},                   // missing padding
      {"Zm9", 0},    {"=", 0},         // padding too early
      {"Z===", 1},   {"Zg=", 3},       // padding cut short: the end
      {"Zg=x", 2},   {"Zg==Zg==", 4},  // data after the padding
      {"Zm8= ", 4},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

}  // namespace
}  // namespace trundled
