// Runs the built tavik-vesk's `export` command on temporary projects and
// compares the documents it writes.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "internal/cli/testing/e2e.h"
#include "testing/golden.h"

namespace {

using vesk::e2e::MakeDir;
using vesk::e2e::MakeProject;
using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using Args = std::vector<std::string>;

// Runs the built tavik-vesk binary's `export` subcommands (signals, coverage, report) inside
// throwaway project directories and checks the exit status, stderr and exact output bytes of each
// run. Project turns a TempDir into a project with MakeProject and runs the binary with that
// directory as its working directory; runVesk is called directly where a run needs another working
// directory. The fixture index and the golden YAML come from kTestdata. Across the tests, status 1
// marks usage, format and --out refusals, 2 a missing project, and 3 read, open and write
// failures.
const std::string kTestdata = std::string(TAVIK_SOURCE_DIR) + "/feedback-loop/cmd/tavik-vesk/testdata/export";

// Runs the binary named tavik-vesk through the e2e helpers with dir as its working directory. It
// returns the exit status and the captured stdout and stderr that every test compares.
RunResult runVesk(const Args& args, const std::string& dir) {
  vesk::e2e::RunOptions opts;
  opts.Dir = dir;
  return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
}

// A throwaway project that the binary finds by looking in the working directory: Run starts it at
// Root(), while runs from TempDirs without MakeProject report that no project was found.
class Project {
 public:
  // MakeProject lays the project out in the fresh temp directory, so each Project is already a
  // project before any test writes into it.
  Project() { MakeProject(dir_.Path()); }
  const std::string& Root() const { return dir_.Path(); }
  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }
  // This is where the feedback index lives. Some tests check that an export never creates it.
  std::string IndexPath() const { return dir_.Sub("indexes/feedback-state.json"); }
  // Copies the fixture index into place, so the documents come from that index's signals and
  // statistics rather than from a log alone.
  void UseFixtureIndex() const { WriteFile(IndexPath(), ReadFile(kTestdata + "/feedback-state.json")); }
  // The project's root is the working directory, so relative --out paths in these runs are taken
  // from the root.
  RunResult Run(const Args& args) const { return runVesk(args, dir_.Path()); }

 private:
  // Owns the directory that holds every file of this project; Root and Sub both hand out paths
  // inside it.
  TempDir dir_;
};

// Builds one signal-log line: a "detected" event whose event id is "E-" plus id, with severity
// high, domain structure and a scene scope targeting s1. The arguments are spliced in unescaped,
// so a message containing a quote or backslash would break the JSON. For example, detected("01X",
// t, "m") gives signalEventId "E-01X".
std::string detected(const std::string& id, const std::string& time, const std::string& message) {
  return R"({"signalEventId":"E-)" + id + R"(","signalId":")" + id +
         R"(","eventType":"detected","timestamp":")" + time + R"(","signal":{"signalId":")" + id +
         R"(","severity":"high","domain":"structure","scope":{"kind":"scene","targets":["s1"]},)"
         R"("message":")" + message + R"(","provenance":{}}})" "\n";
}

// ---- Signals ------------------------------------------------------------------

