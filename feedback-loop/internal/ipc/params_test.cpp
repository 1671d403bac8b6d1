/*
 * Table tests for the parameter readers. Each case puts one value under "k" and reads it with a
 * default of -1, so a want of -1 marks a fallback to the default. The cases cover truncation,
 * saturation, text prefixes and the kinds that are refused.
 */
#include "internal/ipc/params.h"

#include <limits>

#include <gtest/gtest.h>

namespace vesk::ipc {
namespace {

using nlohmann::json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Each case puts `value` under "k" (absent when `absent`).
struct ValueCase {
  const char* name;
  json value;
  bool absent = false;
};

// An absent case gives an empty object, so the key is missing rather than null.
json paramsOf(const ValueCase& c) {
  if (c.absent) return json::object();
  return json{{"k", c.value}};
}

TEST(ParamsTest, IntParam) {
  struct Case {
    ValueCase in;
    int64_t want;
  };
  // A number past the range saturates (1e300 gives kMax), but a text past it overflows in
  // leadingInt and gives the default. "1e3" reads 1 because the text reading stops at 'e'.
  const Case cases[] = {
      {{"2.9", 2.9}, 2},
      {{"-2.9", -2.9}, -2},
      {{"text 12abc", "12abc"}, 12},
      {{"text +4", "+4"}, 4},
      {{"text -7", "-7"}, -7},
      {{"text padded 7", " 7 "}, 7},
      {{"text with Unicode space",
        "\u3000"
        "7"},
       7},
      {{"text 1e3", "1e3"}, 1},
      {{"1e300", 1e300}, kMax},
      {{"-1e300", -1e300}, kMin},
      {{"uint64 max", std::numeric_limits<uint64_t>::max()}, kMax},
      {{"text int64 min", "-9223372036854775808"}, kMin},
      {{"text past int64", "9223372036854775808"}, -1},
      {{"text 0.75", "0.75"}, 0},
      {{"text abc", "abc"}, -1},
      {{"text sign only", "-"}, -1},
      {{"empty text", ""}, -1},
      {{"true", true}, -1},
      {{"null", nullptr}, -1},
      {{"list", json::array()}, -1},
      {{"absent", nullptr, true}, -1},
  };
  // The streamed name labels a failing case.
  for (const Case& c : cases) EXPECT_EQ(intParam(paramsOf(c.in), "k", -1), c.want) << c.in.name;
}

TEST(ParamsTest, FloatParam) {
  struct Case {
    ValueCase in;
    double want;
  };
  // "1e" gives 1: decimalPrefix takes an exponent only when its digits follow. Unreadable text
  // ("abc", "inf", hex) and "1e999", which from_chars rejects as out of range, give 0 rather than
  // the default.
  const Case cases[] = {
      {{"2.9", 2.9}, 2.9},
      {{"-2.9", -2.9}, -2.9},
      {{"integer", 3}, 3},
      {{"text 12abc", "12abc"}, 12},
      {{"text +4", "+4"}, 4},
      {{"text padded 7", " 7 "}, 7},
      {{"text 1e3", "1e3"}, 1000},
      {{"text 1e (incomplete exponent)", "1e"}, 1},
      {{"text .5", ".5"}, 0.5},
      {{"1e300", 1e300}, 1e300},
      {{"text 0.75", "0.75"}, 0.75},
      {{"text abc", "abc"}, 0},
      {{"text inf", "inf"}, 0},
      {{"text hex", "0x10"}, 0},
      {{"text out of range", "1e999"}, 0},
      {{"true", true}, -1},
      {{"null", nullptr}, -1},
      {{"list", json::array()}, -1},
      {{"absent", nullptr, true}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(floatParam(paramsOf(c.in), "k", -1), c.want) << c.in.name;
}

TEST(ParamsTest, StringAndBoolParams) {
  EXPECT_EQ(stringParam(json{{"k", "  word\t"}}, "k", "def"), "word");
  EXPECT_EQ(stringParam(json{{"k", "   "}}, "k", "def"), "def");
  EXPECT_EQ(stringParam(json{{"k", 7}}, "k", "def"), "def");
  EXPECT_EQ(stringParam(json::object(), "k", "def"), "def");
  // Params that are not an object read like an empty object.
  EXPECT_EQ(stringParam(json(nullptr), "k", "def"), "def");  // absent params

  EXPECT_TRUE(boolParam(json{{"k", true}}, "k", false));
  EXPECT_FALSE(boolParam(json{{"k", false}}, "k", true));
  // The text "false" is not a boolean, so the default is kept.
  EXPECT_TRUE(boolParam(json{{"k", "false"}}, "k", true));
  EXPECT_FALSE(boolParam(json{{"k", nullptr}}, "k", false));
  EXPECT_TRUE(boolParam(json::array(), "k", true));
}

TEST(ParamsTest, ParseTopicParams) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parseTopicParams(json{{"topics", "vesk.fs.changed"}}), V{"vesk.fs.changed"});
  EXPECT_EQ(parseTopicParams(json::parse(R"({"topics":["vesk.fs.changed",7,null]})")),
            V{"vesk.fs.changed"});
  // Topic texts are kept as given, untrimmed.
  EXPECT_EQ(parseTopicParams(json::parse(R"({"topics":[" a "]})")), V{" a "});
  EXPECT_EQ(parseTopicParams(json{{"topics", 3}}), V{});
  EXPECT_EQ(parseTopicParams(json::object()), V{});
}

TEST(ParamsTest, ParseDecimalIntIsStrict) {
  EXPECT_EQ(parseDecimalInt(" +4 "), 4);
  EXPECT_EQ(parseDecimalInt("-12"), -12);
  EXPECT_EQ(parseDecimalInt("9223372036854775807"), kMax);
  // "1 2" fails because trimming leaves the inner space, so fewer bytes are used than the text
  // holds.
  for (const char* bad : {"", " ", "1e3", "7x", "ten", "0x10", "9223372036854775808", "+", "1 2"}) {
    EXPECT_FALSE(parseDecimalInt(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vesk::ipc
