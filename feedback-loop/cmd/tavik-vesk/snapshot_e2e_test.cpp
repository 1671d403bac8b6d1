// Runs the built tavik-vesk's `snapshot` command on temporary projects and
// compares its exact output and the state log it leaves.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "internal/cli/testing/e2e.h"
#include "internal/story/graph.h"
#include "internal/story/state.h"

namespace {

using vesk::e2e::MakeDir;
using vesk::e2e::MakeProject;
using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using Args = std::vector<std::string>;

// Minimal valid story with one scene and one character. It is the default project content, and its
// state hash is the value each created snapshot is expected to record.
const std::string kStory =
    R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T",)"
    R"("scenes":[{"id":"s1","title":"Opening","type":"scene"}],)"
    R"("characters":[{"id":"c1","name":"ANNA"}]}})";

// Computes the expected state hash in-process with the same decoder and hasher the program uses,
// so the tests compare against a real value rather than a hard-coded one.
std::string hashOf(const std::string& storyJSON) {
  auto graph = vesk::story::DecodeStoryGraph(storyJSON);
  EXPECT_TRUE(graph.ok());
  auto hash = vesk::story::StateHashComputer().ComputeStateHash(*graph);
  EXPECT_TRUE(hash.ok());
  return *hash;
}

// std::getline drops each '\n', so a trailing newline adds no empty last element, while a blank
// line in the middle still yields an empty string. ReadFile of a two-record log therefore gives
// exactly two lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One project in a temporary directory. Each Run starts the built program with that directory as
// its working directory, so the program finds the project there without --project.
class Project {
 public:
  // MakeProject writes the project marker files around `story`. A test that passes an invalid
  // story gets a project that exists but cannot be parsed.
  explicit Project(const std::string& story = kStory) { MakeProject(dir_.Path(), story); }
  const std::string& Root() const { return dir_.Path(); }
  std::string Sub(const std::string& rel) const { return dir_.Sub(rel); }
  // Path of the story-state log, under metadata/. The `snapshot` commands read and append this
  // file.
  std::string LogPath() const { return dir_.Sub("metadata/story-state.jsonl"); }
  // Only the working directory is set. The environment, stdin and timeout are left at the defaults
  // of vesk::e2e::Run.
  RunResult Run(const Args& args) const {
    vesk::e2e::RunOptions opts;
    opts.Dir = dir_.Path();
    return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
  }

