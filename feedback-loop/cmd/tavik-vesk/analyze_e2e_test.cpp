// Runs `tavik-vesk analyze` on temporary projects, as a user would, and checks
// its reports, the files it leaves in the metadata directory and its exit
// statuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cli/testing/e2e.h"

namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Two scenes, two characters (one with clashing traits, one who never
// speaks), one location. The title carries characters JSON must escape.
const char* kStoryJSON = R"({
  "schemaVersion": "1.0.0",
  "story": {
    "id": "harbour",
    "title": "Harbour <Night> & Day",
    "scenes": [
      {"id": "S1", "title": "Arrival", "type": "scene"},
      {"id": "S2", "title": "The Chase", "type": "scene"}
    ],
    "characters": [
      {"id": "C1", "name": "Ana", "traits": ["honest", "deceitful"]},
      {"id": "C2", "name": "Ben"}
    ],
    "locations": [{"id": "L1", "name": "Quay"}]
  }
})";

const char* kFountain =
    "INT. QUAY - NIGHT\n\nAna waits by the bollard.\n\nANA\nHe is late.\n\n"
    "EXT. DOCKS - DAY\n\nBen runs. Ana runs after him.\n";

// The closing line that a text run writes to standard error when it ends with status 4. The JSON
// runs below leave it out, so only text-run expectations end with it.
const std::string kPartialLine =
    "\n\u26a0\ufe0f  Analysis completed with warnings (partial failure). Exit code: 4\n";

// Builds `analyze --project <project>`, then `--format json` when asked, then the extra flags, so
// a case's flags always come after the fixed ones. For example, analyze(root, {"--full"}, true)
// runs `analyze --project root --format json --full`.
RunResult analyze(const std::string& project, Args extra = {}, bool asJSON = false) {
  Args args = {"analyze", "--project", project};
  if (asJSON) {
    args.push_back("--format");
    args.push_back("json");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args);
}

// Parses all of stdout as one JSON document and returns its data member. The envelope checks are
// EXPECTs, so a failed one is recorded while the caller goes on. Stdout that is not JSON makes the
// parse throw, which fails the test.
json data(const RunResult& r) {
  json doc = json::parse(r.Stdout);
  EXPECT_EQ(doc["command"], "analyze");
  EXPECT_EQ(doc["ok"], true);
  return doc["data"];
}

// Splits a file into its non-empty lines, so a trailing newline or a blank line adds no entry. For
// "a\n\nb" it returns {"a", "b"}. A missing file gives an empty list, so a count of 0 also stands
// for a log that was never written.
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  if (!fs::exists(path)) return out;
  std::string all = ReadFile(path);
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    // A last line without a newline is still taken, because nl falls back to the size of the text.
    if (nl > start) out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The run record that a run given --run-id leaves under metadata/analysis; a missing or non-JSON
// record makes the parse throw.
json runRecord(const std::string& project, const std::string& runID) {
  return json::parse(ReadFile(project + "/metadata/analysis/" + runID + ".json"));
}

// A project of the fixture story and screenplay, with its metadata directory.
class AnalyzeProject {
 public:
  // Writes the fixture story and screenplay into a fresh temporary directory and makes the
  // metadata directory up front.
  AnalyzeProject() {
    vesk::e2e::MakeProject(root(), kStoryJSON, kFountain);
    vesk::e2e::MakeDir(meta());
  }
  const std::string& root() const { return dir_.Path(); }
  std::string meta() const { return root() + "/metadata"; }
  std::string stateLog() const { return meta() + "/story-state.jsonl"; }
  std::string signalLog() const { return meta() + "/signals.jsonl"; }
  // Replaces the first occurrence of `from` in story/story.json. When `from` is missing, the
  // ASSERT records a fatal failure and returns from this helper only, leaving the file as it was.
  void setStory(const std::string& from, const std::string& to) {
    std::string story = ReadFile(root() + "/story/story.json");
    size_t at = story.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    story.replace(at, from.size(), to);
    WriteFile(root() + "/story/story.json", story);
  }

 protected:
  TempDir dir_;
};

// Puts the fixture project into a gtest fixture, so each TEST_F gets a fresh project. The table
// tests below build one AnalyzeProject per case instead.
class AnalyzeTest : public testing::Test, public AnalyzeProject {};

TEST_F(AnalyzeTest, FirstRunRecordsStateAndFindingsThenSecondRunSkips) {
  // No state log exists yet, so this is a first run. It reports no previous hash and appends
  // exactly one snapshot.
  RunResult first = analyze(root(), {"--run-id", "first"});
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  EXPECT_EQ(first.Stderr, "");
  EXPECT_THAT(first.Stdout, HasSubstr("  Status: first run (no previous hash)\n"));
  EXPECT_THAT(first.Stdout, HasSubstr("\nAnalysis scope:\n  Kind: story\n  Targets: (full story)\n"));
  EXPECT_THAT(first.Stdout, HasSubstr("  Story ID: harbour\n  Title: Harbour <Night> & Day\n"
                                      "  Scenes: 2\n    - S1: Arrival (type: scene)\n"));
  EXPECT_THAT(first.Stdout,
              HasSubstr("Character has contradictory traits: 'honest' and 'deceitful' "
                        "(medium/character)\n       Scope: character: C1\n"));
  EXPECT_THAT(first.Stdout, HasSubstr("\nTotal signals detected: "));
  EXPECT_EQ(lines(stateLog()).size(), 1u);
  EXPECT_TRUE(fs::exists(meta() + "/.story-graph-cache.json"));
  // The number of detected events after the first run. The later runs on the unchanged story must
  // leave it as it is.
  size_t detected = lines(signalLog()).size();
  ASSERT_GT(detected, 0u);
  // Identifiers stay out of the text report.
  std::string someID = json::parse(lines(signalLog())[0])["signalId"];
  EXPECT_THAT(first.Stdout, Not(HasSubstr(someID)));
  // The run record counts the same signals the log received. hashMatches is absent because there
  // was no earlier hash to compare with.
  json rec = runRecord(root(), "first");
  EXPECT_EQ(rec["result"]["signalsEmitted"], detected);
  EXPECT_FALSE(rec["result"].contains("hashMatches"));

  // The story is unchanged, so the hash matches and the rules are skipped: no signals this time.
  RunResult text = analyze(root(), {"--run-id", "second"});
  ASSERT_EQ(text.Status, 0) << text.Stderr;
  EXPECT_THAT(text.Stdout, HasSubstr("  Status: matches (no changes detected)\n"
                                     "  Recomputation: skipped (hash unchanged)\n"));
  EXPECT_THAT(text.Stdout, HasSubstr("\nNo signals detected.\n"));
  EXPECT_THAT(text.Stdout, HasSubstr("    story-state.jsonl: " + stateLog() + " [loaded (1 lines)]\n"));

  // The same skip in JSON: the previous and current hashes are equal, and the scope is the story
  // with an empty target list.
  RunResult asJSON = analyze(root(), {"--run-id", "third"}, true);
  ASSERT_EQ(asJSON.Status, 0) << asJSON.Stderr;
  json d = data(asJSON);
  EXPECT_EQ(d["signals"], json::parse(R"({"count":0,"items":[]})"));
  EXPECT_EQ(d["stateHash"]["matches"], true);
  EXPECT_EQ(d["stateHash"]["recomputationSkipped"], true);
  EXPECT_EQ(d["stateHash"]["previous"], d["stateHash"]["current"]);
  EXPECT_FALSE(d["stateHash"].contains("fullAnalysisForced"));
  EXPECT_EQ(d["scope"], json::parse(R"({"kind":"story","targets":[]})"));
  // Characters that HTML would misread are escaped in the output itself.
  EXPECT_THAT(asJSON.Stdout, HasSubstr(R"("title":"Harbour \u003cNight\u003e \u0026 Day")"));

  EXPECT_EQ(lines(stateLog()).size(), 1u);  // no snapshot for an unchanged story
  EXPECT_EQ(lines(signalLog()).size(), detected);
  // Skipped runs still write a run record, with zero signals and the story as the evaluated scope.
  for (const char* id : {"second", "third"}) {
    json r = runRecord(root(), id);
    EXPECT_EQ(r["result"]["signalsEmitted"], 0) << id;
    EXPECT_EQ(r["result"]["hashMatches"], true) << id;
    EXPECT_EQ(r["result"]["scopesEvaluated"], json::parse(R"(["story"])")) << id;
  }
}

