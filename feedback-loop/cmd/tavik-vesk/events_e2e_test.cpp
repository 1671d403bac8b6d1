// Runs the built tavik-vesk's events and validate commands on temporary
// projects and compares their exact output.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/testing/e2e.h"

namespace {

using vesk::e2e::MakeDir;
using vesk::e2e::MakeProject;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Exact stderr when the program runs outside any project and no --project is given; the events
// list, events validate and validate cases below all expect it with status 2.
const std::string kDiscoveryFailure =
    "Error: no VAZED project found (looking for story/story.json and text.fountain)\n"
    "Hint: Use --project <path> to specify project location\n"
    "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
    "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n";

// Stderr text for -h and for flag errors of events list; it has no -format entry, although events
// list accepts --format in the tests below.
const std::string kEventsListUsage =
    "Usage: tavik-vesk events list [flags]\n\n"
    "List semantic events\n\n"
    "  -limit int\n"
    "    \tLimit number of events to display (0 = all)\n"
    "  -op string\n"
    "    \tFilter by operation type\n"
    "  -target string\n"
    "    \tFilter by target (format: <kind>:<id>)\n";

// Appended to the error line when validate gets no target or an unknown one.
const std::string kValidateUsage =
    "Usage: tavik-vesk validate <events|signals|story-state|analysis|feedback-index>\n";

// Runs the built program with dir as its working directory, which decides whether project
// discovery succeeds; the result carries the exit status, stdout and stderr that every test
// compares.
RunResult runVesk(const Args& args, const std::string& dir) {
  vesk::e2e::RunOptions opts;
  opts.Dir = dir;
  return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
}

// Event: one log line with its members in the order the command writes them
// back, so that a shown event re-encodes to exactly this text.
struct EventSpec {
  // Written as eventId; the list output and ShownIDs report events by it.
  std::string id;
  // Written as op; the --op filter compares against it.
  std::string op;
  std::string status;  // "" leaves it out
  std::string target;  // a JSON object, or "" to leave it out
  std::string data;    // a JSON object, or "" to leave it out
};

// Builds one compact log line with a fixed schemaVersion and ts, so expected outputs can be
// written byte for byte. Fields are pasted in without escaping, so ids and ops here must hold no
// quotes or backslashes. E.g. {"e4", kGraph, "", "", ""} gives
// {"schemaVersion":"zezi.events.v1","eventId":"e4","ts":"2026-01-02T03:04:05Z","op":"bot.ingest.graph"}.
std::string EventLine(const EventSpec& e) {
  std::string s = R"({"schemaVersion":"zezi.events.v1","eventId":")" + e.id +
                  R"(","ts":"2026-01-02T03:04:05Z","op":")" + e.op + "\"";
  // Empty members are dropped here because the JSON output drops them too, which lets EventLine
  // also produce the expected re-encoding of a shown event.
  if (!e.status.empty()) s += R"(,"status":")" + e.status + "\"";
  if (!e.target.empty()) s += R"(,"target":)" + e.target;
  if (!e.data.empty()) s += R"(,"data":)" + e.data;
  return s + "}";
}

// Kind comes before id, the order the JSON output writes; Target("scene", "a:b") gives
// {"kind":"scene","id":"a:b"}.
std::string Target(const std::string& kind, const std::string& id) {
  return R"({"kind":")" + kind + R"(","id":")" + id + R"("})";
}

// kScene falls on the odd-numbered events of kTenEvents and kGraph on the even ones, so an --op
// filter on either shows exactly five.
const std::string kScene = "bot.analyze.scene";
const std::string kGraph = "bot.ingest.graph";

// Ten events, five of them scene analyses, with targets that the filters
// tell apart by case and by colons in the id.
const std::vector<EventSpec> kTenEvents = {
    {"e1", kScene, "completed", Target("scene", "s1"), R"({"sceneId":"s1"})"},
    {"e2", kGraph, "", Target("character", "c1"), ""},
    {"e3", kScene, "started", Target("Scene", "s2"), ""},
    {"e4", kGraph, "", "", ""},
    {"e5", kScene, "", Target("scene", "a:b"), ""},
    {"e6", kGraph, "", Target("scene", "s1"), ""},
    {"e7", kScene, "", Target("scene", "S1"), ""},
    {"e8", kGraph, "", Target("location", "l1"), ""},
    {"e9", kScene, "", Target("SCENE", "s1"), ""},
    {"e10", kGraph, "", Target("scene", "s1"), ""},
};