 private:
  TempDir dir_;
};

// isULID: 26 characters of the Crockford alphabet.
bool isULID(const std::string& s) {
  return s.size() == 26 &&
         s.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos;
}

// Starts without a metadata directory, so the first create must make both the directory and the
// log, and a second create must append to it.
TEST(SnapshotE2ETest, TwoCreatesOnAnUnchangedStory) {
  Project p;  // no metadata directory yet
  const std::string hash = hashOf(kStory);

  // Text output is exactly three lines: the id, the hash, and the note given with --note.
  RunResult first = p.Run({"snapshot", "create", "--note", "first draft"});
  ASSERT_EQ(first.Status, 0) << first.Stderr;
  EXPECT_EQ(first.Stderr, "");
  auto out = splitLines(first.Stdout);
  ASSERT_EQ(out.size(), 3u) << first.Stdout;
  ASSERT_EQ(out[0].rfind("Snapshot created: ", 0), 0u) << first.Stdout;
  // 18 is the length of "Snapshot created: " (8 + 1 + 8 + 1 characters), so the rest of the line
  // is the generated id.
  const std::string id1 = out[0].substr(18);
  EXPECT_TRUE(isULID(id1)) << id1;
  EXPECT_EQ(first.Stdout, "Snapshot created: " + id1 + "\nState hash: " + hash +
                              "\nNote: first draft\n");

  // No --note is given here. The JSON output still carries "note" as an empty string, and the
  // whole document is pinned byte for byte: two-space indent, keys in alphabetical order, and a
  // final newline.
  RunResult second = p.Run({"snapshot", "create", "--format", "json"});
  ASSERT_EQ(second.Status, 0) << second.Stderr;
  auto doc = nlohmann::json::parse(second.Stdout);
  const std::string id2 = doc["data"]["snapshotId"];
  // Two creates on the same story share a hash but must get different ids.
  EXPECT_NE(id1, id2);
  EXPECT_EQ(second.Stdout, "{\n"
                           "  \"command\": \"snapshot create\",\n"
                           "  \"data\": {\n"
                           "    \"note\": \"\",\n"
                           "    \"snapshotId\": \"" + id2 + "\",\n"
                           "    \"storyStateHash\": \"" + hash + "\"\n"
                           "  },\n"
                           "  \"ok\": true\n"
                           "}\n");

  // The log was created with the metadata directory; both records are there,
  // the second without a note key.
  auto lines = splitLines(ReadFile(p.LogPath()));
  // Exactly two lines: the log is appended to, never rewritten, and no extra records are written.
  ASSERT_EQ(lines.size(), 2u);
  // ordered_json keeps the keys in the order they appear in the file, so the key lists below pin
  // the writer's field order, and the omission of "note" when it is empty.
  auto r1 = nlohmann::ordered_json::parse(lines[0]);
  auto r2 = nlohmann::ordered_json::parse(lines[1]);
  std::vector<std::string> keys1, keys2;
  for (const auto& [k, v] : r1.items()) keys1.push_back(k);
  for (const auto& [k, v] : r2.items()) keys2.push_back(k);
  EXPECT_EQ(keys1, (std::vector<std::string>{"type", "timestamp", "stateHash", "snapshotId", "note"}));
  EXPECT_EQ(keys2, (std::vector<std::string>{"type", "timestamp", "stateHash", "snapshotId"}));
  EXPECT_EQ(r1["stateHash"], hash);
  EXPECT_EQ(r2["stateHash"], hash);
  const std::string ts1 = r1["timestamp"], ts2 = r2["timestamp"];
  // Parsing the timestamp and formatting it again must give the same text. That holds only when it
  // is written in UTC with no fractional seconds.
  auto parsed = base::ParseRFC3339(ts1);
  ASSERT_TRUE(parsed.ok()) << ts1;
  EXPECT_EQ(parsed->FormatRFC3339(), ts1) << "UTC, whole seconds";

  // List text shows the records in log order. Each entry has an "id - timestamp" line, a Note line
  // only when the note is not empty, and then the Hash line.
  RunResult list = p.Run({"snapshot", "list"});
  EXPECT_EQ(list.Status, 0);
  EXPECT_EQ(list.Stdout, "Snapshots (2):\n"
                         "  " + id1 + " - " + ts1 + "\n"
                         "    Note: first draft\n"
                         "    Hash: " + hash + "\n"
                         "  " + id2 + " - " + ts2 + "\n"
                         "    Hash: " + hash + "\n");

  // show prints the same fields as list, one per line, with Note last and only when it is set.
  RunResult show = p.Run({"snapshot", "show", id1});
  EXPECT_EQ(show.Status, 0);
  EXPECT_EQ(show.Stdout, "Snapshot: " + id1 + "\nTimestamp: " + ts1 + "\nState hash: " + hash +
                             "\nNote: first draft\n");
}

// Five records: two automatic ones of analyze, three named, one of them a
// copied line with another note.
const std::string kLog =
    R"({"type":"story-state","timestamp":"2026-01-01T00:00:00Z","stateHash":"aaa"})" "\n"
    R"({"type":"story-state","timestamp":"2026-01-02T00:00:00Z","stateHash":"bbb","snapshotId":"01SNAP","note":"original"})" "\n"
    "not json at all\n"
    R"({"type":"other","timestamp":"2026-01-02T12:00:00Z","stateHash":"zzz","snapshotId":"01OTHER"})" "\n"
    R"({"type":"story-state","timestamp":"2026-01-03T00:00:00Z","stateHash":"ccc"})" "\n"
    "\n"
    R"({"type":"story-state","timestamp":"2026-01-04T00:00:00Z","stateHash":"ddd","snapshotId":"01SNAP","note":"copy"})" "\n"
    R"({"type":"story-state","timestamp":"2026-01-05T00:00:00Z","stateHash":"eee","snapshotId":"01LAST"})" "\n";

// The hand-written log mixes records without an id, a duplicated id, a non-JSON line, a blank line
// and a record of type "other". Only the five story-state records are counted and listed, in file
// order.
TEST(SnapshotE2ETest, ListLimitAndShow) {
  Project p;
  WriteFile(p.LogPath(), kLog);

  // An empty `out` means only the exit status and stderr are checked for that case. Its output is
  // checked after the loop.
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"snapshot", "list", "--limit", "2"},
       "Snapshots (2):\n"
       "  <no-id> - 2026-01-01T00:00:00Z\n"
       "    Hash: aaa\n"
       "  01SNAP - 2026-01-02T00:00:00Z\n"
       "    Note: original\n"
       "    Hash: bbb\n"},
      {{"snapshot", "list", "-limit=0"},
       "Snapshots (5):\n"
       "  <no-id> - 2026-01-01T00:00:00Z\n    Hash: aaa\n"
       "  01SNAP - 2026-01-02T00:00:00Z\n    Note: original\n    Hash: bbb\n"
       "  <no-id> - 2026-01-03T00:00:00Z\n    Hash: ccc\n"
       "  01SNAP - 2026-01-04T00:00:00Z\n    Note: copy\n    Hash: ddd\n"
       "  01LAST - 2026-01-05T00:00:00Z\n    Hash: eee\n"},
      {{"snapshot", "list", "-limit", "-3", "--format", "json"},
       R"({"command":"snapshot list","data":{"count":5,"snapshots":[)"
       R"({"note":"","snapshotId":"","stateHash":"aaa","timestamp":"2026-01-01T00:00:00Z"},)"
       R"({"note":"original","snapshotId":"01SNAP","stateHash":"bbb","timestamp":"2026-01-02T00:00:00Z"},)"
       R"({"note":"","snapshotId":"","stateHash":"ccc","timestamp":"2026-01-03T00:00:00Z"},)"
       R"({"note":"copy","snapshotId":"01SNAP","stateHash":"ddd","timestamp":"2026-01-04T00:00:00Z"},)"
       R"({"note":"","snapshotId":"01LAST","stateHash":"eee","timestamp":"2026-01-05T00:00:00Z"}]},"ok":true})"},
      {{"snapshot", "list", "--limit", "9", "--format", "json"}, ""},  // checked below
      // A copied line: the first occurrence is shown.
      {{"snapshot", "show", "01SNAP"},
       "Snapshot: 01SNAP\nTimestamp: 2026-01-02T00:00:00Z\nState hash: bbb\nNote: original\n"},
      {{"snapshot", "show", "01LAST", "--format", "json", "ignored", "words"},
       R"({"command":"snapshot show","data":{"note":"","snapshotId":"01LAST",)"
       R"("stateHash":"eee","timestamp":"2026-01-05T00:00:00Z"},"ok":true})"},
      // The empty identifier is that of the automatic records.
      {{"snapshot", "show", ""},
       "Snapshot: \nTimestamp: 2026-01-01T00:00:00Z\nState hash: aaa\n"},
  };
  for (const auto& c : cases) {
    RunResult r = p.Run(c.args);
    // Label of subcommand and first argument, so a failing case can be told apart in the log.
    std::string label = c.args[1] + " " + c.args[2];
    ASSERT_EQ(r.Status, 0) << label << r.Stderr;
    EXPECT_EQ(r.Stderr, "") << label;
    if (c.out.empty()) continue;
    // Expected JSON is written compactly with alphabetical keys. Comparing parsed documents first
    // gives a readable diff; dump(2) plus a newline then pins the program's exact indentation.
    if (c.out[0] == '{') {
      // JSON output is indented: compare the documents.
      EXPECT_EQ(nlohmann::ordered_json::parse(r.Stdout), nlohmann::ordered_json::parse(c.out))
          << label;
      EXPECT_EQ(r.Stdout, nlohmann::ordered_json::parse(c.out).dump(2) + "\n") << label;
    } else {
      EXPECT_EQ(r.Stdout, c.out) << label;
    }
  }
  // A limit of 9 is above the five records, so all are returned. A limit of 0 or a negative limit
  // (the -3 case above) also returns all five.
  RunResult all = p.Run({"snapshot", "list", "--limit", "9", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(all.Stdout)["data"]["count"], 5);

  // Identifiers match exactly, letter case included.
  for (const std::string id : {"01snap", "01OTHER", "missing"}) {
    // Each id fails with exit status 2 and an empty stdout. "01snap" differs only in letter case,
    // and "01OTHER" exists but belongs to a record whose type is not story-state, so it is skipped
    // like any non-snapshot line.
    RunResult r = p.Run({"snapshot", "show", id});
    EXPECT_EQ(r.Status, 2) << id;
    EXPECT_EQ(r.Stdout, "") << id;
    EXPECT_EQ(r.Stderr, "Error: snapshot not found: " + id + "\n");
  }
  // The byte-for-byte compare shows that list and show never rewrite, reformat or clean up the
  // log.
  EXPECT_EQ(ReadFile(p.LogPath()), kLog) << "reading must not change the log";
}

