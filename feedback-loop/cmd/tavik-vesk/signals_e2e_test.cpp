// Runs the built tavik-vesk's `signals` and `signal` commands on temporary
// projects and compares their exact output and the files they leave.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cli/testing/e2e.h"

namespace {

using vesk::e2e::MakeDir;
using vesk::e2e::MakeProject;
using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using Args = std::vector<std::string>;

// dir is passed as the child's working directory option. Tests that rely on finding the project
// from the working directory pass the project root or a directory outside it.
RunResult runVesk(const Args& args, const std::string& dir = "") {
  vesk::e2e::RunOptions opts;
  opts.Dir = dir;
  return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
}

// detected: a "detected" log line. `targets` is raw JSON ("null", "[]",
// "[\"scene-001\"]"); `provenance` likewise.
std::string detected(const std::string& id, const std::string& time, const std::string& severity,
                     const std::string& domain, const std::string& kind,
                     const std::string& targets, const std::string& message,
                     const std::string& provenance = "{}") {
  // Values are spliced in as written, with no escaping, so ids and messages must hold no quotes or
  // backslashes. targets and provenance go in as JSON. For id "01A" the event id is "E-01A", and
  // the trailing newline keeps each record on its own line.
  return R"({"signalEventId":"E-)" + id + R"(","signalId":")" + id +
         R"(","eventType":"detected","timestamp":")" + time + R"(","signal":{"signalId":")" + id +
         R"(","severity":")" + severity + R"(","domain":")" + domain + R"(","scope":{"kind":")" +
         kind + R"(","targets":)" + targets + R"(},"message":")" + message +
         R"(","provenance":)" + provenance + "}}\n";
}

// lifecycle: a lifecycle log line as the writers make it.
std::string lifecycle(const std::string& id, const std::string& eventType,
                      const std::string& time, const std::string& note = "") {
  // The embedded signal has all fields empty. A signal known only from lifecycle lines therefore
  // shows empty severity, domain and message, as 01C does in the text listing. The "note" key is
  // added only for a non-empty note, which LifecycleNotes checks against the writer's output.
  std::string line = R"({"signalEventId":"L-)" + id + "-" + eventType + R"(","signalId":")" + id +
                     R"(","eventType":")" + eventType + R"(","timestamp":")" + time +
                     R"(","signal":{"signalId":"","severity":"","domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}})";
  if (!note.empty()) line += R"(,"note":")" + note + "\"";
  return line + "}\n";
}

// Project: a temporary project with a metadata directory.
class Project {
 public:
  // No log file exists until WriteLog or AppendLog runs; EmptyProject depends on that.
  Project() {
    MakeProject(dir_.Path());
    MakeDir(dir_.Sub("metadata"));
  }
  const std::string& Root() const { return dir_.Path(); }
  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }
  std::string LogPath() const { return dir_.Sub("metadata/signals.jsonl"); }
  std::string IndexPath() const { return dir_.Sub("indexes/feedback-state.json"); }
  void WriteLog(const std::string& content) const { WriteFile(LogPath(), content); }
  // Reads the whole log and rewrites it with the new text after it. A missing log counts as empty.
  void AppendLog(const std::string& content) const {
    std::string old = std::filesystem::exists(LogPath()) ? ReadFile(LogPath()) : "";
    WriteFile(LogPath(), old + content);
  }
  std::string Log() const { return ReadFile(LogPath()); }
  // Runs with the project root as working directory, so the project is found without --project.
  RunResult Run(const Args& args) const { return runVesk(args, dir_.Path()); }

 private:
  TempDir dir_;
};

// getline drops each newline. A trailing newline adds no empty element, but a blank line in the
// middle does: "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// listedIDs: the signal ids of a `signals list --format json` result.
std::vector<std::string> listedIDs(const RunResult& r) {
  // Also checks that the reported count equals the number of entries.
  std::vector<std::string> ids;
  auto doc = nlohmann::json::parse(r.Stdout);
  for (const auto& entry : doc["data"]["signals"]) ids.push_back(entry["signalId"]);
  EXPECT_EQ(doc["data"]["count"], ids.size());
  return ids;
}

// stateOf: the state `signals show` reports for `id`.
std::string stateOf(const Project& p, const std::string& id) {
  // Returns an empty state after recording the failure, so callers comparing states fail too
  // rather than parsing bad output.
  RunResult r = p.Run({"signals", "show", id, "--format", "json"});
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  if (r.Status != 0) return "";
  return nlohmann::json::parse(r.Stdout)["data"]["signal"]["state"];
}

// kT1 carries half a second and kT3 a nanosecond fraction. Text output shows times to the second,
// while JSON keeps them as written (see firstSeen in JSONEnvelopes).
const std::string kT1 = "2026-01-02T03:04:05.5Z";
const std::string kT2 = "2026-01-02T04:00:00Z";
const std::string kT3 = "2026-01-03T00:00:00.000000001Z";

