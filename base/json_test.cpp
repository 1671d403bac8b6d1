/*
 * Tests for base::json, in two halves. The encoding tests hold Quote, FormatFloat, Writer,
 * Value/Encode and Indent to exact expected bytes. The decoding tests cover what Parse accepts,
 * its Go-worded errors, U+FFFD replacement, depth limits, stop tokens, the value budget and
 * BeforeBuild, then fill a local Record through Find, Field and the Get* helpers. Several tests
 * run two paths over the same input and require identical results: Valid against Parse,
 * ScanMembers against Parse, stop-aware against plain Parse, and a counting writer against a
 * writing one. A change that makes one pass drift from its twin therefore fails here. No state is
 * shared between tests.
 */
#include "base/json.h"
#include "base/json_budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

namespace base::json {
namespace {

// One table row: an input and the exact text expected from it. Quote, Value/Encode, surrogate
// decoding and record-error tables all use it.
struct StringCase {
  std::string in;
  std::string want;
};

TEST(JsonEncodeTest, QuoteEscapesLikeGo) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote \" back \\", R"("quote \" back \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFF\xFE"
       "end",
       R"("bad\ufffd\ufffdend")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"café 😀 \xEF\xBF\xBD", "\"café 😀 \xEF\xBF\xBD\""},
  };
  // Streaming `want` into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(JsonEncodeTest, FormatFloatLikeGo) {
  // The cases sit at both switch points of the format. At 1e21 the exponent form starts, while
  // 1e20 stays in 'f' form. At 1e-6 the value still prints as 0.000001, and 1e-7 switches.
  // 12345678901234567890.0 shows the shortest round-trip digits padded with zeros in 'f' form.
  // 100.0/3.0 and the literal 33.33333333333333 are neighbouring doubles that need different digit
  // counts. The largest finite double and the smallest subnormal cover the extremes.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {25, "25"},
      {1.5, "1.5"},
      {1.50, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {-3, "-3"},
      {1e21, "1e+21"},
      {1e24, "1e+24"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-6, "0.000001"},
      {-2.5e-7, "-2.5e-7"},
      {12345678901234567890.0, "12345678901234567000"},
      {100.0 / 3.0, "33.333333333333336"},
      {33.33333333333333, "33.33333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(JsonEncodeTest, WriterPlacesSeparators) {
  // One chain covers every value kind, including the largest uint64 and empty containers nested in
  // an array. Raw counts as a member, so a comma still precedes the next key. Keys get the same
  // HTML-safe escaping as strings.
  Writer w;
  w.BeginObject()
      .Key("a")
      .Int(1)
      .Key("b")
      .Null()
      .Key("list")
      .BeginArray()
      .String("x")
      .Uint(18446744073709551615u)
      .Float(2.5)
      .Bool(false)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":[1,2]})")
      .Key("<key>")
      .Int(-7)
      .EndObject();
  // The comma between the closed "list" array and "raw" shows that EndArray marks its parent
  // object as having a member.
  EXPECT_EQ(w.str(), R"({"a":1,"b":null,"list":["x",18446744073709551615,2.5,false,{},[]],)"
                     R"("raw":{"k":[1,2]},"\u003ckey\u003e":-7})");
}

TEST(JsonEncodeTest, AbsentListIsNullPresentEmptyIsEmptyArray) {
  // The three optionals cover null, [] and a list with an escaped element. They must stay distinct
  // because GetStringList reads null and [] back differently.
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  std::optional<std::vector<std::string>> two = std::vector<std::string>{"a", "b&c"};
  Writer w;
  w.BeginObject();
  w.Key("absent").StringList(absent);
  w.Key("empty").StringList(empty);
  w.Key("two").StringList(two);
  std::optional<std::vector<int>> nums = std::vector<int>{1, 2};
  // List takes any element type; the lambda receives the writer and writes each element itself.
  w.Key("nums").List(nums, [](Writer& x, int n) { x.Int(n); });
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"absent":null,"empty":[],"two":["a","b\u0026c"],"nums":[1,2]})");
}

// A record writer that leaves out empty optional fields, the way records
// with "omitted when empty" members are written.
struct StateLine {
  std::string type, hash, snapshotId, note;
};

// The optional keys are skipped entirely rather than written as "". The Writer places a comma only
// before the next member it writes, so skipping any key leaves no stray separator. Take moves the
// buffer out, and w is not used afterwards.
std::string WriteStateLine(const StateLine& s) {
  Writer w;
  w.BeginObject().Key("type").String(s.type).Key("stateHash").String(s.hash);
  if (!s.snapshotId.empty()) w.Key("snapshotId").String(s.snapshotId);
  if (!s.note.empty()) w.Key("note").String(s.note);
  w.EndObject();
  return w.Take();
}

