/*
 * Table-driven tests that write files into a temporary directory, run one check on each and
 * compare the messages, exactly or by prefix, along with Valid, the warnings and LineCount.
 * RunLogCases runs the shared loop for the three log checks, and the Event, Signal and RunRecord
 * builders start from a valid record that a case bends by appending members. Separate tests cover
 * the line-length limit, very long op values, missing or non-regular paths and the JSON form of a
 * result.
 */
#include "internal/validate/validate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/testing/e2e.h"

namespace vesk::validate {
namespace {

using e2e::MakeDir;
using e2e::TempDir;
using e2e::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

using Validator = ValidationResult (*)(const std::string&, std::stop_token);

// Writes the result through its JSON record so a test can compare the exact text, including which
// members are omitted.
std::string JSONOf(const ValidationResult& r) {
  base::json::Writer w;
  WriteJSON(w, r);
  return w.Take();
}

// A whole event record with every required field valid; `extra` members are
// appended (a repeated key overrides the earlier one).
std::string Event(const std::string& extra = "") {
  std::string e =
      R"({"schemaVersion":"zezi.events.v1","eventId":"e1","ts":"2026-01-02T03:04:05Z",)"
      R"("op":"bot.analyze.scene","status":"completed","target":{"kind":"scene","id":"s1"})";
  // An empty `extra` leaves the valid record unchanged; otherwise a comma joins it after the last
  // member.
  if (!extra.empty()) e += "," + extra;
  return e + "}";
}

// Expected errors are matchers so a decode cause can be matched by its prefix alone; `lineCount`
// is the number of lines expected to decode.
struct LogCase {
  std::string name;
  std::string content;
  std::vector<Matcher<std::string>> errors;
  int64_t lineCount;
};

// Each case writes its own file named after the case inside one temporary directory, so case names
// must be unique. The loop also requires Valid to be true exactly when no error is expected, and
// no log check to warn.
void RunLogCases(Validator validate, const std::vector<LogCase>& cases) {
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Sub(c.name + ".jsonl");
    WriteFile(path, c.content);
    // A default stop token that is never requested.
    ValidationResult r = validate(path, {});
    EXPECT_THAT(r.Errors, ElementsAreArray(c.errors));
    EXPECT_EQ(r.Valid, c.errors.empty());
    EXPECT_THAT(r.Warnings, IsEmpty());
    EXPECT_EQ(r.LineCount, c.lineCount);
  }
}

TEST(ValidateEventsTest, Messages) {
  std::vector<LogCase> cases = {
      {"empty", "", {}, 0},
      {"blank-only", "\n  \n\t\r\n", {}, 0},
      {"valid-with-crlf", Event() + "\r\n" + Event() + "\n", {}, 2},
      {"empty-object-after-blanks",
       "\n\n{}\n",
       {"Line 3: Missing required field 'schemaVersion'", "Line 3: Missing required field 'eventId'",
        "Line 3: Missing required field 'ts'", "Line 3: Missing required field 'op'",
        "Line 3: Missing required field 'target'"},
       1},
      {"null-line",
       "null\n",
       {"Line 1: Missing required field 'schemaVersion'", "Line 1: Missing required field 'eventId'",
        "Line 1: Missing required field 'ts'", "Line 1: Missing required field 'op'",
        "Line 1: Missing required field 'target'"},
       1},
      {"array-line", Event() + "\n[]\n", {StartsWith("Line 2: Invalid JSON: ")}, 1},
      {"not-json", "\n{\"op\":\n" + Event(), {StartsWith("Line 2: Invalid JSON: ")}, 1},
      {"wrong-type", R"({"op":5})", {StartsWith("Line 1: Invalid JSON: ")}, 0},
      {"data-not-object", Event(R"("data":"x")"), {StartsWith("Line 1: Invalid JSON: ")}, 0},
      {"schema",
       Event(R"("schemaVersion":"zezi.events.v2")"),
       {"Line 1: Unsupported schemaVersion 'zezi.events.v2' (expected 'zezi.events.v1')"},
       1},
      {"ts-blank-separator",
       Event(R"("ts":"2026-01-02 03:04:05Z")"),
       {StartsWith("Line 1: Invalid 'ts' format (must be RFC3339): ")},
       1},
      {"ts-fraction-offset", Event(R"("ts":"2026-01-02T03:04:05.123+05:30")"), {}, 1},
      {"op-single-token",
       Event(R"("op":"analyze")"),
       {"Line 1: Invalid 'op' format 'analyze' (expected dotted lowercase tokens)"},
       1},
      {"op-upper",
       Event(R"("op":"bot.Analyze")"),
       {"Line 1: Invalid 'op' format 'bot.Analyze' (expected dotted lowercase tokens)"},
       1},
      {"op-underscore",
       Event(R"("op":"bot.an_alyze")"),
       {"Line 1: Invalid 'op' format 'bot.an_alyze' (expected dotted lowercase tokens)"},
       1},
      {"op-leading-digit",
       Event(R"("op":"bot.2d")"),
       {"Line 1: Invalid 'op' format 'bot.2d' (expected dotted lowercase tokens)"},
       1},
      {"op-empty-token",
       Event(R"("op":"bot..scene")"),
       {"Line 1: Invalid 'op' format 'bot..scene' (expected dotted lowercase tokens)"},
       1},
      {"target-null", Event(R"("target":null)"), {"Line 1: Missing required field 'target'"}, 1},
      {"target-empty",
       Event(R"("target":{"kind":"","id":""})"),
       {"Line 1: Missing required field 'target.kind'", "Line 1: Missing required field 'target.id'"},
       1},
      {"target-kind-unknown-and-no-id",
       Event(R"("target":{"kind":"Planet"})"),
       {"Line 1: Unsupported target.kind 'Planet'", "Line 1: Missing required field 'target.id'"},
       1},
      {"kind-and-status-any-case",
       Event(R"("target":{"kind":"Scene","id":"s1"},"status":"Completed")"), {}, 1},
      {"status-misspelt",
       Event(R"("status":"cancelled")"),
       {"Line 1: Unsupported status 'cancelled'"},
       1},
      {"status-empty", Event(R"("status":"")"), {}, 1},
      {"several-lines-several-errors",
       Event() + "\n\n" + Event(R"("eventId":"","status":"done")") + "\n",
       {"Line 3: Missing required field 'eventId'", "Line 3: Unsupported status 'done'"},
       2},
  };
  RunLogCases(ValidateEvents, cases);
}

TEST(ValidateEventsTest, OverLongLineEndsTheCheck) {
  TempDir tmp;
  std::string path = tmp.Sub("events.jsonl");
  // The longest line that fits is read; one byte more ends the read.
  std::string pad(65535 - Event(R"("data":{"pad":""})").size(), 'x');
  std::string fits = Event(R"("data":{"pad":")" + pad + R"("})");
  ASSERT_EQ(fits.size(), 65535u);
  std::string tooLong = Event(R"("data":{"pad":")" + pad + R"(x"})");
  WriteFile(path, "{}\n" + fits + "\n" + tooLong + "\n" + Event(R"("op":"x")") + "\n");
  ValidationResult r = ValidateEvents(path);
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.LineCount, 2);
  ASSERT_EQ(r.Errors.size(), 6u);
  EXPECT_EQ(r.Errors[0], "Line 1: Missing required field 'schemaVersion'");
  EXPECT_THAT(r.Errors[5], StartsWith("Failed to read file: "));
}

