/*
 * Checks FlagSet and the integer and boolean parsers against Go's flag-package behaviour through
 * table-driven cases. Fixture defines one flag of each kind, captures all output in a string and
 * replaces the usage routine with a USAGE marker. Each case can then compare the parsed values,
 * the leftover arguments and the exact order of error line and usage. Further tests cover help
 * requests, IsSet, help text from the default usage routine, and the ParseInt and ParseBool
 * tables.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::flags {
namespace {

// Joins with '|' so that empty arguments stay visible: {"", "-json"} becomes "|-json".
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += '|';
    out += v[i];
  }
  return out;
}

// A flag set with one flag of each kind; output is captured and the usage
// routine writes a marker so its place in the output is visible.
struct Fixture {
  std::string note;
  int limit = 0;
  int64_t big = 0;
  bool json = false;
  // Default-constructed; DurationVar sets it to 5s in the constructor.
  Duration timeout;
  std::string out;
  // Declared after the variables and out, so it is destroyed before them and its pointers and
  // output lambda stay valid for its whole life.
  FlagSet fs{"test"};

  Fixture() {
    fs.StringVar(&note, "note", "", "Note text");
    fs.IntVar(&limit, "limit", 20, "Maximum results");
    fs.Int64Var(&big, "big", 0, "Large number");
    fs.BoolVar(&json, "json", false, "Output JSON");
    fs.DurationVar(&timeout, "timeout", Duration::Seconds(5), "Time limit");
    // The lambda captures this, so a Fixture must not be copied or moved after construction.
    fs.SetOutput([this](std::string_view s) { out += s; });
    // The marker shows where usage ran relative to the error line.
    fs.SetUsage([this] { fs.Write("USAGE\n"); });
  }

  // Formats all five variables so one string comparison covers every flag.
  std::string Values() const {
    return "note=" + note + " limit=" + std::to_string(limit) + " big=" + std::to_string(big) +
           " json=" + (json ? "true" : "false") + " timeout=" + timeout.String();
  }
};

// What Values() gives right after construction, since each variable holds its definition default
// at once.
constexpr const char* kDefaults = "note= limit=20 big=0 json=false timeout=5s";

TEST(FlagSetTest, ParsesFlagsAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::string values;
    std::string rest;
  } cases[] = {
      {{}, kDefaults, ""},
      {{"file"}, kDefaults, "file"},
      {{"-note", "x", "file"}, "note=x limit=20 big=0 json=false timeout=5s", "file"},
      {{"--note=x"}, "note=x limit=20 big=0 json=false timeout=5s", ""},
      {{"-note="}, kDefaults, ""},
      {{"-note=a=b"}, "note=a=b limit=20 big=0 json=false timeout=5s", ""},
      // A separate value is taken whatever it looks like.
      {{"-note", "-json"}, "note=-json limit=20 big=0 json=false timeout=5s", ""},
      {{"--note", "--"}, "note=-- limit=20 big=0 json=false timeout=5s", ""},
      {{"-limit", "3", "--json"}, "note= limit=3 big=0 json=true timeout=5s", ""},
      {{"-limit=-3"}, "note= limit=-3 big=0 json=false timeout=5s", ""},
      // A switch never takes the next argument.
      {{"-json", "false"}, "note= limit=20 big=0 json=true timeout=5s", "false"},
      {{"-json=false"}, kDefaults, ""},
      {{"-json=T"}, "note= limit=20 big=0 json=true timeout=5s", ""},
      {{"-json=1", "-json=0"}, kDefaults, ""},
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"-json", "a", "-limit", "3"}, "note= limit=20 big=0 json=true timeout=5s", "a|-limit|3"},
      {{"--", "-json"}, kDefaults, "-json"},
      {{"-json", "--", "--", "x"}, "note= limit=20 big=0 json=true timeout=5s", "--|x"},
      {{"-", "-json"}, kDefaults, "-|-json"},
      {{"", "-json"}, kDefaults, "|-json"},
      // Integers choose their base by prefix.
      {{"-limit", "0x1F"}, "note= limit=31 big=0 json=false timeout=5s", ""},
      {{"-limit=017"}, "note= limit=15 big=0 json=false timeout=5s", ""},
      {{"-big", "9223372036854775807"},
       "note= limit=20 big=9223372036854775807 json=false timeout=5s",
       ""},
      {{"-timeout", "1.5h"}, "note= limit=20 big=0 json=false timeout=1h30m0s", ""},
      {{"--timeout=250ms"}, "note= limit=20 big=0 json=false timeout=250ms", ""},
      {{"-timeout=0"}, "note= limit=20 big=0 json=false timeout=0s", ""},
  };
  // A fresh Fixture per case, since Parse leaves variables, IsSet state and output behind.
  for (const auto& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_TRUE(st.ok()) << Join(c.args) << ": " << st.error().Text();
    EXPECT_EQ(f.Values(), c.values) << Join(c.args);
    EXPECT_EQ(Join(f.fs.Args()), c.rest) << Join(c.args);
    // Nothing is written on success, neither message nor usage.
    EXPECT_EQ(f.out, "") << Join(c.args);
  }
}

TEST(FlagSetTest, ErrorsWriteMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string values;  // what was parsed before the error stays
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope", kDefaults},
      {{"--nope=1"}, "flag provided but not defined: -nope", kDefaults},
      {{"-json", "-nope", "-limit", "3"},
       "flag provided but not defined: -nope",
       "note= limit=20 big=0 json=true timeout=5s"},
      {{"-limit"}, "flag needs an argument: -limit", kDefaults},
      {{"-note=x", "--timeout"},
       "flag needs an argument: -timeout",
       "note=x limit=20 big=0 json=false timeout=5s"},
      {{"-json=maybe"}, R"(invalid boolean value "maybe" for -json: parse error)", kDefaults},
      {{"-json="}, R"(invalid boolean value "" for -json: parse error)", kDefaults},
      {{"-limit", "x"}, R"(invalid value "x" for flag -limit: parse error)", kDefaults},
      {{"-limit", "1.5"}, R"(invalid value "1.5" for flag -limit: parse error)", kDefaults},
      {{"-limit=a\"b"}, R"(invalid value "a\"b" for flag -limit: parse error)", kDefaults},
      {{"-limit", "99999999999"},
       R"(invalid value "99999999999" for flag -limit: value out of range)",
       kDefaults},
      {{"-big", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -big: value out of range)",
       kDefaults},
      // A duration's cause shows the form it needs: a bare number lacks its unit.
      {{"-timeout", "5"},
       R"(invalid value "5" for flag -timeout: parse error (expected a duration such as "350ms"))",
       kDefaults},
      {{"-timeout=1x"},
       R"(invalid value "1x" for flag -timeout: parse error (expected a duration such as "350ms"))",
       kDefaults},
      {{"---x"}, "bad flag syntax: ---x", kDefaults},
      {{"-=x"}, "bad flag syntax: -=x", kDefaults},
      {{"--=x"}, "bad flag syntax: --=x", kDefaults},
      {{"-json", "---"}, "bad flag syntax: ---", "note= limit=20 big=0 json=true timeout=5s"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Status st = f.fs.Parse(c.args);
    ASSERT_FALSE(st.ok()) << Join(c.args);
    EXPECT_EQ(st.error().Text(), c.error);
    // None of these failures is a help request.
    EXPECT_FALSE(st.error().Is(&kErrHelp));
    // Exactly one message line, then the usage marker, in that order.
    EXPECT_EQ(f.out, c.error + "\nUSAGE\n");
    // Values parsed before the failing argument remain, e.g. json=true in the "-json", "-nope"
    // case.
    EXPECT_EQ(f.Values(), c.values) << Join(c.args);
  }
}

// A caller that reports the returned error itself gets only the usage, so
// the message is not said twice.
TEST(FlagSetTest, ErrorLineLeftToTheCaller) {
  Fixture f;
  // With reporting off the returned error is unchanged, but the output holds only the usage.
  f.fs.SetReportErrors(false);
  Status st = f.fs.Parse({"-timeout", "5"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            R"(invalid value "5" for flag -timeout: parse error (expected a duration such as "350ms"))");
  EXPECT_EQ(f.out, "USAGE\n");
}

TEST(FlagSetTest, HelpWritesUsageOnly) {
  // "-help=x" also counts as a help request; the joined value is ignored.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
    Fixture f;
    // The help argument sits between flags to show where parsing stops.
    Status st = f.fs.Parse({"-json", arg, "-limit", "3"});
    ASSERT_FALSE(st.ok()) << arg;
    EXPECT_TRUE(st.error().Is(&kErrHelp)) << arg;
    EXPECT_EQ(st.error().Text(), "flag: help requested");
    EXPECT_EQ(f.out, "USAGE\n") << arg;
    // -json before the help argument is applied; "-limit 3" after it is not.
    EXPECT_EQ(f.Values(), "note= limit=20 big=0 json=true timeout=5s") << arg;
  }
}

TEST(FlagSetTest, DefinedHelpFlagIsAnOrdinaryFlag) {
  bool h = false;
  std::string out;
  FlagSet fs("x");
  // Defining h makes -h an ordinary switch, while --help stays undefined and still asks for help.
  fs.BoolVar(&h, "h", false, "Hold");
  fs.SetOutput([&](std::string_view s) { out += s; });
  ASSERT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
  Status st = fs.Parse({"--help"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(&kErrHelp));
  // No usage routine is set, so the default usage is written; the one-letter switch keeps its help
  // on the same line after a tab.
  EXPECT_EQ(out, "Usage of x:\n  -h\tHold\n");
}

TEST(FlagSetTest, IsSetAndDefaults) {
  Fixture f;
  EXPECT_EQ(f.Values(), kDefaults);  // variables hold their defaults at once
  // -json=false sets the default value and -note takes an empty separate argument; both still
  // count as set.
  ASSERT_TRUE(f.fs.Parse({"-json=false", "-note", ""}).ok());
  EXPECT_TRUE(f.fs.IsSet("json"));
  EXPECT_TRUE(f.fs.IsSet("note"));
  EXPECT_FALSE(f.fs.IsSet("limit"));
  EXPECT_FALSE(f.fs.IsSet("nope"));
}

TEST(FlagSetTest, UsageTextGolden) {
  std::string note, empty;
  int limit = 0, count = 0, offset = 0;
  bool json = false, verbose = false;
  Duration timeout, wait;
  FlagSet fs("signals list");
  // The quotes inside the default are escaped by text::Quote in the expected output.
  fs.StringVar(&note, "note", "draft \"one\"", "Note to attach");
  fs.StringVar(&empty, "empty", "", "No default shown");
  fs.IntVar(&limit, "limit", 20, "Maximum results");
  // Zero defaults (0, "", false, 0s) print no default clause.
  fs.IntVar(&count, "count", 0, "Zero default not shown");
  fs.IntVar(&offset, "offset", -1, "Negative default");
  fs.BoolVar(&json, "json", false, "Output JSON");
  // A true switch default is shown.
  fs.BoolVar(&verbose, "verbose", true, "More detail");
  fs.DurationVar(&timeout, "timeout", Duration::Seconds(5), "Time limit");
  fs.DurationVar(&wait, "wait", Duration(), "Wait first");
  const std::string want =
      "  -count int\n"
      "    \tZero default not shown\n"
      "  -empty string\n"
      "    \tNo default shown\n"
      "  -json\n"
      "    \tOutput JSON\n"
      "  -limit int\n"
      "    \tMaximum results (default 20)\n"
      "  -note string\n"
      "    \tNote to attach (default \"draft \\\"one\\\"\")\n"
      "  -offset int\n"
      "    \tNegative default (default -1)\n"
      "  -timeout duration\n"
      "    \tTime limit (default 5s)\n"
      "  -verbose\n"
      "    \tMore detail (default true)\n"
      "  -wait duration\n"
      "    \tWait first\n";
  EXPECT_EQ(fs.DefaultsText(), want);
  // The set's name goes into the heading.
  EXPECT_EQ(fs.DefaultUsageText(), "Usage of signals list:\n" + want);

  // Without a usage routine of its own, an error is followed by the default usage.
  std::string out;
  fs.SetOutput([&](std::string_view s) { out += s; });
  // -x is undefined, so the error line is followed by the whole default usage text.
  ASSERT_FALSE(fs.Parse({"-x"}).ok());
  EXPECT_EQ(out, "flag provided but not defined: -x\nUsage of signals list:\n" + want);
}

TEST(FlagSetTest, UsageTextSpecialForms) {
  std::string path;
  bool q = false;
  FlagSet fs("x");
  // The back-quoted word replaces the kind word and loses its quotes; the newline continues at the
  // help indent.
  fs.StringVar(&path, "out", "", "Write to `file`\nor to stdout");
  fs.BoolVar(&q, "q", false, "Quiet");
  EXPECT_EQ(fs.DefaultsText(),
            "  -out file\n"
            "    \tWrite to file\n"
            "    \tor to stdout\n"
            "  -q\tQuiet\n");
}

TEST(ParseIntTest, GoBaseZeroRules) {
  struct Case {
    const char* in;
    int bits;
    // Checked only when err is empty. The 32-bit cases show the negative end reaching one further
    // than the positive.
    int64_t want;  // when err is empty
    const char* err;
  } cases[] = {
      {"0", 64, 0, ""},
      {"42", 64, 42, ""},
      {"+42", 64, 42, ""},
      {"-42", 64, -42, ""},
      {"0x1F", 64, 31, ""},
      {"0X1f", 64, 31, ""},
      {"-0x10", 64, -16, ""},
      {"0o17", 64, 15, ""},
      {"0O17", 64, 15, ""},
      {"017", 64, 15, ""},
      {"0b101", 64, 5, ""},
      {"1_000", 64, 1000, ""},
      {"0x_1F", 64, 31, ""},
      {"0_7", 64, 7, ""},
      {"9223372036854775807", 64, 9223372036854775807, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"2147483647", 32, 2147483647, ""},
      {"-2147483648", 32, -2147483648LL, ""},
      {"", 64, 0, "parse error"},
      {"-", 64, 0, "parse error"},
      {"0x", 64, 0, "parse error"},
      {"0b", 64, 0, "parse error"},
      {"08", 64, 0, "parse error"},
      {"0b102", 64, 0, "parse error"},
      {"12a", 64, 0, "parse error"},
      {" 1", 64, 0, "parse error"},
      {"1.0", 64, 0, "parse error"},
      {"1__0", 64, 0, "parse error"},
      {"_1", 64, 0, "parse error"},
      {"1_", 64, 0, "parse error"},
      {"--1", 64, 0, "parse error"},
      {"9223372036854775808", 64, 0, "value out of range"},
      {"-9223372036854775809", 64, 0, "value out of range"},
      {"99999999999999999999999", 64, 0, "value out of range"},
      {"2147483648", 32, 0, "value out of range"},
      {"-2147483649", 32, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.bits);
    // An empty err marks a case that must succeed.
    if (c.err[0] == '\0') {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

TEST(ParseBoolTest, GoWords) {
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_FALSE(*r) << s;
  }
  // Only the twelve exact spellings above parse; mixed case, other digits and a leading space all
  // fail with the same cause.
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().Text(), "parse error");
  }
}

}  // namespace
}  // namespace base::flags
