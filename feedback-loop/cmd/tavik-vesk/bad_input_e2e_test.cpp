// Runs the built tavik-vesk with input that names nothing: misspelt flags,
// rule ids, scopes and filter values that do not exist, a PDF report, a date
// that is no date, a directory that is no project. Each is refused with a
// message naming it and the status of its command's family, and the project
// is left byte for byte as it was: a typo never gives a clean result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/cli/testing/e2e.h"

namespace {

using testing::EndsWith;
using testing::StartsWith;
using testkit::StoredFiles;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using Args = std::vector<std::string>;

const std::string kRules =
    "(rules: structural-checks, character-consistency, dialogue-balance, scene-purpose, "
    "pacing-and-density)\n";
const std::string kScopeKinds =
    "(kinds: story, scene, node, character, location, entity, range, file)\n";

// An analysed copy of the sample project: a signal log, a state log, a graph
// cache and a run record that a wrong command could append to or replace,
// and no feedback index that one could create.
class BadInputE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    vesk::e2e::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir_.Path());
    RunResult analyze = run({"analyze", "--format", "json"});
    ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
    auto items = nlohmann::json::parse(analyze.Stdout)["data"]["signals"]["items"];
    ASSERT_FALSE(items.empty());
    signalID_ = items[0]["signalId"];
  }

  RunResult run(Args args) const {
    args.insert(args.begin() + 1, {"--project", dir_.Path()});
    vesk::e2e::RunOptions opts;
    opts.Dir = dir_.Path();
    opts.Timeout = std::chrono::seconds(120);
    return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
  }

  // expectRefused: `args` exits with `status`, writes nothing on standard
  // output, says `message` (the whole of standard error unless `prefix`) and
  // leaves every stored file as it was.
  void expectRefused(const Args& args, int status, const std::string& message,
                     bool prefix = false) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto before = StoredFiles(dir_.Path());
    RunResult r = run(args);
    EXPECT_EQ(r.Status, status) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
    if (prefix) {
      EXPECT_THAT(r.Stderr, StartsWith(message));
    } else {
      EXPECT_EQ(r.Stderr, message);
    }
    EXPECT_EQ(StoredFiles(dir_.Path()), before);
  }

  TempDir dir_;
  std::string signalID_;
};