TEST(ValidateEventsTest, LongValuesAreCheckedWithoutRecursion) {
  // A value as long as a line allows must not exhaust the stack of the op
  // check; both a passing and a failing op of that size.
  TempDir tmp;
  std::string longOp = "a." + std::string(60000, 'b');
  std::string badOp = std::string(30000, 'a') + "." + std::string(30000, 'B');
  WriteFile(tmp.Sub("events.jsonl"), Event(R"("op":")" + longOp + "\"") + "\n" +
                                         Event(R"("op":")" + badOp + "\"") + "\n");
  ValidationResult r = ValidateEvents(tmp.Sub("events.jsonl"));
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_THAT(r.Errors[0], StartsWith("Line 2: Invalid 'op' format 'aaa"));
  EXPECT_EQ(r.LineCount, 2);
}

// "é.x" fails at its first byte, which is not an ASCII lower-case letter; ".bot.x" and "bot.x."
// fail for the empty token at either end.
TEST(ValidateOpTest, Pattern) {
  struct Case {
    std::string op;
    bool want;
  } cases[] = {
      {"bot.analyze.scene", true}, {"a.b", true},       {"a1.b2c3", true},  {"analyze", false},
      {"bot.Analyze", false},      {"bot_x.y", false},  {"1bot.x", false},  {"bot.2x", false},
      {"bot..x", false},           {".bot.x", false},   {"bot.x.", false},  {"bot. x", false},
      {"", false},                 {"é.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidOp(c.op), c.want) << c.op;
}

// A valid record of any event type; without `extra` it has no embedded "signal", which only
// "detected" records need.
std::string Signal(const std::string& eventType, const std::string& extra = "") {
  std::string s = R"({"signalEventId":"ev1","signalId":"sig1","eventType":")" + eventType +
                  R"(","timestamp":"2026-01-02T03:04:05Z")";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

constexpr const char* kFullSignal =
    R"("signal":{"signalId":"sig1","severity":"high","domain":"pacing","message":"m"})";

TEST(ValidateSignalsTest, Messages) {
  std::vector<LogCase> cases = {
      {"empty", "", {}, 0},
      {"valid", Signal("detected", kFullSignal) + "\n\n" + Signal("resolved") + "\n", {}, 2},
      {"acknowledged-empty-signal", Signal("acknowledged", R"("signal":{})"), {}, 1},
      {"restated-detection",
       Signal("detected", kFullSignal) + "\n" + Signal("acknowledged") + "\n" +
           Signal("detected", std::string(kFullSignal) + R"(,"restatement":true)"),
       {},
       3},
      {"detected-empty-signal",
       "\n" + Signal("detected", R"("signal":{})"),
       {"Line 2: Missing required field 'signal.signalId' (required for detected events)",
        "Line 2: Missing required field 'signal.severity' (required for detected events)",
        "Line 2: Missing required field 'signal.domain' (required for detected events)",
        "Line 2: Missing required field 'signal.message' (required for detected events)"},
       1},
      {"any-event-type-passes", Signal("whatever"), {}, 1},
      {"empty-object",
       "{}",
       {"Line 1: Missing required field 'signalEventId'", "Line 1: Missing required field 'signalId'",
        "Line 1: Missing required field 'eventType'", "Line 1: Missing required field 'timestamp'"},
       1},
      {"null-line",
       "null",
       {"Line 1: Missing required field 'signalEventId'", "Line 1: Missing required field 'signalId'",
        "Line 1: Missing required field 'eventType'", "Line 1: Missing required field 'timestamp'"},
       1},
      {"array-line", "[]", {StartsWith("Line 1: Invalid JSON: ")}, 0},
      {"timestamp-null",
       Signal("resolved", R"("timestamp":null)"),
       {"Line 1: Missing required field 'timestamp'"},
       1},
      {"timestamp-zero",
       Signal("resolved", R"("timestamp":"0001-01-01T00:00:00Z")"),
       {"Line 1: Missing required field 'timestamp'"},
       1},
      {"timestamp-not-rfc3339",
       Signal("detected", R"("timestamp":"2026-01-02 03:04:05")") + "\n" + Signal("resolved"),
       {StartsWith("Line 1: Invalid JSON: ")},
       1},
  };
  RunLogCases(ValidateSignals, cases);
}

TEST(ValidateStoryStateTest, Messages) {
  std::vector<LogCase> cases = {
      {"valid",
       R"({"type":"story-state","timestamp":"2026-01-02T03:04:05Z","stateHash":"ab"})",
       {},
       1},
      {"values-not-examined", R"({"timestamp":null,"stateHash":""})", {}, 1},
      {"null-line",
       "\nnull\n",
       {"Line 2: Missing required field 'timestamp'", "Line 2: Missing required field 'stateHash'"},
       1},
      {"keys-exact-case",
       R"({"Timestamp":"x","stateHash":"y"})",
       {"Line 1: Missing required field 'timestamp'"},
       1},
      {"array-line", "[]", {StartsWith("Line 1: Invalid JSON: ")}, 0},
      {"number-line", "\n\n42", {StartsWith("Line 3: Invalid JSON: ")}, 0},
      {"text-line", R"("x")", {StartsWith("Line 1: Invalid JSON: ")}, 0},
  };
  RunLogCases(ValidateStoryState, cases);
}

// Each log check is run on a path that does not exist and on a directory carrying a log's name.
TEST(ValidateLogsTest, MissingOrUnreadableFile) {
  TempDir tmp;
  MakeDir(tmp.Sub("dir.jsonl"));
  for (Validator v : {ValidateEvents, ValidateSignals, ValidateStoryState}) {
    ValidationResult missing = v(tmp.Sub("nope.jsonl"), {});
    EXPECT_FALSE(missing.Valid);
    EXPECT_THAT(missing.Errors, ElementsAre("File does not exist: " + tmp.Sub("nope.jsonl")));
    // The JSON form omits the empty warnings and the zero lineCount.
    EXPECT_EQ(JSONOf(missing),
              R"({"valid":false,"errors":["File does not exist: )" + tmp.Sub("nope.jsonl") +
                  R"("]})");
    // A directory where the log belongs opens but cannot be read.
    ValidationResult dir = v(tmp.Sub("dir.jsonl"), {});
    EXPECT_THAT(dir.Errors, ElementsAre(StartsWith("Failed to read file: ")));
  }
}

