/*
 * Checks the Firmata byte codec in two parts: a streaming parser that is fed arbitrary slices of
 * the wire, and the 7-bit packing of payloads. A parser keeps an unfinished message between feeds,
 * so each table row gets its own parser and splits its input at a chosen point. One feed can
 * return both finished messages and an error. After each row the same parser is fed a valid frame,
 * to prove that nothing was left behind.
 */
#include "rover/trundled/firmata/codec.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace trundled {
namespace {

using testing::bytes;

FirmataMessage fixed(uint8_t command, std::string data) {
  return {command, std::move(data), false};
}
FirmataMessage sysex(uint8_t command, std::string data) { return {command, std::move(data), true}; }

struct FeedCase {
  const char* name;
  std::vector<std::string> feeds;                 // one Feed call each
  // Needs one entry per feed, because the loop indexes both lists with the same i; a feed that
  // completes nothing takes an empty entry.
  std::vector<std::vector<FirmataMessage>> want;  // per call
  // Errors of earlier calls are not compared, so a row that is meant to fail has to do so in its
  // last feed.
  std::string want_error;                         // of the last call
};

TEST(FirmataParser, Table) {
  // In "no running status", 0x91 takes 0x7F and 1 as its two data bytes; the 2 left over starts no
  // message and is dropped without an error.
  const std::vector<FeedCase> cases = {
      {"sysex", {bytes({0xF0, 0x79, 0x02, 0x05, 0xF7})}, {{sysex(0x79, bytes({2, 5}))}}, ""},
      {"sysex split",
       {bytes({0xF0, 0x79}), bytes({0x02}), bytes({0x05, 0xF7})},
       {{}, {}, {sysex(0x79, bytes({2, 5}))}},
       ""},
      {"sysex without data", {bytes({0xF0, 0x6B, 0xF7})}, {{sysex(0x6B, "")}}, ""},
      {"set pin mode split",
       {bytes({0xF4, 0x05}), bytes({0x01})},
       {{}, {fixed(0xF4, bytes({5, 1}))}},
       ""},
      {"no running status",
       {bytes({0x91, 0x7F, 0x01, 0x02})},
       {{fixed(0x91, bytes({0x7F, 1}))}},
       ""},
      {"one data byte", {bytes({0xC3}), bytes({0x01})}, {{}, {fixed(0xC3, bytes({1}))}}, ""},
      {"complete by themselves",
       {bytes({0xB0, 0xFF, 0xF7})},
       {{fixed(0xB0, ""), fixed(0xFF, ""), fixed(0xF7, "")}},
       ""},
      {"new command drops a half message",
       {bytes({0xE0, 0x01, 0xF9, 0x02, 0x05})},
       {{fixed(0xF9, bytes({2, 5}))}},
       ""},
      {"sysex start drops a half message",
       {bytes({0xE0, 0x01, 0xF0, 0x01, 0x01, 0xF7})},
       {{sysex(0x01, bytes({1}))}},
       ""},
      {"empty sysex",
       {bytes({0xF0, 0xF7})},
       {{}},
       "Firmata SysEx message is missing a feature byte"},
      {"command inside sysex",
       {bytes({0xF0, 0x01, 0xF0})},
       {{}},
       "invalid 8-bit value 0xf0 inside Firmata SysEx"},
      {"message before the failure is kept",
       {bytes({0xC0, 0x01, 0xF0, 0x01, 0x91, 0x01})},
       {{fixed(0xC0, bytes({1}))}},
       "invalid 8-bit value 0x91 inside Firmata SysEx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirmataParser p;
    for (std::size_t i = 0; i < c.feeds.size(); ++i) {
      auto r = p.feed(c.feeds[i]);
      // Also compared on a failing feed: C0 01 is delivered although the 0x91 later in the same
      // bytes breaks the SysEx.
      EXPECT_EQ(r.messages, c.want[i]) << "feed " << i;
      if (i + 1 == c.feeds.size()) {
        EXPECT_EQ(r.error.message(), c.want_error);
      }
    }
    // Whatever happened, the parser is idle and usable again.
    auto again = p.feed(bytes({0xF0, 0x79, 0xF7}));
    EXPECT_FALSE(again.error);
    EXPECT_EQ(again.messages, std::vector<FirmataMessage>{sysex(0x79, "")});
  }
}

TEST(FirmataParser, RefusesAnOverlongSysexAndRecovers) {
  FirmataParser p(4);
  // The limit counts the bytes after 0xF0, command byte included: 1, 2, 3, 4 fit, and the 5 that
  // opens the next feed is one too many.
  EXPECT_FALSE(p.feed(bytes({0xF0, 1, 2, 3, 4})).error);  // exactly the limit
  auto r = p.feed(bytes({5, 0xF7, 0xC0, 0x01}));
  EXPECT_EQ(r.error.message(), "Firmata SysEx message is longer than 4 bytes");
  EXPECT_TRUE(r.messages.empty());
  // The rest of that call was not looked at; the parser starts afresh.
  EXPECT_EQ(p.feed(bytes({0xC0, 0x01})).messages,
            std::vector<FirmataMessage>{fixed(0xC0, bytes({1}))});
}

TEST(Firmata7Bit, Decode) {
  struct Case {
    std::string in;
    std::string want;
    std::string want_error;
  };
  // Each byte travels as its low seven bits, then its top bit: 0x7F, 1 gives 0x7F + 128 = 0xFF. A
  // second byte of 2 or a first byte of 0x80 cannot come from that split, and the error gives the
  // offset where the pair starts.
  const std::vector<Case> cases = {
      {bytes({0x48, 0, 0x69, 0}), "Hi", ""},
      {"", "", ""},
      {bytes({0x7F, 1}), bytes({0xFF}), ""},
      {bytes({0x41, 2}), "", "invalid Firmata 7-bit pair at byte 0"},
      {bytes({0x41, 0, 0x80, 0}), "", "invalid Firmata 7-bit pair at byte 2"},
      {bytes({0x41, 0, 0x42}), "", "Firmata 7-bit payload has odd length 3"},
  };
  for (const auto& c : cases) {
    auto r = decode_firmata7_bit(c.in);
    // Read before r is tested, so a successful result must give an error with an empty message
    // here.
    EXPECT_EQ(r.error().message(), c.want_error);
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // All 256 values, so both top bits meet every pattern of the low seven.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  EXPECT_EQ(*decode_firmata7_bit(encode_firmata7_bit(all)), all);
  // Pins the encoder's order on its own: 0xC8 is 0x48 plus the top bit, low part first.
  EXPECT_EQ(encode_firmata7_bit(bytes({0xC8})), bytes({0x48, 0x01}));
}

}  // namespace
}  // namespace trundled