TEST(JsonEncodeTest, OmittedEmptyFieldsLeaveNoStrayComma) {
  // The cases leave out both optional keys, then only the middle one (which would show a doubled
  // comma), then neither.
  EXPECT_EQ(WriteStateLine({"story-state", "ab", "", ""}),
            R"({"type":"story-state","stateHash":"ab"})");
  EXPECT_EQ(WriteStateLine({"story-state", "ab", "", "n"}),
            R"({"type":"story-state","stateHash":"ab","note":"n"})");
  EXPECT_EQ(WriteStateLine({"story-state", "ab", "01H", "n"}),
            R"({"type":"story-state","stateHash":"ab","snapshotId":"01H","note":"n"})");
}

TEST(JsonEncodeTest, ValueEncodesFreeFormLikeInterface) {
  const StringCase cases[] = {
      {R"({"b":1,"a":[true,null],"c":{"z":"<","y":{}}})",
       R"({"a":[true,null],"b":1,"c":{"y":{},"z":"\u003c"}})"},
      {"12345678901234567890", "12345678901234567000"},
      {"3.0", "3"},
      {"1e21", "1e+21"},
      {"0.0000001", "1e-7"},
      {"[]", "[]"},
      {R"("\u2028")", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(Encode(*v), c.want) << c.in;
  }
  // Keys in byte order, not by code point of a locale: "Z" < "a" < "é".
  EXPECT_EQ(Encode(nlohmann::json{{"é", 1}, {"a", 2}, {"Z", 3}}), R"({"Z":3,"a":2,"é":1})");
}

TEST(JsonEncodeTest, OrderedValueKeepsKeyOrder) {
  // ParseOrdered plus the ordered_json overload of Encode keep keys as written at each level,
  // unlike the sorted first case of the previous test.
  auto v = ParseOrdered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"z":1,"a":{"y":2,"b":3}})");
}

// A value nests as deeply as whoever built it wants; writing it takes no
// stack frame per level.
TEST(JsonEncodeTest, DeepValuesAreWrittenWithoutRecursion) {
  // 200,000 levels is far past kMaxDepth, which only bounds Parse; the Writer itself has no depth
  // limit. Each step moves the value built so far into a fresh array, so nothing is copied while
  // building.
  constexpr size_t kDepth = 200000;
  nlohmann::json deep = "x";
  for (size_t i = 0; i < kDepth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(Encode(deep), std::string(kDepth, '[') + "\"x\"" + std::string(kDepth, ']'));
  // Keys in the order given ("b" last: an ordered object copies what it
  // holds when it grows, and would copy the deep member with it).
  nlohmann::ordered_json objects = 1;
  // The loop ends with i = 99999 outermost. The expected tail is the innermost {"z":0,"b":1}, one
  // more brace, then 99998 more: 100,000 closers for 100,000 objects.
  for (int i = 0; i < 100000; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer["z"] = i;
    outer["b"] = std::move(objects);
    objects = std::move(outer);
  }
  const std::string text = Encode(objects);
  EXPECT_TRUE(text.starts_with(R"({"z":99999,"b":{"z":99998,"b":)")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(R"({"z":0,"b":1}})" + std::string(99998, '}')))
      << text.substr(text.size() - 40);
}

TEST(JsonEncodeTest, NonFiniteFloatWritesNull) {
  // The NaN becomes null and the next element is still separated by a comma.
  Writer w;
  w.BeginArray().Float(std::numeric_limits<double>::quiet_NaN()).Float(1).EndArray();
  EXPECT_EQ(w.str(), "[null,1]");
}

// A counting writer counts exactly the bytes a writer would write, and keeps
// none of them.
TEST(JsonEncodeTest, ACountingWriterCountsWhatAWriterWrites) {
  // The values reach every path of Value: null, a nested object with escapes, exponents and
  // non-ASCII text, a string of invalid UTF-8, and empty containers and strings.
  const nlohmann::json values[] = {
      nullptr,
      nlohmann::json::parse(R"({"b":[1,2.5,1e21,-0.000001,true],"a":"<&>\"\\ \u0001 \u2028 é"})"),
      std::string("\xff\x80 not UTF-8"),
      nlohmann::json::array({nlohmann::json::object(), nlohmann::json::array(), "", 0}),
  };
  for (const nlohmann::json& v : values) {
    // The index of the value, taken as a pointer difference, labels any failure.
    SCOPED_TRACE(&v - values);
    Writer counting = Writer::Counting();
    Writer writing;
    // Both writers get the identical call sequence, including Raw, the largest uint64 and a short
    // escape, so every Put path is counted.
    for (Writer* w : {&counting, &writing}) {
      w->BeginObject().Key("id").Int(-7).Key("v").Value(v).Key("raw").Raw("[1]");
      w->Key("u").Uint(18446744073709551615u).Key("s").String("a\tb").EndObject();
    }
    EXPECT_EQ(counting.Size(), writing.str().size());
    EXPECT_EQ(writing.Size(), writing.str().size());
    // A counting writer's buffer stays empty; only counted_ grows.
    EXPECT_EQ(counting.str(), "");
  }
}