TEST(ExportE2ETest, SignalsYAMLGolden) {
  // Checks the YAML rendering of the fixture index against a stored golden file, then checks it
  // field by field against the JSON rendering.
  Project p;
  p.UseFixtureIndex();
  // YAML must be requested explicitly, because JSON is the default for signals.
  RunResult r = p.Run({"export", "signals", "--format", "yaml"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  testkit::ExpectGolden(kTestdata + "/signals.golden.yaml", r.Stdout);

  // Every text reads back as the text the JSON document holds.
  RunResult json = p.Run({"export", "signals"});
  // The JSON run is the reference, so the YAML is compared against it value by value, in the same
  // order.
  ASSERT_EQ(json.Status, 0);
  auto want = nlohmann::json::parse(json.Stdout);
  // Parses the YAML text back, so the check is on values rather than quoting style.
  YAML::Node got = YAML::Load(r.Stdout);
  ASSERT_EQ(got["signals"].size(), want["signals"].size());
  for (size_t i = 0; i < want["signals"].size(); ++i) {
    const auto& w = want["signals"][i];
    YAML::Node g = got["signals"][i];
    // The JSON keys are camelCase, and the YAML holds them lower-cased: for example, "firstSeen"
    // is read back from "firstseen" and "signalId" from "signalid".
    for (const char* key : {"signalId", "state", "severity", "domain", "message", "firstSeen"}) {
      std::string lower(key);
      // std::tolower is applied byte by byte; the keys here are plain ASCII.
      for (char& c : lower) c = static_cast<char>(std::tolower(c));
      EXPECT_EQ(g[lower].as<std::string>(), w[key].get<std::string>()) << i << " " << key;
    }
    // A signal whose provenance has no prompt gives "" through value(), so the YAML must also hold
    // an empty prompt rather than leave the key out.
    EXPECT_EQ(g["provenance"]["prompt"].as<std::string>(), w["provenance"].value("prompt", ""));
  }
  EXPECT_EQ(got["version"].as<std::string>(), "1.0");
  // The fixture holds one signal without a severity, and bySeverity counts it under the empty key.
  EXPECT_EQ(got["statistics"]["byseverity"][""].as<int>(), 1);
}

TEST(ExportE2ETest, SignalsJSON) {
  Project p;
  p.UseFixtureIndex();
  RunResult r = p.Run({"export", "signals"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // ordered_json keeps keys in the order they were written, so the key check below sees the
  // output's own order, not a sorted one.
  auto doc = nlohmann::ordered_json::parse(r.Stdout);
  std::vector<std::string> keys, ids;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  for (const auto& e : doc["signals"]) ids.push_back(e["signalId"]);
  // The top-level keys come out in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAt", "signals", "statistics", "version"}));
  // Earliest first; 01A and 01C share their first-seen time and keep id order.
  EXPECT_EQ(ids, (std::vector<std::string>{"01B", "01D", "01A", "01C", "0420"}));
  // With an index, generatedAt is the index's own value, passed through with its fraction of a
  // second.
  EXPECT_EQ(doc["generatedAt"], "2026-01-03T10:00:00.123Z");

  // The exact text of a one-signal document built from the log (no index
  // file, and none is created).
  Project q;
  // Project q has a log but no index, so the export builds its document from this one event.
  WriteFile(q.Sub("metadata/signals.jsonl"),
            detected("01X", "2026-02-03T04:05:06.25Z", "a <b> & c"));
  // Passing json explicitly must match the default format.
  RunResult one = q.Run({"export", "signals", "--format", "json"});
  ASSERT_EQ(one.Status, 0) << one.Stderr;
  auto built = nlohmann::json::parse(one.Stdout);
  // This document is built at run time, so its generatedAt is the only value not fixed in advance;
  // it is read from the output and spliced into the expected text.
  const std::string generatedAt = built["generatedAt"];
  EXPECT_EQ(one.Stdout,
            "{\n"
            "  \"generatedAt\": \"" + generatedAt + "\",\n"
            "  \"signals\": [\n"
            "    {\n"
            "      \"signalId\": \"01X\",\n"
            "      \"state\": \"detected\",\n"
            "      \"severity\": \"high\",\n"
            "      \"domain\": \"structure\",\n"
            "      \"scope\": {\n"
            "        \"kind\": \"scene\",\n"
            "        \"targets\": [\n"
            "          \"s1\"\n"
            "        ]\n"
            "      },\n"
            "      \"message\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "      \"provenance\": {},\n"
            "      \"firstSeen\": \"2026-02-03T04:05:06.25Z\",\n"
            "      \"lastEvent\": \"2026-02-03T04:05:06.25Z\",\n"
            "      \"eventCount\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"statistics\": {\n"
            "    \"total\": 1,\n"
            "    \"byState\": {\n"
            "      \"detected\": 1\n"
            "    },\n"
            "    \"bySeverity\": {\n"
            "      \"high\": 1\n"
            "    },\n"
            "    \"byDomain\": {\n"
            "      \"structure\": 1\n"
            "    }\n"
            "  },\n"
            "  \"version\": \"1.0\"\n"
            "}\n");
  // Reading the log to build the document must not leave an index behind.
  EXPECT_FALSE(std::filesystem::exists(q.IndexPath()));

  // A stored index never hides what the log gained after it was built.
  ASSERT_EQ(q.Run({"signals", "rebuild-index"}).Status, 0);
  // Appending after rebuild-index makes the stored index stale, so the next export has to notice
  // that the log has grown since the index was built.
  WriteFile(q.Sub("metadata/signals.jsonl"),
            ReadFile(q.Sub("metadata/signals.jsonl")) +
                detected("09NEW", "2027-01-01T00:00:00Z", "new"));
  // Default JSON. Only the signal ids are checked here.
  RunResult later = q.Run({"export", "signals"});
  ASSERT_EQ(later.Status, 0) << later.Stderr;
  const auto laterDoc = nlohmann::json::parse(later.Stdout);
  std::vector<std::string> laterIDs;
  for (const auto& e : laterDoc["signals"]) laterIDs.push_back(e["signalId"]);
  // The signal added after the rebuild appears after 01X, because its first-seen time is later.
  EXPECT_EQ(laterIDs, (std::vector<std::string>{"01X", "09NEW"}));
}

// ---- Format choice ------------------------------------------------------------

// formatOf: which document a successful run wrote.
std::string formatOf(const std::string& out) {
  // Classifies output by its first bytes. JSON starts with "{\n". The signals and coverage YAML
  // start with their first alphabetical key, generatedAt: or analysisRuns:. Markdown starts with a
  // "# " heading. Anything else returns "?" so that the test fails.
  if (out.rfind("{\n", 0) == 0) return "json";
  if (out.rfind("generatedAt:", 0) == 0 || out.rfind("analysisRuns:", 0) == 0) return "yaml";
  if (out.rfind("# ", 0) == 0) return "md";
  return "?";
}

// Checks which format a successful run writes, and which formats are refused before the project is
// ever looked at.
TEST(ExportE2ETest, FormatResolution) {
  Project p;
  // args is the full command line; want is the formatOf label of the expected output.
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"export", "signals"}, "json"},
      {{"export", "signals", "--format", "yaml"}, "yaml"},
      {{"export", "signals", "-format", "yaml"}, "yaml"},
      {{"export", "signals", "--format=yaml", "-format", "json"}, "yaml"},
      {{"export", "signals", "--format", "json"}, "json"},
      {{"export", "signals", "--format", "text"}, "json"},
      {{"export", "coverage"}, "json"},
      {{"export", "coverage", "--format", "md"}, "md"},
      {{"export", "coverage", "-format", "md"}, "md"},
      {{"export", "coverage", "-format", "md", "--format", "yaml"}, "yaml"},
      {{"export", "coverage", "-format", "yaml", "--format", "md"}, "yaml"},
      {{"export", "coverage", "-format", "json", "--format", "md"}, "md"},
      {{"export", "report"}, "md"},
      {{"export", "report", "--format", "md"}, "md"},
  };
  // Every case uses the same project, which has no index or log of its own, so only the document's
  // first bytes are compared.
  for (const auto& c : cases) {
    RunResult r = p.Run(c.args);
    std::string label;
    // Builds a label from the command line so a failing case can be told apart from the others.
    for (const auto& a : c.args) label += a + " ";
    ASSERT_EQ(r.Status, 0) << label << r.Stderr;
    EXPECT_EQ(formatOf(r.Stdout), c.want) << label;
  }

  // PDF (in any letter case) and any format a subcommand does not write are
  // refused before any project is looked for.
  TempDir outside;
  // These runs start from a directory that holds no project and still get status 1 with the PDF
  // message, so the format is checked first. A second --format of text or md does not replace the
  // PDF error, and pdf matches in any letter case.
  for (const Args& args : {Args{"export", "report", "-format", "pdf"},
                           Args{"export", "report", "--format", "PDF"},
                           Args{"export", "report", "-format=pdf", "--format", "text"},
                           Args{"export", "report", "--format", "pdf"},
                           Args{"export", "report", "-format", "pdf", "--format", "md"}}) {
    // runVesk is called directly because the working directory must be the empty TempDir, not a
    // project.
    RunResult r = runVesk(args, outside.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Error: PDF export is not yet implemented\n");
  }
  // Each subcommand accepts only its own formats. signals refuses md, report refuses json, and
  // coverage refuses a name it does not know.
  for (const Args& args : {Args{"export", "signals", "--format", "md"},
                           Args{"export", "coverage", "-format", "xml"},
                           Args{"export", "report", "--format", "json"}}) {
    RunResult r = runVesk(args, outside.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    // Only the prefix is fixed; the message goes on to quote the format.
    EXPECT_EQ(r.Stderr.rfind("Error: unknown format '", 0), 0u) << r.Stderr;
  }
}

// ---- Coverage -------------------------------------------------------------------

const std::string kRunA = R"({
  "runId": "01RUNA",
  "binaryVersion": "1.0",
  "timestamp": "2026-01-02T03:04:05.5+01:00",
  "duration": "1.5s",
  "trigger": "manual",
  "engine": "deterministic",
  "scope": {"kind": "scene", "targets": ["s1"], "computedFromEvents": false,
            "computedFromHash": true, "fullAnalysisForced": false},
  "rules": {"executed": null},
  "result": {"signalsEmitted": 2.0, "scopesEvaluated": [], "stateHash": "abc"}
})";
// Holds a numeric timestamp and null targets, which the coverage documents must copy through as
// they are.
const std::string kRunB = R"({"runId": "01RUNB", "timestamp": 7, "scope": {"targets": null}})";
// Here scope is a string rather than an object, so the markdown's Scope line has no kind to show.
const std::string kRunC = R"({"runId": "01RUNC", "scope": "story"})";

// Checks the three coverage documents built from the run files in metadata/analysis, including
// which files count as runs.
TEST(ExportE2ETest, CoverageDocuments) {
  Project p;
  const std::string analysis = p.Sub("metadata/analysis");
  // The files are written out of order (B, A, C), yet the documents list A, B, C, so the runs are
  // sorted rather than taken in creation order.
  WriteFile(analysis + "/01RUNB.json", kRunB);
  WriteFile(analysis + "/01RUNA.json", kRunA);
  WriteFile(analysis + "/01RUNC.json", kRunC);
  // Passed over: sub-directories, other names, files that are not an object.
  WriteFile(analysis + "/scene/01RUND.json", kRunA);
  WriteFile(analysis + "/notes.txt", "notes");
  // The upper-case .JSON suffix does not match, so only lower-case .json files are read.
  WriteFile(analysis + "/01RUNE.JSON", kRunA);
  // Files that do not parse, or that parse to something other than an object, are skipped without
  // an error; totalRuns stays 3.
  WriteFile(analysis + "/01RUNF.json", "{broken");
  WriteFile(analysis + "/01RUNG.json", "[1, 2]");

  RunResult json = p.Run({"export", "coverage"});
  ASSERT_EQ(json.Status, 0) << json.Stderr;
  // Each run is copied with its keys sorted alphabetically at every level, including inside result
  // and scope. signalsEmitted 2.0 is written as 2, while null, [] and booleans are kept.
  EXPECT_EQ(json.Stdout,
            "{\n"
            "  \"analysisRuns\": [\n"
            "    {\n"
            "      \"binaryVersion\": \"1.0\",\n"
            "      \"duration\": \"1.5s\",\n"
            "      \"engine\": \"deterministic\",\n"
            "      \"result\": {\n"
            "        \"scopesEvaluated\": [],\n"
            "        \"signalsEmitted\": 2,\n"
            "        \"stateHash\": \"abc\"\n"
            "      },\n"
            "      \"rules\": {\n"
            "        \"executed\": null\n"
            "      },\n"
            "      \"runId\": \"01RUNA\",\n"
            "      \"scope\": {\n"
            "        \"computedFromEvents\": false,\n"
            "        \"computedFromHash\": true,\n"
            "        \"fullAnalysisForced\": false,\n"
            "        \"kind\": \"scene\",\n"
            "        \"targets\": [\n"
            "          \"s1\"\n"
            "        ]\n"
            "      },\n"
            "      \"timestamp\": \"2026-01-02T03:04:05.5+01:00\",\n"
            "      \"trigger\": \"manual\"\n"
            "    },\n"
            "    {\n"
            "      \"runId\": \"01RUNB\",\n"
            "      \"scope\": {\n"
            "        \"targets\": null\n"
            "      },\n"
            "      \"timestamp\": 7\n"
            "    },\n"
            "    {\n"
            "      \"runId\": \"01RUNC\",\n"
            "      \"scope\": \"story\"\n"
            "    }\n"
            "  ],\n"
            "  \"totalRuns\": 3\n"
            "}\n");

  RunResult yaml = p.Run({"export", "coverage", "--format", "yaml"});
  ASSERT_EQ(yaml.Status, 0) << yaml.Stderr;
  // The YAML uses four-space indentation and "-   " list markers. "1.0" is quoted so it reads back
  // as a string rather than a number; 01RUNA and 1.5s are left plain.
  EXPECT_EQ(yaml.Stdout,
            "analysisRuns:\n"
            "    -   binaryVersion: \"1.0\"\n"
            "        duration: 1.5s\n"
            "        engine: deterministic\n"
            "        result:\n"
            "            scopesEvaluated: []\n"
            "            signalsEmitted: 2\n"
            "            stateHash: abc\n"
            "        rules:\n"
            "            executed: null\n"
            "        runId: 01RUNA\n"
            "        scope:\n"
            "            computedFromEvents: false\n"
            "            computedFromHash: true\n"
            "            fullAnalysisForced: false\n"
            "            kind: scene\n"
            "            targets:\n"
            "                -   s1\n"
            "        timestamp: \"2026-01-02T03:04:05.5+01:00\"\n"
            "        trigger: manual\n"
            "    -   runId: 01RUNB\n"
            "        scope:\n"
            "            targets: null\n"
            "        timestamp: 7\n"
            "    -   runId: 01RUNC\n"
            "        scope: story\n"
            "totalRuns: 3\n");

  RunResult md = p.Run({"export", "coverage", "--format", "md"});
  ASSERT_EQ(md.Status, 0) << md.Stderr;
  // Each run gets only its id, its timestamp and its scope kind. When the timestamp is not a
  // string (7 in B) or the scope has no kind (C has a string scope), the line is written with
  // nothing after the colon.
  EXPECT_EQ(md.Stdout,
            "# Analysis Coverage Report\n\n"
            "Total analysis runs: 3\n\n"
            "## Analysis Runs\n\n"
            "### Run 1\n\n"
            "- **Run ID**: `01RUNA`\n"
            "- **Timestamp**: 2026-01-02T03:04:05.5+01:00\n"
            "- **Scope**: scene\n\n"
            "### Run 2\n\n"
            "- **Run ID**: `01RUNB`\n"
            "- **Timestamp**: \n"
            "- **Scope**: \n\n"
            "### Run 3\n\n"
            "- **Run ID**: `01RUNC`\n"
            "- **Timestamp**: \n"
            "- **Scope**: \n\n");
}

// Checks the three ways of having no runs; all of them give totalRuns 0 with exit status 0.
TEST(ExportE2ETest, CoverageWithoutRuns) {
  const std::string noRunsMarkdown =
      "# Analysis Coverage Report\n\nTotal analysis runs: 0\n\nNo analysis runs found.\n";
  const std::string yaml = "analysisRuns: []\ntotalRuns: 0\n";
  struct Case {
    std::string name;
    std::function<void(const Project&)> setup;
    std::string runs;  // the JSON value of analysisRuns
  } cases[] = {
      {"no metadata directory", [](const Project&) {}, "[]"},
      {"no analysis directory", [](const Project& p) { MakeDir(p.Sub("metadata")); }, "[]"},
      // The directory exists but holds no run: null, not [].
      {"no run in the directory",
       [](const Project& p) {
         // The analysis directory exists but holds only a sub-directory and a non-JSON file, so no
         // file counts as a run.
         MakeDir(p.Sub("metadata/analysis/scene"));
         WriteFile(p.Sub("metadata/analysis/notes.txt"), "x");
       },
       "null"},
  };
  for (const auto& c : cases) {
    Project p;
    c.setup(p);
    RunResult json = p.Run({"export", "coverage"});
    // An absent metadata or analysis directory is not an error for coverage.
    EXPECT_EQ(json.Status, 0) << c.name;
    // The JSON differs by case: [] when the directory is absent, null when it exists but is empty
    // of runs.
    EXPECT_EQ(json.Stdout, "{\n  \"analysisRuns\": " + c.runs + ",\n  \"totalRuns\": 0\n}\n")
        << c.name;
    // The YAML and markdown do not show that difference; both print the same no-runs text in all
    // three cases.
    EXPECT_EQ(p.Run({"export", "coverage", "-format", "yaml"}).Stdout, yaml) << c.name;
    EXPECT_EQ(p.Run({"export", "coverage", "-format", "md"}).Stdout, noRunsMarkdown) << c.name;
  }
}

// ---- Report ---------------------------------------------------------------------

TEST(ExportE2ETest, ReportOptionalSections) {
  // The index is written by hand, so the report's optional parts can be driven one at a time.
  Project p;
  // No domain counted, an empty severity map, one signal without scope kind;
  // the index names the project's log, which is missing, as its source.
  WriteFile(p.IndexPath(), R"({
    "version": "1.0",
    "generatedAt": "2026-01-03T10:00:00.987654321+02:00",
    "signals": {
      "01B": {"signalId": "01B", "state": "resolved", "scope": {"kind": "", "targets": null},
              "message": "", "firstSeen": "2026-01-02T00:00:00.9Z",
              "lastEvent": "2026-01-02T01:00:00Z", "eventCount": 2},
      "01A": {"signalId": "01A", "state": "detected", "severity": "high",
              "scope": {"kind": "scene", "targets": ["s1", "s2"]}, "message": "Too long",
              "firstSeen": "2026-01-02T00:00:00.9Z", "lastEvent": "2026-01-02T00:00:00.9Z",
              "eventCount": 1}
    },
    "statistics": {"total": 2, "byState": {"resolved": 1, "detected": 1}, "bySeverity": {},
                   "byDomain": {}},
    "signalLog": {"size": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}
  })");
  // report defaults to markdown.
  RunResult r = p.Run({"export", "report"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // generatedAt and each signal time are cut to whole seconds, and the time zone is kept. By
  // Severity and By Domain disappear when their maps are empty, while By State lists its keys
  // sorted. 01A comes before 01B because both share firstSeen and ties go by id. Domain is always
  // printed, even blank, but Scope only when the kind is non-empty.
  EXPECT_EQ(r.Stdout,
            "# Ombrel Report\n\n"
            "Generated at: 2026-01-03T10:00:00+02:00\n\n"
            "## Statistics\n\n"
            "**Total Signals**: 2\n\n"
            "### By State\n\n"
            "- **detected**: 1\n"
            "- **resolved**: 1\n\n"
            "## Signals\n\n"
            "### Signal 1: 01A\n\n"
            "- **State**: detected\n"
            "- **Severity**: high\n"
            "- **Domain**: \n"
            "- **Message**: Too long\n"
            "- **First Seen**: 2026-01-02T00:00:00Z\n"
            "- **Last Event**: 2026-01-02T00:00:00Z\n"
            "- **Event Count**: 1\n"
            "- **Scope**: scene\n\n"
            "### Signal 2: 01B\n\n"
            "- **State**: resolved\n"
            "- **Severity**: \n"
            "- **Domain**: \n"
            "- **Message**: \n"
            "- **First Seen**: 2026-01-02T00:00:00Z\n"
            "- **Last Event**: 2026-01-02T01:00:00Z\n"
            "- **Event Count**: 2\n\n");

  // Without any signal the statistics show only the total.
  Project empty;
  // A fresh project with no index and no log still gives a report.
  RunResult none = empty.Run({"export", "report"});
  ASSERT_EQ(none.Status, 0) << none.Stderr;
  const std::string prefix = "# Ombrel Report\n\nGenerated at: ";
  // The generation time is the run's own, so only the text before it and after it is compared.
  ASSERT_EQ(none.Stdout.rfind(prefix, 0), 0u);
  // afterTime is the newline that ends the Generated at line; everything from there on is fixed.
  size_t afterTime = none.Stdout.find('\n', prefix.size());
  EXPECT_EQ(none.Stdout.substr(afterTime),
            "\n\n## Statistics\n\n**Total Signals**: 0\n\n## Signals\n\nNo signals found.\n");
}

// ---- Output targets and failures ------------------------------------------------

TEST(ExportE2ETest, OutputTargets) {
  // Checks where --out sends the document: stdout, a relative file, links, and paths that cannot
  // be created.
  Project p;
  p.UseFixtureIndex();
  // The golden file is the reference for every run below that writes this project's YAML.
  const std::string golden = ReadFile(kTestdata + "/signals.golden.yaml");
  // Both "-" and an empty --out mean standard output.
  for (const std::string out : {"-", ""}) {
    RunResult r = p.Run({"export", "signals", "-format", "yaml", "-out", out});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Stdout, golden) << "'" << out << "'";
  }

  // A relative path is taken from the working directory; an existing, longer
  // file is replaced.
  TempDir work;
  // The existing file is much longer than the document, so any leftover bytes would show if the
  // file were not cut to the new length.
  WriteFile(work.Sub("signals.yaml"), std::string(100000, 'x'));
  // --project points at p, so the working directory, work, is what the relative --out is resolved
  // from.
  RunResult toFile =
      runVesk({"export", "signals", "--project", p.Root(), "--format", "yaml", "--out",
               "signals.yaml"},
              work.Path());
  EXPECT_EQ(toFile.Status, 0) << toFile.Stderr;
  EXPECT_EQ(toFile.Stdout, "");
  EXPECT_EQ(toFile.Stderr, "");
  EXPECT_EQ(ReadFile(work.Sub("signals.yaml")), golden);
  // The relative path is not taken from the project's root.
  EXPECT_FALSE(std::filesystem::exists(p.Sub("signals.yaml")));

  // A link is followed, through a link to it as well: the file it names is
  // replaced and the links stay links (as /dev/stdout, a link to whatever
  // file standard output was sent to, must).
  std::filesystem::create_symlink("signals.yaml", work.Sub("link.yaml"));
  // link2 holds an absolute path to link.yaml, which holds a relative name; writing through link2
  // must follow both links.
  std::filesystem::create_symlink(work.Sub("link.yaml"), work.Sub("link2.yaml"));
  // The target is reset to a short value so the check below sees fresh content.
  WriteFile(work.Sub("signals.yaml"), "old");
  RunResult throughLink = runVesk({"export", "signals", "--project", p.Root(), "--format",
                                   "yaml", "--out", "link2.yaml"},
                                  work.Path());
  EXPECT_EQ(throughLink.Status, 0) << throughLink.Stderr;
  EXPECT_EQ(ReadFile(work.Sub("signals.yaml")), golden);
  EXPECT_TRUE(std::filesystem::is_symlink(work.Sub("link.yaml")));
  EXPECT_TRUE(std::filesystem::is_symlink(work.Sub("link2.yaml")));
  // The first link still holds its relative target, so it was neither rewritten nor replaced.
  EXPECT_EQ(std::filesystem::read_symlink(work.Sub("link.yaml")), "signals.yaml");

  // A link to a file not yet present is kept too, and the document is
  // created where it leads: through a chain of links, each relative one
  // taken from its own directory (never the working directory, here the
  // project's root). Where that file cannot be created (its directory is
  // missing, the links loop) the failure names it, and nothing changes.
  TempDir away;
  // work/sub exists, so the relative dangling link has a directory to land in, resolved from the
  // link's own directory.
  MakeDir(work.Sub("sub"));
  // In each case, the links are made in order. The document should land in written, or err should
  // be reported with nothing changed.
  struct LinkCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // made in order: link, target
    std::string out;
    std::string written;  // empty: nothing
    std::string err;
  };
  // In the chain case, chain1 names chain2 in work, chain2 names away/chain3, and chain3's
  // relative target resolves in away, giving away/chained.yaml. The two failure cases name the
  // file that open could not create, or the first link of the loop.
  const std::vector<LinkCase> linkCases = {
      {"a dangling link", {{work.Sub("dangling.yaml"), away.Sub("new.yaml")}},
       work.Sub("dangling.yaml"), away.Sub("new.yaml"), ""},
      {"a relative dangling link", {{work.Sub("relative.yaml"), "sub/new.yaml"}},
       work.Sub("relative.yaml"), work.Sub("sub/new.yaml"), ""},
      {"a chain of links ending dangling",
       {{work.Sub("chain1.yaml"), "chain2.yaml"},
        {work.Sub("chain2.yaml"), away.Sub("chain3.yaml")},
        {away.Sub("chain3.yaml"), "chained.yaml"}},
       work.Sub("chain1.yaml"), away.Sub("chained.yaml"), ""},
      {"a dangling link into a missing directory",
       {{work.Sub("missing.yaml"), away.Sub("none/new.yaml")}}, work.Sub("missing.yaml"), "",
       "Error: failed to create output file: open " + away.Sub("none/new.yaml") +
           ": no such file or directory\n"},
      {"a loop of links",
       {{work.Sub("loop1.yaml"), "loop2.yaml"}, {work.Sub("loop2.yaml"), "loop1.yaml"}},
       work.Sub("loop1.yaml"), "",
       "Error: failed to create output file: open " + work.Sub("loop1.yaml") +
           ": too many levels of symbolic links\n"},
  };
  for (const LinkCase& c : linkCases) {
    SCOPED_TRACE(c.name);
    // Each case uses link names of its own, so links left by earlier cases cannot clash with it.
    for (const auto& [link, target] : c.links) std::filesystem::create_symlink(target, link);
    // Snapshots of both trees are taken after the links exist, so the only change allowed is the
    // written document.
    auto workBefore = testkit::StoredFiles(work.Path());
    auto awayBefore = testkit::StoredFiles(away.Path());
    RunResult r = p.Run({"export", "signals", "--format", "yaml", "--out", c.out});
    // A failure to create the output file exits 3; success exits 0.
    EXPECT_EQ(r.Status, c.written.empty() ? 3 : 0);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, c.err);
    if (!c.written.empty()) {
      EXPECT_EQ(ReadFile(c.written), golden);
      // The expected snapshot gains the written file, keyed by its path under whichever temp root
      // holds it. For example, away's new.yaml becomes the key "new.yaml".
      auto& dir = c.written.starts_with(work.Path() + "/") ? workBefore : awayBefore;
      const std::string& root = &dir == &workBefore ? work.Path() : away.Path();
      dir[c.written.substr(root.size() + 1)] = golden;
    }
    EXPECT_EQ(testkit::StoredFiles(work.Path()), workBefore);
    EXPECT_EQ(testkit::StoredFiles(away.Path()), awayBefore);
    // This run's working directory is the project's root, so a relative link resolved from there
    // would have created the project's sub/ directory.
    EXPECT_FALSE(std::filesystem::exists(p.Sub("sub")));
  }

  // report.md at the project's root is not one of the project's files, so writing it there is
  // allowed.
  RunResult md = p.Run({"export", "report", "-out", p.Sub("report.md")});
  EXPECT_EQ(md.Status, 0);
  EXPECT_EQ(md.Stdout, "");
  EXPECT_EQ(ReadFile(p.Sub("report.md")), p.Run({"export", "report"}).Stdout);
}