// Three signals: 01A is detected then acknowledged, 01B is only detected, and 01C is known only
// from a lifecycle line. They exercise the state fold, the empty fields of a lifecycle-only
// signal, and an offset kept in the times.
TEST(SignalsE2ETest, ListShowAndStatsText) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["scene-001","scene-002"])",
                      "Scene <b> & c", R"({"engine":"rules","version":"2"})") +
             detected("01B", kT1, "low", "pacing", "story", "null", "Slow start",
                      R"({"engine":"rules"})") +
             lifecycle("01A", "acknowledged", kT2) +
             // A lifecycle record with an offset: times keep the offset they carry.
             lifecycle("01C", "deferred", "2026-01-02T05:04:05.25+02:00", "later"));

  RunResult list = p.Run({"signals", "list"});
  EXPECT_EQ(list.Status, 0);
  EXPECT_EQ(list.Stderr, "");
  // Entries are listed by id. The Scope line is left out when the targets are null (01B) or the
  // kind is empty (01C).
  EXPECT_EQ(list.Stdout,
            "Found 3 signal(s):\n"
            "\n"
            "[1] 01A\n"
            "     State: acknowledged | Severity: high | Domain: structure\n"
            "     Scope: scene: scene-001, scene-002\n"
            "     Message: Scene <b> & c\n"
            "\n"
            "[2] 01B\n"
            "     State: detected | Severity: low | Domain: pacing\n"
            "     Message: Slow start\n"
            "\n"
            "[3] 01C\n"
            "     State: deferred | Severity:  | Domain: \n"
            "     Message: \n");

  // Show truncates times to the second and keeps the offset each carries. Event count counts
  // detected and lifecycle lines alike. Provenance prints the engine, with "(version: …)" when one
  // is present, and there is no line for an empty object (01C).
  struct Show {
    std::string id;
    std::string out;
  } shows[] = {
      {"01A",
       "Signal: 01A\n  State: acknowledged\n  Severity: high\n  Domain: structure\n"
       "  Scope: scene: scene-001, scene-002\n  Message: Scene <b> & c\n"
       "  First seen: 2026-01-02T03:04:05Z\n  Last event: 2026-01-02T04:00:00Z\n"
       "  Event count: 2\n  Provenance: rules (version: 2)\n"},
      {"01B",
       "Signal: 01B\n  State: detected\n  Severity: low\n  Domain: pacing\n"
       "  Message: Slow start\n  First seen: 2026-01-02T03:04:05Z\n"
       "  Last event: 2026-01-02T03:04:05Z\n  Event count: 1\n  Provenance: rules\n"},
      {"01C",
       "Signal: 01C\n  State: deferred\n  Severity: \n  Domain: \n  Message: \n"
       "  First seen: 2026-01-02T05:04:05+02:00\n  Last event: 2026-01-02T05:04:05+02:00\n"
       "  Event count: 1\n"},
  };
  for (const auto& s : shows) {
    RunResult r = p.Run({"signals", "show", s.id});
    EXPECT_EQ(r.Status, 0) << s.id;
    EXPECT_EQ(r.Stdout, s.out) << s.id;
    EXPECT_EQ(r.Stderr, "") << s.id;
  }

  RunResult stats = p.Run({"signals", "stats"});
  EXPECT_EQ(stats.Status, 0);
  // Each group is sorted by key. Empty severity and domain values are counted under an empty key,
  // which sorts first as ": 1".
  EXPECT_EQ(stats.Stdout,
            "Signal Statistics:\n  Total signals: 3\n"
            "\n  By state:\n    acknowledged: 1\n    deferred: 1\n    detected: 1\n"
            "\n  By severity:\n    : 1\n    high: 1\n    low: 1\n"
            "\n  By domain:\n    : 1\n    pacing: 1\n    structure: 1\n");
}

TEST(SignalsE2ETest, JSONEnvelopes) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "a<b",
                      R"({"engine":"rules"})") +
             lifecycle("01A", "resolved", kT2, "done"));
  const std::string entry =
      R"({"signalId":"01A","state":"resolved","severity":"high","domain":"structure",)"
      R"("scope":{"kind":"scene","targets":["s1"]},"message":"a\u003cb",)"
      R"("provenance":{"engine":"rules"},"firstSeen":"2026-01-02T03:04:05.5Z",)"
      R"("lastEvent":"2026-01-02T04:00:00Z","eventCount":2})";
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"signals", "list", "--format", "json"},
       R"({"command":"signals list","data":{"count":1,"signals":[)" + entry + R"(]},"ok":true})"},
      {{"signals", "list", "--format=json", "-state", "detected"},
       R"({"command":"signals list","data":{"count":0,"signals":[]},"ok":true})"},
      {{"signals", "show", "--format", "json", "01A"},
       R"({"command":"signals show","data":{"signal":)" + entry + R"(},"ok":true})"},
      {{"signals", "stats", "--format", "json"},
       R"({"command":"signals stats","data":{"statistics":{"total":1,"byState":{"resolved":1},)"
       R"("bySeverity":{"high":1},"byDomain":{"structure":1}}},"ok":true})"},
      {{"signal", "ack", "01A", "--format", "json"},
       R"({"command":"signal","data":{"eventType":"acknowledged","note":"","signalId":"01A",)"
       R"("subcommand":"ack"},"ok":true})"},
      {{"signals", "rebuild-index", "--format", "json"},
       R"({"command":"signals rebuild-index","data":{"indexPath":")" + p.IndexPath() +
           R"(","rebuilt":true,"signalCount":1},"ok":true})"},
  };
  // The cases share one project, so the ack runs on a resolved signal; any state may follow any
  // other.
  for (const auto& c : cases) {
    RunResult r = p.Run(c.args);
    EXPECT_EQ(r.Status, 0) << c.args[1];
    EXPECT_EQ(r.Stderr, "") << c.args[1];
    // Each expected string lacks the final newline the command writes, so one is added unless it
    // is already there.
    std::string want = c.out.back() == '\n' ? c.out : c.out + "\n";
    EXPECT_EQ(r.Stdout, want) << c.args[1];
  }
}

// State changes must show at once both when readers fold the log and after an index was built.
// Readers must never create or change the index file.
TEST(SignalsE2ETest, AckShowsAtOnceWithOrWithoutAnIndexFile) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));

  // No index file: every read folds the log afresh.
  ASSERT_EQ(p.Run({"signal", "ack", "01A"}).Status, 0);
  EXPECT_EQ(stateOf(p, "01A"), "acknowledged");
  EXPECT_EQ(listedIDs(p.Run({"signals", "list", "-state", "acknowledged", "--format", "json"})),
            std::vector<std::string>{"01A"});
  EXPECT_FALSE(std::filesystem::exists(p.IndexPath())) << "reading must not write the index";

  RunResult rebuilt = p.Run({"signals", "rebuild-index"});
  ASSERT_EQ(rebuilt.Status, 0) << rebuilt.Stderr;
  EXPECT_EQ(rebuilt.Stdout,
            "Index rebuilt successfully\n  Signals: 1\n  Index: " + p.IndexPath() + "\n");
  const std::string index = ReadFile(p.IndexPath());

  // With an index file, a lifecycle change shows at once too.
  RunResult resolved = p.Run({"signal", "resolve", "01A"});
  ASSERT_EQ(resolved.Status, 0);
  EXPECT_EQ(resolved.Stdout, "Signal 01A: resolved\n");
  EXPECT_EQ(stateOf(p, "01A"), "resolved");
  EXPECT_NE(p.Run({"signals", "stats"}).Stdout.find("    resolved: 1\n"), std::string::npos);

  // So does a signal recorded after the rebuild.
  p.AppendLog(detected("01B", kT3, "low", "pacing", "story", "null", "late"));
  RunResult show = p.Run({"signals", "show", "01B"});
  EXPECT_EQ(show.Status, 0) << show.Stderr;
  EXPECT_EQ(show.Stdout.rfind("Signal: 01B\n  State: detected\n", 0), 0u) << show.Stdout;
  EXPECT_EQ(p.Run({"signal", "ignore", "01B"}).Status, 0);
  EXPECT_EQ(stateOf(p, "01B"), "ignored");
  EXPECT_EQ(ReadFile(p.IndexPath()), index) << "reading must not write the index";

  // A second rebuild folds the same log into the same states.
  ASSERT_EQ(p.Run({"signals", "rebuild-index"}).Status, 0);
  EXPECT_EQ(stateOf(p, "01A"), "resolved");
  EXPECT_EQ(stateOf(p, "01B"), "ignored");
}