// Covers both a project with no metadata directory and one with an empty metadata directory.
// Neither case is an error, and listing must not create the log.
TEST(SnapshotE2ETest, NoSnapshots) {
  Project p;
  for (bool withMetadata : {false, true}) {
    // The directory is made only on the second pass and stays for the rest of the test, so the
    // order of the two values matters.
    if (withMetadata) MakeDir(p.Sub("metadata"));
    RunResult text = p.Run({"snapshot", "list"});
    EXPECT_EQ(text.Status, 0);
    EXPECT_EQ(text.Stdout, "No snapshots found\n");
    RunResult json = p.Run({"snapshot", "list", "--format=json"});
    EXPECT_EQ(json.Status, 0);
    EXPECT_EQ(json.Stdout,
              "{\n  \"command\": \"snapshot list\",\n  \"data\": {\n    \"count\": 0,\n"
              "    \"snapshots\": []\n  },\n  \"ok\": true\n}\n");
  }
  EXPECT_FALSE(std::filesystem::exists(p.LogPath()));
}

// Usage errors exit with 1 and a missing or unloadable project exits with 2. Stdout stays empty in
// every case, including -h, which prints its usage to stderr and exits with 0.
TEST(SnapshotE2ETest, UsageAndFailures) {
  Project p;
  TempDir outside;
  const std::string missing = outside.Sub("nowhere");
  const std::string listUsage =
      "Usage: tavik-vesk snapshot list [flags]\n\nList story state snapshots\n\n"
      "  -limit int\n    \tLimit number of snapshots to display (0 = all)\n";
  const std::string createUsage =
      "Usage: tavik-vesk snapshot create [flags]\n\nCreate a story state snapshot\n\n"
      "  -note string\n    \tOptional note for the snapshot\n";
  struct Case {
    Args args;
    // An empty dir runs the case in the project root. A non-empty one is used as the working
    // directory instead, to show that the project is looked up from there.
    std::string dir;  // empty: the project
    int status;
    std::string err;
  } cases[] = {
      {{"snapshot"}, "", 1,
       "Error: snapshot command requires a subcommand\n"
       "Usage: tavik-vesk snapshot <create|list|show> [flags]\n"},
      {{"snapshot", "delete"}, "", 1,
       "Error: unknown subcommand 'delete'\nValid subcommands: create, list, show\n"},
      {{"snapshot", "show"}, "", 1,
       "Error: snapshot show requires a snapshot ID\n"
       "Usage: tavik-vesk snapshot show <snapshotId>\n"},
      {{"snapshot", "list", "-limit", "x"}, "", 1,
       "invalid value \"x\" for flag -limit: parse error\n" + listUsage +
           "Error: failed to parse flags: invalid value \"x\" for flag -limit: parse error\n"},
      {{"snapshot", "create", "-h"}, "", 0, createUsage},
      {{"snapshot", "create", "-note"}, "", 1,
       "flag needs an argument: -note\n" + createUsage +
           "Error: failed to parse flags: flag needs an argument: -note\n"},
      {{"snapshot", "list"}, outside.Path(), 2,
       "Error: no VAZED project found (looking for story/story.json and text.fountain)\n"
       "Hint: Use --project <path> to specify project location\n"
       "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
       "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n"},
      {{"snapshot", "show", "x", "--project", missing}, "", 2,
       "Error: failed to load project: project path does not exist: " + missing + "\n"},
  };
  for (const auto& c : cases) {
    vesk::e2e::RunOptions opts;
    // Run directly instead of through Project::Run, because some cases need a working directory
    // outside the project.
    opts.Dir = c.dir.empty() ? p.Root() : c.dir;
    RunResult r = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), c.args, opts);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.Status, c.status) << label;
    EXPECT_EQ(r.Stdout, "") << label;
    EXPECT_EQ(r.Stderr, c.err) << label;
  }
  // None of the cases above, including -h, may create the metadata directory.
  EXPECT_FALSE(std::filesystem::exists(p.Sub("metadata"))) << "refused commands write nothing";

  // The project found through --project from anywhere.
  RunResult viaFlag = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"),
                                     {"snapshot", "create", "--project", p.Root()},
                                     vesk::e2e::RunOptions{outside.Path(), {}, ""});
  EXPECT_EQ(viaFlag.Status, 0) << viaFlag.Stderr;
  // That create wrote exactly one record into the project named by the flag.
  EXPECT_EQ(splitLines(ReadFile(p.LogPath())).size(), 1u);
}