TEST(ExportE2ETest, OutputIntoAMissingDirectory) {
  Project p;
  p.UseFixtureIndex();
  const std::string target = p.Sub("missing/dir/out.json");
  // Each subcommand fails with status 3 and names the full path it could not open, because the
  // directories leading to it are missing.
  for (const Args& args : {Args{"export", "signals", "-out", target},
                           Args{"export", "coverage", "-out", target},
                           Args{"export", "report", "-out", target}}) {
    RunResult r = p.Run(args);
    EXPECT_EQ(r.Status, 3) << args[1];
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Error: failed to create output file: open " + target +
                            ": no such file or directory\n");
  }

  // The data is read first: when that fails, its error is the one reported
  // and no file is made.
  MakeDir(p.Sub("metadata/signals.jsonl"));
  // metadata/analysis is now a plain file and signals.jsonl a directory, so every read fails even
  // though the fixture index is present.
  WriteFile(p.Sub("metadata/analysis"), "a file where the directory belongs");
  const std::string out = p.Sub("out.txt");
  struct Case {
    Args args;
    std::string errPrefix;
  } cases[] = {
      {{"export", "signals", "-out", target},
       "Error: failed to load feedback index: failed to read signals.jsonl: "},
      {{"export", "report", "-out", out},
       "Error: failed to load feedback index: failed to read signals.jsonl: "},
      {{"export", "coverage", "-out", out}, "Error: failed to read analysis runs: "},
  };
  // Each error is the read's own, with status 3, not the missing-directory open error the signals
  // case would otherwise hit.
  for (const auto& c : cases) {
    RunResult r = p.Run(c.args);
    EXPECT_EQ(r.Status, 3) << c.args[1];
    EXPECT_EQ(r.Stderr.rfind(c.errPrefix, 0), 0u) << r.Stderr;
  }
  // No subcommand opened its output before reading, so out.txt was never created.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// An --out that names a file the project keeps, however it is spelled, is