TEST(ValidationResultTest, JSONForm) {
  ValidationResult r;
  EXPECT_EQ(JSONOf(r), R"({"valid":true})");
  r.LineCount = 3;
  r.AddWarning("w <1>");
  EXPECT_EQ(JSONOf(r), R"({"valid":true,"warnings":["w \u003c1\u003e"],"lineCount":3})");
  r.AddError("e");
  EXPECT_EQ(JSONOf(r), R"({"valid":false,"errors":["e"],"warnings":["w \u003c1\u003e"],"lineCount":3})");
}

// The timestamp carries a "+01:00" offset to show an offset is accepted.
std::string RunRecord(const std::string& extra = "") {
  std::string r =
      R"({"runId":"r1","binaryVersion":"1.0.0","timestamp":"2026-01-02T03:04:05+01:00",)"
      R"("duration":"1.5s","trigger":"manual","engine":"deterministic")";
  if (!extra.empty()) r += "," + extra;
  return r + "}";
}

// In "byte-order-and-go-on-after-errors" the expected order is C, a, b, d, e, f: "C.json" is an
// array, "a.json" has only an empty runId and so lacks all six fields, "b.json" is broken JSON,
// "d.json" has a zero time, "e.json" is null, and "f.json" has an unparseable time. Every file is
// still checked after the earlier failures.
TEST(ValidateAnalysisTest, Messages) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content; "/" makes a dir
    std::vector<Matcher<std::string>> errors;
    std::vector<std::string> warnings;
  } cases[] = {
      {"empty", {}, {}, {"No analysis files found"}},
      {"only-subdirectories",
       {{"old/", ""}, {"nested/r.json", RunRecord()}},
       {},
       {"No analysis files found"}},
      {"other-extensions-only", {{"notes.txt", "x"}, {"r.json.bak", "x"}}, {}, {"No analysis files found"}},
      {"valid", {{"b.json", RunRecord()}, {".hidden.json", RunRecord()}}, {}, {}},
      {"byte-order-and-go-on-after-errors",
       {{"b.json", "{"},
        {"a.json", R"({"runId":""})"},
        {"C.json", "[]"},
        {"d.json", RunRecord(R"("timestamp":"0001-01-01T00:00:00Z")")},
        {"e.json", "null"},
        {"f.json", RunRecord(R"("timestamp":"yesterday")")}},
       {StartsWith("C.json: Invalid JSON: "), "a.json: Missing required field 'runId'",
        "a.json: Missing required field 'binaryVersion'",
        "a.json: Missing required field 'timestamp'", "a.json: Missing required field 'duration'",
        "a.json: Missing required field 'trigger'", "a.json: Missing required field 'engine'",
        StartsWith("b.json: Invalid JSON: "), "d.json: Missing required field 'timestamp'",
        "e.json: Missing required field 'runId'", "e.json: Missing required field 'binaryVersion'",
        "e.json: Missing required field 'timestamp'", "e.json: Missing required field 'duration'",
        "e.json: Missing required field 'trigger'", "e.json: Missing required field 'engine'",
        StartsWith("f.json: Invalid JSON: ")},
       {}},
      {"directory-named-json", {{"x.json/", ""}}, {StartsWith("Failed to read x.json: ")}, {}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tmp.Sub(c.name);
    MakeDir(dir);
    for (const auto& [name, content] : c.files) {
      // A name ending in "/" is created as a directory, as in "old/" and "x.json/".
      if (name.ends_with("/")) {
        MakeDir(dir + "/" + name);
      } else {
        WriteFile(dir + "/" + name, content);
      }
    }
    ValidationResult r = ValidateAnalysis(dir);
    EXPECT_THAT(r.Errors, ElementsAreArray(c.errors));
    EXPECT_THAT(r.Warnings, ElementsAreArray(c.warnings));
    EXPECT_EQ(r.Valid, c.errors.empty());
    EXPECT_EQ(r.LineCount, 0);
  }
}