// withoutTime: a reader's output less the time the index was made, which
// differs between two builds of the same log.
std::string withoutTime(const std::string& out) {
  // Drops the lines that carry the build time in text, pretty-printed JSON (two-space indent) and
  // YAML output. Every kept line gets a newline, so an input without a final newline gains one.
  std::string kept;
  for (const std::string& line : splitLines(out)) {
    if (line.rfind("Generated at: ", 0) == 0 || line.rfind("  \"generatedAt\": ", 0) == 0 ||
        line.rfind("generatedAt: ", 0) == 0) {
      continue;
    }
    kept += line + "\n";
  }
  return kept;
}

// After `signals rebuild-index`, whatever becomes of the signal log (a
// lifecycle change, the findings of a later analysis, a log cut short or
// replaced), every reader answers as it would with no index file at all: a
// twin project holding the same log and no index is the reference.
TEST(SignalsE2ETest, EveryReaderFollowsTheLogAfterARebuild) {
  // Each step changes only the log of an indexed project. A twin copy with its indexes directory
  // removed is then compared reader by reader.
  TempDir dir;
  const std::string root = dir.Sub("indexed"), twin = dir.Sub("twin");
  // TAVIK_SOURCE_DIR comes from the build; the sample project is copied so the test can change it
  // freely.
  vesk::e2e::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", root);
  const std::string log = root + "/metadata/signals.jsonl";
  // --project is appended, so the copy is named by the global flag as well as by the working
  // directory.
  auto run = [](const std::string& project, Args args) {
    args.insert(args.end(), {"--project", project});
    return runVesk(args, project);
  };
  // One rule's findings first; the full analysis later adds the others.
  RunResult first = run(root, {"analyze", "--rules", "scene-purpose"});
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  ASSERT_EQ(run(root, {"signals", "rebuild-index"}).Status, 0);
  const std::string index = ReadFile(root + "/indexes/feedback-state.json");
  const std::vector<std::string> early =
      listedIDs(run(root, {"signals", "list", "--format", "json"}));
  ASSERT_FALSE(early.empty());
  // The first listed id is the one resolved and then shown in every comparison.
  const std::string resolved = early.front();

  // The twin is rebuilt from the indexed project at each step, so both hold the same log and
  // differ only in having an index. The original index bytes must survive every reader.
  auto expectReadersAgree = [&](const std::string& step, const std::string& newID) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(twin);
    vesk::e2e::CopyTree(root, twin);
    std::filesystem::remove_all(twin + "/indexes");
    const Args readers[] = {
        {"signals", "list"},
        {"signals", "list", "--state", "resolved", "--format", "json"},
        {"signals", "show", resolved},
        {"signals", "show", newID},
        {"signals", "stats"},
        {"signals", "stats", "--format", "json"},
        {"export", "signals"},
        {"export", "signals", "--format", "yaml"},
        {"export", "report"},
    };
    for (const Args& reader : readers) {
      RunResult got = run(root, reader), want = run(twin, reader);
      EXPECT_EQ(got.Status, want.Status) << reader[0] << " " << reader[1] << " " << reader.back();
      EXPECT_EQ(got.Stderr, want.Stderr) << reader[0] << " " << reader[1] << " " << reader.back();
      EXPECT_EQ(withoutTime(got.Stdout), withoutTime(want.Stdout))
          << reader[0] << " " << reader[1] << " " << reader.back();
    }
    EXPECT_EQ(ReadFile(root + "/indexes/feedback-state.json"), index)
        << "reading must not write the index";
  };

  ASSERT_EQ(run(root, {"signal", "resolve", resolved}).Status, 0);
  expectReadersAgree("a lifecycle change", resolved);
  EXPECT_NE(run(root, {"signals", "show", resolved}).Stdout.find("\n  State: resolved\n"),
            std::string::npos);
  EXPECT_EQ(listedIDs(run(root, {"signals", "list", "--state", "resolved", "--format", "json"})),
            std::vector<std::string>{resolved});

  // The full analysis must list more signals than the first one did.
  RunResult full = run(root, {"analyze"});
  ASSERT_EQ(full.Status, 0) << full.Stderr;
  std::vector<std::string> all = listedIDs(run(root, {"signals", "list", "--format", "json"}));
  ASSERT_GT(all.size(), early.size());
  std::string added;
  // added ends as the last listed id missing from the early list; any one new signal is enough.
  for (const std::string& id : all) {
    if (std::find(early.begin(), early.end(), id) == early.end()) added = id;
  }
  ASSERT_FALSE(added.empty());
  expectReadersAgree("the findings of a later analysis", added);
  RunResult stats = run(root, {"signals", "stats"});
  EXPECT_NE(stats.Stdout.find("  Total signals: " + std::to_string(all.size()) + "\n"),
            std::string::npos)
      << stats.Stdout;
  RunResult report = run(root, {"export", "report"});
  EXPECT_NE(report.Stdout.find("**Total Signals**: " + std::to_string(all.size()) + "\n"),
            std::string::npos);
  // The report must name the added signal; the ": " before the id and the newline after it keep
  // the match to a whole value.
  EXPECT_NE(report.Stdout.find(": " + added + "\n"), std::string::npos);

  const std::string whole = ReadFile(log);
  // Keeps only the first line, so the log shrinks below what the index recorded and one signal
  // remains.
  WriteFile(log, whole.substr(0, whole.find('\n') + 1));
  expectReadersAgree("a log cut short", added);
  EXPECT_EQ(listedIDs(run(root, {"signals", "list", "--format", "json"})).size(), 1u);

  // Another log of the same length in the old one's place: the lines of the
  // whole log in another order, the resolution before the detections.
  std::vector<std::string> lines = splitLines(whole);
  // Moves the first early.size() lines, the first analysis's detections, to the end, so the
  // resolve record that followed them now comes first. The content is the same and only the order
  // changes.
  std::rotate(lines.begin(), lines.begin() + early.size(), lines.end());
  std::string other;
  for (const std::string& line : lines) other += line + "\n";
  // Equal size makes the replacement indistinguishable from the old log by length alone.
  ASSERT_EQ(other.size(), whole.size());
  WriteFile(log + ".new", other);
  // Written beside the log and renamed over it, so the log is replaced by a new file rather than
  // rewritten in place.
  std::filesystem::rename(log + ".new", log);
  expectReadersAgree("a log replaced", added);
}