TEST(JsonEncodeTest, IndentLaysOutLikeMarshalIndent) {
  // Commas, colons and braces inside a string are left alone because the indenter tracks when it
  // is inside a string. Empty containers stay as {} and [].
  EXPECT_EQ(Indent(R"({"a":1,"b":[1,{"c":"x,y:{z}"}],"e":{},"f":[],"g":null})"),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"x,y:{z}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": [],\n"
            "  \"g\": null\n"
            "}");
  EXPECT_EQ(Indent("{}"), "{}");
  EXPECT_EQ(Indent("[]"), "[]");
  // A scalar has nothing to lay out and comes back unchanged.
  EXPECT_EQ(Indent("5"), "5");
  // The escaped quote followed by ']' inside the string checks that \" does not end the string
  // early.
  EXPECT_EQ(Indent(R"(["a\"]"])"), "[\n  \"a\\\"]\"\n]");
  // The prefix starts every line after a line feed but not the first line.
  EXPECT_EQ(Indent(R"({"a":[1]})", ">", "\t"), "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
}

// ---- Decoding ----------------------------------------------------------------

TEST(JsonDecodeTest, ParseAcceptsDocumentsWithSurroundingSpace) {
  // The cases cover CRLF after the value, a tab before it, an uppercase exponent with a sign, and
  // empty containers.
  const char* cases[] = {" {\"a\": [1, 2.5, -3e2, true, false, null]}\r\n",
                         "null",
                         "\t\"x\"\n",
                         "0",
                         "-0.5E+3",
                         "[[], {}]"};
  for (const char* c : cases) {
    auto v = Parse(c);
    EXPECT_TRUE(v.ok()) << c << ": " << v.error().Text();
  }
  auto v = Parse("null");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_null());
}

TEST(JsonDecodeTest, ParseErrorsReadLikeGo) {
  // "01" fails after the top-level value because "0" is already a complete number. "1e+" runs out
  // of input rather than hitting a bad character. 1e400 and -1e999 pass the syntax check but
  // overflow the double conversion, and the message quotes the literal.
  const StringCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"-1e999", "json: cannot unmarshal number -1e999 into Go value of type float64"},
      // Digits before the point and an exponent at the limit of a long.
      {"10e9223372036854775807",
       "json: cannot unmarshal number 10e9223372036854775807 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().Text(), c.want) << c.in;
  }
  // Too small for a double is not an error: it reads as zero.
  auto tiny = Parse("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->get<double>(), 0.0);
}

TEST(JsonDecodeTest, ValidAgreesWithParse) {
  // Every row must get the same verdict from Valid and Parse. The rows include an accepted
  // overflow-free underflow (1e-400), invalid UTF-8 and a lone surrogate, which both accept. They
  // also include 1e400, which both refuse even though its syntax is fine.
  const char* cases[] = {
      "{\"a\": [1, 2.5, -3e2, true, false, null]}", "null", " 0 ", "[[], {}]", "1e-400",
      "{\"k\xFF\":\"a\xC3(b\"}", R"("\ud800")", "", "   ", "{\"a\":", "[1,]", "{} x", "01",
      "\"a\nb\"", "1e400", "-1e999", "\xEF\xBB\xBF{}", "trux", "{\"a\":1,}",
  };
  for (const char* c : cases) {
    EXPECT_EQ(Valid(c), Parse(c).ok()) << c;
  }
  // 20,000 levels is past kMaxDepth, so the syntax-only pass must enforce depth as Parse does.
  std::string deep(20000, '[');
  EXPECT_FALSE(Valid(deep + std::string(20000, ']')));
}