TEST_F(AnalyzeTest, SceneScopeAndFullSwitchRunOnAnUnchangedStory) {
  // This first run records the story's state, so each run below meets an unchanged story.
  ASSERT_EQ(analyze(root()).Status, 0);

  // An explicit scene scope is not skipped although the hash matches. The reported graph holds
  // only S1 and no characters.
  RunResult scoped = analyze(root(), {"--scope", "scene:S1", "--run-id", "scoped"}, true);
  ASSERT_EQ(scoped.Status, 0) << scoped.Stderr;
  json d = data(scoped);
  EXPECT_EQ(d["scope"], json::parse(R"({"kind":"scene","targets":["S1"]})"));
  EXPECT_FALSE(d["stateHash"].contains("recomputationSkipped"));
  EXPECT_EQ(d["storyGraph"]["nodes"]["scenes"]["count"], 1);
  EXPECT_EQ(d["storyGraph"]["nodes"]["scenes"]["items"][0]["id"], "S1");
  EXPECT_EQ(d["storyGraph"]["nodes"]["characters"], json::parse(R"({"count":0,"items":[]})"));
  ASSERT_GT(d["signals"]["count"], 0);
  // Signals of other scope kinds may still appear; only scene-scoped ones must target S1 alone.
  for (const auto& s : d["signals"]["items"]) {
    if (s["scope"]["kind"] == "scene") {
      EXPECT_EQ(s["scope"]["targets"], json::array({"S1"})) << s;
    }
  }
  EXPECT_EQ(runRecord(root(), "scoped")["result"]["scopesEvaluated"],
            json::parse(R"(["scene:S1"])"));

  // --full overrides the scope given with it: the run covers the whole story, so a finding on S2
  // shows up.
  RunResult full = analyze(root(), {"--scope", "scene:S1", "--full"});
  ASSERT_EQ(full.Status, 0) << full.Stderr;
  EXPECT_THAT(full.Stdout, HasSubstr("  Kind: story\n  Full analysis: forced (--full flag)\n"
                                     "  Targets: (full story)\n"));
  EXPECT_THAT(full.Stdout, HasSubstr("  Status: full analysis forced (--full flag)\n"));
  EXPECT_THAT(full.Stdout, HasSubstr("Scope: scene: S2\n"));
  EXPECT_THAT(full.Stdout, HasSubstr("\nTotal signals detected: "));

  // Neither run adds a snapshot, since the story has not changed since the one on record.
  EXPECT_EQ(lines(stateLog()).size(), 1u);
}