// refused naming that file, and nothing is written: the files of the project
// keep their bytes and no temporary file is left beside them. A path that
// only looks like one of them is written as any other.
TEST(ExportE2ETest, OutputOverAFileOfTheProjectIsRefused) {
  namespace fs = std::filesystem;
  // The project gets a log with one acknowledged signal and a rebuilt index, so that the log and
  // the index both exist as real files.
  Project p;
  const std::string root = p.Root();
  const std::string log = p.Sub("metadata/signals.jsonl");
  WriteFile(log, detected("01X", "2026-02-03T04:05:06Z", "kept"));
  ASSERT_EQ(p.Run({"signal", "ack", "01X"}).Status, 0);
  ASSERT_EQ(p.Run({"signals", "rebuild-index"}).Status, 0);
  TempDir outside;
  // These are three other ways to reach the log from outside the project: a symlink to it, a
  // symlink to its directory, and a hard link.
  fs::create_symlink(log, outside.Sub("log-link.jsonl"));
  fs::create_directory_symlink(p.Sub("metadata"), outside.Sub("meta"));
  fs::create_hard_link(log, outside.Sub("log-hard.jsonl"));
  // Links to files not yet present: one of them relative, from a directory
  // of its own beside the project's.
  fs::create_symlink(p.Sub("metadata/new.json"), outside.Sub("dangling.json"));
  // fs::relative turns the target into a path from the outside directory, so the link only
  // resolves correctly from its own directory.
  fs::create_symlink(fs::relative(p.Sub("indexes/new.md"), outside.Path()),
                     outside.Sub("relative.md"));
  // This chain leaves outside, passes through a link stored in metadata/ and ends at a file not
  // yet present in metadata/analysis/.
  fs::create_symlink("chain2.json", outside.Sub("chain1.json"));
  fs::create_symlink(p.Sub("metadata/chain3.json"), outside.Sub("chain2.json"));
  fs::create_symlink("analysis/new.json", p.Sub("metadata/chain3.json"));
  // The snapshots are taken after every link exists, so each refused run must leave both trees
  // exactly like this.
  const auto projectBefore = testkit::StoredFiles(root);
  const auto outsideBefore = testkit::StoredFiles(outside.Path());
  // Files that exist are named by the path under the project's root. Paths not yet present are
  // named by the root's canonical path, which can differ when the temp directory is reached
  // through a link.
  const std::string physicalRoot = fs::canonical(root).string();

  struct Case {
    std::string name;
    Args args;
    std::string dir;  // the working directory; the project's root when empty
    std::string named;
  } cases[] = {
      {"the signal log", {"export", "signals", "--out", log}, "", log},
      {"the story graph", {"export", "report", "--out", p.Sub("story/story.json")}, "",
       p.Sub("story/story.json")},
      {"the screenplay", {"export", "coverage", "--format", "md", "--out", p.Sub("text.fountain")},
       "", p.Sub("text.fountain")},
      {"through ..", {"export", "signals", "--out", p.Sub("story/../metadata/signals.jsonl")}, "",
       log},
      {"through a link to the file",
       {"export", "signals", "--format", "yaml", "--out", outside.Sub("log-link.jsonl")}, "", log},
      {"through a link to a directory on the way",
       {"export", "report", "--out", outside.Sub("meta/signals.jsonl")}, "", log},
      {"a hard link", {"export", "signals", "--out", outside.Sub("log-hard.jsonl")}, "", log},
      {"relative, from another directory",
       {"export", "signals", "--project", root, "--out", "../indexes/feedback-state.json"},
       p.Sub("story"), p.Sub("indexes/feedback-state.json")},
      {"a new file in metadata/", {"export", "signals", "--out", p.Sub("metadata/export.json")},
       "", physicalRoot + "/metadata/export.json"},
      {"a new file in metadata/ through a link",
       {"export", "coverage", "--out", outside.Sub("meta/analysis/export.json")}, "",
       physicalRoot + "/metadata/analysis/export.json"},
      {"a dangling link into metadata/",
       {"export", "signals", "--out", outside.Sub("dangling.json")}, "",
       physicalRoot + "/metadata/new.json"},
      {"a relative dangling link into indexes/",
       {"export", "report", "--out", outside.Sub("relative.md")}, "",
       physicalRoot + "/indexes/new.md"},
      {"a chain of links ending dangling in metadata/",
       {"export", "coverage", "--out", outside.Sub("chain1.json")}, "",
       physicalRoot + "/metadata/analysis/new.json"},
  };
  // Each refusal exits 1 before anything is opened, and no temporary file may appear in either
  // tree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty dir means the project's root. The relative case runs from story/, so ../indexes
    // lands on the index.
    RunResult r = runVesk(c.args, c.dir.empty() ? root : c.dir);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Error: --out names a file of the project: " + c.named + "\n");
    EXPECT_EQ(testkit::StoredFiles(root), projectBefore);
    EXPECT_EQ(testkit::StoredFiles(outside.Path()), outsideBefore);
  }

  // A name that only begins like the metadata directory's is no file of it.
  const std::string beside = p.Sub("metadata-export.json");
  // The name shares the "metadata" prefix without being inside that directory, so the match must
  // go by path component rather than by string prefix.
  RunResult r = p.Run({"export", "signals", "--out", beside});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(ReadFile(beside), p.Run({"export", "signals"}).Stdout);
}