// Scope filter rules. "kind:target" needs both to match exactly and the kind is case-sensitive. A
// bare value is matched as a target of any kind, so "scene" alone matches nothing. "scene:"
// matches 01C's empty-string target but not 01D's empty list. 01Z exists only through an archived
// lifecycle line. Several filters must all hold, and the joined `--domain=` form also works.
TEST(SignalsE2ETest, ListFilters) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["scene-001","scene-002"])",
                      "a") +
             detected("01B", kT1, "medium", "character", "character", R"(["scene-001"])", "b") +
             detected("01C", kT1, "low", "structure", "scene", R"([""])", "c") +
             detected("01D", kT1, "high", "pacing", "scene", "[]", "d") +
             detected("01E", kT1, "low", "dialogue", "story", "null", "e") +
             lifecycle("01B", "acknowledged", kT2) + lifecycle("01Z", "archived", kT2));
  using IDs = std::vector<std::string>;
  struct Case {
    Args flags;
    IDs want;
  } cases[] = {
      {{}, {"01A", "01B", "01C", "01D", "01E", "01Z"}},
      {{"-scope", "scene:scene-001"}, {"01A"}},
      {{"-scope", "scene-001"}, {"01A", "01B"}},
      {{"-scope", "scene-002"}, {"01A"}},
      {{"-scope", "character:scene-001"}, {"01B"}},
      {{"-scope", "scene:"}, {"01C"}},
      {{"-scope", "Scene:scene-001"}, {}},
      {{"-scope", "scene"}, {}},
      {{"-scope", "scene-003"}, {}},
      {{"-scope", "story:"}, {}},
      {{"-state", "detected"}, {"01A", "01C", "01D", "01E"}},
      {{"-state", "archived"}, {"01Z"}},
      {{"-severity", "high"}, {"01A", "01D"}},
      {{"-domain", "structure"}, {"01A", "01C"}},
      {{"-domain", "structure", "-severity", "low"}, {"01C"}},
      {{"--domain=structure", "-scope", "scene-002"}, {"01A"}},
      {{"-state", "detected", "-scope", "scene-001"}, {"01A"}},
  };
  for (const auto& c : cases) {
    Args args{"signals", "list", "--format", "json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = p.Run(args);
    // The label shows the first flag and its value; the empty case is labelled "(none)".
    std::string label = c.flags.empty() ? "(none)" : c.flags[0] + " " + c.flags[1];
    ASSERT_EQ(r.Status, 0) << label << r.Stderr;
    EXPECT_EQ(listedIDs(r), c.want) << label;
  }

  // No match gives the plain text line on standard output and exit status 0, not an error.
  RunResult none = p.Run({"signals", "list", "-severity", "medium", "-domain", "pacing"});
  EXPECT_EQ(none.Status, 0);
  EXPECT_EQ(none.Stdout, "No signals found.\n");
  EXPECT_EQ(none.Stderr, "");
}

// How the stored note is built. -until alone gives "until: X", and with -note it gives "note
// (until: X)". -until is dropped for subcommands other than defer. After "--", a "-note" is not
// parsed as a flag, so no note is stored.
TEST(SignalsE2ETest, LifecycleNotes) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));
  struct Case {
    Args args;
    std::string note;  // stored, "" for none
  } cases[] = {
      {{"defer", "01A", "--until", "2025-06-01"}, "until: 2025-06-01"},
      {{"defer", "01A", "-note", "waiting", "-until", "2025-06-01"},
       "waiting (until: 2025-06-01)"},
      {{"defer", "01A", "--note=waiting"}, "waiting"},
      {{"defer", "01A", "-until", "2025-06-01T09:30:00+02:00"}, "until: 2025-06-01T09:30:00+02:00"},
      {{"ack", "01A", "-until", "2025-06-01"}, ""},
      {{"resolve", "01A", "-note", "fixed in <draft 3> & more", "-until", "x"},
       "fixed in <draft 3> & more"},
      {{"archive", "01A", "--", "-note", "x"}, ""},
  };
  for (const auto& c : cases) {
    Args args{"signal"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = p.Run(args);
    ASSERT_EQ(r.Status, 0) << c.note << r.Stderr;
    // Maps each subcommand to the event type it writes; every case not named earlier is archive.
    std::string eventType = c.args[0] == "defer"     ? "deferred"
                            : c.args[0] == "ack"     ? "acknowledged"
                            : c.args[0] == "resolve" ? "resolved"
                                                     : "archived";
    std::string out = "Signal 01A: " + eventType + "\n";
    if (!c.note.empty()) out += "Note: " + c.note + "\n";
    EXPECT_EQ(r.Stdout, out);

    // The last log line is the record this run appended, so each case checks its own write.
    auto lines = splitLines(p.Log());
    auto record = nlohmann::json::parse(lines.back());
    EXPECT_EQ(record["eventType"], eventType);
    if (c.note.empty()) {
      EXPECT_FALSE(record.contains("note")) << lines.back();
    } else {
      EXPECT_EQ(record["note"], c.note);
    }
  }
  // The stored note is escaped as the log writes strings.
  EXPECT_NE(p.Log().find(R"("note":"fixed in \u003cdraft 3\u003e \u0026 more")"),
            std::string::npos);
}

TEST(SignalsE2ETest, LifecycleAcceptsAnyIDTheLogHolds) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m") +
             lifecycle("01A", "archived", kT2) + lifecycle("01L", "deferred", kT2) +
             "not json\n\nnull\n");
  // Any state may follow any other; an id known only from lifecycle records
  // exists too.
  for (const Args& args : {Args{"signal", "resolve", "01A"}, Args{"signal", "ack", "01L"}}) {
    RunResult r = p.Run(args);
    EXPECT_EQ(r.Status, 0) << args[2] << r.Stderr;
  }
  auto lines = splitLines(p.Log());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(nlohmann::json::parse(lines[6])["eventType"], "resolved");
  EXPECT_EQ(nlohmann::json::parse(lines[7])["signalId"], "01L");
  EXPECT_EQ(stateOf(p, "01A"), "resolved");
  EXPECT_EQ(stateOf(p, "01L"), "acknowledged");
}