// Every line, the last one included, ends in a newline.
std::string Log(const std::vector<EventSpec>& events) {
  std::string out;
  for (const auto& e : events) out += EventLine(e) + "\n";
  return out;
}

// ShownIDs: the heading and the event ids of the text output, e.g.
// "Events: 10 (showing 2) e1 e3".
std::string ShownIDs(const std::string& text) {
  std::string out;
  size_t pos = 0;
  // The last line needs no trailing newline: when none is found the line runs to the end of the
  // text.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // The heading is kept whole; with nothing shown the result is the heading alone, e.g. "Events:
    // 10 (showing 0)".
    if (line.starts_with("Events: ")) out += line;
    // Drops the 12-character prefix "  Event ID: " and keeps the id, joined with a single space.
    if (line.starts_with("  Event ID: ")) out += " " + line.substr(12);
    pos = end + 1;
  }
  return out;
}

// gtest builds a fresh fixture for each test, so every test starts from a new temporary project
// made in SetUp; tests that write the log more than once rely on WriteEvents replacing
// metadata/events.jsonl.
class EventsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { MakeProject(tmp_.Path()); }
  void WriteEvents(const std::string& content) {
    WriteFile(tmp_.Sub("metadata/events.jsonl"), content);
  }
  // Runs inside the project directory, so discovery finds the project without a --project flag.
  RunResult Run(const Args& args) { return runVesk(args, tmp_.Path()); }

  TempDir tmp_;
};