TEST_F(AnalyzeTest, ScopeValuesAndReportFiltering) {
  struct Case {
    Args flags;
    std::string kind;
    json targets;
    int scenes, characters, locations;
  };
  // Each case gives the flags, the expected scope kind and targets, and the reported graph's
  // scene, character and location counts. A bare `scene` with no target falls back to the story
  // scope. The file and range scopes keep their target but report the whole graph.
  const Case cases[] = {
      {{"--scope", "character:C1"}, "character", {"C1"}, 0, 1, 0},
      {{"--scope", "location:L1"}, "location", {"L1"}, 0, 0, 1},
      {{"--scope", "scene"}, "story", json::array(), 2, 2, 1},
      {{"--scope", "file:notes.txt"}, "file", {"notes.txt"}, 2, 2, 1},
      {{"--scope", "range:scenes:1-5"}, "range", {"scenes:1-5"}, 2, 2, 1},
  };
  for (const auto& c : cases) {
    // Names the case by its last flag, which is the scope value.
    SCOPED_TRACE(c.flags[c.flags.size() - 1]);
    RunResult r = analyze(root(), c.flags, true);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    json d = data(r);
    EXPECT_EQ(d["scope"]["kind"], c.kind);
    EXPECT_EQ(d["scope"]["targets"], c.targets);
    EXPECT_EQ(d["storyGraph"]["nodes"]["scenes"]["count"], c.scenes);
    EXPECT_EQ(d["storyGraph"]["nodes"]["characters"]["count"], c.characters);
    EXPECT_EQ(d["storyGraph"]["nodes"]["locations"]["count"], c.locations);
  }

  // The text report of a character scope lists no scenes and no locations, and C1 alone.
  RunResult text = analyze(root(), {"--scope", "character:C1"});
  EXPECT_THAT(text.Stdout, HasSubstr("  Scenes: 0\n  Characters: 1\n    - C1: Ana\n  Locations: 0\n"));
  EXPECT_THAT(text.Stdout, HasSubstr("  Kind: character\n  Targets: C1\n"));

  // An unknown flag fails with status 1 before any analysis runs. The usage goes to stderr and
  // stdout stays empty; the message names the flag with a single dash.
  RunResult bogus = analyze(root(), {"--bogus"});
  EXPECT_EQ(bogus.Status, 1);
  EXPECT_THAT(bogus.Stderr, testing::StartsWith("flag provided but not defined: -bogus\n"
                                                "Usage: tavik-vesk analyze [flags]\n\n"
                                                "Run analyzers and emit results\n\n"));
  EXPECT_EQ(bogus.Stdout, "");
  // A help request prints the usage and nothing else: the analysis would write.
  RunResult help = analyze(root(), {"-h"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_THAT(help.Stderr, testing::StartsWith("Usage: tavik-vesk analyze [flags]\n"));
  EXPECT_EQ(help.Stdout, "");
}

TEST_F(AnalyzeTest, RuleFlagTable) {
  struct Case {
    const char* name;
    Args flags;
    json included, excluded, executed;
  };
  // Every rule id, in the order the executed list gives them when nothing narrows the run.
  const json all = {"structural-checks", "character-consistency", "dialogue-balance",
                    "scene-purpose", "pacing-and-density"};
  // included and excluded are null where the record leaves that member out, and executed is null
  // where no rule ran. In the fourth case, the separate values come first in the order given and
  // the equals form comes last, while executed keeps the order of `all`.
  const Case cases[] = {
      {"no flags", {}, nullptr, nullptr, all},
      {"an empty equals form is no selection", {"--rules="}, nullptr, nullptr, all},
      {"include and exclude of one id", {"--rules", "structural-checks", "--exclude-rule",
                                         "structural-checks"},
       {"structural-checks"}, {"structural-checks"}, nullptr},
      {"separate values first, then the equals form",
       {"--rules=pacing-and-density", "--rules", "scene-purpose,structural-checks", "--rules",
        "dialogue-balance"},
       {"scene-purpose", "structural-checks", "dialogue-balance", "pacing-and-density"}, nullptr,
       {"structural-checks", "dialogue-balance", "scene-purpose", "pacing-and-density"}},
      {"only the last equals form counts",
       {"--include-rule=scene-purpose", "--include-rule=pacing-and-density"},
       {"pacing-and-density"}, nullptr, {"pacing-and-density"}},
      {"exclusions of both kinds",
       {"--exclude-rules", "dialogue-balance, scene-purpose", "--exclude-rule=pacing-and-density"},
       nullptr, {"dialogue-balance", "scene-purpose", "pacing-and-density"},
       {"structural-checks", "character-consistency"}},
  };
  // Each case gets its own run id (rules-0, rules-1, …), so the record read back belongs to that
  // case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "rules-" + std::to_string(n++);
    Args flags = c.flags;
    // --full forces the rules to run, even after an earlier case has recorded the story's state.
    flags.insert(flags.end(), {"--full", "--run-id", id});
    RunResult r = analyze(root(), flags, true);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    json rules = runRecord(root(), id)["rules"];
    // value() turns a missing member into null, which matches the null expectations of the table.
    EXPECT_EQ(rules.value("included", json()), c.included);
    EXPECT_EQ(rules.value("excluded", json()), c.excluded);
    EXPECT_EQ(rules["executed"], c.executed);
    EXPECT_EQ(rules["ruleset"], "default");
    // A run that executed no rule emits no signal.
    if (c.executed.is_null()) {
      EXPECT_EQ(data(r)["signals"]["count"], 0);
    }
  }

  // Only character-consistency: its one finding, nothing from the other rules.
  RunResult one = analyze(root(), {"--full", "--include-rule", "character-consistency"}, true);
  // With character-consistency alone, the fixture gives one finding: the clash between C1's
  // traits.
  json items = data(one)["signals"]["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["domain"], "character");
}

TEST_F(AnalyzeTest, ChangedStoryWithoutEventLogUsesTheHashDelta) {
  ASSERT_EQ(analyze(root()).Status, 0);
  // Renaming S2 changes the story hash. There is no event log, so the scope comes from what
  // differs: S2 alone.
  setStory("\"The Chase\"", "\"The Long Chase\"");

  RunResult r = analyze(root(), {"--run-id", "delta"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_THAT(r.Stdout, HasSubstr("  Kind: scene\n  Computed from hash delta: yes\n  Targets: S2\n"));
  EXPECT_THAT(r.Stdout, HasSubstr("  Status: changed (recomputation triggered)\n"));
  EXPECT_THAT(r.Stdout, HasSubstr("  Scenes: 1\n    - S2: The Long Chase (type: scene)\n"));
  // The changed story is recorded as a second snapshot, and the graph cache now holds the new
  // title.
  EXPECT_EQ(lines(stateLog()).size(), 2u);
  EXPECT_THAT(ReadFile(meta() + "/.story-graph-cache.json"), HasSubstr("The Long Chase"));
  json scope = runRecord(root(), "delta")["scope"];
  // The record says where the scope came from: the hash delta, not events.
  EXPECT_EQ(scope["computedFromHash"], true);
  EXPECT_EQ(scope["computedFromEvents"], false);

  // The same story again: unchanged now, so nothing runs.
  RunResult again = analyze(root());
  EXPECT_THAT(again.Stdout, HasSubstr("  Recomputation: skipped (hash unchanged)\n"));
}

// Three of the rules read the screenplay, the file a writer edits: a story
// graph unchanged since the last recorded analysis says nothing about it.
TEST(AnalyzeSkip, ScreenplayAndStoryGraphTable) {
  // A dozen speeches of Ben, who had none: the rules, when they run, find
  // that he now dominates the dialogue.
  std::string benSpeaks;
  // Twelve speeches appended to kFountain make BEN the main speaker. Each begins with a blank
  // line, so the name starts a block of its own.
  for (int i = 0; i < 12; ++i) benSpeaks += "\nBEN\nWait for me.\n";
  const std::string changedLine =
      "  Screenplay: changed since the last analysis (recomputation triggered)\n";
  const std::string unrecordedLine =
      "  Screenplay: not recorded by the last analysis (recomputation triggered)\n";
  // The two lines of a plain skip; a case whose rules run shows neither of them.
  const std::string skippedLines =
      "  Status: matches (no changes detected)\n  Recomputation: skipped (hash unchanged)\n";
  // screenplayChanged is the JSON report's member. rulesRun says whether the edited run emitted
  // signals and appended a snapshot.
  struct Case {
    std::string name;
    std::function<void(AnalyzeProject&)> edit;
    std::vector<std::string> expect;     // in the text report
    std::vector<std::string> expectNot;  // not in it
    bool screenplayChanged;              // the JSON report's member
    bool rulesRun;
  };
  const std::vector<Case> cases = {
      {"nothing changed",
       [](AnalyzeProject&) {},
       {skippedLines, "\nNo signals detected.\n"},
       {"  Screenplay: "},
       false,
       false},
      {"screenplay edited",
       [&](AnalyzeProject& t) { WriteFile(t.root() + "/text.fountain", kFountain + benSpeaks); },
       {"  Status: matches (story graph unchanged)\n" + changedLine,
        "\nAnalysis scope:\n  Kind: story\n  Targets: (full story)\n",
        "Character 'Ben' dominates dialogue"},
       {"Recomputation: skipped", "No signals detected."},
       true,
       true},
      {"screenplay removed",
       [](AnalyzeProject& t) { fs::remove(t.root() + "/text.fountain"); },
       {"  Status: matches (story graph unchanged)\n" + changedLine},
       {"Recomputation: skipped"},
       true,
       true},
      {"story graph changed",
       [](AnalyzeProject& t) { t.setStory("\"The Chase\"", "\"The Long Chase\""); },
       {"  Kind: scene\n  Computed from hash delta: yes\n  Targets: S2\n",
        "  Status: changed (recomputation triggered)\n\n"},
       {"  Screenplay: ", "Recomputation: skipped"},
       false,
       true},
      {"story graph and screenplay changed",
       [&](AnalyzeProject& t) {
         t.setStory("\"The Chase\"", "\"The Long Chase\"");
         WriteFile(t.root() + "/text.fountain", kFountain + benSpeaks);
       },
       // The hash delta names S2 alone, but the edit may touch any scene.
       {"  Kind: story\n  Computed from hash delta: yes\n  Targets: (full story)\n",
        "  Status: changed (recomputation triggered)\n" + changedLine,
        "Character 'Ben' dominates dialogue"},
       {"Recomputation: skipped"},
       true,
       true},
      {"record written before screenplays were recorded",
       [](AnalyzeProject& t) {
         // Removes the screenplay digest from the only snapshot, so the record reads as one that
         // never recorded a screenplay. The ASSERT confirms that the first run wrote a digest.
         json record = json::parse(lines(t.stateLog()).at(0));
         ASSERT_TRUE(record.contains("screenplayDigest"));
         record.erase("screenplayDigest");
         WriteFile(t.stateLog(), record.dump() + "\n");
       },
       {"  Status: matches (story graph unchanged)\n" + unrecordedLine},
       {"Recomputation: skipped"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project per case, so no case meets another's state.
    AnalyzeProject t;
    RunResult first = analyze(t.root());
    ASSERT_EQ(first.Status, 0) << first.Stderr;
    ASSERT_EQ(lines(t.stateLog()).size(), 1u);
    c.edit(t);
    // Counted after the edit, because one edit rewrites the state log itself.
    const size_t statesBefore = lines(t.stateLog()).size();

    RunResult text = analyze(t.root(), {"--run-id", "edited"});
    ASSERT_EQ(text.Status, 0) << text.Stderr;
    for (const auto& e : c.expect) EXPECT_THAT(text.Stdout, HasSubstr(e));
    for (const auto& e : c.expectNot) EXPECT_THAT(text.Stdout, Not(HasSubstr(e)));
    json record = runRecord(t.root(), "edited");
    // Emitted signals stand for "the rules ran": in each running case the fixture yields findings,
    // so more than zero means they ran.
    EXPECT_EQ(record["result"]["signalsEmitted"].get<int>() > 0, c.rulesRun) << record;
    // A run whose rules covered the story records what it read, once.
    EXPECT_EQ(lines(t.stateLog()).size(), statesBefore + (c.rulesRun ? 1 : 0));

    // The JSON report of the same situation: one member says why the rules ran.
    if (c.rulesRun) {
      // Drops the snapshot the edited run just appended. The state log is then as it was before
      // that run, so the JSON run below meets the same situation.
      std::vector<std::string> kept = lines(t.stateLog());
      kept.pop_back();
      std::string restored;
      for (const auto& l : kept) restored += l + "\n";
      WriteFile(t.stateLog(), restored);
    }
    RunResult asJSON = analyze(t.root(), {}, true);
    ASSERT_EQ(asJSON.Status, 0) << asJSON.Stderr;
    json d = data(asJSON)["stateHash"];
    // value() turns a missing member into false, so a report without screenplayChanged counts as
    // unchanged.
    EXPECT_EQ(d.value("screenplayChanged", false), c.screenplayChanged) << d;
    EXPECT_EQ(d.contains("recomputationSkipped"), !c.rulesRun) << d;

    // Whatever ran, the next run with nothing changed skips.
    RunResult again = analyze(t.root());
    ASSERT_EQ(again.Status, 0) << again.Stderr;
    // There is no Screenplay line either, since the last snapshot now holds the current
    // screenplay.
    EXPECT_THAT(again.Stdout, HasSubstr(skippedLines));
    EXPECT_THAT(again.Stdout, Not(HasSubstr("  Screenplay: ")));
  }
}

TEST_F(AnalyzeTest, EventLogGivesTheScopeButDoesNotDefeatTheSkip) {
  // The event scope narrows a run that follows a recorded analysis.
  ASSERT_EQ(analyze(root()).Status, 0);
  setStory("\"The Chase\"", "\"The Long Chase\"");
  // One event naming S2. With S2 also renamed in the graph, the event log rather than the hash
  // delta supplies the scope.
  WriteFile(meta() + "/events.jsonl",
            R"({"eventId":"e1","ts":"2026-01-01T00:00:00Z","op":"bot.analyze.scene","target":{"kind":"scene","id":"S2"}})"
            "\n");
  RunResult first = analyze(root(), {}, true);
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  json d = data(first);
  EXPECT_EQ(d["scope"], json::parse(R"({"computedFromEvents":true,"kind":"scene","targets":["S2"]})"));
  EXPECT_EQ(d["optionalMetadata"]["events.jsonl"]["lineCount"], 1);
  EXPECT_EQ(d["paths"]["optionalFiles"]["events.jsonl"], meta() + "/events.jsonl");

  // The first run recorded the new state. This run skips, yet the report still shows the scope
  // taken from the events.
  RunResult second = analyze(root());
  EXPECT_THAT(second.Stdout, HasSubstr("  Computed from events: yes\n  Targets: S2\n"));
  EXPECT_THAT(second.Stdout, HasSubstr("  Recomputation: skipped (hash unchanged)\n"));
  EXPECT_THAT(second.Stdout, HasSubstr("\nNo signals detected.\n"));

  // An event log that does not decode is passed over without a word.
  WriteFile(meta() + "/events.jsonl", "{not json\n");
  // --full forces a run, so the event log is read. The broken log leaves no trace in the scope, on
  // stderr or in the status.
  RunResult broken = analyze(root(), {"--full"}, true);
  EXPECT_EQ(broken.Status, 0);
  EXPECT_EQ(broken.Stderr, "");
  EXPECT_FALSE(data(broken)["scope"].contains("computedFromEvents"));
}

// The tool's event log names what it touched, not what was never analysed: on
// a project with no recorded analysis the first plain run covers the whole
// story, so the run after it may skip without losing any finding.
TEST(AnalyzeSample, EventLogBeforeAnyAnalysisStillFindsEverything) {
  TempDir dir;
  vesk::e2e::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  const std::string root = dir.Path();
  WriteFile(root + "/metadata/events.jsonl",
            R"({"eventId":"e1","ts":"2026-01-01T00:00:00Z","op":"bot.analyze.scene","target":{"kind":"scene","id":"s01"}})"
            "\n");
  // The event names s01 alone, but no analysis is on record. The scope therefore widens to the
  // story, and all 19 of the sample's findings appear.
  RunResult first = analyze(root, {}, true);
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  json d = data(first);
  EXPECT_EQ(d["scope"]["kind"], "story");
  EXPECT_EQ(d["scope"]["computedFromEvents"], true);
  EXPECT_EQ(d["signals"]["items"].size(), 19u);

  // The next run skips, and stderr carries a hint that counts the open signals left by the first
  // run.
  RunResult second = analyze(root);
  EXPECT_THAT(second.Stdout, HasSubstr("  Recomputation: skipped (hash unchanged)\n"));
  EXPECT_EQ(second.Stderr, "Hint: 19 open signal(s) from earlier analyses; run 'tavik-vesk "
                           "signals list' to see them\n");
}

TEST_F(AnalyzeTest, MissingMetadataDirectoryIsCreated) {
  // Removes the directory the fixture made, so the run must create it and then write the state
  // log, graph cache, signal log and run record.
  fs::remove_all(meta());
  RunResult r = analyze(root(), {"--run-id", "fresh"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // Reported as created, not as found by the loader.
  EXPECT_THAT(r.Stdout, HasSubstr("  metadata directory: " + meta() + "\n"));
  EXPECT_TRUE(fs::is_directory(meta()));
  EXPECT_EQ(lines(stateLog()).size(), 1u);
  EXPECT_TRUE(fs::exists(meta() + "/.story-graph-cache.json"));
  EXPECT_FALSE(lines(signalLog()).empty());
  EXPECT_TRUE(fs::exists(meta() + "/analysis/fresh.json"));

  // A file where the directory belongs: nothing recorded, no complaint.
  TempDir other;
  vesk::e2e::MakeProject(other.Path(), kStoryJSON, kFountain);
  // A plain file stands where the metadata directory belongs. The run still exits 0 with an empty
  // stderr, reports a first run, and leaves the file as it was.
  WriteFile(other.Path() + "/metadata", "not a directory");
  RunResult blocked = analyze(other.Path());
  EXPECT_EQ(blocked.Status, 0);
  EXPECT_EQ(blocked.Stderr, "");
  EXPECT_THAT(blocked.Stdout, HasSubstr("  Status: first run (no previous hash)\n"));
  EXPECT_EQ(ReadFile(other.Path() + "/metadata"), "not a directory");
}

TEST_F(AnalyzeTest, FindingEqualToAnEarlierDetectedOneKeepsItsIdentifier) {
  // An earlier detection of the same finding (different identifier, numbers
  // aside the same message), since resolved.
  const std::string earlier =
      R"({"signalEventId":"01HEARLYEVENT000000000000","signalId":"01HEARLYSIGNAL00000000000","eventType":"detected","timestamp":"2026-01-01T00:00:00Z","signal":{"signalId":"01HEARLYSIGNAL00000000000","severity":"medium","domain":"character","scope":{"kind":"character","targets":["C1"]},"message":"Character has contradictory traits: 'honest' and 'deceitful'","provenance":{}}})";
  const std::string resolved =
      R"({"signalEventId":"01HEARLYEVENT000000000001","signalId":"01HEARLYSIGNAL00000000000","eventType":"resolved","timestamp":"2026-01-02T00:00:00Z","signal":{"signalId":"","severity":"","domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}}})";
  // The log opens with a detection and a resolution of the same signal, under identifiers of its
  // own.
  WriteFile(signalLog(), earlier + "\n" + resolved + "\n");

  RunResult r = analyze(root(), {}, true);
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  json items = data(r)["signals"]["items"];
  std::vector<std::string> logged = lines(signalLog());
  // The character finding takes the earlier identifier and appends nothing, so each of the other
  // findings adds one line. With 5 findings, that is 2 + 5 − 1 = 6 lines.
  ASSERT_EQ(logged.size(), 2 + items.size() - 1);
  EXPECT_EQ(logged[0], earlier);
  int matches = 0;
  for (const auto& s : items) {
    if (s["domain"] != "character") continue;
    ++matches;
    EXPECT_EQ(s["signalId"], "01HEARLYSIGNAL00000000000");
  }
  EXPECT_EQ(matches, 1);
  // Every other finding is reported under the identifier its new record got.
  for (size_t i = 2; i < logged.size(); ++i) {
    json rec = json::parse(logged[i]);
    EXPECT_EQ(rec["eventType"], "detected");
    bool found = false;
    for (const auto& s : items) found = found || s["signalId"] == rec["signalId"];
    EXPECT_TRUE(found) << logged[i];
  }

  // A forced rerun finds the same things and appends nothing.
  RunResult again = analyze(root(), {"--full"}, true);
  // The rerun leaves the log unchanged line for line and reports the same items in the same order.
  EXPECT_EQ(lines(signalLog()), logged);
  EXPECT_EQ(data(again)["signals"]["items"], items);
}

TEST_F(AnalyzeTest, UnwritableSignalLogIsAPartialFailure) {
  vesk::e2e::MakeDir(signalLog());  // a directory where the log belongs

  RunResult text = analyze(root(), {"--run-id", "partial"});
  // Status 4: the analysis completes but the appends fail. The report still lists the findings.
  EXPECT_EQ(text.Status, 4);
  EXPECT_THAT(text.Stdout, HasSubstr("\nTotal signals detected: "));
  EXPECT_THAT(text.Stderr, testing::StartsWith("Warning: Failed to write signal event: "));
  EXPECT_THAT(text.Stderr, testing::EndsWith(kPartialLine));
  json rec = runRecord(root(), "partial");
  ASSERT_TRUE(rec.contains("warnings"));
  // One warning per emitted signal, since each one failed to append.
  EXPECT_EQ(rec["warnings"].size(), rec["result"]["signalsEmitted"].get<size_t>());
  EXPECT_THAT(rec["warnings"][0].get<std::string>(),
              testing::StartsWith("Failed to write signal event: "));

  // The JSON run warns on stderr too, but prints no closing partial-failure line.
  RunResult asJSON = analyze(root(), {"--full"}, true);
  EXPECT_EQ(asJSON.Status, 4);
  EXPECT_THAT(asJSON.Stderr, HasSubstr("Warning: Failed to write signal event: "));
  EXPECT_THAT(asJSON.Stderr, Not(HasSubstr("partial failure")));
  EXPECT_GT(data(asJSON)["signals"]["count"], 0);
}

// An analysis directory that cannot take the record (a file, or a link that
// would carry it out of the project) costs the record only, with a warning
// naming why; nothing is written through the link.
TEST_F(AnalyzeTest, UnwritableRunRecordIsOnlyAWarning) {
  vesk::e2e::TempDir outside;
  const std::string dir = meta() + "/analysis";
  const std::string kWarning =
      "Warning: failed to write analysis run record: failed to create analysis directory: ";
  // Each case plants something other than a directory at metadata/analysis. The warning ends with
  // the cause, which names that path.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string cause;
  } cases[] = {
      {"file", [&] { WriteFile(dir, "in the way"); }, "not a directory: " + dir},
      {"link to an outside directory",
       [&] { fs::create_directory_symlink(outside.Path(), dir); },
       "is a symbolic link: " + dir},
      {"link to a file", [&] { fs::create_symlink(root() + "/text.fountain", dir); },
       "is a symbolic link: " + dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted. remove_all on a symbolic link removes the link, not
    // what it points to.
    fs::remove_all(dir);
    c.plant();
    RunResult r = analyze(root(), {"--run-id", "planted"});
    // Status 0: a lost run record costs a warning only, and the report is still printed.
    EXPECT_EQ(r.Status, 0);
    EXPECT_THAT(r.Stderr, HasSubstr(kWarning + c.cause + "\n"));
    EXPECT_THAT(r.Stdout, HasSubstr("Resolved project paths:\n"));
    // The outside directory stays empty, so nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(outside.Path()));
  }
}

// The scene rules pair the graph's scenes with the screenplay's by position.
// When the screenplay has more or fewer scenes than the graph (edited since
// it was parsed), every pair would carry another scene's figures: those rules
// make no finding, the run says so and records no state, so the next run
// analyses again. A screenplay with no scene heading at all has nothing to
// pair: those rules have nothing to say, and the run is as quiet and as
// complete as any other. The dialogue balance, which pairs no scenes, reports
// whenever there is dialogue.
TEST(AnalyzeScenePairing, ScenesArePairedOnlyWhenTheCountsAgree) {
  // A scene with a heading and no dialogue. Put before kFountain, it makes three screenplay scenes
  // against the graph's two.
  const std::string park = "EXT. PARK - DAY\n\nA dog barks.\n\n";
  enum class Expect { Paired, Unpaired, Sceneless };
  struct Case {
    const char* name;
    std::string fountain;
    Expect expect;
    int screenplayScenes;  // of an unpaired screenplay
    bool dialogue;         // the screenplay has dialogue lines
  };
  // "as many" appends an action line to the last scene and keeps two headings. "one fewer" keeps
  // only the first scene. The last three cases have no heading at all. dialogue marks the cases in
  // which ANA still speaks.
  const Case cases[] = {
      {"as many", kFountain + std::string("\nBen waves.\n"), Expect::Paired, 2, true},
      {"one more", park + kFountain, Expect::Unpaired, 3, true},
      {"one fewer", "INT. QUAY - NIGHT\n\nAna waits by the bollard.\n\nANA\nHe is late.\n",
       Expect::Unpaired, 1, true},
      {"empty file", "", Expect::Sceneless, 0, false},
      {"title page alone", "Title: Harbour\nCredit: Written by\nAuthor: Ana Quay\n\n",
       Expect::Sceneless, 0, false},
      {"action alone", "Ana waits by the bollard.\n\nANA\nHe is late.\n", Expect::Sceneless, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzeProject t;
    // A complete analysis of the screenplay as parsed is on record.
    ASSERT_EQ(analyze(t.root()).Status, 0);
    ASSERT_EQ(lines(t.stateLog()).size(), 1u);
    WriteFile(t.root() + "/text.fountain", c.fountain);

    // The text run meets the edited screenplay as it stands. The JSON run is forced with --full,
    // so it runs whatever the text run recorded.
    RunResult text = analyze(t.root());
    RunResult asJSON = analyze(t.root(), {"--full"}, true);
    json d = data(asJSON);
    std::set<std::string> domains;
    for (const auto& s : d["signals"]["items"]) domains.insert(s["domain"].get<std::string>());
    EXPECT_TRUE(domains.contains("character"));               // Ana's traits clash
    EXPECT_EQ(domains.contains("dialogue"), c.dialogue);      // Ben never speaks
    // Paired and sceneless screenplays give a clean run that appends a second snapshot. Only a
    // paired one yields scene-purpose and pacing findings.
    if (c.expect != Expect::Unpaired) {
      EXPECT_EQ(text.Status, 0) << text.Stderr;
      EXPECT_EQ(text.Stderr, "");
      EXPECT_THAT(text.Stdout, Not(HasSubstr("Screenplay scenes:")));
      EXPECT_EQ(asJSON.Status, 0) << asJSON.Stderr;
      EXPECT_EQ(asJSON.Stderr, "");
      EXPECT_FALSE(d.contains("unpairedScenes"));
      const bool sceneRules = c.expect == Expect::Paired;
      EXPECT_EQ(domains.contains("scene-purpose"), sceneRules);
      EXPECT_EQ(domains.contains("pacing"), sceneRules);
      // The new screenplay's analysis is on record: the next run skips.
      EXPECT_EQ(lines(t.stateLog()).size(), 2u);
      RunResult again = analyze(t.root());
      EXPECT_EQ(again.Status, 0) << again.Stderr;
      EXPECT_THAT(again.Stdout, HasSubstr("  Recomputation: skipped (hash unchanged)\n"));
      continue;
    }
    const std::string n = std::to_string(c.screenplayScenes);
    // For "one more" the warning says the screenplay has 3 scenes but the story graph has 2.
    const std::string warning =
        "Warning: the screenplay has " + n +
        " scenes but the story graph has 2: scene-purpose and pacing-and-density made no "
        "findings; parse the screenplay again (tavik-tools parser parse) to bring the story "
        "graph up to date\n";
    // The text run adds the partial-failure line after the warning; the JSON run prints the
    // warning alone.
    EXPECT_EQ(text.Status, 4);
    EXPECT_EQ(text.Stderr, warning + kPartialLine);
    EXPECT_THAT(text.Stdout, HasSubstr("\nScreenplay scenes: " + n +
                                       ", story graph scenes: 2 - scene-purpose and "
                                       "pacing-and-density made no findings\n"));
    EXPECT_THAT(text.Stdout, Not(HasSubstr("(low/pacing)")));
    EXPECT_THAT(text.Stdout, Not(HasSubstr("/scene-purpose)")));
    EXPECT_EQ(asJSON.Status, 4);
    EXPECT_EQ(asJSON.Stderr, warning);
    EXPECT_EQ(d["unpairedScenes"],
              (json{{"graphScenes", 2}, {"screenplayScenes", c.screenplayScenes}}));
    EXPECT_FALSE(domains.contains("scene-purpose"));
    EXPECT_FALSE(domains.contains("pacing"));
    // Nothing recorded: the next run analyses again rather than skip.
    EXPECT_EQ(lines(t.stateLog()).size(), 1u);
    RunResult again = analyze(t.root());
    EXPECT_EQ(again.Status, 4);
    EXPECT_THAT(again.Stdout, Not(HasSubstr("Recomputation: skipped")));
    // With both scene rules left out, there is nothing to pair.
    RunResult narrowed =
        analyze(t.root(), {"--exclude-rules", "scene-purpose,pacing-and-density"});
    EXPECT_EQ(narrowed.Status, 0) << narrowed.Stderr;
    EXPECT_EQ(narrowed.Stderr, "");
  }
}

// A screenplay that cannot be read, a line too long for the reader wherever it
// stands or a file past the screenplay's cap, is named with its cause: the
// story rules still run, the screenplay rules make no finding, the status is
// 4 and no state is recorded. The cap is checked before a byte is read, so a
// sparse screenplay of many gigabytes is refused at once.
TEST(AnalyzeUnreadableScreenplay, WarnsRunsTheStoryRulesAndRecordsNothing) {
  // One line of 70,000 bytes, long enough that the reader fails with "token too long".
  const std::string longLine(70000, 'x');
  // 20 shifted left by 30 bits is 21,474,836,480 bytes, far past the limit of 67,108,864 that the
  // message names.
  constexpr int64_t kHuge = int64_t{20} << 30;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string cause;  // {path}: the screenplay's path
  };
  const Case cases[] = {
      {"over-long line at the start",
       [&](const std::string& path) { WriteFile(path, longLine + "\n" + kFountain); },
       "failed to read fountain file: {path}: line 1: bufio.Scanner: token too long"},
      {"over-long line in the middle",
       [&](const std::string& path) {
         WriteFile(path, "INT. QUAY - NIGHT\n\nAna waits.\n" + longLine + "\n\nEXT. DOCKS - DAY\n");
       },
       "failed to read fountain file: {path}: line 4: bufio.Scanner: token too long"},
      {"over-long line at the end",
       [&](const std::string& path) { WriteFile(path, kFountain + longLine); },
       "failed to read fountain file: {path}: line 11: bufio.Scanner: token too long"},
      {"sparse file past the cap",
       [&](const std::string& path) {
         WriteFile(path, kFountain);
         // truncate extends the file to kHuge without writing its bytes, so the test needs no disk
         // space; the run must refuse the file by its size.
         ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
       },
       "failed to read fountain file: too large: {path} (" + std::to_string(kHuge) +
           " bytes; limit 67108864)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzeProject t;
    const std::string path = t.root() + "/text.fountain";
    c.plant(path);
    std::string cause = c.cause;
    // Fills in the {path} placeholder; 6 is the length of "{path}".
    cause.replace(cause.find("{path}"), 6, path);

    RunResult text = analyze(t.root());
    EXPECT_EQ(text.Status, 4);
    EXPECT_EQ(text.Stderr, "Warning: " + cause + "\n" + kPartialLine);
    // The story rules ran; the screenplay rules found nothing to say.
    EXPECT_THAT(text.Stdout, HasSubstr("Character has contradictory traits"));
    EXPECT_THAT(text.Stdout, Not(HasSubstr("/dialogue)")));
    EXPECT_THAT(text.Stdout, Not(HasSubstr("/pacing)")));
    // No state log is created, so the JSON run that follows meets the same situation and fails in
    // the same way.
    EXPECT_FALSE(fs::exists(t.stateLog()));

    RunResult again = analyze(t.root(), {}, true);
    EXPECT_EQ(again.Status, 4);
    // The JSON run's stderr holds the warning alone, without the closing partial-failure line.
    EXPECT_EQ(again.Stderr, "Warning: " + cause + "\n");
    EXPECT_FALSE(fs::exists(t.stateLog()));
  }
}

// A story state that cannot be recorded (a link where the state log belongs,
// which nothing is written through) is a warning: the next run analyses again.
TEST_F(AnalyzeTest, StoryStateThatCannotBeSavedIsAWarning) {
  TempDir outside;
  const std::string target = outside.Sub("elsewhere.jsonl");
  struct Case {
    const char* name;
    bool targetExists;
  };
  // The link points either at an existing empty file or at nothing. In both cases the run must
  // write nothing through it.
  for (const Case& c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
    SCOPED_TRACE(c.name);
    // Resets both ends per case; removing the link removes the link itself.
    fs::remove(stateLog());
    fs::remove(target);
    if (c.targetExists) WriteFile(target, "");
    fs::create_symlink(target, stateLog());

    // --full forces the rules to run, so the state is due to be recorded and the open fails.
    RunResult r = analyze(root(), {"--full"});
    EXPECT_EQ(r.Status, 4);
    EXPECT_THAT(r.Stderr, testing::StartsWith("Warning: failed to open story-state.jsonl: "));
    EXPECT_THAT(r.Stderr, HasSubstr(stateLog()));
    EXPECT_THAT(r.Stderr, testing::EndsWith(kPartialLine));
    EXPECT_THAT(r.Stdout, HasSubstr("\nTotal signals detected: "));
    // The target stays empty, or stays absent for the dangling link, and the link is left in
    // place.
    EXPECT_EQ(fs::exists(target) ? ReadFile(target) : "", "");
    EXPECT_TRUE(fs::is_symlink(stateLog()));
  }
}

TEST_F(AnalyzeTest, UnsafeRunIDIsRefusedBeforeAnythingIsWritten) {
  // Without a metadata directory, any write would create one, so its absence afterwards shows that
  // the refusal came first.
  fs::remove_all(meta());
  // Ids with a path separator, a bare dot-dot, a space or a newline.
  for (const char* id : {"../../x", "..", "a/b", "run 1", "x\ny"}) {
    SCOPED_TRACE(id);
    RunResult r = analyze(root(), {"--run-id", id});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, std::string("Error: invalid run ID: ") + id + "\n");
    EXPECT_FALSE(fs::exists(meta()));
  }
  EXPECT_FALSE(fs::exists(fs::path(root()).parent_path() / "x.json"));

  // An id of digits, dashes, an underscore and a dot, given in the equals form, is accepted and
  // written back as the record's runId.
  RunResult ok = analyze(root(), {"--run-id=2026-12-13_run.1"});
  EXPECT_EQ(ok.Status, 0) << ok.Stderr;
  EXPECT_EQ(runRecord(root(), "2026-12-13_run.1")["runId"], "2026-12-13_run.1");
}

TEST(AnalyzeProjectErrors, StatusTwoAndNothingWritten) {
  TempDir empty;
  // Without --project the command searches for a project and finds none: status 2 and three lines
  // of guidance.
  RunResult none = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), {"analyze"},
                                  vesk::e2e::RunOptions{empty.Path(), {}, ""});
  EXPECT_EQ(none.Status, 2);
  EXPECT_EQ(none.Stderr,
            "Error: no VAZED project found (looking for story/story.json and text.fountain)\n"
            "Hint: Use --project <path> to specify project location\n"
            "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
            "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n");

  // A --project path that does not exist also gives status 2.
  RunResult missing = analyze(empty.Sub("nope"));
  EXPECT_EQ(missing.Status, 2);
  EXPECT_THAT(missing.Stderr, testing::StartsWith("Error: failed to load project: "));

  // A story.json that does not parse gives status 2 and empty stdout, and no metadata directory is
  // made.
  vesk::e2e::MakeProject(empty.Path(), "{not json", kFountain);
  RunResult broken = analyze(empty.Path());
  EXPECT_EQ(broken.Status, 2);
  EXPECT_EQ(broken.Stdout, "");
  EXPECT_THAT(broken.Stderr, testing::StartsWith("Error: failed to parse story graph: "));
  EXPECT_FALSE(fs::exists(empty.Sub("metadata")));
}

TEST(AnalyzeSample, BundledSampleHasFindingsAndSkipsWhenUnchanged) {
  TempDir dir;
  vesk::e2e::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  RunResult first = analyze(dir.Path(), {}, true);
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  json d = data(first);
  // The bundled sample has 13 scenes, and its findings cover all six domains checked below.
  EXPECT_EQ(d["storyGraph"]["nodes"]["scenes"]["count"], 13);
  std::set<std::string> domains;
  for (const auto& s : d["signals"]["items"]) domains.insert(s["domain"].get<std::string>());
  for (const char* want : {"structure", "character", "relationships", "dialogue", "scene-purpose",
                           "pacing"}) {
    EXPECT_TRUE(domains.contains(want)) << want;
  }
  // A scene of two action lines and no dialogue mixes nothing, whatever its
  // title says.
  std::vector<std::string> s12;
  for (const auto& s : d["signals"]["items"]) {
    // Keeps only the scene-purpose findings whose targets are s12 alone.
    if (s["domain"] == "scene-purpose" && s["scope"]["targets"] == json{"s12"}) {
      s12.push_back(s["severity"].get<std::string>() + ": " + s["message"].get<std::string>());
    }
  }
  EXPECT_THAT(s12, testing::ElementsAre(
                       "low: Scene 'Struggle Up the Storm Stair' has unclear purpose - consider "
                       "clarifying whether this scene serves action, exposition, or character "
                       "development (dialogue: 0 lines, action: 2 lines)"));
  RunResult second = analyze(dir.Path());
  EXPECT_THAT(second.Stdout, HasSubstr("  Recomputation: skipped (hash unchanged)\n"));
}

// A run that leaves findings out (rules or scope narrowed, appends that
// failed, a screenplay it could not read) must not let the next plain run
// skip the rules: that run analyses again and the log ends up with every
// finding of the sample, each once; the run after it, on a complete record,
// skips and points to the open signals.
TEST(AnalyzeIncompleteRuns, TheNextPlainRunRecordsEveryFinding) {
  // The number of findings in the sample, which the skip hint below also quotes.
  constexpr size_t kSampleFindings = 19;
  const std::string vesk = vesk::e2e::Program("tavik-vesk");
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> before;  // damage to plant
    std::function<RunResult(const std::string& root)> run;
    int status;
    std::function<void(const std::string& root)> after;  // repair
  };
  // Turns fixed flags into a run step; the lambda holds its own copy of args.
  auto withArgs = [](Args args) {
    return [args](const std::string& root) { return analyze(root, args); };
  };
  auto nothing = [](const std::string&) {};
  // Each case is a run that leaves findings out: rules narrowed, the scope narrowed, appends that
  // fail, or a screenplay that cannot be read. Only the damage cases have a status of 4.
  const Case cases[] = {
      {"--rules", nothing, withArgs({"--rules", "structural-checks"}), 0, nothing},
      {"--include-rule", nothing, withArgs({"--include-rule=pacing-and-density"}), 0, nothing},
      {"--exclude-rules", nothing, withArgs({"--exclude-rules", "dialogue-balance"}), 0, nothing},
      {"--scope", nothing, withArgs({"--scope", "scene:s01"}), 0, nothing},
      {"--scope file", nothing, withArgs({"--scope", "file:notes.txt"}), 0, nothing},
      {"signal log a directory",
       [](const std::string& root) { vesk::e2e::MakeDir(root + "/metadata/signals.jsonl"); },
       withArgs({}), 4,
       [](const std::string& root) { fs::remove_all(root + "/metadata/signals.jsonl"); }},
      {"file size limit", nothing,
       [&vesk](const std::string& root) {
         // SIGXFSZ ignored: the appends past 2 KiB fail with EFBIG, part-way.
         return vesk::e2e::Run("/bin/bash",
                               {"-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"", vesk,
                                "analyze", "--project", root});
       },
       4, nothing},
      {"screenplay a FIFO",
       [](const std::string& root) {
         // Moves the real screenplay aside and puts a FIFO in its place. The repair step restores
         // it, so the plain run reads the real screenplay.
         fs::rename(root + "/text.fountain", root + "/text.fountain.kept");
         ASSERT_EQ(mkfifo((root + "/text.fountain").c_str(), 0644), 0);
       },
       withArgs({}), 4,
       [](const std::string& root) {
         fs::remove(root + "/text.fountain");
         fs::rename(root + "/text.fountain.kept", root + "/text.fountain");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    vesk::e2e::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
    const std::string root = dir.Path();
    // Damage, then the incomplete run with its expected status, then repair, so the plain run
    // starts from an intact project.
    c.before(root);
    RunResult in = c.run(root);
    ASSERT_EQ(in.Status, c.status) << in.Stderr;
    c.after(root);

    RunResult plain = analyze(root);
    ASSERT_EQ(plain.Status, 0) << plain.Stderr;
    // The plain run must not skip, because the incomplete run left no record that covers every
    // finding.
    EXPECT_THAT(plain.Stdout, Not(HasSubstr("Recomputation: skipped")));
    std::set<std::string> detected;
    size_t detectedLines = 0;
    for (const std::string& line : lines(root + "/metadata/signals.jsonl")) {
      if (!json::accept(line)) continue;  // a record torn by a failed append
      json rec = json::parse(line);
      if (rec["eventType"] != "detected") continue;
      ++detectedLines;
      detected.insert(rec["signalId"].get<std::string>());
    }
    // 19 distinct ids and 19 detected lines: each finding is logged once, and the plain run
    // duplicated none of them.
    EXPECT_EQ(detected.size(), kSampleFindings);
    EXPECT_EQ(detectedLines, kSampleFindings);
    RunResult stats = vesk::e2e::Run(vesk, {"signals", "stats", "--project", root, "--format",
                                            "json"});
    // The signals command counts the same 19 in the log.
    EXPECT_EQ(json::parse(stats.Stdout)["data"]["statistics"]["total"], kSampleFindings);

    // With a complete record in place, the next run skips and points to the 19 open signals.
    RunResult skipped = analyze(root);
    EXPECT_EQ(skipped.Status, 0);
    EXPECT_THAT(skipped.Stdout, HasSubstr("  Recomputation: skipped (hash unchanged)\n"));
    EXPECT_EQ(skipped.Stderr, "Hint: 19 open signal(s) from earlier analyses; run 'tavik-vesk "
                              "signals list' to see them\n");
  }
}

// The public-domain screenplays, each with a small graph of three scenes.
TEST(AnalyzeScreenplays, RealScreenplaysAnalyseCleanly) {
  const fs::path shared = testkit::SharedTestdata("screenplays");
  // Skips when the shared test data is not present.
  if (shared.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(shared)) {
    if (entry.path().extension() != ".fountain") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++seen;
    TempDir dir;
    // Every shared screenplay goes into a project with the same graph of three scenes and one
    // character.
    vesk::e2e::MakeProject(dir.Path(), R"({"schemaVersion":"1.0.0","story":{"id":"pd","scenes":[
      {"id":"s1","title":"Opening","type":"scene"},{"id":"s2","title":"The Fight","type":"scene"},
      {"id":"s3","title":"Backstory","type":"scene"}],"characters":[{"id":"bob","name":"Bob"}]}})",
                           ReadFile(entry.path().string()));
    RunResult r = analyze(dir.Path(), {}, true);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    json d = data(r);
    // Each reported finding appears as exactly one line in the fresh project's signal log.
    EXPECT_EQ(lines(dir.Sub("metadata/signals.jsonl")).size(), d["signals"]["count"].get<size_t>());
  }
  // A shared directory that holds no .fountain file skips rather than passing with nothing
  // checked.
  if (seen == 0) GTEST_SKIP() << "no screenplays in " << shared;
}

}  // namespace