// Usage and lookup errors exit with status 2, print nothing on standard output and never write the
// log. outside is a temporary directory with no project, so finding the project from it fails.
TEST(SignalsE2ETest, ArgumentsAndExitStatuses) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));
  TempDir outside;
  const std::string log = p.Log();
  const std::string signalsUsage =
      "Error: signals command requires subcommand\n"
      "Usage: tavik-vesk signals <list|show|stats|rebuild-index> [flags] [arguments]\n";
  const std::string signalUsage =
      "Error: signal command requires subcommand and signalId\n"
      "Usage: tavik-vesk signal <ack|defer|resolve|ignore|archive> <signalId> "
      "[--note \"<text>\"]\n";
  const std::string signalFlags =
      "Usage: tavik-vesk signal [flags]\n\nMutate signal lifecycle\n\n"
      "  -note string\n    \tOptional note for the lifecycle event\n"
      "  -until string\n    \tDefer until date-time (for defer subcommand)\n";
  const std::string discovery =
      "Error: no VAZED project found (looking for story/story.json and text.fountain)\n"
      "Hint: Use --project <path> to specify project location\n"
      "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
      "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n";
  // This path lies inside outside and is never created.
  const std::string missing = outside.Sub("missing");
  struct Case {
    Args args;
    std::string dir;  // working directory; "" = the project
    int status;
    std::string err;
  } cases[] = {
      {{"signals"}, outside.Path(), 2, signalsUsage},
      {{"signals", "LIST"}, "", 2,
       "Error: unknown subcommand 'LIST'\nValid subcommands: list, show, stats, rebuild-index\n"},
      // The id is checked before the project is looked for.
      {{"signals", "show"}, "", 2,
       "Error: signal ID required\nUsage: tavik-vesk signals show <signalId> [flags]\n"},
      {{"signals", "show"}, outside.Path(), 2,
       "Error: signal ID required\nUsage: tavik-vesk signals show <signalId> [flags]\n"},
      {{"signals", "show", "01X"}, "", 2, "Error: signal '01X' not found\n"},
      {{"signals", "show", "-project", missing, "01A"}, "", 2,
       "Error: failed to load project: project path does not exist: " + missing + "\n"},
      {{"signals", "list"}, outside.Path(), 2, discovery},
      {{"signals", "stats", "--project", missing}, "", 2,
       "Error: failed to load project: project path does not exist: " + missing + "\n"},
      {{"signal"}, outside.Path(), 2, signalUsage},
      {{"signal", "ack"}, outside.Path(), 2, signalUsage},
      {{"signal", "ACK", "01A"}, "", 2,
       "Error: unknown subcommand 'ACK'\nValid subcommands: ack, defer, resolve, ignore, archive\n"},
      {{"signal", "ack", "01A", "-bogus"}, "", 2,
       "flag provided but not defined: -bogus\n" + signalFlags +
           "Error: failed to parse flags: flag provided but not defined: -bogus\n"},
      {{"signal", "ack", "01A", "-note"}, "", 2,
       "flag needs an argument: -note\n" + signalFlags +
           "Error: failed to parse flags: flag needs an argument: -note\n"},
      // A help request is the usage alone, wherever it stands.
      {{"signal", "ack", "01A", "-h"}, "", 0, signalFlags},
      {{"signal", "ack", "--help"}, "", 0, signalFlags},
      {{"signal", "-help"}, outside.Path(), 0, signalFlags},
      // The id is the second argument, so flags placed before it take its place.
      {{"signal", "ack", "-note", "x", "01A"}, "", 2, "Error: signal '-note' not found\n"},
      {{"signal", "ack", "01X"}, "", 2, "Error: signal '01X' not found\n"},
      {{"signal", "ack", "01a"}, "", 2, "Error: signal '01a' not found\n"},
      {{"signal", "ack", "01A"}, outside.Path(), 2, discovery},
      {{"signal", "ack", "01A", "--project", missing}, "", 2,
       "Error: failed to load project: project path does not exist: " + missing + "\n"},
  };
  for (const auto& c : cases) {
    // An empty dir means the project root.
    RunResult r = runVesk(c.args, c.dir.empty() ? p.Root() : c.dir);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.Status, c.status) << label;
    EXPECT_EQ(r.Stdout, "") << label;
    EXPECT_EQ(r.Stderr, c.err) << label;
  }
  EXPECT_EQ(p.Log(), log) << "a refused command must not write";

  // signals subcommands stop at a flag error with the signals status; show
  // takes its id before any flag after it, which is then not applied.
  const std::string listFlags =
      "Usage: tavik-vesk signals list [flags]\n\nList signals with optional filtering\n\n"
      "  -domain string\n    \tFilter by domain (structure, dialogue, character, etc.)\n"
      "  -project string\n    \tPath to VAZED project root\n"
      "  -scope string\n    \tFilter by scope (e.g., scene:scene-001)\n"
      "  -severity string\n    \tFilter by severity (low, medium, high)\n"
      "  -state string\n    \tFilter by state (detected, acknowledged, resolved, etc.)\n";
  // A flag error in a `signals` subcommand prints only the parser's message and the usage text,
  // with no "Error:" line, unlike `signal`. The later "-severity low" is never reached.
  RunResult list = p.Run({"signals", "list", "-severity", "high", "-bogus", "-severity", "low"});
  EXPECT_EQ(list.Status, 2);
  EXPECT_EQ(list.Stderr, "flag provided but not defined: -bogus\n" + listFlags);
  EXPECT_EQ(list.Stdout, "");

  // show takes its id first, and the -project after it is not applied. The missing path is
  // therefore never looked at and the current project is shown.
  RunResult show = p.Run({"signals", "show", "01A", "-project", missing});
  EXPECT_EQ(show.Status, 0) << show.Stderr;
  EXPECT_EQ(show.Stdout.rfind("Signal: 01A\n", 0), 0u);

  // A help request exits 0 with the usage text on standard error alone.
  RunResult help = p.Run({"signals", "stats", "-h"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Stderr,
            "Usage: tavik-vesk signals stats [flags]\n\nDisplay signal statistics\n\n"
            "  -project string\n    \tPath to VAZED project root\n");
  EXPECT_EQ(help.Stdout, "");

  // The command's own -project and the global --project reach the same
  // project; the own flag wins when both are given.
  struct Located {
    Args args;
    int status;
  } located[] = {
      {{"signals", "list", "-project", p.Root()}, 0},
      {{"signals", "list", "--project", p.Root()}, 0},
      {{"signals", "list", "-project", missing, "--project", p.Root()}, 2},
      {{"signals", "list", "-project", p.Root(), "--project", missing}, 0},
  };
  for (const auto& c : located) {
    // Run from outside the project, so only the flags can locate it.
    RunResult r = runVesk(c.args, outside.Path());
    EXPECT_EQ(r.Status, c.status) << c.args[2] << " " << c.args[3];
    if (c.status == 0) {
      EXPECT_EQ(r.Stdout.rfind("Found 1 signal(s):\n", 0), 0u);
    }
  }
}