// The package's other own names are refused as its files are: its
// manifest, its version history and anything in it, anything under story/,
// and the names of the directories and the screenplay at its root, whether
// they are there yet or not (a file made in their place would block the
// directory later). A document beside the package, or in a directory of the
// package's root that is none of these, is written as before.
TEST(ExportE2ETest, OutputOverAPackageNameIsRefused) {
  namespace fs = std::filesystem;
  Project p;
  const std::string root = p.Root();
  // The manifest and .git/HEAD are files the package keeps, so writing over them must be refused.
  WriteFile(p.Sub("manifest.json"), R"({"title":"Kept"})");
  WriteFile(p.Sub(".git/HEAD"), "ref: refs/heads/main\n");
  const auto projectBefore = testkit::StoredFiles(root);
  // metadata and indexes are absent, so their refusals cannot depend on the directories existing.
  ASSERT_FALSE(fs::exists(p.Sub("metadata")));
  ASSERT_FALSE(fs::exists(p.Sub("indexes")));
  // Paths inside .git and story are named by their canonical form. A path inside the absent
  // metadata or indexes is named by the directory itself.
  const std::string physicalRoot = fs::canonical(root).string();

  const struct {
    std::string out;
    std::string named;
  } cases[] = {
      {p.Sub("manifest.json"), p.Sub("manifest.json")},
      {p.Sub(".git"), p.Sub(".git")},
      {p.Sub(".git/HEAD"), physicalRoot + "/.git/HEAD"},
      {p.Sub(".git/config"), physicalRoot + "/.git/config"},
      {p.Sub("story"), p.Sub("story")},
      {p.Sub("story/new.json"), physicalRoot + "/story/new.json"},
      {p.Sub("metadata"), p.Sub("metadata")},
      {p.Sub("metadata/new.json"), p.Sub("metadata")},
      {p.Sub("indexes"), p.Sub("indexes")},
      {p.Sub("indexes/new.json"), p.Sub("indexes")},
      {p.Sub("text.fountain"), p.Sub("text.fountain")},
  };
  for (const auto& c : cases) {
    // The refusal is the same for every subcommand and every format default.
    for (const char* what : {"signals", "coverage", "report"}) {
      SCOPED_TRACE(c.out + " " + what);
      RunResult r = p.Run({"export", what, "--out", c.out});
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(r.Stdout, "");
      EXPECT_EQ(r.Stderr, "Error: --out names a file of the project: " + c.named + "\n");
      EXPECT_EQ(testkit::StoredFiles(root), projectBefore);
    }
  }

  TempDir outside;
  // One path is outside the project, and one is at its root under a name that is none of the
  // package's own.
  for (const std::string& out : {outside.Sub("report.md"), p.Sub("exports-report.md")}) {
    RunResult r = p.Run({"export", "coverage", "--out", out});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(ReadFile(out), p.Run({"export", "coverage"}).Stdout);
  }
}