// ScanMembers fails exactly as Parse does, and reports each top-level member
// with its raw key and value text, nested objects and all.
TEST(JsonDecodeTest, ScanMembersReportsTopLevelMembersAndFailsAsParse) {
  // The last two rows fail inside a nested object and on a value too large for a double. Both
  // failures come after a member has started, so the error must still match Parse's.
  const char* cases[] = {
      "{\"a\": [1, 2.5, -3e2, true, false, null]}", "null", " 0 ", "[[], {}]", "1e-400",
      "{\"k\xFF\":\"a\xC3(b\"}", R"("\ud800")", "", "{\"a\":", "[1,]", "{} x", "{\"a\":1,}",
      "{\"a\":{\"b\":1", "{\"a\":1e400}",
  };
  for (const char* c : cases) {
    Status scanned = ScanMembers(c, [](const RawMember&) {});
    Result<nlohmann::json> parsed = Parse(c);
    ASSERT_EQ(scanned.ok(), parsed.ok()) << c;
    if (!parsed.ok()) {
      EXPECT_EQ(scanned.error().Text(), parsed.error().Text()) << c;
    }
  }

  std::vector<std::string> seen;
  Status st = ScanMembers(
      R"( { "op" : "x\"y", "t\u0041":{"kind":"scene","id":{"a":[1,{}]}} ,"n":-1.5e3,)"
      R"("e":{},"l":[ ],"b":true,"z":null,"op":"again" } )",
      [&](const RawMember& m) {
        // Each report is flattened to: key, a backslash when KeyEscaped, Kind, raw value.
        seen.push_back(std::string(m.Key) + (m.KeyEscaped ? "\\" : "") + " " + m.Kind + " " +
                       std::string(m.Value));
      });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(op " "x\"y")",
                      R"(t\u0041\ { {"kind":"scene","id":{"a":[1,{}]}})",
                      "n - -1.5e3",
                      "e { {}",
                      "l [ [ ]",
                      "b t true",
                      "z n null",
                      R"(op " "again")",
                  }));
  seen.clear();
  // A top-level array reports no members, even though it holds an object.
  EXPECT_TRUE(ScanMembers("[{\"a\":1}]", [&](const RawMember& m) {
                seen.emplace_back(m.Key);
              }).ok());
  EXPECT_TRUE(seen.empty());
}