TEST(SignalsE2ETest, DataFailures) {
  // Replaces the log file with a directory of the same name, so reading it fails while its path
  // still exists.
  auto logIsADirectory = [](const Project& p) {
    std::filesystem::remove(p.LogPath());
    MakeDir(p.LogPath());
  };
  struct Case {
    std::string name;
    std::function<void(const Project&)> setup;
    Args args;
    int status;
    std::string errPrefix;
  } cases[] = {
      // A damaged index is set aside for the log, which decides.
      {"corrupt index over a log that is a directory",
       [&](const Project& p) {
         WriteFile(p.IndexPath(), "{not json");
         logIsADirectory(p);
       },
       {"signals", "list"}, 3,
       "Warning: feedback index unreadable (invalid character 'n' looking for beginning of "
       "object key string); read the signal log\nError: failed to load index: failed to read "
       "signals.jsonl: not a regular file: "},
      {"index and log are directories",
       [&](const Project& p) {
         MakeDir(p.IndexPath());
         logIsADirectory(p);
       },
       {"signals", "stats"}, 3,
       "Warning: feedback index unreadable (not a regular file: "},
      {"log is a directory", logIsADirectory,
       {"signals", "show", "01A"}, 3, "Error: failed to load index: "},
      {"log is a directory", logIsADirectory,
       {"signal", "ack", "01A"}, 3, "Error: failed to check signal existence: "},
      {"indexes is a file", [](const Project& p) { WriteFile(p.Sub("indexes"), "x"); },
       {"signals", "rebuild-index"}, 3,
       "Error: failed to write index: failed to create indexes directory: "},
      {"log is a directory", logIsADirectory,
       {"signals", "rebuild-index"}, 3, "Error: failed to build index: "},
      {"no metadata", [](const Project& p) { std::filesystem::remove_all(p.Sub("metadata")); },
       {"signals", "list"}, 2, "Error: metadata directory not found\n"},
      {"no metadata", [](const Project& p) { std::filesystem::remove_all(p.Sub("metadata")); },
       {"signal", "ack", "01A"}, 2, "Error: metadata directory not found\n"},
      {"metadata is a file",
       [](const Project& p) {
         std::filesystem::remove_all(p.Sub("metadata"));
         WriteFile(p.Sub("metadata"), "x");
       },
       {"signals", "rebuild-index"}, 3, "Error: failed to create metadata directory: "},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh project holding one detected signal, so the setups cannot affect one
    // another.
    Project p;
    p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));
    c.setup(p);
    RunResult r = p.Run(c.args);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Stdout, "") << c.name;
    // rfind with position 0 tests that standard error starts with the prefix.
    EXPECT_EQ(r.Stderr.rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.Stderr;
  }
}

// A note whose escaped form pushes the record past the 65535-byte line limit is refused with
// status 2, and the log is left alone.
TEST(SignalsE2ETest, OverlongNoteIsRefused) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));
  const std::string log = p.Log();
  // Each '<' is written as six bytes, so this note fits on the command line
  // but not in a log line.
  RunResult r = p.Run({"signal", "ack", "01A", "-note", std::string(11000, '<')});
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr,
            "Error: note is too long: the record would exceed the 65535 bytes a signal log line "
            "may hold\n");
  EXPECT_EQ(p.Log(), log);

  // A long note that fits is stored whole.
  const std::string fits(60000, 'n');
  ASSERT_EQ(p.Run({"signal", "ack", "01A", "-note", fits}).Status, 0);
  auto lines = splitLines(p.Log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["note"], fits);
  EXPECT_EQ(stateOf(p, "01A"), "acknowledged");
}

// A lifecycle record that does not fit (here: a file size limit, as a full
// disk would) fails the command and leaves the log as it was, so the log
// still validates and the next record lands on a line of its own.
TEST(SignalsE2ETest, AResolveThatDoesNotFitLeavesTheLogValid) {
  // A record cut short by a file size limit must leave the log byte for byte as it was. Validation
  // then still passes and a later write lands on its own line.
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));
  const std::string log = p.Log();
  // The shell's ulimit -f counts 512-byte blocks: the limit is the first
  // block boundary past the log's end, and a note longer than a block makes
  // the record cross it, so part of the record fits and the rest does not.
  // SIGXFSZ is ignored (and stays so across exec): the write fails instead
  // of killing the writer.
  const std::string blocks = std::to_string(log.size() / 512 + 1);
  vesk::e2e::RunOptions opts;
  opts.Dir = p.Root();
  // The shell sets the limit and then execs the program, so the limit and the ignored signal apply
  // to it. "$0" is the program path and "$@" the subcommand arguments that follow.
  RunResult r = vesk::e2e::Run(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f " + blocks + " && exec \"$0\" \"$@\"",
       vesk::e2e::Program("tavik-vesk"), "signal", "resolve", "01A", "-note", std::string(600, 'n')},
      opts);
  EXPECT_EQ(r.Status, 3) << r.Stderr;
  EXPECT_EQ(r.Stdout, "");
  EXPECT_NE(r.Stderr.find(": file too large\n"), std::string::npos) << r.Stderr;
  EXPECT_EQ(p.Log(), log);

  RunResult valid = p.Run({"validate", "signals"});
  EXPECT_EQ(valid.Status, 0) << valid.Stdout << valid.Stderr;
  EXPECT_EQ(valid.Stdout, "✓ Validation passed (1 lines)\n");

  // After the failed write, an ordinary resolve succeeds and adds exactly one line.
  ASSERT_EQ(p.Run({"signal", "resolve", "01A"}).Status, 0);
  EXPECT_EQ(stateOf(p, "01A"), "resolved");
  EXPECT_EQ(splitLines(p.Log()).size(), 2u);
}

// With no log, readers report no signals with status 0, while show and ack report an unknown id
// with status 2. None of them creates the log or the index.
TEST(SignalsE2ETest, EmptyProject) {
  Project p;  // a metadata directory without a log
  struct Case {
    Args args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"signals", "list"}, 0, "No signals found.\n", ""},
      {{"signals", "list", "--format", "json"}, 0,
       "{\"command\":\"signals list\",\"data\":{\"count\":0,\"signals\":[]},\"ok\":true}\n", ""},
      {{"signals", "stats"}, 0, "Signal Statistics:\n  Total signals: 0\n", ""},
      {{"signals", "stats", "--format", "json"}, 0,
       R"({"command":"signals stats","data":{"statistics":{"total":0,"byState":{},)"
       R"("bySeverity":{},"byDomain":{}}},"ok":true})" "\n",
       ""},
      {{"signals", "show", "01A"}, 2, "", "Error: signal '01A' not found\n"},
      {{"signal", "ack", "01A"}, 2, "", "Error: signal '01A' not found\n"},
  };
  for (const auto& c : cases) {
    RunResult r = p.Run(c.args);
    EXPECT_EQ(r.Status, c.status) << c.args[1];
    EXPECT_EQ(r.Stdout, c.out) << c.args[1];
    EXPECT_EQ(r.Stderr, c.err) << c.args[1];
  }
  EXPECT_FALSE(std::filesystem::exists(p.LogPath())) << "reading must not create the log";
  EXPECT_FALSE(std::filesystem::exists(p.IndexPath()));
}