// Each case appends flags to "events list" and compares only the heading and the shown ids; the
// heading's first number is the count before filtering, so it stays 10 in every case.
TEST_F(EventsE2ETest, ListFilters) {
  WriteEvents(Log(kTenEvents));
  // Traces: --op kScene keeps e1 e3 e5 e7 e9 and --limit 2 cuts that to e1 e3; --target SCENE:s1
  // matches e1, e6, e9 and e10 but not e7 (id S1) or e3 (id s2); scene:a:b splits at the first
  // colon and finds e5; a limit of -1 or 0 shows all ten.
  struct Case {
    Args flags;
    std::string want;
  } cases[] = {
      {{}, "Events: 10 (showing 10) e1 e2 e3 e4 e5 e6 e7 e8 e9 e10"},
      {{"--op", kScene, "--limit", "2"}, "Events: 10 (showing 2) e1 e3"},
      {{"-op=" + kScene}, "Events: 10 (showing 5) e1 e3 e5 e7 e9"},
      {{"--op", "bot.analyze.character"}, "Events: 10 (showing 0)"},
      // The kind matches in any case, the id exactly; events without a target never match.
      {{"--target", "SCENE:s1"}, "Events: 10 (showing 4) e1 e6 e9 e10"},
      {{"--target", "scene:S1"}, "Events: 10 (showing 1) e7"},
      {{"--target", "scene:a:b"}, "Events: 10 (showing 1) e5"},
      {{"--target", "location:s1"}, "Events: 10 (showing 0)"},
      {{"--limit", "-1"}, "Events: 10 (showing 10) e1 e2 e3 e4 e5 e6 e7 e8 e9 e10"},
      {{"-limit=0"}, "Events: 10 (showing 10) e1 e2 e3 e4 e5 e6 e7 e8 e9 e10"},
      {{"--limit", "3"}, "Events: 10 (showing 3) e1 e2 e3"},
      {{"--limit", "10"}, "Events: 10 (showing 10) e1 e2 e3 e4 e5 e6 e7 e8 e9 e10"},
      {{"--op", kScene, "--target", "scene:s1", "--limit", "1"}, "Events: 10 (showing 1) e1"},
      // Parsing stops at the first word that is not a flag.
      {{"--op", kGraph, "stop", "--limit", "1"}, "Events: 10 (showing 5) e2 e4 e6 e8 e10"},
  };
  for (const auto& c : cases) {
    Args args = {"events", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    // The failure message names the case by its first and last flag, or "(none)" for the
    // unfiltered run.
    std::string trace = c.flags.empty() ? "(none)" : c.flags[0] + " " + c.flags.back();
    EXPECT_EQ(r.Status, 0) << trace;
    EXPECT_EQ(r.Stderr, "") << trace;
    EXPECT_EQ(ShownIDs(r.Stdout), c.want) << trace;
  }
}

// The log mixes a leading blank line, two full events, a literal null, an event whose data is {}
// and a record with only eventId and a null data; the blank line is skipped, so five events
// remain.
TEST_F(EventsE2ETest, ListText) {
  WriteEvents("\n" + Log({kTenEvents[0], kTenEvents[3]}) + "null\n" +
              EventLine({"e5", kGraph, "", "", "{}"}) + "\n" +
              R"({"eventId":"e6","data":null})" + "\n");
  RunResult r = Run({"events", "list"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Stderr, "");
  // Schema, Event ID, Timestamp and Op are printed for every event even when empty (the null line
  // gives Event 3), while Status, Target and Data appear only when set; a target prints as
  // kind:id, data {} as map[] and data null not at all.
  EXPECT_EQ(r.Stdout,
            "Events: 5 (showing 5)\n"
            "\nEvent 1:\n"
            "  Schema: zezi.events.v1\n"
            "  Event ID: e1\n"
            "  Timestamp: 2026-01-02T03:04:05Z\n"
            "  Op: bot.analyze.scene\n"
            "  Status: completed\n"
            "  Target: scene:s1\n"
            "  Data: map[sceneId:s1]\n"
            "\nEvent 2:\n"
            "  Schema: zezi.events.v1\n"
            "  Event ID: e4\n"
            "  Timestamp: 2026-01-02T03:04:05Z\n"
            "  Op: bot.ingest.graph\n"
            "\nEvent 3:\n"
            "  Schema: \n"
            "  Event ID: \n"
            "  Timestamp: \n"
            "  Op: \n"
            "\nEvent 4:\n"
            "  Schema: zezi.events.v1\n"
            "  Event ID: e5\n"
            "  Timestamp: 2026-01-02T03:04:05Z\n"
            "  Op: bot.ingest.graph\n"
            "  Data: map[]\n"
            "\nEvent 5:\n"
            "  Schema: \n"
            "  Event ID: e6\n"
            "  Timestamp: \n"
            "  Op: \n");
}

// The free-form values of the cases below, as the log holds them, as the text
// output prints them and as the JSON output re-encodes them.
struct ValueCase {
  // Raw text of the data member as written to the log.
  std::string data;
  // What follows "  Data: " in the text listing.
  std::string text;
  std::string json;  // "" when the record leaves "data" out
};

// Traces: 1000000 prints as 1e+06 in text but stays 1000000 in JSON, while 123456 prints whole in
// both; 0.00001 is 1e-05 in text and 0.00001 in JSON; 3.0 becomes 3. Keys come out sorted in both
// forms, null prints as <nil> in text, and JSON escapes <, & and > and U+2028 but leaves é as is.
// The 20-digit integer comes back as 1.2345678901234567e+19, so numbers are read as doubles.
const std::vector<ValueCase> kValueCases = {
    {R"({"n":1000000})", "map[n:1e+06]", R"({"n":1000000})"},
    {R"({"n":123456})", "map[n:123456]", R"({"n":123456})"},
    {R"({"n":0.00001})", "map[n:1e-05]", R"({"n":0.00001})"},
    {R"({"n":0.0001})", "map[n:0.0001]", R"({"n":0.0001})"},
    {R"({"n":3.0})", "map[n:3]", R"({"n":3})"},
    {R"({"n":1e21})", "map[n:1e+21]", R"({"n":1e+21})"},
    {R"({"n":1e-7,"m":-2.5})", "map[m:-2.5 n:1e-07]", R"({"m":-2.5,"n":1e-7})"},
    {R"({"big":12345678901234567890})", "map[big:1.2345678901234567e+19]",
     R"({"big":12345678901234567000})"},
    {R"({"z":"last","a":{"y":{},"c":"<&> ok"},"b":[1,"x y",true,false,null,[]]})",
     "map[a:map[c:<&> ok y:map[]] b:[1 x y true false <nil> []] z:last]",
     R"({"a":{"c":"\u003c\u0026\u003e ok","y":{}},"b":[1,"x y",true,false,null,[]],"z":"last"})"},
    {R"({"s":"é\u2028"})", "map[s:é\u2028]", R"({"s":"é\u2028"})"},
    {"{}", "map[]", ""},
};

// Builds one event per value case, ids v1 onward with kGraph and no target, then checks the same
// log in both formats: the Data lines of the text listing and the whole JSON envelope.
TEST_F(EventsE2ETest, DataTextAndJSON) {
  std::string log;
  std::string wantText;
  std::string wantJSON;
  for (size_t i = 0; i < kValueCases.size(); ++i) {
    const ValueCase& c = kValueCases[i];
    std::string id = "v" + std::to_string(i + 1);
    log += EventLine({id, kGraph, "", "", c.data}) + "\n";
    wantText += "  Data: " + c.text + "\n";
    // Commas go only between array elements, matching the compact encoder.
    if (i > 0) wantJSON += ",";
    // An empty c.json leaves data out of the expected record, as the JSON output does for "{}".
    wantJSON += EventLine({id, kGraph, "", "", c.json});
  }
  WriteEvents(log);

  RunResult text = Run({"events", "list"});
  EXPECT_EQ(text.Status, 0);
  std::string gotText;
  size_t pos = 0;
  // Each Data line is copied with its newline; searching again from that newline finds the next
  // Data line.
  while ((pos = text.Stdout.find("  Data: ", pos)) != std::string::npos) {
    size_t end = text.Stdout.find('\n', pos);
    gotText += text.Stdout.substr(pos, end + 1 - pos);
    pos = end;
  }
  EXPECT_EQ(gotText, wantText);

  RunResult json = Run({"events", "list", "--format", "json"});
  EXPECT_EQ(json.Status, 0);
  EXPECT_EQ(json.Stderr, "");
  // No filter is given, so count and total both equal the number of cases, 11.
  std::string n = std::to_string(kValueCases.size());
  // The envelope is compact with keys in sorted order: command, data, ok, and inside data count,
  // events, total.
  EXPECT_EQ(json.Stdout, R"({"command":"events list","data":{"count":)" + n + R"(,"events":[)" +
                             wantJSON + R"(],"total":)" + n + "},\"ok\":true}\n");
}

TEST_F(EventsE2ETest, ListJSONRecordsAndNullEvents) {
  // No metadata directory: an empty array and no total.
  RunResult none = Run({"events", "list", "--format=json"});
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(none.Stdout, R"({"command":"events list","data":{"count":0,"events":[]},"ok":true})"
                         "\n");
  RunResult noneText = Run({"events", "list"});
  // Without the file, the text output says so and gives "Events: 0" with no "(showing ...)" part.
  EXPECT_EQ(noneText.Stdout, "No events.jsonl found (optional file)\nEvents: 0\n");

  // A log without events: null.
  WriteEvents("\n   \n\r\n");
  // Lines of spaces and a lone carriage return count as blank, so the file exists but holds no
  // events; unlike the missing file this gives events as null rather than [] and adds total 0.
  RunResult empty = Run({"events", "list", "--format", "json"});
  EXPECT_EQ(empty.Status, 0);
  EXPECT_EQ(empty.Stdout,
            R"({"command":"events list","data":{"count":0,"events":null,"total":0},"ok":true})"
            "\n");
  EXPECT_EQ(Run({"events", "list"}).Stdout, "Events: 0 (showing 0)\n");

  // A filter that matches nothing: null.
  WriteEvents(Log(kTenEvents));
  // total still counts all ten logged events, while count and events reflect the filter.
  RunResult nothing = Run({"events", "list", "--op", "no.such", "--format", "json"});
  EXPECT_EQ(nothing.Stdout,
            R"({"command":"events list","data":{"count":0,"events":null,"total":10},"ok":true})"
            "\n");

  // Shown events re-encoded in record order; count after the filter, total before.
  RunResult two = Run({"events", "list", "--op", kScene, "--limit", "2", "--format", "json"});
  // The shown events come back exactly as EventLine wrote them, e1 then e3, since its member order
  // is the output's.
  EXPECT_EQ(two.Stdout, R"({"command":"events list","data":{"count":2,"events":[)" +
                            EventLine(kTenEvents[0]) + "," + EventLine(kTenEvents[2]) +
                            R"(],"total":10},"ok":true})" + "\n");

  // Members in record order whatever the file's order; empty ones left out;
  // a case-different key fills its field.
  WriteEvents(
      R"({"error":{"code":1},"Op":"a.b","metrics":{"ms":2.50},"run":{"runId":"r"},)"
      R"("project":{},"producer":{"name":"t"},"target":{"id":"s","kind":"scene"},)"
      R"("status":"","ts":"t","eventId":"e","schemaVersion":"","extra":1})"
      "\nnull\n");
  // Traces: "Op" fills op; project {}, status "" and schemaVersion "" are dropped as empty and the
  // unknown "extra" is dropped; 2.50 becomes 2.5 and target is rewritten kind first. The trailing
  // null line still counts as an event and keeps eventId, ts and op as empty strings, the three
  // members written even when empty.
  RunResult record = Run({"events", "list", "--format", "json"});
  EXPECT_EQ(record.Stdout,
            R"({"command":"events list","data":{"count":2,"events":[)"
            R"({"eventId":"e","ts":"t","op":"a.b","producer":{"name":"t"},)"
            R"("target":{"kind":"scene","id":"s"},"run":{"runId":"r"},"metrics":{"ms":2.5},)"
            R"("error":{"code":1}},{"eventId":"","ts":"","op":""}],"total":2},"ok":true})"
            "\n");
}

// Every broken log makes events list exit with status 3 and print nothing to stdout, in text and
// JSON alike; only the stderr prefix is compared because the parser's own message follows it.
TEST_F(EventsE2ETest, BrokenLogsFailWithStatus3) {
  // A data value nested 20000 arrays deep, refused by the reader, unlike the 9990-deep value of
  // DeepButAcceptedNestingIsShown.
  std::string deep = R"({"eventId":"d","data":{"a":)" + std::string(20000, '[') +
                     std::string(20000, ']') + "}}";
  struct Case {
    std::string name;
    std::string log;
    std::string stderrPrefix;
  } cases[] = {
      {"nested too deep", deep + "\n", "Error: failed to parse events: failed to parse line 1: "},
      {"not json", "\n" + EventLine(kTenEvents[0]) + "\n{\n",
       "Error: failed to parse events: failed to parse line 3: "},
      {"wrong type", R"({"data":"x"})", "Error: failed to parse events: failed to parse line 1: "},
      {"line too long", std::string(70000, ' ') + "{}\n",
       "Error: failed to parse events: failed to read events.jsonl: "},
  };
  for (const auto& c : cases) {
    WriteEvents(c.log);
    // Each log is run under both formats; stdout stays empty in both, so nothing is written before
    // the failure is found.
    for (const char* format : {"text", "json"}) {
      RunResult r = Run({"events", "list", "--format", format});
      EXPECT_EQ(r.Status, 3) << c.name;
      EXPECT_EQ(r.Stdout, "") << c.name;
      EXPECT_THAT(r.Stderr, StartsWith(c.stderrPrefix)) << c.name;
    }
  }
}

TEST_F(EventsE2ETest, DeepButAcceptedNestingIsShown) {
  // Nesting just within what the reader accepts is printed and re-encoded
  // without exhausting the stack.
  const size_t depth = 9990;
  std::string open;
  std::string close(depth, '}');
  std::string openText;
  // Builds the nested JSON object and its expected text form map[a:...] side by side, one level
  // per loop step.
  for (size_t i = 0; i < depth; ++i) {
    open += R"({"a":)";
    openText += "map[a:";
  }
  // The record has only eventId and data, so ts and op are empty and the text listing ends with
  // the Data line.
  WriteEvents(R"({"eventId":"d","data":)" + open + "1" + close + "}\n");

  RunResult text = Run({"events", "list"});
  EXPECT_EQ(text.Status, 0) << text.Stderr.substr(0, 400);
  // Compared by hand: a failure must not print a 100 KB value.
  std::string wantData = "  Data: " + openText + "1" + std::string(depth, ']') + "\n";
  // ends_with works because Data is the last line printed for this single event.
  EXPECT_TRUE(text.Stdout.ends_with(wantData)) << text.Stdout.substr(0, 200);

  RunResult json = Run({"events", "list", "--format", "json"});
  EXPECT_EQ(json.Status, 0) << json.Stderr.substr(0, 400);
  // The missing ts and op are still written as empty strings in the JSON record.
  std::string wantJSON = R"({"command":"events list","data":{"count":1,"events":[{"eventId":"d",)"
                         R"("ts":"","op":"","data":)" +
                         open + "1" + close + R"(}],"total":1},"ok":true})" + "\n";
  EXPECT_TRUE(json.Stdout == wantJSON) << json.Stdout.substr(0, 200);
}

// Usage and location failures print only to stderr and leave stdout empty; usage errors exit 1, -h
// exits 0, and discovery or project-loading failures exit 2.
TEST_F(EventsE2ETest, UsageAndProjectErrors) {
  TempDir outside;
  // Subcommands match case-sensitively ('List' is refused). A bad flag prints the flag parser's
  // line, the usage, then an Error line; an explicit --project that does not exist gives a load
  // error naming the path instead of the discovery message.
  struct Case {
    Args args;
    std::string dir;  // "" runs in the project
    int status;
    std::string stderrText;
  } cases[] = {
      {{"events"}, "", 1,
       "Error: events command requires a subcommand\n"
       "Usage: tavik-vesk events <list|validate> [flags]\n"},
      {{"events", "List"}, "", 1,
       "Error: unknown subcommand 'List'\nValid subcommands: list, validate\n"},
      {{"events", "list", "-x"}, "", 1,
       "flag provided but not defined: -x\n" + kEventsListUsage +
           "Error: failed to parse flags: flag provided but not defined: -x\n"},
      {{"events", "list", "-h"}, "", 0, kEventsListUsage},
      {{"events", "list", "--limit", "x"}, "", 1,
       "invalid value \"x\" for flag -limit: parse error\n" + kEventsListUsage +
           "Error: failed to parse flags: invalid value \"x\" for flag -limit: parse error\n"},
      {{"events", "list"}, outside.Path(), 2, kDiscoveryFailure},
      {{"events", "validate"}, outside.Path(), 2, kDiscoveryFailure},
      {{"events", "list", "--project", outside.Sub("none")}, outside.Path(), 2,
       "Error: failed to load project: project path does not exist: " + outside.Sub("none") +
           "\n"},
  };
  for (const auto& c : cases) {
    // An empty dir means the project directory; the other cases run from an unrelated temporary
    // directory.
    RunResult r = runVesk(c.args, c.dir.empty() ? tmp_.Path() : c.dir);
    // The last argument names the case in failure messages.
    std::string trace = c.args.back();
    EXPECT_EQ(r.Status, c.status) << trace;
    EXPECT_EQ(r.Stdout, "") << trace;
    EXPECT_EQ(r.Stderr, c.stderrText) << trace;
  }

  // --project names the project from anywhere.
  WriteEvents(Log(kTenEvents));
  // --project comes after --limit and still applies, so the project is found even from an
  // unrelated directory.
  RunResult r = runVesk({"events", "list", "--limit", "1", "--project", tmp_.Path()},
                        outside.Path());
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(ShownIDs(r.Stdout), "Events: 10 (showing 1) e1");
}

TEST_F(EventsE2ETest, Validate) {
  // A missing log is not an error for events validate: status 0 with a check-mark message.
  RunResult missing = Run({"events", "validate"});
  EXPECT_EQ(missing.Status, 0);
  EXPECT_EQ(missing.Stdout, "✓ events.jsonl not found (optional file)\n");
  // The trailing word "ignored" is accepted and changes nothing in the result.
  RunResult missingJSON = Run({"events", "validate", "--format", "json", "ignored"});
  EXPECT_EQ(missingJSON.Status, 0);
  EXPECT_EQ(missingJSON.Stdout,
            R"({"command":"events validate","data":{"lineCount":0,)"
            R"json("message":"events.jsonl not found (optional file)","valid":true},"ok":true})json"
            "\n");

  // The blank first line is skipped, so the count reports 2 lines.
  WriteEvents("\n" + Log({kTenEvents[0], kTenEvents[1]}));
  RunResult valid = Run({"events", "validate"});
  EXPECT_EQ(valid.Status, 0);
  EXPECT_EQ(valid.Stdout, "✓ events.jsonl is valid (2 lines)\n");
  EXPECT_EQ(valid.Stderr, "");
  // Compact envelope with sorted keys; errors and warnings appear as empty arrays when the log is
  // valid.
  RunResult validJSON = Run({"events", "validate", "--format=json"});
  EXPECT_EQ(validJSON.Stdout,
            R"({"command":"events validate","data":{"errors":[],"lineCount":2,"valid":true,)"
            R"("warnings":[]},"ok":true})"
            "\n");

  WriteEvents(EventLine(kTenEvents[0]) + "\n\n{}\n" +
              EventLine({"e9", "Bad.op", "cancelled", Target("scene", "s1"), ""}) + "\n[]\n");
  RunResult invalid = Run({"events", "validate"});
  // Validation failures exit 2 but report on stdout, leaving stderr empty.
  EXPECT_EQ(invalid.Status, 2);
  EXPECT_EQ(invalid.Stderr, "");
  EXPECT_THAT(invalid.Stdout,
              StartsWith("✗ events.jsonl validation failed\n"
                         "  Error: Line 3: Missing required field 'schemaVersion'\n"
                         "  Error: Line 3: Missing required field 'eventId'\n"
                         "  Error: Line 3: Missing required field 'ts'\n"
                         "  Error: Line 3: Missing required field 'op'\n"
                         "  Error: Line 3: Missing required field 'target'\n"
                         "  Error: Line 4: Invalid 'op' format 'Bad.op' (expected dotted "
                         "lowercase tokens)\n"
                         "  Error: Line 4: Unsupported status 'cancelled'\n"
                         "  Error: Line 5: Invalid JSON: "));
  RunResult invalidJSON = Run({"events", "validate", "--format", "json"});
  EXPECT_EQ(invalidJSON.Status, 2);
  EXPECT_THAT(invalidJSON.Stdout,
              StartsWith(R"({"command":"events validate","data":{"errors":["Line 3: Missing )"));
  // lineCount is 3: e1, {} and e9 are counted, while the blank line and the "[]" line that failed
  // to parse are not.
  EXPECT_THAT(invalidJSON.Stdout,
              HasSubstr(R"("],"lineCount":3,"valid":false,"warnings":[]},"ok":false})"
                        "\n"));
}