// Story read or parse failures exit with 2 before anything is written. Failures to write or read
// the log exit with 3.
TEST(SnapshotE2ETest, DataFailures) {
  {
    Project p;
    std::filesystem::remove(p.Sub("story/story.json"));
    // The marker path exists, so the project is found, but reading story.json fails because it is
    // a directory.
    MakeDir(p.Sub("story/story.json"));  // a project marker of the wrong kind
    RunResult r = p.Run({"snapshot", "create", "--project", p.Root()});
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Stderr.rfind("Error: failed to parse story: failed to read story.json", 0), 0u)
        << r.Stderr;
  }
  {
    // Valid JSON whose scenes field has the wrong shape, so decoding fails.
    Project p(R"({"story": {"scenes": "not a list"}})");
    RunResult r = p.Run({"snapshot", "create"});
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Stderr.rfind("Error: failed to parse story: failed to parse story.json: ", 0), 0u)
        << r.Stderr;
    // Parsing happens before the save, so a failed parse leaves no log behind.
    EXPECT_FALSE(std::filesystem::exists(p.LogPath()));
  }
  {
    Project p;
    // A regular file named metadata means the directory cannot be created, so saving fails.
    WriteFile(p.Sub("metadata"), "a file where the directory belongs");
    RunResult r = p.Run({"snapshot", "create"});
    EXPECT_EQ(r.Status, 3);
    EXPECT_EQ(r.Stderr.rfind("Error: failed to save snapshot: ", 0), 0u) << r.Stderr;
  }
  {
    Project p;
    // The log path is a directory, so both list and show fail when they read the log.
    MakeDir(p.LogPath());
    for (const Args& args : {Args{"snapshot", "list"}, Args{"snapshot", "show", "x"}}) {
      RunResult r = p.Run(args);
      EXPECT_EQ(r.Status, 3) << args[1];
      EXPECT_EQ(r.Stderr.rfind("Error: failed to parse story states: ", 0), 0u) << r.Stderr;
    }
  }
}