// The uid of "nobody", who plays another local user; nullopt when this
// process cannot hand files to someone else (it is not root) or there is no
// such user.
std::optional<uid_t> anotherUser() {
  // Looks up the "nobody" account by name in the user database.
  struct passwd* pw = ::getpwnam("nobody");
  // Without root, lchown cannot give a link to another user. A nobody that maps to uid 0 would not
  // be another user.
  if (::geteuid() != 0 || pw == nullptr || pw->pw_uid == 0) return std::nullopt;
  return pw->pw_uid;
}

// An --out link is followed as the kernel follows one under
// fs.protected_symlinks, whatever that setting says: another user's link in
// a sticky, world-writable directory (one planted in /tmp, leading to the
// user's own files) is refused, whether what it names exists or not, and
// nothing is written; the same user's link in a directory that is not
// sticky, and the link of the sticky directory's owner, are followed, as
// are one's own links, to a file not yet present too. A device is written as
// ever.
TEST(ExportE2ETest, OutputThroughAnotherUsersLink) {
  namespace fs = std::filesystem;
  // The test is skipped rather than failed when it cannot create links owned by another user.
  const std::optional<uid_t> nobody = anotherUser();
  if (!nobody) {
    GTEST_SKIP() << "another user's links are made by handing them to nobody (lchown), "
                    "which needs root";
  }
  Project p;
  p.UseFixtureIndex();
  // The report this project writes to stdout; every case that succeeds must land exactly these
  // bytes.
  const std::string report = p.Run({"export", "report"}).Stdout;
  TempDir t;
  // The directory is made canonical, so the link paths the test builds match the paths the refusal
  // message names.
  const std::string dir = fs::canonical(t.Path()).string();
  auto at = [&](const std::string& rel) { return dir + "/" + rel; };
  WriteFile(at("away/old.md"), "old");
  MakeDir(at("sticky"));
  MakeDir(at("open"));
  MakeDir(at("theirs"));
  // sticky is world-writable with the sticky bit, which is the case where another user's links are
  // refused.
  ASSERT_EQ(::chmod(at("sticky").c_str(), 01777), 0);
  // open is world-writable without the sticky bit, so links in it are followed whoever owns them.
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(at("theirs").c_str(), 01777), 0);
  // theirs is sticky but owned by nobody, so a link nobody makes there is the directory owner's
  // link and is followed.
  ASSERT_EQ(::chown(at("theirs").c_str(), *nobody, static_cast<gid_t>(-1)), 0);

  struct Case {
    std::string name;
    std::string link;    // made, and handed to nobody when `theirs`
    std::string target;  // what the link holds
    bool theirs;
    std::string written;  // the file the report lands in; empty: refused
  };
  const std::vector<Case> cases = {
      {"our link to a file", at("sticky/own-old.md"), at("away/old.md"), false, at("away/old.md")},
      {"our dangling link", at("sticky/own-new.md"), at("away/own-new.md"), false,
       at("away/own-new.md")},
      {"their link to a file", at("sticky/their-old.md"), at("away/old.md"), true, ""},
      {"their dangling link", at("sticky/their-new.md"), at("away/their-new.md"), true, ""},
      {"their link to a device", at("sticky/their-null"), "/dev/null", true, ""},
      {"their link in a non-sticky directory", at("open/their-old.md"), at("away/old.md"), true,
       at("away/old.md")},
      {"their dangling link in a non-sticky directory", at("open/their-new.md"),
       "../away/open-new.md", true, at("away/open-new.md")},
      {"the sticky directory owner's link", at("theirs/owner-new.md"), at("away/owner-new.md"),
       true, at("away/owner-new.md")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes its own link. theirs decides whether it is then handed to nobody.
    fs::create_symlink(c.target, c.link);
    if (c.theirs) {
      // lchown changes the owner of the link itself rather than of what it points at.
      ASSERT_EQ(::lchown(c.link.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
    }
    // old.md is reset each time, so cases that write into it start from the same bytes.
    WriteFile(at("away/old.md"), "old");
    const auto before = testkit::StoredFiles(dir);
    const auto projectBefore = testkit::StoredFiles(p.Root());
    RunResult r = p.Run({"export", "report", "--out", c.link});
    EXPECT_EQ(r.Stdout, "");
    // Whether the run writes or refuses, the link itself is never replaced.
    EXPECT_TRUE(fs::is_symlink(c.link));
    if (c.written.empty()) {
      // A refusal exits 3 and names the link, even when the link points at /dev/null.
      EXPECT_EQ(r.Status, 3);
      EXPECT_EQ(r.Stderr, "Error: failed to create output file: refusing to follow " + c.link +
                              ": a link owned by another user in a sticky, world-writable "
                              "directory\n");
      EXPECT_EQ(testkit::StoredFiles(dir), before);
    } else {
      EXPECT_EQ(r.Status, 0) << r.Stderr;
      EXPECT_EQ(r.Stderr, "");
      EXPECT_EQ(ReadFile(c.written), report);
    }
    EXPECT_EQ(testkit::StoredFiles(p.Root()), projectBefore);
  }

  // The same refusal for a link on the way to the file, and for one a link
  // of our own leads to.
  fs::create_symlink(at("away"), at("sticky/their-dir"));
  // A directory link owned by nobody in the sticky directory lies on the way to
  // sticky/their-dir/way.md.
  ASSERT_EQ(::lchown(at("sticky/their-dir").c_str(), *nobody, static_cast<gid_t>(-1)), 0);
  // Our own link in away leads to nobody's link, so the refusal must apply to a link reached
  // through another link.
  fs::create_symlink(at("sticky/their-old.md"), at("away/ours.md"));
  for (const auto& [out, link] : std::vector<std::pair<std::string, std::string>>{
           {at("sticky/their-dir/way.md"), at("sticky/their-dir")},
           {at("away/ours.md"), at("sticky/their-old.md")}}) {
    SCOPED_TRACE(out);
    const auto before = testkit::StoredFiles(dir);
    // signals writes JSON here, so the refusal does not depend on which document is exported.
    RunResult r = p.Run({"export", "signals", "--out", out});
    EXPECT_EQ(r.Status, 3);
    EXPECT_EQ(r.Stderr, "Error: failed to create output file: refusing to follow " + link +
                            ": a link owned by another user in a sticky, world-writable "
                            "directory\n");
    EXPECT_EQ(testkit::StoredFiles(dir), before);
  }

  // A device reached directly, with no other user's link on the way, is written as usual.
  RunResult null = p.Run({"export", "report", "--out", "/dev/null"});
  EXPECT_EQ(null.Status, 0) << null.Stderr;
  EXPECT_EQ(null.Stdout, "");
  EXPECT_EQ(null.Stderr, "");
}

// The check that refuses the project's own files and the write are one look
// at one file: a link flipped, one rename at a time, between a harmless
// report and the signal log while exports run through it never lets a
// report replace the log. Each export writes the report or refuses the log.
TEST(ExportE2ETest, AFlippingLinkCannotSendTheReportOverTheSignalLog) {
  namespace fs = std::filesystem;
  Project p;
  const std::string log = p.Sub("metadata/signals.jsonl");
  // Two signals and an acknowledgement give the log more than one line, so an overwrite would show
  // as a change in the whole text.
  WriteFile(log, detected("01X", "2026-02-03T04:05:06Z", "kept") +
                     detected("01Y", "2026-02-03T05:05:06Z", "also kept"));
  ASSERT_EQ(p.Run({"signal", "ack", "01X"}).Status, 0);
  // The log's full text before any export; it must be unchanged at the end.
  const std::string history = ReadFile(log);
  TempDir t;
  const std::string dir = fs::canonical(t.Path()).string();
  const std::string harmless = dir + "/harmless.md";
  const std::string link = dir + "/report.md";
  // The link starts at the harmless path, so the earliest exports may write a report there.
  fs::create_symlink(harmless, link);

  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  // The flipper swaps the link's target by building a new link at .next and renaming it over
  // report.md, so report.md always exists and switches in one step.
  std::thread flipper([&] {
    const std::string next = dir + "/.next";
    for (bool toLog = true; !stop.load(); toLog = !toLog) {
      ::unlink(next.c_str());
      // A failed symlink or rename ends the flipping; the check on flips below makes sure the race
      // actually ran.
      if (::symlink((toLog ? log : harmless).c_str(), next.c_str()) != 0) break;
      if (::rename(next.c_str(), link.c_str()) != 0) break;
      flips.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int runs = 0;
  int written = 0;
  int refused = 0;
  // The runs are bounded by both a count and a deadline, so the test stays within a fixed time.
  for (; runs < 200 && std::chrono::steady_clock::now() < deadline; ++runs) {
    RunResult r = p.Run({"export", "report", "--out", link});
    if (r.Status == 0) {
      ++written;
    } else {
      ++refused;
      // A refusal names the log's path, not the link's, and exits 1.
      EXPECT_EQ(r.Status, 1) << r.Stderr;
      EXPECT_EQ(r.Stderr, "Error: --out names a file of the project: " + log + "\n");
    }
    // The loop stops at the first overwrite of the log, so the message below reports how many
    // exports it took.
    if (ReadFile(log) != history) break;
  }
  // The flipper is stopped and joined before the log is compared, so it cannot still be changing
  // the link during the check.
  stop.store(true);
  flipper.join();
  EXPECT_EQ(ReadFile(log), history) << "after " << runs << " exports";
  EXPECT_GT(flips.load(), 0);
  // The counts are recorded in the test output to show how the runs split between writes and
  // refusals.
  RecordProperty("exports", runs);
  RecordProperty("written", written);
  RecordProperty("refused", refused);
}

TEST(ExportE2ETest, WriteFailuresAreReported) {
  // Writing to /dev/full fails with ENOSPC, which lets the test reach a failing write without
  // filling a disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Project p;
  p.UseFixtureIndex();
  // A run file gives coverage some content, so each format has bytes to write.
  WriteFile(p.Sub("metadata/analysis/01RUNA.json"), kRunA);
  for (const Args& args : {
           Args{"export", "signals"},
           Args{"export", "signals", "-format", "yaml"},
           Args{"export", "coverage"},
           Args{"export", "coverage", "-format", "yaml"},
           Args{"export", "coverage", "-format", "md"},
           Args{"export", "report"},
       }) {
    Args withOut = args;
    // --out goes last, after any -format.
    withOut.insert(withOut.end(), {"--out", "/dev/full"});
    RunResult r = p.Run(withOut);
    // The label is the subcommand plus the format value when one was given; for example, "coverage
    // md".
    std::string label = args.size() > 2 ? args[1] + " " + args[3] : args[1];
    // Each write failure exits 3 and prints the same message whatever the format.
    EXPECT_EQ(r.Status, 3) << label;
    EXPECT_EQ(r.Stdout, "") << label;
    EXPECT_EQ(r.Stderr,
              "Error: failed to write output: write /dev/full: no space left on device\n")
        << label;
  }
}

// Checks argument errors and project lookup errors; none of them may print anything to stdout.
TEST(ExportE2ETest, UsageAndProjectFailures) {
  Project p;
  TempDir outside;
  // The usage text the flag parser prints for signals; it is repeated in both the bad-flag case
  // and the --help case.
  const std::string signalsUsage =
      "Usage: tavik-vesk export signals [flags]\n\nExport signals in various formats\n\n"
      "  -format string\n    \tOutput format (json|yaml) (default \"json\")\n"
      "  -out string\n    \tOutput file path (default: stdout) (default \"-\")\n";
  struct Case {
    Args args;
    std::string dir;
    int status;
    std::string err;
  } cases[] = {
      {{"export"}, "", 1,
       "Error: export command requires a subcommand\n"
       "Usage: tavik-vesk export <signals|coverage|report> [flags]\n"},
      {{"export", "pdf"}, "", 1,
       "Error: unknown subcommand 'pdf'\nValid subcommands: signals, coverage, report\n"},
      {{"export", "signals", "-bogus"}, "", 1,
       "flag provided but not defined: -bogus\n" + signalsUsage +
           "Error: failed to parse flags: flag provided but not defined: -bogus\n"},
      {{"export", "signals", "--help"}, "", 0, signalsUsage},
      {{"export", "coverage"}, outside.Path(), 2,
       "Error: no VAZED project found (looking for story/story.json and text.fountain)\n"
       "Hint: Use --project <path> to specify project location\n"
       "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
       "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n"},
      {{"export", "report", "--project", outside.Sub("none")}, "", 2,
       "Error: failed to load project: project path does not exist: " + outside.Sub("none") +
           "\n"},
  };
  for (const auto& c : cases) {
    // An empty dir means the project's root. The no-project case runs from an empty TempDir
    // instead.
    RunResult r = runVesk(c.args, c.dir.empty() ? p.Root() : c.dir);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.Status, c.status) << label;
    EXPECT_EQ(r.Stdout, "") << label;
    EXPECT_EQ(r.Stderr, c.err) << label;
  }
  // None of these runs created the index directory, even the ones that found the project.
  EXPECT_FALSE(std::filesystem::exists(p.Sub("indexes"))) << "export writes nothing";
}

}  // namespace