// Same fixture, used for the top-level validate command.
class ValidateE2ETest : public EventsE2ETest {};

// Missing or unknown targets fail with status 1 inside the project, and target names match
// case-sensitively ('Events'). --project alone supplies no target, and a missing target is
// reported even from outside a project, so that check comes before the project is located, while
// an unknown target is checked only after it.
TEST_F(ValidateE2ETest, UsageAndLocation) {
  TempDir outside;
  const std::string missingSub =
      "Error: validate command requires a subcommand\n" + kValidateUsage;
  struct Case {
    Args args;
    std::string dir;  // "" runs in the project
    int status;
    std::string stderrText;
  } cases[] = {
      {{"validate"}, "", 1, missingSub},
      {{"validate", "--project", tmp_.Path()}, outside.Path(), 1, missingSub},
      {{"validate", "nosuch"}, "", 1, "Error: unknown subcommand 'nosuch'\n" + kValidateUsage},
      {{"validate", "Events"}, "", 1, "Error: unknown subcommand 'Events'\n" + kValidateUsage},
      // Outside a project the location error comes before the target is looked at.
      {{"validate", "nosuch"}, outside.Path(), 2, kDiscoveryFailure},
      {{"validate", "events"}, outside.Path(), 2, kDiscoveryFailure},
  };
  for (const auto& c : cases) {
    RunResult r = runVesk(c.args, c.dir.empty() ? tmp_.Path() : c.dir);
    std::string trace = c.args.back();
    EXPECT_EQ(r.Status, c.status) << trace;
    EXPECT_EQ(r.Stdout, "") << trace;
    EXPECT_EQ(r.Stderr, c.stderrText) << trace;
  }
}

