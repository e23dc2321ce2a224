/*
 * Checks the JSON helpers: how numbers are written, compact and pretty output, compacting text
 * without changing its tokens, parsing exactly one value, and member lookup that ignores case.
 */
#include "rover/trundled/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trundled {
namespace {

TEST(Json, NumbersAreWrittenShortest) {
  // Whole values that fit int64_t are written as integers, so 1e15 has no exponent. The range is
  // lopsided: -2^63 fits, but 2^63 is one too large and stays a float.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {-3.0, "-3"},
      {0.0, "0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {1e15, "1000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63 does not fit
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_compact(json_number(c.value)), c.text) << c.value;
  // An integer has no negative zero, so turning this whole value into one would lose the sign.
  EXPECT_TRUE(json_number(-0.0).is_number_float()) << "-0 keeps its sign";
}

TEST(Json, CompactAndPrettyText) {
  Json v = Json::object();
  v["b"] = json_number(2.0);
  v["a"] = Json::array({true, nullptr, "x"});
  EXPECT_EQ(json_compact(v), R"({"b":2,"a":[true,null,"x"]})");
  EXPECT_EQ(json_pretty(v), "{\n  \"b\": 2,\n  \"a\": [\n    true,\n    null,\n    \"x\"\n  ]\n}");
  // Text that is not UTF-8 must not make the writer throw.
  EXPECT_EQ(json_compact(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(Json, CompactTextKeepsTokensAsWritten) {
  // Going through parsed values would turn 1.50 into 1.5. White space goes only outside strings,
  // and the escaped quote must not end the string, or the space before y would be lost.
  EXPECT_EQ(json_compact_text(" {\"a b\" : [1.50 ,\n\t2e3], \"q\":\"x\\\" y\" }\r\n"),
            R"({"a b":[1.50,2e3],"q":"x\" y"})");
}

TEST(Json, ParseOneValue) {
  auto got = json_parse(" {\"z\":1,\"a\":[2.5]}\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(json_compact(*got), R"({"z":1,"a":[2.5]})") << "member order is kept";

  // "{} x" is here because a complete value followed by more text is an error too.
  for (const char* bad : {"", "{", "{} x", "[1,]", "{\"a\" 1}", "nul"}) {
    auto err = json_parse(bad);
    ASSERT_FALSE(err) << bad;
    EXPECT_NE(err.error().message().find("parse error"), std::string::npos)
        << err.error().message();
  }
}

TEST(Json, FindMemberIgnoringCase) {
  // TYPE comes before type, so a search that took the first match regardless of case would return
  // "upper" for "type".
  auto obj = *json_parse(R"({"TYPE":"upper","Id":7,"type":"exact"})");
  ASSERT_NE(find_member_ci(obj, "type"), nullptr);
  EXPECT_EQ(*find_member_ci(obj, "type"), "exact") << "an exact match wins";
  EXPECT_EQ(*find_member_ci(obj, "Type"), "upper") << "else the first match";
  EXPECT_EQ(*find_member_ci(obj, "ID"), 7);
  EXPECT_EQ(find_member_ci(obj, "missing"), nullptr);
  EXPECT_EQ(find_member_ci(Json::array({1}), "type"), nullptr);
}

}  // namespace
}  // namespace trundled