// A missing directory gives its own error and no warning; a regular file in its place fails at
// listing.
TEST(ValidateAnalysisTest, MissingDirectoryOrAFileInItsPlace) {
  TempDir tmp;
  ValidationResult missing = ValidateAnalysis(tmp.Sub("analysis"));
  EXPECT_FALSE(missing.Valid);
  EXPECT_THAT(missing.Errors, ElementsAre("Directory does not exist: " + tmp.Sub("analysis")));
  EXPECT_THAT(missing.Warnings, IsEmpty());

  WriteFile(tmp.Sub("file"), "x");
  ValidationResult file = ValidateAnalysis(tmp.Sub("file"));
  EXPECT_FALSE(file.Valid);
  EXPECT_THAT(file.Errors, ElementsAre(StartsWith("Failed to list analysis files: ")));
}

TEST(ValidateFeedbackIndexTest, Messages) {
  // The smallest index that passes every rule; the cases below each break one rule or show one
  // that does not apply.
  constexpr const char* kValid =
      R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","signals":{},"statistics":{"total":0}})";
  struct Case {
    std::string name;
    std::string content;
    std::vector<Matcher<std::string>> errors;
  } cases[] = {
      {"valid", kValid, {}},
      {"valid-without-statistics", R"({"version":"1","generatedAt":"2026-01-02T03:04:05Z","signals":{}})", {}},
      // What the index records of its log is for its readers; a damaged
      // record only keeps them from answering with the index.
      {"with-its-log",
       R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","signals":{},"statistics":{"total":0},)"
       R"("signalLog":{"size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})",
       {}},
      {"with-a-damaged-log-record",
       R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","signals":{},"signalLog":[1]})", {}},
      {"negative-total",
       R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","signals":{},"statistics":{"total":-1}})",
       {"Invalid 'statistics.total' (must be >= 0)"}},
      {"empty-object",
       "{}",
       {"Missing required field 'version'", "Missing required field 'generatedAt'",
        "Missing required field 'signals'"}},
      {"null-document",
       "null",
       {"Missing required field 'version'", "Missing required field 'generatedAt'",
        "Missing required field 'signals'"}},
      {"signals-null-zero-time",
       R"({"version":"1.0","generatedAt":"0001-01-01T00:00:00Z","signals":null})",
       {"Missing required field 'generatedAt'", "Missing required field 'signals'"}},
      {"signals-other-case", R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","Signals":{}})", {}},
      {"generated-not-rfc3339",
       R"({"version":"1.0","generatedAt":"now","signals":{}})",
       {StartsWith("Invalid JSON: ")}},
      {"not-json", "{", {StartsWith("Invalid JSON: ")}},
      {"array", "[]", {StartsWith("Invalid JSON: ")}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.Sub(c.name + ".json");
    WriteFile(path, c.content);
    ValidationResult r = ValidateFeedbackIndex(path);
    EXPECT_THAT(r.Errors, ElementsAreArray(c.errors));
    EXPECT_EQ(r.Valid, c.errors.empty());
    EXPECT_THAT(r.Warnings, IsEmpty());
    EXPECT_EQ(r.LineCount, 0);
  }

  // A missing index and a directory in its place take the same two early exits as the log checks.
  ValidationResult missing = ValidateFeedbackIndex(tmp.Sub("none.json"));
  EXPECT_THAT(missing.Errors, ElementsAre("File does not exist: " + tmp.Sub("none.json")));
  MakeDir(tmp.Sub("dir.json"));
  ValidationResult dir = ValidateFeedbackIndex(tmp.Sub("dir.json"));
  EXPECT_THAT(dir.Errors, ElementsAre(StartsWith("Failed to read file: ")));
}

}  // namespace
}  // namespace vesk::validate