// rebuild-index creates the missing metadata directory and writes an index even when there are no
// signals.
TEST(SignalsE2ETest, RebuildIndexCreatesMetadataAndReplacesTheFile) {
  TempDir dir;
  MakeProject(dir.Path());  // no metadata directory
  const std::string index = dir.Sub("indexes/feedback-state.json");

  RunResult r = runVesk({"signals", "rebuild-index", "-project", dir.Path()});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "Index rebuilt successfully\n  Signals: 0\n  Index: " + index + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.Sub("metadata")));
  auto doc = nlohmann::json::parse(ReadFile(index));
  EXPECT_EQ(doc["version"], "1.0");
  EXPECT_TRUE(doc["signals"].empty());
  EXPECT_EQ(doc["statistics"]["total"], 0);

  // A later rebuild replaces the old index whole and leaves nothing beside it.
  WriteFile(dir.Sub("metadata/signals.jsonl"),
            detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m") +
                detected("01B", kT1, "low", "pacing", "story", "null", "n"));
  // The padding makes the old file far larger than the new index. The final-byte check and the
  // full parse confirm that nothing from the old content is left at the end.
  WriteFile(index, std::string(200000, ' ') + "{}");
  r = runVesk({"signals", "rebuild-index", "--project", dir.Path()});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "Index rebuilt successfully\n  Signals: 2\n  Index: " + index + "\n");
  std::string text = ReadFile(index);
  EXPECT_EQ(text.back(), '}');
  doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["statistics"]["total"], 2);
  EXPECT_EQ(doc["signals"]["01B"]["domain"], "pacing");
  // Only the index file may remain in the indexes directory after the rebuild.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("indexes"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"feedback-state.json"});
}

// Eight processes append at the same time. Each must add exactly one whole, parseable line with
// its own event id and its own note.
TEST(SignalsE2ETest, ConcurrentAcksLeaveWholeLines) {
  Project p;
  p.WriteLog(detected("01A", kT1, "high", "structure", "scene", R"(["s1"])", "m"));
  constexpr int kWriters = 8;
  // Notes long enough that a torn write would show.
  std::vector<std::string> notes;
  // The notes differ in length and letter, so each stored note can be matched to its writer.
  for (int i = 0; i < kWriters; ++i) notes.push_back(std::string(20000 + i, 'a' + i));
  std::vector<RunResult> results(kWriters);
  {
    // The jthreads join when this block ends, so every result is in place before it is checked.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        results[i] = p.Run({"signal", i % 2 == 0 ? "ack" : "defer", "01A", "-note", notes[i]});
      });
    }
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(results[i].Status, 0) << i << results[i].Stderr;

  std::string log = p.Log();
  ASSERT_EQ(log.back(), '\n');
  auto lines = splitLines(log);
  ASSERT_EQ(lines.size(), 1u + kWriters);
  std::set<std::string> seenNotes;
  std::set<std::string> eventIDs;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto record = nlohmann::json::parse(lines[i]);  // throws on a torn line
    EXPECT_EQ(record["signalId"], "01A");
    eventIDs.insert(record["signalEventId"].get<std::string>());
    seenNotes.insert(record["note"].get<std::string>());
  }
  EXPECT_EQ(eventIDs.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(seenNotes, std::set<std::string>(notes.begin(), notes.end()));

  // Concurrent acks and defers add events to 01A, not new signals. There is one signal with 1 + 8
  // = 9 events.
  RunResult stats = p.Run({"signals", "stats", "--format", "json"});
  auto doc = nlohmann::json::parse(stats.Stdout);
  EXPECT_EQ(doc["data"]["statistics"]["total"], 1);
  auto show = nlohmann::json::parse(p.Run({"signals", "show", "01A", "--format", "json"}).Stdout);
  EXPECT_EQ(show["data"]["signal"]["eventCount"], 1 + kWriters);
}

// entryOf: the listed signal `id` of a `signals list --format json` result or
// of a daemon's "vesk.getSignals" result; null when it is not listed.
nlohmann::json entryOf(const nlohmann::json& signals, const std::string& id) {
  // Returns a JSON null when the id is absent, so callers test is_object.
  for (const auto& entry : signals) {
    if (entry["signalId"] == id) return entry;
  }
  return nullptr;
}

// daemonSignals: the "vesk.getSignals" result of a daemon started on `root`
// over standard input and output, then stopped.
nlohmann::json daemonSignals(const std::string& root) {
  // The daemon is started with no analysis on start and an hour-long poll, so nothing runs while
  // the query is answered. A single request line goes in over standard input.
  constexpr auto kWait = std::chrono::seconds(60);
  vesk::e2e::RunOptions opts;
  opts.Dir = root;
  auto d = testkit::Start(vesk::e2e::Program("tavik-vesk"),
                          {"daemon", "--project", root, "--quiet", "-run-on-start=false", "-poll",
                           "1h"},
                          opts);
  d->WriteStdin(R"({"id":1,"method":"vesk.getSignals"})" "\n");
  EXPECT_TRUE(d->WaitForOutput(R"("id":1)", kWait)) << d->Stdout() << d->Stderr();
  d->Signal(SIGTERM);
  // After SIGTERM the daemon must exit with status 0.
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
  for (const std::string& line : splitLines(d->Stdout())) {
    // Parsed without exceptions, so output lines that are not JSON are skipped. Only the answer
    // with id 1 is returned.
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.value("id", nlohmann::json()) == 1) return answer;
  }
  ADD_FAILURE() << "no answer: " << d->Stdout();
  return nullptr;
}