TEST(JsonDecodeTest, InvalidUTF8ReadsAsReplacementCharacter) {
  // Invalid bytes are replaced in the key as well as the value, so the lookup must use the
  // replacement bytes. The truncated "\xC3" gives one replacement before '(', and the three-byte
  // encoded surrogate gives three.
  auto v = Parse("{\"k\xFF\":\"a\xC3(b\xED\xA0\x80\"}");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ((*v)["k\xEF\xBF\xBD"], "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");

  EXPECT_EQ(SanitizeUTF8("ok é"), "ok é");
  EXPECT_EQ(SanitizeUTF8("a\xFF\xFE"
                         "b"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST(JsonDecodeTest, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
  // A proper pair combines into one character. A lone high or low surrogate, or a high one
  // followed by a non-surrogate escape, becomes U+FFFD, and the following escape still decodes. In
  // the doubled case only the first high surrogate is replaced; the second pairs with the low one.
  const StringCase cases[] = {
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")",
       "\xEF\xBF\xBD"
       "x"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")",
       "\xEF\xBF\xBD"
       "😀"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
}

TEST(JsonDecodeTest, NestingLimit) {
  // Builds `depth` opening brackets followed by as many closing ones.
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly 10,000 levels pass and 10,001 fail, with Go's wording naming the bracket that went
  // over.
  EXPECT_TRUE(Parse(nested(10000, '[', ']')).ok());
  auto deep = Parse(nested(10001, '[', ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "invalid character '[' exceeded max depth");

  std::string objects;
  // Each "{\"a\":" opens one level, so objects count toward depth as arrays do.
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10001, '}');
  EXPECT_FALSE(Parse(objects).ok());

  // Far deeper input fails the same way, without exhausting the stack.
  auto huge = Parse(std::string(1000000, '['));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Text(), "invalid character '[' exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + std::string(20000, '[') + "\"").ok());

  // A reader's own limit: arrays and objects alike, a scalar alone is depth 0.
  EXPECT_TRUE(Parse(nested(3, '[', ']'), 3).ok());
  EXPECT_TRUE(Parse(R"({"a":[{"b":1}]})", 3).ok());
  EXPECT_TRUE(Parse("7", 0).ok());
  for (const std::string& over : {nested(4, '[', ']'), std::string(R"({"a":[{"b":[]}]})"),
                                  std::string("[]")}) {
    SCOPED_TRACE(over);
    // "[]" is checked against a limit of 0. The other two rows are checked against 3: four nested
    // arrays, and the object whose innermost [] sits at level 4.
    auto r = Parse(over, over == "[]" ? 0 : 3);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().ends_with("exceeded max depth")) << r.error().Text();
  }
}

// With a stop token never requested, Parse reads every text as it does
// without one: same value, same error.
TEST(JsonDecodeTest, StopAwareParseReadsAsParse) {
  // The rows cover the parse paths most likely to differ: trailing text, truncation, overflow,
  // both sides of the depth limit in arrays and objects, empty input, escapes and surrogates,
  // invalid bytes in keys, and integer and float edges. The last row is one string of 3 << 20
  // bytes.
  const std::string cases[] = {
      "null",
      R"({"a":[1,2.5,-0,"x",true,null,{"b":{}}],"c":18446744073709551615})",
      "[\"bad\xFF\",\"\\ud800 lone\",\"pair \\ud83d\\ude00\"]",
      " 7 ",
      "[1] x",
      "{\"a\":",
      "1e999",
      std::string(10001, '[') + std::string(10001, ']'),
      std::string(10000, '[') + std::string(10000, ']'),
      [] {
        std::string deep;
        for (int i = 0; i < 10000; ++i) deep += "{\"a\":";
        return deep + "0" + std::string(10000, '}');
      }(),
      "",
      // Escapes, pairs, lone and doubled surrogates, bytes that are not UTF-8
      // (in keys too, and an encoded surrogate), backslashes before quotes.
      R"(["\b\f\n\r\t\/\"\\", "\u0000\u00e9\u20AC", "\udc00\ud800\ud800x\ud83d\ude00"])",
      "{\"k\xff\":\"\xed\xa0\x80\xc3\",\"\\\\\":\"\\\\\\\"\"}",
      // Numbers at every edge of nlohmann's types.
      "[0,-0,-1,18446744073709551615,18446744073709551616,-9223372036854775808,"
      "-9223372036854775809,1.5e3,1E-400,-1e-400,5e-324,0.1,-0.0,1e308]",
      // The last of duplicate keys counts; space everywhere.
      " {\"a\" : 1 , \"a\" : [ ] , \"b\" : { \"c\" : { } } } ",
      "\"" + std::string(3 << 20, 'x') + "\"",
  };
  std::stop_source never;
  // On success the values are compared through Encode and through dump, since dump also tells a
  // signed integer from an unsigned one or a float. On failure only the error text is compared.
  auto same = [&](const std::string& c) {
    Result<nlohmann::json> want = Parse(c);
    Result<nlohmann::json> got = Parse(c, never.get_token());
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(Encode(*got), Encode(*want));
      // Types too: an integer stays one, unsigned or not.
      EXPECT_EQ(got->dump(), want->dump());
    } else {
      EXPECT_EQ(got.error().Text(), want.error().Text());
    }
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 80));
    same(c);
  }
  // Values of every kind, nested at random, written by nlohmann.
  std::mt19937 rng(7);
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    // Past depth 4 only the five scalar kinds can be chosen, so the random values stop nesting.
    switch (rng() % (depth > 4 ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        // mt19937 yields 32-bit values, so this spreads integers over both signs around zero.
        return static_cast<int64_t>(rng()) - (int64_t{1} << 31);
      case 3:
        // Scaling a 32-bit mantissa by 2^-40 through 2^39 gives both fractional and large doubles.
        return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
      case 4: {
        std::string t;
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
          // The pool is picked byte by byte, so the multibyte characters get split and the strings
          // can hold invalid UTF-8. sizeof pool - 1 leaves out the terminating NUL.
          const char pool[] = "ab\"\\\n\x01/\xc3\xa9\xe2\x82\xac ";
          t.push_back(pool[rng() % (sizeof pool - 1)]);
        }
        return t;
      }
      case 5: {
        nlohmann::json a = nlohmann::json::array();
        for (int n = static_cast<int>(rng() % 5); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (int n = static_cast<int>(rng() % 5); n > 0; --n) {
          // Only seven key names are possible, so a repeated name overwrites an earlier member.
          o["k" + std::to_string(rng() % 7)] = value(depth + 1);
        }
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string text =
        value(0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    SCOPED_TRACE(text);
    same(text);
  }
}

// A stop ends the parse of a large text with the cancellation error, whether
// it was requested before the parse or at any point while it runs (the
// syntax pass, the rewrite of invalid UTF-8, the building of the value),
// and the parse stops at the first look at the token after it.
TEST(JsonDecodeTest, StopAwareParseEndsAtTheStop) {
  // 60,000 elements, each holding an invalid byte, make a text large enough for many looks at the
  // token and ensure the UTF-8 rewrite runs too.
  std::string text = "[";
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) text += ',';
    text += "{\"a\":[1,\"x\xFF\"],\"b\":null}";
  }
  text += "]";

  std::stop_source before;
  before.request_stop();
  // A stop requested before the call fails the parse with kErrCanceled rather than a value.
  Result<nlohmann::json> early = Parse(text, before.get_token());
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(&kErrCanceled)) << early.error().Text();

  // The number of looks a parse to its end takes.
  size_t looks = 0;
  std::stop_source unused;
  // A token that is never stopped lets the parse finish and counts its looks. More than 20 looks
  // are needed for the stop points chosen below to be distinct.
  Result<nlohmann::json> whole =
      ParseStoppable(text, unused.get_token(), [&] { ++looks; });
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  ASSERT_EQ(whole->size(), 60000u);
  ASSERT_GT(looks, 20u);

  std::vector<size_t> stopAt;
  for (size_t k = 1; k <= 16; ++k) stopAt.push_back(k);  // syntax pass and rewrite
  stopAt.push_back(looks / 2);
  stopAt.push_back(looks);  // the last look, while building the value
  for (size_t k : stopAt) {
    SCOPED_TRACE(k);
    std::stop_source stop;
    size_t seen = 0;
    Result<nlohmann::json> r = ParseStoppable(text, stop.get_token(), [&] {
      // atCheck runs just before a look, so the look at call k sees the stop. seen == k then
      // proves that no further look followed.
      if (++seen == k) stop.request_stop();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(&kErrCanceled)) << r.error().Text();
    EXPECT_EQ(seen, k);
  }
}