// Each case starts from a project without metadata or indexes, writes its files and checks one
// validate target; every outcome, pass or fail, goes to stdout with status 0 or 2 and nothing on
// stderr.
TEST_F(ValidateE2ETest, TargetsTextAndStatus) {
  const std::string root = tmp_.Path();
  // Unlike events validate, validate events treats a missing log as a failure; "signals blank
  // only" passes without a line count; in "relative project" the numeric timestamp and stateHash
  // pass, "sub/." resolves under the project, and "events" and "-x" are ignored.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path -> content; "/" makes a dir
    Args args;
    int status;
    std::string stdoutText;
  } cases[] = {
      {"events missing", {}, {"validate", "events"}, 2,
       "✗ Validation failed\n  ✗ File does not exist: " + root + "/metadata/events.jsonl\n"},
      {"events valid",
       {{"metadata/events.jsonl", Log({kTenEvents[0], kTenEvents[1]})}},
       {"validate", "events"}, 0, "✓ Validation passed (2 lines)\n"},
      {"signals blank only", {{"metadata/signals.jsonl", "\n\n"}}, {"validate", "signals"}, 0,
       "✓ Validation passed\n"},
      {"signals invalid",
       {{"metadata/signals.jsonl",
         "\n" R"({"signalEventId":"x","signalId":"s","eventType":"detected","timestamp":"2026-01-02T03:04:05Z"})"}},
       {"validate", "signals"}, 2,
       "✗ Validation failed\n"
       "  ✗ Line 2: Missing required field 'signal.signalId' (required for detected events)\n"
       "  ✗ Line 2: Missing required field 'signal.severity' (required for detected events)\n"
       "  ✗ Line 2: Missing required field 'signal.domain' (required for detected events)\n"
       "  ✗ Line 2: Missing required field 'signal.message' (required for detected events)\n"},
      {"story-state", {{"metadata/story-state.jsonl", "null\n"}}, {"validate", "story-state"}, 2,
       "✗ Validation failed\n"
       "  ✗ Line 1: Missing required field 'timestamp'\n"
       "  ✗ Line 1: Missing required field 'stateHash'\n"},
      {"analysis only subdirectories", {{"metadata/analysis/old/", ""}},
       {"validate", "analysis"}, 0, "✓ Validation passed\n  ⚠ No analysis files found\n"},
      {"analysis missing", {}, {"validate", "analysis"}, 2,
       "✗ Validation failed\n  ✗ Directory does not exist: " + root + "/metadata/analysis\n"},
      {"feedback index",
       {{"indexes/feedback-state.json",
         R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","signals":{},"statistics":{"total":0}})"}},
       {"validate", "feedback-index"}, 0, "✓ Validation passed\n"},
      {"feedback index negative total",
       {{"indexes/feedback-state.json",
         R"({"version":"1.0","generatedAt":"2026-01-02T03:04:05Z","signals":{},"statistics":{"total":-1}})"}},
       {"validate", "feedback-index"}, 2,
       "✗ Validation failed\n  ✗ Invalid 'statistics.total' (must be >= 0)\n"},
      // The project is not loaded: a directory that does not exist is checked all the same.
      {"project does not exist", {}, {"validate", "signals", "--project", root + "/nowhere"}, 2,
       "✗ Validation failed\n  ✗ File does not exist: " + root +
           "/nowhere/metadata/signals.jsonl\n"},
      // A relative project path is made absolute; later words have no effect.
      {"relative project", {{"sub/metadata/story-state.jsonl", R"({"timestamp":1,"stateHash":2})"}},
       {"validate", "--project", "sub/.", "story-state", "events", "-x"}, 0,
       "✓ Validation passed (1 lines)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing both trees keeps one case's files from leaking into the next.
    std::filesystem::remove_all(tmp_.Sub("metadata"));
    std::filesystem::remove_all(tmp_.Sub("indexes"));
    for (const auto& [path, content] : c.files) {
      // A path ending in "/" makes a directory, so "metadata/analysis/old/" gives an analysis
      // directory holding only a subdirectory.
      if (path.ends_with("/")) {
        MakeDir(tmp_.Sub(path));
      } else {
        WriteFile(tmp_.Sub(path), content);
      }
    }
    RunResult r = Run(c.args);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Stdout, c.stdoutText);
    EXPECT_EQ(r.Stderr, "");
  }
}