// A finding the rules make again with other figures (a scene grown by a line)
// shows them in every reader, under its identifier and with its state and
// note: the signal commands, the exports, the daemon, with the index written
// before the change or without one. A run that finds nothing new writes
// nothing to the log.
TEST(SignalsE2ETest, AFindingFoundAgainShowsItsLatestFigures) {
  TempDir dir;
  const std::string root = dir.Sub("project"), twin = dir.Sub("twin");
  const std::string story = R"({"schemaVersion":"1.0.0","story":{"id":"dock","title":"Dock",)"
                            R"("scenes":[{"id":"S1","title":"Quay","type":"scene"},)"
                            R"({"id":"S2","title":"Fog","type":"scene"}]}})";
  const std::string quay =
      "INT. QUAY - NIGHT\n\nAna waits.\nShe counts the ships.\nThe wind turns.\n"
      "A gull cries.\nThe lamps go out.\nShe stands.\n\n";
  MakeProject(root, story, quay + "EXT. DOCKS - DAY\n\nBen runs.\nAna runs after him.\n");
  MakeDir(root + "/metadata");
  const std::string log = root + "/metadata/signals.jsonl";
  auto run = [](const std::string& project, Args args) {
    args.insert(args.end(), {"--project", project});
    return runVesk(args, project);
  };
  // shortFinding: the identifier and message of the "very short" finding
  // on S2 in an analysis report.
  auto shortFinding = [](const RunResult& r) -> std::pair<std::string, std::string> {
    const nlohmann::json report = nlohmann::json::parse(r.Stdout);
    for (const auto& s : report["data"]["signals"]["items"]) {
      const std::string message = s["message"];
      if (s["scope"]["targets"].dump() == R"(["S2"])" &&
          message.find("is very short") != std::string::npos) {
        return {s["signalId"], message};
      }
    }
    ADD_FAILURE() << "no short-scene finding: " << r.Stdout;
    return {};
  };

  RunResult first = run(root, {"analyze", "--format", "json"});
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  const auto [id, before] = shortFinding(first);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(before.find("(2 total lines)"), std::string::npos) << before;
  // The acknowledgement with its note and the index are both in place before the scene changes.
  // The stats text and the log are captured for comparison afterwards.
  ASSERT_EQ(run(root, {"signal", "ack", id, "-note", "tighten it later"}).Status, 0);
  ASSERT_EQ(run(root, {"signals", "rebuild-index"}).Status, 0);
  const std::string index = ReadFile(root + "/indexes/feedback-state.json");
  const std::string stats = run(root, {"signals", "stats"}).Stdout;
  const std::string acknowledged = ReadFile(log);

  WriteFile(root + "/text.fountain",
            quay + "EXT. DOCKS - DAY\n\nBen runs.\nAna runs after him.\nThe fog takes them.\n");
  RunResult second = run(root, {"analyze", "--format", "json"});
  ASSERT_EQ(second.Status, 0) << second.Stderr;
  const auto [againID, after] = shortFinding(second);
  // The id stays the same although the figures in the message changed.
  EXPECT_EQ(againID, id);
  EXPECT_NE(after.find("(3 total lines)"), std::string::npos) << after;
  ASSERT_NE(after, before);
  // Appended to, nothing rewritten: the acknowledgement and its note stay.
  const std::string restated = ReadFile(log);
  // The earlier log must be an exact prefix of the new one.
  EXPECT_EQ(restated.substr(0, acknowledged.size()), acknowledged);
  EXPECT_NE(acknowledged.find(R"("note":"tighten it later")"), std::string::npos);
  // Both findings on S2 count its lines: the short scene and its unclear
  // purpose ("action: 3 lines") are each restated once.
  const std::vector<std::string> added = splitLines(restated.substr(acknowledged.size()));
  // Exactly two lines are added, each a detected record marked as a restatement on S2.
  ASSERT_EQ(added.size(), 2u) << restated;
  for (const std::string& line : added) {
    auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["eventType"], "detected");
    EXPECT_EQ(record["restatement"], true);
    EXPECT_EQ(record["signal"]["scope"]["targets"], nlohmann::json::parse(R"(["S2"])"));
  }

  // The signal commands, with the index written before the change.
  auto listed = nlohmann::json::parse(run(root, {"signals", "list", "--format", "json"}).Stdout);
  nlohmann::json entry = entryOf(listed["data"]["signals"], id);
  ASSERT_TRUE(entry.is_object()) << listed.dump();
  EXPECT_EQ(entry["message"], after);
  EXPECT_EQ(entry["state"], "acknowledged");
  // The restatement counts as an event, so there are 2 events while the state stays acknowledged.
  EXPECT_EQ(entry["eventCount"], 2);
  RunResult show = run(root, {"signals", "show", id});
  EXPECT_NE(show.Stdout.find("\n  State: acknowledged\n"), std::string::npos) << show.Stdout;
  EXPECT_NE(show.Stdout.find("\n  Message: " + after + "\n"), std::string::npos) << show.Stdout;
  EXPECT_NE(show.Stdout.find("\n  Event count: 2\n"), std::string::npos) << show.Stdout;
  // The stats are unchanged: no new signal and no changed state.
  EXPECT_EQ(run(root, {"signals", "stats"}).Stdout, stats);
  for (const Args& exported : {Args{"export", "signals"}, Args{"export", "signals", "--format", "yaml"},
                               Args{"export", "report"}}) {
    SCOPED_TRACE(exported.back());
    RunResult r = run(root, exported);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_NE(r.Stdout.find(after), std::string::npos) << r.Stdout;
    // The exports carry only the new message, never the old one.
    EXPECT_EQ(r.Stdout.find(before), std::string::npos) << r.Stdout;
  }
  // Without the index every reader says the same.
  vesk::e2e::CopyTree(root, twin);
  std::filesystem::remove_all(twin + "/indexes");
  for (const Args& reader : {Args{"signals", "list"}, Args{"signals", "show", id},
                             Args{"signals", "stats"}, Args{"export", "report"}}) {
    // The twin has no index, so the indexed and index-free outputs must match apart from the build
    // time.
    EXPECT_EQ(withoutTime(run(root, reader).Stdout), withoutTime(run(twin, reader).Stdout))
        << reader[1];
  }
  // None of the readers above may rewrite the index.
  EXPECT_EQ(ReadFile(root + "/indexes/feedback-state.json"), index);

  // The daemon's signal method.
  nlohmann::json answer = daemonSignals(root);
  entry = entryOf(answer["result"]["signals"], id);
  ASSERT_TRUE(entry.is_object()) << answer.dump();
  EXPECT_EQ(entry["message"], after);
  EXPECT_EQ(entry["state"], "acknowledged");
  EXPECT_EQ(entry["eventCount"], 2);

  // The log and a rebuilt index pass validation.
  EXPECT_EQ(run(root, {"validate", "signals"}).Status, 0);
  ASSERT_EQ(run(root, {"signals", "rebuild-index"}).Status, 0);
  EXPECT_EQ(run(root, {"validate", "feedback-index"}).Status, 0);
  listed = nlohmann::json::parse(run(root, {"signals", "list", "--format", "json"}).Stdout);
  // After the rebuild the index-backed list still shows the new message.
  EXPECT_EQ(entryOf(listed["data"]["signals"], id)["message"], after);

  // Found again as the log shows it: nothing is written, forced or not.
  for (const Args& again : {Args{"analyze", "--full"}, Args{"analyze"}}) {
    RunResult r = run(root, again);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(ReadFile(log), restated) << again.back();
  }
}

}  // namespace