// A budget of values: every scalar, array and object counts one, at any
// depth; keys do not. Past it the read fails with the limit named, in every
// reader (plain, stop-aware, ordered), before any later syntax error.
TEST(JsonDecodeTest, ValueBudget) {
  const struct {
    std::string text;
    size_t max;
    bool ok;
  } cases[] = {
      {"[0,0,0]", 5, true},       // 4 values: under
      {"[0,0,0,0]", 5, true},     // 5: at
      {"[0,0,0,0,0]", 5, false},  // 6: past
      {"7", 1, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":1,"b":2})", 3, true},  // the keys cost nothing
      {R"({"a":1,"b":2,"c":3})", 3, false},
      {R"([{"a":[1,{"b":null}]},"x"])", 7, true},  // nested: 7 values
      {R"([{"a":[1,{"b":null}]},"x"])", 6, false},
      {"[" + std::string(1000, '[') + std::string(1000, ']') + "]", 1001, true},
      {"[" + std::string(1000, '[') + std::string(1000, ']') + "]", 1000, false},
      {"[0,0,0,0,0,0] trailing", 5, false},  // the budget fails first
      {"[0,0,0,0,0,0]", 0, true},            // 0: no budget
  };
  std::stop_source never;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " max " + std::to_string(c.max));
    // Only MaxValues is set, so MaxDepth keeps its default of kMaxDepth.
    const ParseOptions options{.MaxValues = c.max};
    Result<nlohmann::json> plain = Parse(c.text, options);
    Result<nlohmann::json> stoppable = Parse(c.text, options, never.get_token());
    Result<nlohmann::ordered_json> ordered = ParseOrdered(c.text, options);
    ASSERT_EQ(plain.ok(), c.ok);
    ASSERT_EQ(stoppable.ok(), c.ok);
    ASSERT_EQ(ordered.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(Encode(*stoppable), Encode(*plain));
      continue;
    }
    // All three readers must return an error that is kErrTooManyValues and reads as TooManyValues
    // with "JSON text" as the name.
    for (const Error* e : {&plain.error(), &stoppable.error(), &ordered.error()}) {
      EXPECT_TRUE(e->Is(&kErrTooManyValues));
      EXPECT_EQ(e->Text(), TooManyValues("JSON text", c.max).Text());
      EXPECT_NE(e->Text().find("-value limit"), std::string::npos);
    }
  }
  // Within a budget a bad text fails as it would without one.
  Result<nlohmann::json> bad = Parse("[0,0,x]", ParseOptions{.MaxValues = 10});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid character 'x' looking for beginning of value");
  // The depth bound still holds beside the budget.
  EXPECT_FALSE(Parse("[[[]]]", ParseOptions{.MaxDepth = 2, .MaxValues = 10}).ok());
}

TEST(JsonDecodeTest, TooManyValuesNamesTheLimitWithSeparators) {
  const struct {
    size_t max;
    const char* want;
  } cases[] = {
      {1, "tool answer exceeds the 1-value limit"},
      {999, "tool answer exceeds the 999-value limit"},
      {1000, "tool answer exceeds the 1,000-value limit"},
      {4000000, "tool answer exceeds the 4,000,000-value limit"},
      {123456789, "tool answer exceeds the 123,456,789-value limit"},
  };
  for (const auto& c : cases) {
    Error e = TooManyValues("tool answer", c.max);
    EXPECT_EQ(e.Text(), c.want);
    EXPECT_TRUE(e.Is(&kErrTooManyValues));
  }
  std::string many = "[";
  // 1500 zeros plus the array make 1501 values, past 1200. The error uses the default name "JSON
  // text".
  for (int i = 0; i < 1500; ++i) many += i ? ",0" : "0";
  many += "]";
  Result<nlohmann::json> past = Parse(many, ParseOptions{.MaxValues = 1200});
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().Text(), "JSON text exceeds the 1,200-value limit");
}