// 11000 characters of six bytes each make 66000 bytes, more than the 65535-byte line limit.
TEST(SnapshotE2ETest, OverlongNoteIsRefused) {
  Project p;
  RunResult ok = p.Run({"snapshot", "create", "-note", "short"});
  ASSERT_EQ(ok.Status, 0) << ok.Stderr;
  // Log contents after one good record, kept to show that the refused create appends nothing.
  const std::string log = ReadFile(p.LogPath());

  // Each '<' is written as six bytes, so this note fits on the command line
  // but not in a line the log readers can read back.
  RunResult r = p.Run({"snapshot", "create", "-note", std::string(11000, '<')});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr,
            "Error: note is too long: the record would exceed the 65535 bytes a story-state log "
            "line may hold\n");
  EXPECT_EQ(ReadFile(p.LogPath()), log);
  // The log is still readable after the refusal.
  EXPECT_EQ(p.Run({"snapshot", "list"}).Status, 0);

  // A long note that fits is stored and read back whole.
  const std::string fits(65000, 'n');
  ASSERT_EQ(p.Run({"snapshot", "create", "-note", fits}).Status, 0);
  RunResult list = p.Run({"snapshot", "list", "--format", "json"});
  ASSERT_EQ(list.Status, 0) << list.Stderr;
  // Index 1 is the second record; index 0 is the "short" note created first.
  EXPECT_EQ(nlohmann::json::parse(list.Stdout)["data"]["snapshots"][1]["note"], fits);
}

}  // namespace