// validate's JSON envelope is indented by two spaces and keeps the order valid, then warnings or
// errors, then lineCount, rather than sorting keys as the events commands do.
TEST_F(ValidateE2ETest, JSON) {
  // Indented envelope; empty lists and a zero count left out of the result.
  MakeDir(tmp_.Sub("metadata/analysis"));
  // An empty analysis directory passes with one warning; lineCount is left out as zero and errors
  // as empty.
  RunResult warn = Run({"validate", "analysis", "--format", "json"});
  EXPECT_EQ(warn.Status, 0);
  EXPECT_EQ(warn.Stdout,
            "{\n"
            "  \"command\": \"validate\",\n"
            "  \"data\": {\n"
            "    \"valid\": true,\n"
            "    \"warnings\": [\n"
            "      \"No analysis files found\"\n"
            "    ]\n"
            "  },\n"
            "  \"ok\": true\n"
            "}\n");

  WriteFile(tmp_.Sub("metadata/events.jsonl"), Log({kTenEvents[0]}) + "{}\n");
  RunResult bad = Run({"validate", "events", "--format=json"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_EQ(bad.Stderr, "");
  EXPECT_EQ(bad.Stdout,
            "{\n"
            "  \"command\": \"validate\",\n"
            "  \"data\": {\n"
            "    \"valid\": false,\n"
            "    \"errors\": [\n"
            "      \"Line 2: Missing required field 'schemaVersion'\",\n"
            "      \"Line 2: Missing required field 'eventId'\",\n"
            "      \"Line 2: Missing required field 'ts'\",\n"
            "      \"Line 2: Missing required field 'op'\",\n"
            "      \"Line 2: Missing required field 'target'\"\n"
            "    ],\n"
            "    \"lineCount\": 2\n"
            "  },\n"
            "  \"ok\": false\n"
            "}\n");

  // Only the exact global value selects JSON, and another is refused; the
  // command takes no format word itself.
  WriteFile(tmp_.Sub("metadata/events.jsonl"), Log({kTenEvents[0]}));
  // "JSON" in capitals is refused with status 1, and stderr lists the known formats.
  RunResult upper = Run({"validate", "events", "--format", "JSON"});
  EXPECT_EQ(upper.Status, 1);
  EXPECT_EQ(upper.Stdout, "");
  EXPECT_EQ(upper.Stderr, "Error: unknown format 'JSON' (formats: text, json)\n");
  // The single-dash -format after the target is not read as a format, so the output stays text.
  EXPECT_EQ(Run({"validate", "events", "-format", "json"}).Stdout,
            "✓ Validation passed (1 lines)\n");
}

}  // namespace