// An id that names no rule (a domain such as "pacing" included) would run no
// rule, or miss the exclusion asked for, and report the story clean.
TEST_F(BadInputE2ETest, UnknownRuleIdsAreRefused) {
  struct Case {
    Args flags;
    std::string id;
  };
  const Case cases[] = {
      {{"--rules", "nosuch-rule"}, "nosuch-rule"},
      {{"--rules", "pacing"}, "pacing"},
      {{"-rules", "structural-checks, dialogue-balance ,nosuch"}, "nosuch"},
      {{"--rules=structural-checks,Scene-Purpose"}, "Scene-Purpose"},
      {{"--rules", ""}, ""},
      {{"--include-rule", "dialogue"}, "dialogue"},
      {{"--include-rule=nosuch-rule"}, "nosuch-rule"},
      {{"--exclude-rule", "pacing"}, "pacing"},
      {{"--exclude-rules", "dialogue-balance,nosuch-rule"}, "nosuch-rule"},
      {{"-exclude-rules=structure"}, "structure"},
  };
  for (const Case& c : cases) {
    Args args = {"analyze", "--full"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    expectRefused(args, 1, "Error: unknown rule '" + c.id + "' " + kRules);
  }
}

// A flag the command does not define stops it before it reads or writes the
// project, with the flag set's message and usage and its family's status; a
// help request still ends with 0 and does nothing else.
TEST_F(BadInputE2ETest, MisspeltFlagsStopEveryCommand) {
  struct Case {
    Args args;
    int status;
    std::string flagSet;  // as the usage names it
    std::string flag;     // as the message names it
  };
  const Case cases[] = {
      {{"analyze", "--scpoe", "scene:s01"}, 1, "analyze", "scpoe"},
      {{"analyze", "--full", "--rules", "pacing-and-density", "-x"}, 1, "analyze", "x"},
      {{"doctor", "--jsn"}, 1, "doctor", "jsn"},
      {{"signals", "list", "--sevrity", "high"}, 2, "signals list", "sevrity"},
      {{"signals", "show", "--verbose=1", signalID_}, 2, "signals show", "verbose"},
      {{"signals", "stats", "-bogus"}, 2, "signals stats", "bogus"},
      {{"signals", "rebuild-index", "-bogus"}, 2, "signals rebuild-index", "bogus"},
      {{"signal", "ack", signalID_, "--nte", "x"}, 2, "signal", "nte"},
      {{"events", "list", "-bogus"}, 1, "events list", "bogus"},
      {{"snapshot", "create", "-bogus"}, 1, "snapshot create", "bogus"},
      {{"export", "report", "-bogus", "--out", dir_.Sub("r.md")}, 1, "export report", "bogus"},
  };
  for (const Case& c : cases) {
    expectRefused(c.args, c.status,
                  "flag provided but not defined: -" + c.flag + "\nUsage: tavik-vesk " + c.flagSet +
                      " [flags]\n",
                  true);
  }
  // The daemon names the flag once, after its usage.
  expectRefused({"daemon", "-bogus"}, 1, "Usage: tavik-vesk daemon [flags]\n", true);
  EXPECT_THAT(run({"daemon", "-bogus"}).Stderr,
              EndsWith("\nError: failed to parse flags: flag provided but not defined: -bogus\n"));
  for (const Args& help :
       {Args{"analyze", "--help"}, Args{"doctor", "-h"}, Args{"signals", "list", "-help"},
        Args{"signals", "rebuild-index", "--h"}}) {
    expectRefused(help, 0, "Usage: tavik-vesk " + help[0], true);
  }
}

// The two-dash spellings reach the global format, not the report's own flag:
// they must be refused as the one-dash form is, before any file is made, and
// so must every letter case.
TEST_F(BadInputE2ETest, APDFReportIsRefusedInEverySpelling) {
  const std::string out = dir_.Sub("report.pdf");
  const Args spellings[] = {
      {"export", "report", "-format", "pdf", "--out", out},
      {"export", "report", "-format=pdf", "--out", out},
      {"export", "report", "--format", "pdf", "--out", out},
      {"export", "report", "--format=pdf", "--out", out},
      {"export", "report", "--out", out, "--format", "pdf"},
      {"export", "--format", "pdf", "report", "--out", out},
      {"export", "report", "-format", "md", "--format", "pdf", "--out", out},
      {"export", "report", "--format", "PDF", "--out", out},
      {"export", "report", "--format=Pdf", "--out", out},
      {"export", "report", "-format", "PDF", "--out", out},
      {"export", "report", "-format", "pDf"},
  };
  for (const Args& args : spellings) {
    expectRefused(args, 1, "Error: PDF export is not yet implemented\n");
  }
}

// A format the subcommand does not write, by either flag, is refused with the
// formats it does write, and no output file is made: the document written in
// another format under the name asked for would pass for it.
TEST_F(BadInputE2ETest, ExportFormatsNotWrittenAreRefused) {
  struct Case {
    Args args;
    std::string message;
  };
  const std::string report = dir_.Sub("report.html");
  const std::string signals = dir_.Sub("s.csv");
  const Case cases[] = {
      {{"export", "report", "--format", "html", "--out", report},
       "Error: unknown format 'html' (formats: md)\n"},
      {{"export", "report", "-format", "html", "--out", report},
       "Error: unknown format 'html' (formats: md)\n"},
      {{"export", "report", "--format", "json"}, "Error: unknown format 'json' (formats: md)\n"},
      {{"export", "report", "--format=yaml", "-format", "md"},
       "Error: unknown format 'yaml' (formats: md)\n"},
      {{"export", "signals", "--format", "csv", "--out", signals},
       "Error: unknown format 'csv' (formats: json, yaml)\n"},
      {{"export", "signals", "-format", "csv", "--out", signals},
       "Error: unknown format 'csv' (formats: json, yaml)\n"},
      {{"export", "signals", "--format", "md"}, "Error: unknown format 'md' (formats: json, yaml)\n"},
      {{"export", "signals", "--format", "YAML"},
       "Error: unknown format 'YAML' (formats: json, yaml)\n"},
      {{"export", "coverage", "-format", "xml", "--out", dir_.Sub("c.xml")},
       "Error: unknown format 'xml' (formats: json, yaml, md)\n"},
      {{"export", "coverage", "-format", "md", "--format", "csv"},
       "Error: unknown format 'csv' (formats: json, yaml, md)\n"},
  };
  for (const Case& c : cases) expectRefused(c.args, 1, c.message);

  // The formats each one writes still work; the global default "text" asks
  // for nothing in particular.
  struct Accepted {
    Args args;
    std::string out;  // the start of standard output
  };
  const Accepted accepted[] = {
      {{"export", "report"}, "# Ombrel Report\n"},
      {{"export", "report", "--format", "md"}, "# Ombrel Report\n"},
      {{"export", "report", "--format", "text"}, "# Ombrel Report\n"},
      {{"export", "signals", "--format", "text"}, "{\n"},
      {{"export", "signals", "-format", "yaml"}, "generatedAt:"},
      {{"export", "coverage", "--format", "md"}, "# Analysis Coverage Report\n"},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(testing::PrintToString(a.args));
    RunResult r = run(a.args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(r.Stdout, StartsWith(a.out));
  }
}

// A flag whose values form a set or a type is refused outside it, naming the
// value (and the valid ones), with its family's status, before the command
// reads or writes anything: no run record, snapshot or index appears.
TEST_F(BadInputE2ETest, FlagValuesThatNameNothingAreRefused) {
  struct Case {
    Args args;
    int status;
    std::string message;
  };
  const std::string engines = "(engines: deterministic, llm, both)\n";
  const std::string textOrJSON = "(formats: text, json)\n";
  const std::string duration = "' (expected a duration such as \"350ms\")\n";
  const std::string kinds =
      "(kinds: scene, character, location, node, entity, story, project, analysis)\n";
  const std::string target = "' (expected <kind>:<id>, such as scene:scene-001)\n";
  const Case cases[] = {
      {{"analyze", "--engine", "lmm"}, 1, "Error: unknown engine 'lmm' " + engines},
      {{"analyze", "-engine=LLM"}, 1, "Error: unknown engine 'LLM' " + engines},
      {{"analyze", "--engine="}, 1, "Error: unknown engine '' " + engines},
      {{"analyze", "--trigger", "foo"},
       1,
       "Error: unknown trigger 'foo' (triggers: manual, auto, pipeline, file-change)\n"},
      {{"analyze", "--timeout", "5x"}, 1, "Error: invalid timeout '5x" + duration},
      {{"analyze", "--timeout", "5"}, 1, "Error: invalid timeout '5" + duration},
      {{"analyze", "--log-format", "xml"},
       1,
       "Error: unknown log format 'xml' (log formats: text, json)\n"},
      {{"analyze", "--log-level=loud"},
       1,
       "Error: unknown log level 'loud' (log levels: error, warn, info, debug)\n"},
      {{"analyze", "--format", "xml"}, 1, "Error: unknown format 'xml' " + textOrJSON},
      {{"analyze", "--format", "yaml"}, 1, "Error: unknown format 'yaml' " + textOrJSON},
      {{"analyze", "--format", "JSON"}, 1, "Error: unknown format 'JSON' " + textOrJSON},
      {{"doctor", "--format", "xml"}, 1, "Error: unknown format 'xml' " + textOrJSON},
      {{"version", "--format", "yaml"}, 1, "Error: unknown format 'yaml' " + textOrJSON},
      {{"signals", "list", "--format", "yaml"}, 2, "Error: unknown format 'yaml' " + textOrJSON},
      {{"signals", "stats", "--timeout", "5x"}, 2, "Error: invalid timeout '5x" + duration},
      {{"signals", "rebuild-index", "--format", "xml"},
       2,
       "Error: unknown format 'xml' " + textOrJSON},
      {{"signal", "ack", signalID_, "--format", "xml"},
       2,
       "Error: unknown format 'xml' " + textOrJSON},
      {{"events", "list", "--format", "yaml"}, 1, "Error: unknown format 'yaml' " + textOrJSON},
      {{"events", "list", "--target", "scene"}, 1, "Error: invalid target 'scene" + target},
      {{"events", "list", "--target", "scene:"}, 1, "Error: invalid target 'scene:" + target},
      {{"events", "list", "-target=:s01"}, 1, "Error: invalid target ':s01" + target},
      {{"events", "list", "--target", "chapter:1"},
       1,
       "Error: unknown target kind 'chapter' " + kinds},
      {{"events", "list", "--op", "Bot.Analyze"},
       1,
       "Error: invalid op 'Bot.Analyze' (expected dotted lower-case tokens, such as "
       "bot.analyze.scene)\n"},
      {{"events", "validate", "--log-format", "xml"},
       1,
       "Error: unknown log format 'xml' (log formats: text, json)\n"},
      {{"snapshot", "create", "--format", "yaml"}, 1, "Error: unknown format 'yaml' " + textOrJSON},
      {{"validate", "signals", "--format", "xml"}, 1, "Error: unknown format 'xml' " + textOrJSON},
      {{"export", "signals", "--log-level", "trace"},
       1,
       "Error: unknown log level 'trace' (log levels: error, warn, info, debug)\n"},
      {{"daemon", "-once", "-engine", "lmm"}, 1, "Error: unknown engine 'lmm' " + engines},
      {{"daemon", "-once", "--format", "xml"}, 1, "Error: unknown format 'xml' " + textOrJSON},
  };
  for (const Case& c : cases) expectRefused(c.args, c.status, c.message);

  // The values there are still run.
  struct Accepted {
    Args args;
    std::string out;  // the start of standard output
  };
  const Accepted accepted[] = {
      {{"analyze", "--engine", "llm", "--trigger", "file-change", "--timeout", "90s",
        "--log-format", "json", "--log-level", "debug"},
       "Resolved project paths:\n"},
      {{"analyze", "--engine=both", "--trigger=pipeline", "--format="}, "Resolved project paths:\n"},
      {{"signals", "list", "--format", "json"}, "{\"command\":\"signals list\""},
      {{"events", "list", "--target", "SCENE:s01", "--op", "bot.analyze.scene"}, ""},
      {{"events", "list", "--target", "scene:a:b"}, ""},
      {{"version", "--format", "text", "--timeout", "0"}, "tavik-vesk version "},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(testing::PrintToString(a.args));
    RunResult r = run(a.args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(r.Stdout, StartsWith(a.out));
  }
}

// A scope, filter value or date that names nothing is refused naming it (and
// the values there are), instead of selecting nothing and reporting success.
TEST_F(BadInputE2ETest, ValuesThatNameNothingAreRefused) {
  const std::string states =
      "(states: detected, acknowledged, deferred, resolved, ignored, archived)\n";
  struct Case {
    Args args;
    int status;
    std::string message;
  };
  const std::string until =
      "': want an RFC 3339 date or date-time (for example 2025-06-01 or "
      "2025-06-01T09:00:00Z)\n";
  const Case cases[] = {
      {{"analyze", "--scope", "scene:zzz"},
       1,
       "Error: unknown scope 'scene:zzz': the story has no scene 'zzz'\n"},
      {{"analyze", "--scope", "scene:s01,s02"},
       1,
       "Error: unknown scope 'scene:s01,s02': the story has no scene 's01,s02'\n"},
      {{"analyze", "--scope", "scene:"},
       1,
       "Error: unknown scope 'scene:': the story has no scene ''\n"},
      {{"analyze", "--scope=character:s01"},
       1,
       "Error: unknown scope 'character:s01': the story has no character 's01'\n"},
      {{"analyze", "-scope", "location:margit"},
       1,
       "Error: unknown scope 'location:margit': the story has no location 'margit'\n"},
      {{"analyze", "--scope", "node:nobody"},
       1,
       "Error: unknown scope 'node:nobody': the story has no scene, character or location "
       "'nobody'\n"},
      {{"analyze", "--scope", "chapter:1"}, 1, "Error: unknown scope 'chapter:1' " + kScopeKinds},
      {{"analyze", "--scope", "Scene:s01"}, 1, "Error: unknown scope 'Scene:s01' " + kScopeKinds},
      {{"analyze", "--full", "--scope", "stroy"}, 1, "Error: unknown scope 'stroy' " + kScopeKinds},
      {{"signals", "list", "--state", "nonsense"}, 2, "Error: unknown state 'nonsense' " + states},
      {{"signals", "list", "-state", "Detected"}, 2, "Error: unknown state 'Detected' " + states},
      {{"signals", "list", "--severity", "critical"},
       2,
       "Error: unknown severity 'critical' (severities: low, medium, high)\n"},
      {{"signals", "list", "--domain", "pace"},
       2,
       "Error: unknown domain 'pace' (domains: structure, character, relationships, dialogue, "
       "scene-purpose, pacing)\n"},
      {{"signal", "defer", signalID_, "--until", "tomorrow"},
       2,
       "Error: invalid --until value 'tomorrow" + until},
      {{"signal", "defer", signalID_, "-until", "2025-02-30", "-note", "x"},
       2,
       "Error: invalid --until value '2025-02-30" + until},
      {{"signal", "defer", signalID_, "--until", "2025-06-01 09:00:00"},
       2,
       "Error: invalid --until value '2025-06-01 09:00:00" + until},
      {{"signal", "defer", signalID_, "--until", "2025-06-01T09:00:00"},
       2,
       "Error: invalid --until value '2025-06-01T09:00:00" + until},
  };
  for (const Case& c : cases) expectRefused(c.args, c.status, c.message);

  // What does name something still runs.
  struct Accepted {
    Args args;
    std::string out;  // the start of standard output
  };
  const Accepted accepted[] = {
      {{"analyze", "--scope", "scene:s01"}, "Resolved project paths:\n"},
      {{"analyze", "--scope", "node:margit"}, "Resolved project paths:\n"},
      {{"analyze", "--scope", "range:scenes:1-5"}, "Resolved project paths:\n"},
      {{"signals", "list", "--state", "deferred"}, "No signals found.\n"},
      {{"signals", "list", "--severity", "low", "--domain", "relationships"}, ""},
      {{"signal", "defer", signalID_, "--until", "2025-06-01"},
       "Signal " + signalID_ + ": deferred\nNote: until: 2025-06-01\n"},
      {{"signal", "defer", signalID_, "--until", "2025-06-01T09:00:00.5+02:00"},
       "Signal " + signalID_ + ": deferred\nNote: until: 2025-06-01T09:00:00.5+02:00\n"},
      {{"signal", "ack", signalID_, "--until", "whenever"},
       "Signal " + signalID_ + ": acknowledged\n"},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(testing::PrintToString(a.args));
    RunResult r = run(a.args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(r.Stdout, StartsWith(a.out));
  }
}

// A directory the preflight rejects is reported and left as it was; only a
// project gets its output directories.
TEST(BadInputDoctorE2ETest, ADirectoryThatIsNoProjectIsLeftUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  const std::string storyMissing = "Required file missing: <dir>/story/story.json";
  const Case cases[] = {
      {"empty", {}, storyMissing},
      {"a home directory", {{"notes.txt", "mine\n"}, {".config/app.ini", "x=1\n"}}, storyMissing},
      {"a screenplay alone", {{"text.fountain", "INT. ROOM - DAY\n"}}, storyMissing},
      {"a graph that is no JSON",
       {{"story/story.json", "{"}, {"text.fountain", "INT. ROOM - DAY\n"}},
       "story/story.json is not valid JSON"},
      {"an unsupported graph",
       {{"story/story.json", R"({"schemaVersion": "9"})"}, {"text.fountain", "INT. ROOM\n"}},
       "incompatible schema version '9' in story.json. Supported versions: 1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, content] : c.files) WriteFile(dir.Sub(rel), content);
    const auto before = StoredFiles(dir.Path());
    RunResult r =
        vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), {"doctor", "--project", dir.Path()});
    EXPECT_EQ(r.Status, 2) << r.Stderr;
    std::string error = c.error;
    if (auto at = error.find("<dir>"); at != std::string::npos) error.replace(at, 5, dir.Path());
    EXPECT_THAT(r.Stdout, StartsWith("\u2717 Project validation failed\n  \u2717 " + error + "\n"));
    EXPECT_THAT(r.Stdout, testing::Not(testing::HasSubstr("\u26a0")));
    EXPECT_EQ(StoredFiles(dir.Path()), before);
  }
}

}  // namespace