// BeforeBuild learns, before anything is built, how many values the text
// holds; its refusal fails the read, in every parse that takes options, and
// a text the syntax pass refuses never reaches it.
TEST(JsonDecodeTest, BeforeBuildCountsTheValuesAndMayRefuse) {
  const struct {
    // Counts: the object, the array, "xyz", 1, {} and null make 6. The array and its two strings
    // make 3; invalid bytes and a lone surrogate still count as one value each.
    std::string text;
    size_t values;
  } cases[] = {
      {R"({"ab":["xyz",1,{},null]})", 6},
      {"[\"a\xff\", \"\\ud800\"]", 3},
      {"7", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<size_t> seen;
    // Each parse form calls BeforeBuild once, so two parses leave two identical entries.
    ParseOptions options{.BeforeBuild = [&](size_t values) {
      seen.push_back(values);
      return Status::Ok();
    }};
    EXPECT_TRUE(Parse(c.text, options).ok());
    EXPECT_TRUE(Parse(c.text, options, std::stop_token{}).ok());
    EXPECT_EQ(seen, std::vector<size_t>(2, c.values));

    // The callback's error is returned as it is, replacing the parse result in both forms.
    ParseOptions refusing{.BeforeBuild = [](size_t) -> Status { return Error("no room"); }};
    for (const Result<nlohmann::json>& r :
         {Parse(c.text, refusing), Parse(c.text, refusing, std::stop_token{})}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "no room");
    }
  }
  bool called = false;
  ParseOptions watching{.BeforeBuild = [&](size_t) {
    called = true;
    return Status::Ok();
  }};
  // The truncated text fails in the syntax pass, so BeforeBuild is never reached.
  EXPECT_FALSE(Parse("[0,", watching).ok());
  EXPECT_FALSE(Parse("[0,", watching, std::stop_token{}).ok());
  EXPECT_FALSE(called);
}

TEST(JsonDecodeTest, FindPrefersExactKeyThenFoldedKey) {
  // The exact "title" wins over "Title" even though "Title" comes first. "SCENEID" matches
  // "sceneId" only by case folding. A non-object gives nullptr.
  auto v = Parse(R"({"Title":"folded","title":"exact","SCENEID":"s1","other":1})");
  ASSERT_TRUE(v.ok());
  const nlohmann::json* t = Find(*v, "title");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, "exact");
  const nlohmann::json* s = Find(*v, "sceneId");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s, "s1");
  EXPECT_EQ(Find(*v, "missing"), nullptr);
  EXPECT_EQ(Find(nlohmann::json::array({1}), "title"), nullptr);
  auto kelvin = Parse("{\"\xE2\x84\xAAind\":\"x\"}");  // Kelvin sign folds to k
  ASSERT_TRUE(kelvin.ok());
  EXPECT_NE(Find(*kelvin, "kind"), nullptr);
}

// The non-zero defaults let tests tell a field left as it was from one set to zero.
struct Record {
  std::string title = "keep";
  int64_t count = 7;
  int small = 3;
  bool flag = true;
  double ratio = 0.5;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::string> rel;
};

// Each field is read in turn and the first error is returned. GetInt is overloaded, so it cannot
// be passed by name as Field's Getter; the lambdas pick the int64_t and the int form.
Status ReadRecord(std::string_view text, Record& r) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  if (Status s = Field(*v, "title", r.title, GetString); !s) return s;
  if (Status s = Field(*v, "count", r.count,
                       [](const nlohmann::json& j, int64_t& o) { return GetInt(j, o); });
      !s)
    return s;
  if (Status s =
          Field(*v, "small", r.small, [](const nlohmann::json& j, int& o) { return GetInt(j, o); });
      !s)
    return s;
  if (Status s = Field(*v, "flag", r.flag, GetBool); !s) return s;
  if (Status s = Field(*v, "ratio", r.ratio, GetFloat); !s) return s;
  if (Status s = Field(*v, "tags", r.tags, GetStringList); !s) return s;
  return Field(*v, "rel", r.rel, GetStringMap);
}

TEST(JsonDecodeTest, FieldsFillWithGoRules) {
  Record r;
  // "TITLE" and "Count" match by folding, and the integer 2 fills a double. The null in tags
  // leaves its new element as "", and the unknown member is ignored.
  ASSERT_TRUE(ReadRecord(R"({"TITLE":"T","Count":42,"small":-5,"flag":false,"ratio":2,)"
                         R"("tags":["a",null],"rel":{"b":"x"},"unknown":{"deep":[1]}})",
                         r)
                  .ok());
  EXPECT_EQ(r.title, "T");
  EXPECT_EQ(r.count, 42);
  EXPECT_EQ(r.small, -5);
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.ratio, 2.0);
  ASSERT_TRUE(r.tags.has_value());
  EXPECT_EQ(*r.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r.rel, (std::map<std::string, std::string>{{"b", "x"}}));

  // null leaves every field as it was, including an absent list.
  Record n;
  ASSERT_TRUE(
      ReadRecord(R"({"title":null,"count":null,"flag":null,"tags":null,"rel":null})", n).ok());
  EXPECT_EQ(n.title, "keep");
  EXPECT_EQ(n.count, 7);
  EXPECT_TRUE(n.flag);
  EXPECT_FALSE(n.tags.has_value());

  // A present empty list is not an absent one.
  Record e;
  ASSERT_TRUE(ReadRecord(R"({"tags":[]})", e).ok());
  ASSERT_TRUE(e.tags.has_value());
  EXPECT_TRUE(e.tags->empty());

  // The whole document "null" reads as nothing set.
  Record z;
  // Find gives nullptr for a non-object, so a null document sets nothing and succeeds.
  EXPECT_TRUE(ReadRecord("null", z).ok());
  EXPECT_EQ(z.title, "keep");

  // Map members are added to what the map holds.
  Record m;
  // GetStringMap adds members to the map instead of replacing it.
  m.rel = {{"a", "1"}};
  ASSERT_TRUE(ReadRecord(R"({"rel":{"b":"2"}})", m).ok());
  EXPECT_EQ(m.rel, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(JsonDecodeTest, WrongTypesAndBadIntegersFail) {
  // 1.0 and 1e2 are refused for int64 even though they are whole numbers. The 1e2 message shows
  // 100.0, the number as parsed, not the literal. 9223372036854775808 and 2147483648 are one past
  // the int64 and int maxima. A bad list element fails as string, and trailing text fails in Parse
  // before any field is read.
  const StringCase cases[] = {
      {R"({"title":5})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"title":["x"]})", "json: cannot unmarshal array into Go value of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into Go value of type bool"},
      {R"({"count":"1"})", "json: cannot unmarshal string into Go value of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into Go value of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100.0 into Go value of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go value of type int"},
      {R"({"ratio":true})", "json: cannot unmarshal bool into Go value of type float64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into Go value of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"rel":[]})", "json: cannot unmarshal array into Go value of type map[string]string"},
      {R"({"rel":{"a":{}}})", "json: cannot unmarshal object into Go value of type string"},
      {R"({"title":"x"} trailing)", "invalid character 't' after top-level value"},
  };
  for (const auto& c : cases) {
    Record r;
    Status s = ReadRecord(c.in, r);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().Text(), c.want) << c.in;
  }
  // Integer limits themselves are accepted.
  Record r;
  // Both integer minima and maxima at the edge of the range must still be accepted.
  ASSERT_TRUE(ReadRecord(R"({"count":-9223372036854775808,"small":2147483647})", r).ok());
  EXPECT_EQ(r.count, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.small, 2147483647);
}

TEST(JsonDecodeTest, TypeNames) {
  // Integers and floats both name as "number".
  EXPECT_EQ(TypeName(nlohmann::json("s")), "string");
  EXPECT_EQ(TypeName(nlohmann::json(1)), "number");
  EXPECT_EQ(TypeName(nlohmann::json(1.5)), "number");
  EXPECT_EQ(TypeName(nlohmann::json(true)), "bool");
  EXPECT_EQ(TypeName(nlohmann::json::array()), "array");
  EXPECT_EQ(TypeName(nlohmann::json::object()), "object");
  EXPECT_EQ(TypeName(nlohmann::json()), "null");
}

TEST(JsonDecodeTest, TimesDecodeFromRFC3339Strings) {
  // The time starts at a known value so a null can be shown to leave it unchanged.
  Time t = Time::FromUnix(5, 0);
  ASSERT_TRUE(GetTime(nlohmann::json(), t).ok());
  EXPECT_EQ(t, Time::FromUnix(5, 0)) << "null leaves the field as it was";

  // The fraction and the +01:00 offset survive the round trip through FormatRFC3339Nano.
  ASSERT_TRUE(GetTime(nlohmann::json("2026-12-13T08:15:00.5+01:00"), t).ok());
  EXPECT_EQ(t.FormatRFC3339Nano(), "2026-12-13T08:15:00.5+01:00");

  Status wrong = GetTime(nlohmann::json(12), t);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "json: cannot unmarshal number into Go value of type time.Time");
  EXPECT_FALSE(GetTime(nlohmann::json("yesterday"), t).ok());
  // TypeMismatch puts whatever Go type name it is given into the message.
  EXPECT_EQ(TypeMismatch(nlohmann::json::array(), "story.Scene").Text(),
            "json: cannot unmarshal array into Go value of type story.Scene");
}

}  // namespace
}  // namespace base::json
