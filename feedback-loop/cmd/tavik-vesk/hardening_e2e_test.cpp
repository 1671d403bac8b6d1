// Runs the built tavik-vesk on projects damaged the way a crash or a hostile
// user leaves them, and checks that what is already stored stays readable.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/files.h"
#include "testing/process.h"

namespace {

using testkit::ReadFile;
using testkit::RunResult;
using testkit::StoredFiles;
using testkit::TempDir;
using Args = std::vector<std::string>;

// Every run has a deadline: a command stuck on a hostile file must fail the
// test, not hang it.
RunResult runVesk(const Args& args, const std::string& dir) {
  testkit::RunOptions opts;
  opts.Dir = dir;
  opts.Timeout = std::chrono::seconds(120);
  return testkit::Run(testkit::Program("tavik-vesk"), args, opts);
}

// analyzedSample: the bundled sample project copied to `base`, analysed and
// its index built; the identifier of the first signal it lists ("" when any
// of that failed, which the test is told of).
std::string analyzedSample(const TempDir& dir, const std::string& base) {
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", base);
  EXPECT_EQ(runVesk({"analyze", "--project", base}, dir.Path()).Status, 0);
  EXPECT_EQ(runVesk({"signals", "rebuild-index", "--project", base}, dir.Path()).Status, 0);
  RunResult list = runVesk({"signals", "list", "--project", base, "--format", "json"}, dir.Path());
  EXPECT_EQ(list.Status, 0) << list.Stderr;
  const auto listed = nlohmann::json::parse(list.Stdout, nullptr, false);
  const nlohmann::json::json_pointer first("/data/signals/0/signalId");
  if (listed.is_discarded() || !listed.contains(first) || !listed[first].is_string()) return "";
  return listed[first];
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool decodes(const std::string& line) { return nlohmann::json::accept(line); }

// A writer killed mid-append leaves a last line without its line feed. The
// next append must start a line of its own: the new record decodes, every
// earlier record still does, and the torn line is left as it was.
TEST(HardeningE2ETest, AppendsAfterATornLastLineStartANewLine) {
  TempDir dir;
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  RunResult analyze = runVesk({"analyze", "--project", dir.Path()}, dir.Path());
  ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
  ASSERT_EQ(runVesk({"snapshot", "create"}, dir.Path()).Status, 0);

  RunResult list = runVesk({"signals", "list", "--format", "json"}, dir.Path());
  ASSERT_EQ(list.Status, 0) << list.Stderr;
  auto signals = nlohmann::json::parse(list.Stdout)["data"]["signals"];
  ASSERT_FALSE(signals.empty());
  const std::string id = signals[0]["signalId"];

  struct Case {
    std::string log;
    Args args;
  };
  const std::vector<Case> cases = {
      {"metadata/signals.jsonl", {"signal", "ack", id}},
      {"metadata/story-state.jsonl", {"snapshot", "create"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string path = dir.Sub(c.log);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) - 1)),
              0);
    const std::string torn = ReadFile(path);
    ASSERT_NE(torn.back(), '\n');

    RunResult r = runVesk(c.args, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Stderr;

    const std::string after = ReadFile(path);
    ASSERT_EQ(after.substr(0, torn.size() + 1), torn + "\n");
    const std::vector<std::string> added = splitLines(after.substr(torn.size() + 1));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(decodes(added[0])) << added[0];
    EXPECT_EQ(after.back(), '\n');
    const std::vector<std::string> before = splitLines(torn);
    // Only the line feed was cut, so every earlier record, the unterminated
    // one included, must still decode.
    for (const std::string& line : before) EXPECT_TRUE(decodes(line)) << line;
  }

  RunResult show = runVesk({"signals", "show", id, "--format", "json"}, dir.Path());
  ASSERT_EQ(show.Status, 0) << show.Stderr;
  EXPECT_EQ(nlohmann::json::parse(show.Stdout)["data"]["signal"]["state"], "acknowledged");
  RunResult snapshots = runVesk({"snapshot", "list", "--format", "json"}, dir.Path());
  ASSERT_EQ(snapshots.Status, 0) << snapshots.Stderr;
  EXPECT_EQ(nlohmann::json::parse(snapshots.Stdout)["data"]["count"],
            splitLines(ReadFile(dir.Sub("metadata/story-state.jsonl"))).size());
}

// A project path the system refuses for its length is reported with that
// cause, not as a path that does not exist: one name longer than a directory
// entry may be, and a whole path longer than the system takes.
TEST(HardeningE2ETest, AProjectPathTooLongSaysSo) {
  TempDir dir;
  std::string deep = dir.Path();
  while (deep.size() <= 5000) deep += "/" + std::string(200, 'd');
  for (const std::string& path : {dir.Sub(std::string(300, 'n')), deep}) {
    SCOPED_TRACE(path.size());
    const std::string cause = "stat " + path + ": file name too long";
    RunResult list = runVesk({"signals", "list", "--project", path}, dir.Path());
    EXPECT_EQ(list.Status, 2);
    EXPECT_EQ(list.Stdout, "");
    EXPECT_EQ(list.Stderr, "Error: failed to load project: invalid project path: " + cause + "\n");
    RunResult doctor = runVesk({"doctor", "--project", path}, dir.Path());
    EXPECT_EQ(doctor.Status, 2);
    EXPECT_EQ(doctor.Stdout,
              "\u2717 Project validation failed\n  \u2717 Invalid project path: " + cause + "\n");
  }
}

}  // namespace

// ---- Hostile files -----------------------------------------------------------

// What is put where a project file belongs.
enum class Hostile {
  kFifo,     // a FIFO nobody writes to: a plain open or read waits for ever
  kZero,     // a link to /dev/zero: an endless file
  kDir,      // a directory
  kLongLine  // a 400 MB line without a line feed after the file's records
};

void plant(Hostile kind, const std::string& path) {
  switch (kind) {
    case Hostile::kFifo:
      std::filesystem::remove(path);
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      break;
    case Hostile::kZero:
      std::filesystem::remove(path);
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case Hostile::kDir:
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
      break;
    case Hostile::kLongLine: {
      // The start of a record, then zeros up to 400 MB: a sparse file, made
      // at once and taking no room on disk.
      std::string head = std::filesystem::exists(path) ? ReadFile(path) : "";
      testkit::WriteFile(path, head + "{\"a\":\"");
      ASSERT_EQ(::truncate(path.c_str(), off_t{400} << 20), 0) << path;
      break;
    }
  }
}

// A FIFO, an endless device or a directory in place of a project file, or a
// line far longer than any record: every command that meets one ends (the
// run's deadline catches one that hangs), says what is wrong where it reports that
// file's read errors, and leaves every stored file as it was (an analysis
// only adds its own run record).
TEST(HardeningE2ETest, HostileFilesAreRefusedQuicklyAndLoseNothing) {
  TempDir dir;
  const std::string base = dir.Sub("base");
  const std::string id = analyzedSample(dir, base);
  ASSERT_FALSE(id.empty());

  const std::string notRegular = "not a regular file: ";
  struct Case {
    std::string file;
    Hostile kind;
    Args args;
    int status;
    std::string message;  // found in the output, with {path} for the file's path
  };
  const std::vector<Case> cases = {
      {"metadata/signals.jsonl", Hostile::kFifo, Args{"signal", "ack", id}, 3,
       "Error: failed to check signal existence: failed to read signals.jsonl: " + notRegular},
      {"metadata/signals.jsonl", Hostile::kZero, Args{"signal", "ack", id}, 3,
       "Error: failed to check signal existence: failed to read signals.jsonl: " + notRegular},
      {"metadata/signals.jsonl", Hostile::kDir, Args{"signal", "ack", id}, 3,
       "Error: failed to check signal existence: failed to read signals.jsonl: " + notRegular},
      {"metadata/signals.jsonl", Hostile::kFifo, Args{"signals", "rebuild-index"}, 3,
       "Error: failed to build index: failed to read signals.jsonl: " + notRegular},
      {"metadata/signals.jsonl", Hostile::kFifo, Args{"analyze", "--full"}, 4,
       "Warning: Failed to write signal event: failed to read signals.jsonl: " + notRegular},
      {"metadata/signals.jsonl", Hostile::kLongLine, Args{"analyze", "--full"}, 0,
       "signals.jsonl: {path} [loaded ("},
      {"metadata/events.jsonl", Hostile::kFifo, Args{"events", "list"}, 3,
       "Error: failed to parse events: failed to read events.jsonl: " + notRegular},
      {"metadata/events.jsonl", Hostile::kZero, Args{"events", "list"}, 3,
       "Error: failed to parse events: failed to read events.jsonl: " + notRegular},
      {"metadata/events.jsonl", Hostile::kDir, Args{"events", "list"}, 0,
       "No events.jsonl found (optional file)"},
      {"metadata/events.jsonl", Hostile::kFifo, Args{"analyze"}, 0,
       "events.jsonl: {path} [exists but not readable]"},
      {"metadata/events.jsonl", Hostile::kZero, Args{"analyze"}, 0,
       "events.jsonl: {path} [exists but not readable]"},
      {"metadata/events.jsonl", Hostile::kLongLine, Args{"analyze"}, 0,
       "events.jsonl: {path} [loaded]"},
      {"metadata/events.jsonl", Hostile::kLongLine, Args{"events", "list"}, 3,
       "Error: failed to parse events: failed to read events.jsonl: bufio.Scanner: token too long"},
      {"metadata/story-state.jsonl", Hostile::kFifo, Args{"snapshot", "list"}, 3,
       "Error: failed to parse story states: failed to read story-state.jsonl: " + notRegular},
      {"metadata/story-state.jsonl", Hostile::kZero, Args{"snapshot", "list"}, 3,
       "Error: failed to parse story states: failed to read story-state.jsonl: " + notRegular},
      {"metadata/story-state.jsonl", Hostile::kDir, Args{"snapshot", "list"}, 3,
       "Error: failed to parse story states: failed to read story-state.jsonl: " + notRegular},
      {"metadata/story-state.jsonl", Hostile::kFifo, Args{"snapshot", "create"}, 3,
       "Error: failed to save snapshot: failed to write story state: " + notRegular},
      {"metadata/story-state.jsonl", Hostile::kFifo, Args{"analyze"}, 0,
       "story-state.jsonl: {path} [exists but not readable]"},
      {"metadata/story-state.jsonl", Hostile::kLongLine, Args{"snapshot", "list"}, 0,
       "Snapshots (1):\n  <no-id> - "},
      {"metadata/story-state.jsonl", Hostile::kLongLine, Args{"analyze"}, 0,
       "  Status: matches (no changes detected)\n"},
      {"story/story.json", Hostile::kFifo, Args{"analyze"}, 2,
       "Error: failed to parse story graph: failed to read story.json: " + notRegular},
      {"story/story.json", Hostile::kZero, Args{"snapshot", "create"}, 2,
       "Error: failed to parse story: failed to read story.json: " + notRegular},
      {"story/story.json", Hostile::kDir, Args{"analyze"}, 2,
       "Error: failed to parse story graph: failed to read story.json: " + notRegular},
      {"text.fountain", Hostile::kFifo, Args{"analyze", "--full"}, 4, "Warning: " + notRegular},
      {"text.fountain", Hostile::kZero, Args{"analyze", "--full"}, 4, "Warning: " + notRegular},
      // The index is derived from the log: one that cannot be read is set
      // aside, and the log answers.
      {"indexes/feedback-state.json", Hostile::kFifo, Args{"signals", "list"}, 0,
       "Warning: feedback index unreadable (" + notRegular + "{path}); read the signal log\n"},
      {"indexes/feedback-state.json", Hostile::kZero, Args{"signals", "stats"}, 0,
       "Warning: feedback index unreadable (" + notRegular + "{path}); read the signal log\n"},
      {"indexes/feedback-state.json", Hostile::kDir, Args{"export", "report"}, 0,
       "Warning: feedback index unreadable (" + notRegular + "{path}); read the signal log\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = dir.Sub("case-" + std::to_string(++n));
    const std::string path = root + "/" + c.file;
    SCOPED_TRACE(path + ": " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    testkit::CopyTree(base, root);
    plant(c.kind, path);
    const auto before = StoredFiles(root);

    Args args = c.args;
    args.insert(args.end(), {"--project", root});
    RunResult r = runVesk(args, dir.Path());
    EXPECT_EQ(r.Status, c.status) << r.Stderr;
    std::string message = c.message;
    if (size_t at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path);
    if (c.message.ends_with(notRegular)) message += path;
    EXPECT_NE((r.Stdout + r.Stderr).find(message), std::string::npos)
        << "want: " << message << "\nstdout: " << r.Stdout.substr(0, 2000)
        << "\nstderr: " << r.Stderr;

    auto after = StoredFiles(root);
    std::erase_if(after, [&](const auto& entry) {
      return !before.contains(entry.first) && entry.first.starts_with("metadata/analysis/");
    });
    EXPECT_EQ(after, before);
    std::filesystem::remove_all(root);
  }
}

// The loader's line count passes over a line longer than the readers take,
// as they do, instead of holding it whole to count it.
TEST(HardeningE2ETest, TheLineCountPassesOverOverlongLines) {
  TempDir dir;
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  const std::string log = dir.Sub("metadata/events.jsonl");
  testkit::WriteFile(log, "{\"op\":\"a\"}\n[\"" + std::string(70000, 'x') + "\"]\n{\"op\":\"b\"}\n");
  RunResult r = runVesk({"analyze", "--project", dir.Path()}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(r.Stdout.find("    events.jsonl: " + log + " [loaded (2 lines)]\n"), std::string::npos)
      << r.Stdout;
}

// An export to a file replaces it whole: a reader that still holds the old
// file (here, a second link to it) keeps the old report, never a truncated
// one; the replaced file keeps its mode, a new one gets 0644, and no
// temporary file is left. A device is still written as a stream.
TEST(HardeningE2ETest, ExportToAFileReplacesItWhole) {
  TempDir dir;
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  ASSERT_EQ(runVesk({"analyze", "--project", dir.Path()}, dir.Path()).Status, 0);
  // A stored index makes every report the same.
  ASSERT_EQ(runVesk({"signals", "rebuild-index", "--project", dir.Path()}, dir.Path()).Status, 0);
  RunResult report = runVesk({"export", "report", "--project", dir.Path()}, dir.Path());
  ASSERT_EQ(report.Status, 0) << report.Stderr;

  const std::string out = dir.Sub("out/report.md");
  testkit::WriteFile(out, "the old report\n");
  ASSERT_EQ(::chmod(out.c_str(), 0600), 0);
  ASSERT_EQ(::link(out.c_str(), dir.Sub("out/held").c_str()), 0);
  RunResult r = runVesk({"export", "report", "--project", dir.Path(), "--out", out}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(ReadFile(out), report.Stdout);
  EXPECT_EQ(ReadFile(dir.Sub("out/held")), "the old report\n");
  EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0600));

  const std::string fresh = dir.Sub("out/new.md");
  r = runVesk({"export", "report", "--project", dir.Path(), "--out", fresh}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(ReadFile(fresh), report.Stdout);
  EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::perms(0644));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Sub("out"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"held", "new.md", "report.md"}));

  r = runVesk({"export", "report", "--project", dir.Path(), "--out", "/dev/stdout"}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, report.Stdout);
}

// A rebuild killed while writing leaves its temporary index behind. The next
// write of the index removes it, but keeps one whose writer still runs.
TEST(HardeningE2ETest, LeftoversOfAKilledWriterAreRemoved) {
  TempDir dir;
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  ASSERT_EQ(runVesk({"analyze", "--project", dir.Path()}, dir.Path()).Status, 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = dir.Sub("indexes/.feedback-state.json.tmp-" + std::to_string(child) +
                                   "-k1ll3d");
  const std::string live = dir.Sub("indexes/.feedback-state.json.tmp-" +
                                   std::to_string(::getpid()) + "-w0rk1n");
  testkit::WriteFile(dead, std::string(1 << 20, '{'));
  testkit::WriteFile(live, "{");

  RunResult r = runVesk({"signals", "rebuild-index", "--project", dir.Path()}, dir.Path());
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("indexes/feedback-state.json")));
}

// Every command and subcommand answers a help word, where a flag may stand
// or in place of its first word, with its usage alone: the usage goes to
// standard error, the status is 0, nothing goes to standard output, and no
// file of the project is read as a signal id, written, made or removed (a
// fresh copy of the sample, which the writing commands would otherwise
// write to).
TEST(HardeningE2ETest, HelpFlagsPrintTheUsageAndWriteNothing) {
  const std::string signalUsage = "Usage: tavik-vesk signal [flags]\n\nMutate signal lifecycle\n\n";
  struct Case {
    Args args;
    std::string usage;  // the start of the usage text
  } cases[] = {
      {{"signals", "--help"},
       "Usage: tavik-vesk signals <list|show|stats|rebuild-index> [flags] [arguments]\n\n"
       "Inspect and query signals\n"},
      {{"signals", "list", "-h"}, "Usage: tavik-vesk signals list [flags]\n\n"},
      {{"signals", "show", "--help"}, "Usage: tavik-vesk signals show [flags]\n\n"},
      {{"signals", "stats", "-help"}, "Usage: tavik-vesk signals stats [flags]\n\n"},
      {{"signal", "--h"}, signalUsage},
      {{"signal", "ack", "--help"}, signalUsage},
      {{"signal", "resolve", "01ANY", "-note", "x", "-h"}, signalUsage},
      {{"events", "--help"},
       "Usage: tavik-vesk events <list|validate> [flags]\n\nInspect semantic events\n"},
      {{"events", "list", "--help"}, "Usage: tavik-vesk events list [flags]\n\n"},
      {{"events", "validate", "-h"}, "Usage: tavik-vesk events validate\n\n"},
      {{"validate", "--help"}, "Usage: tavik-vesk validate <events|"},
      {{"validate", "signals", "-h"}, "Usage: tavik-vesk validate <events|"},
      {{"snapshot", "-h"},
       "Usage: tavik-vesk snapshot <create|list|show> [flags]\n\nManage story-state snapshots\n"},
      {{"snapshot", "create", "--help"}, "Usage: tavik-vesk snapshot create [flags]\n\n"},
      {{"snapshot", "create", "-note", "x", "-h"}, "Usage: tavik-vesk snapshot create [flags]\n\n"},
      {{"snapshot", "list", "-h"}, "Usage: tavik-vesk snapshot list [flags]\n\n"},
      {{"snapshot", "show", "--help"}, "Usage: tavik-vesk snapshot show <snapshotId>\n\n"},
      {{"export", "--help"},
       "Usage: tavik-vesk export <signals|coverage|report> [flags]\n\nProduce external consumables\n"},
      {{"export", "signals", "-h"}, "Usage: tavik-vesk export signals [flags]\n\n"},
      {{"export", "coverage", "--help"}, "Usage: tavik-vesk export coverage [flags]\n\n"},
      {{"export", "report", "-out", "report.md", "-h"}, "Usage: tavik-vesk export report [flags]\n\n"},
      {{"daemon", "--help"}, "Usage: tavik-vesk daemon [flags]\n\nRun background incremental mode\n\n"},
      {{"version", "-h"}, "Usage: tavik-vesk version\n\nPrint build metadata\n"},
      {{"analyze", "--help"}, "Usage: tavik-vesk analyze [flags]\n\nRun analyzers and emit results\n\n"},
      {{"analyze", "-h"}, "Usage: tavik-vesk analyze [flags]\n\nRun analyzers and emit results\n\n"},
      {{"analyze", "--full", "--scope", "scene:S1", "-help"},
       "Usage: tavik-vesk analyze [flags]\n\nRun analyzers and emit results\n\n"},
      {{"signals", "rebuild-index", "-h"},
       "Usage: tavik-vesk signals rebuild-index [flags]\n\n"
       "Rebuild feedback state index from signals.jsonl\n\n"},
      {{"doctor", "--help"},
       "Usage: tavik-vesk doctor [flags]\n\nPreflight checks for environment and project validity\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    TempDir dir;
    testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
    const auto before = StoredFiles(dir.Path());
    Args args = c.args;
    args.insert(args.end(), {"--project", dir.Path()});
    RunResult r = runVesk(args, dir.Path());
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr.rfind(c.usage, 0), 0u) << r.Stderr;
    EXPECT_EQ(StoredFiles(dir.Path()), before);
  }
}

// The daemon takes no words: "daemon stop" or "daemon start -flag" are
// refused before the metadata directory, the lock or the socket is made, and
// no start-up analysis runs.
TEST(HardeningE2ETest, TheDaemonRefusesWordsAfterItsFlags) {
  struct Case {
    Args args;
    std::string word;
  } cases[] = {
      {{"daemon", "stop"}, "stop"},
      {{"daemon", "-ipc", "uds", "start", "-run-on-start=false"}, "start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    TempDir dir;
    testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
    std::filesystem::remove_all(dir.Sub("metadata"));
    const auto before = StoredFiles(dir.Path());
    Args args = c.args;
    args.insert(args.end(), {"--project", dir.Path()});
    RunResult r = runVesk(args, dir.Path());
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Error: unexpected argument '" + c.word +
                            "' (the daemon runs in the foreground: stop it with ctrl+c or the "
                            "vesk.stop method)\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("metadata")));
    EXPECT_EQ(StoredFiles(dir.Path()), before);
  }
}

// A directory or a FIFO where the story graph belongs is named, with its
// path, by every command that reads the graph, instead of an error about
// opening an empty name or a missing file. Nothing is written.
TEST(HardeningE2ETest, AStoryGraphOfTheWrongKindIsNamed) {
  struct Case {
    Hostile kind;
    Args args;
    std::string out, err;  // {path}: the story graph's path
  } cases[] = {
      {Hostile::kDir, {"analyze"}, "",
       "Error: failed to parse story graph: failed to read story.json: not a regular file: {path}\n"},
      {Hostile::kFifo, {"analyze"}, "",
       "Error: failed to parse story graph: failed to read story.json: not a regular file: {path}\n"},
      {Hostile::kDir, {"snapshot", "create"}, "",
       "Error: failed to parse story: failed to read story.json: not a regular file: {path}\n"},
      {Hostile::kDir, {"daemon", "-once"}, "", "Error: not a regular file: {path}\n"},
      {Hostile::kFifo, {"daemon", "-once"}, "", "Error: not a regular file: {path}\n"},
      {Hostile::kDir, {"doctor"},
       "\u2717 Project validation failed\n  \u2717 Required file is not a regular file: {path}\n", ""},
      {Hostile::kFifo, {"doctor"},
       "\u2717 Project validation failed\n  \u2717 Required file is not a regular file: {path}\n", ""},
  };
  auto withPath = [](std::string text, const std::string& path) {
    if (size_t at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.kind == Hostile::kDir ? " (directory)" : " (fifo)"));
    TempDir dir;
    testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
    // The preflight makes its output directories first; they are not the
    // point here.
    testkit::MakeDir(dir.Sub("metadata/analysis"));
    testkit::MakeDir(dir.Sub("indexes"));
    const std::string graph = dir.Sub("story/story.json");
    plant(c.kind, graph);
    const auto before = StoredFiles(dir.Path());
    Args args = c.args;
    args.insert(args.end(), {"--project", dir.Path()});
    RunResult r = runVesk(args, dir.Path());
    EXPECT_EQ(r.Status, 2);
    EXPECT_EQ(r.Stdout, withPath(c.out, graph));
    EXPECT_EQ(r.Stderr, withPath(c.err, graph));
    EXPECT_EQ(StoredFiles(dir.Path()), before);
  }
}

// A story-state line longer than the reader takes is passed over, as the
// signal log's reader does: the snapshots before and after it are listed and
// shown, and analyze still knows the state it recorded, so it neither calls
// the run a first one nor appends the same state again.
TEST(HardeningE2ETest, AnOverlongStateLineIsPassedOver) {
  TempDir dir;
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  const std::string log = dir.Sub("metadata/story-state.jsonl");
  ASSERT_EQ(runVesk({"analyze", "--project", dir.Path()}, dir.Path()).Status, 0);
  testkit::AppendFile(log, "{\"type\":\"story-state\",\"note\":\"" + std::string(70000, 'x') +
                               "\",\"stateHash\":\"LONG\"}\n");
  RunResult created =
      runVesk({"snapshot", "create", "--note", "after", "--format", "json", "--project", dir.Path()},
              dir.Path());
  ASSERT_EQ(created.Status, 0) << created.Stderr;
  const std::string id = nlohmann::json::parse(created.Stdout)["data"]["snapshotId"];

  std::vector<nlohmann::json> records;
  for (const std::string& line : splitLines(ReadFile(log))) {
    if (line.size() < 1000) records.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(records.size(), 2u);
  const std::string hash = records[0]["stateHash"];
  const std::string analysed = records[0]["timestamp"], named = records[1]["timestamp"];

  RunResult list = runVesk({"snapshot", "list", "--project", dir.Path()}, dir.Path());
  EXPECT_EQ(list.Status, 0);
  EXPECT_EQ(list.Stderr, "");
  EXPECT_EQ(list.Stdout, "Snapshots (2):\n  <no-id> - " + analysed + "\n    Hash: " + hash + "\n  " +
                             id + " - " + named + "\n    Note: after\n    Hash: " + hash + "\n");

  RunResult show = runVesk({"snapshot", "show", id, "--project", dir.Path()}, dir.Path());
  EXPECT_EQ(show.Status, 0);
  EXPECT_EQ(show.Stderr, "");
  EXPECT_EQ(show.Stdout, "Snapshot: " + id + "\nTimestamp: " + named + "\nState hash: " + hash +
                             "\nNote: after\n");

  const std::string logBefore = ReadFile(log);
  RunResult again = runVesk({"analyze", "--project", dir.Path()}, dir.Path());
  EXPECT_EQ(again.Status, 0);
  EXPECT_EQ(again.Stderr,
            "Hint: 19 open signal(s) from earlier analyses; run 'tavik-vesk signals list' to see "
            "them\n");
  EXPECT_NE(again.Stdout.find("  Previous: " + hash + "\n  Status: matches (no changes detected)\n"),
            std::string::npos)
      << again.Stdout;
  EXPECT_EQ(ReadFile(log), logBefore);
}

// A state log that cannot be read (here a directory in its place) says so;
// the run is not taken for a first one, and no state is recorded, so no
// duplicate can pile up run after run.
TEST(HardeningE2ETest, AnUnreadableStateLogIsNotAFirstRun) {
  TempDir dir;
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir.Path());
  const std::string log = dir.Sub("metadata/story-state.jsonl");
  testkit::MakeDir(log);
  for (int run = 0; run < 2; ++run) {
    RunResult r = runVesk({"analyze", "--project", dir.Path()}, dir.Path());
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Stderr, "Warning: failed to read story-state.jsonl: not a regular file: " + log + "\n");
    EXPECT_NE(r.Stdout.find("  Status: unknown (story-state.jsonl could not be read)\n"),
              std::string::npos)
        << r.Stdout;
    EXPECT_EQ(r.Stdout.find("first run"), std::string::npos);
  }
  EXPECT_TRUE(std::filesystem::is_directory(log));
  EXPECT_TRUE(std::filesystem::is_empty(log));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("metadata/.story-graph-cache.json")));
}

// ---- Files past their size cap, directories that are links ---------------------

namespace {

// Measured: a run of tavik-vesk under /usr/bin/time, with the child's peak
// resident size; time's own report is taken off standard error.
struct Measured {
  RunResult Run;
  int64_t PeakKB = -1;
};

Measured runMeasured(const Args& args, const std::string& dir) {
  testkit::RunOptions opts;
  opts.Dir = dir;
  // Generous: the run itself refuses at once, but the machine may be loaded.
  opts.Timeout = std::chrono::minutes(3);
  Args all{"-v", testkit::Program("tavik-vesk")};
  all.insert(all.end(), args.begin(), args.end());
  Measured m;
  m.Run = testkit::Run("/usr/bin/time", all, opts);
  const size_t report = m.Run.Stderr.rfind("\tCommand being timed:");
  if (report != std::string::npos) {
    const std::string kPeak = "Maximum resident set size (kbytes): ";
    if (size_t at = m.Run.Stderr.find(kPeak, report); at != std::string::npos) {
      m.PeakKB = std::stoll(m.Run.Stderr.substr(at + kPeak.size()));
    }
    m.Run.Stderr.erase(report);
  }
  return m;
}

// sparse: `head`, then zeros up to `size` bytes, made at once and taking no
// room on disk.
void sparse(const std::string& path, const std::string& head, off_t size) {
  testkit::WriteFile(path, head);
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

}  // namespace

// A project file that claims gigabytes, or a log that claims terabytes (a
// sparse one costs no disk and nothing in an archive), is refused by its
// size before it is read: every command that reads it ends at once, naming
// the file, its size and the cap, with the status it gives when that file
// cannot be read (an index is set aside for the log it is built from), and
// stays far below the memory a whole read would take. Nothing is appended
// to a log past its cap; nothing stored changes (an analysis only adds its
// own run record).
TEST(HardeningE2ETest, FilesPastTheirSizeCapAreRefusedUnread) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/time")) << "the time package measures the peak";
  TempDir dir;
  const std::string base = dir.Sub("base");
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", base);
  ASSERT_EQ(runVesk({"analyze", "--project", base}, dir.Path()).Status, 0);
  ASSERT_EQ(runVesk({"signals", "rebuild-index", "--project", base}, dir.Path()).Status, 0);

  constexpr off_t kStory = off_t{8} << 30;
  constexpr off_t kIndex = off_t{3} << 30;
  constexpr off_t kRecord = off_t{1} << 30;
  auto tooLarge = [](off_t size, int64_t limit) {
    return " (" + std::to_string(size) + " bytes; limit " + std::to_string(limit) + ")";
  };
  // The logs claim terabytes: read through, they would hold a command for
  // hours.
  constexpr off_t kLog = off_t{10} << 40;
  const std::string story = tooLarge(kStory, int64_t{64} << 20);
  const std::string index = tooLarge(kIndex, int64_t{512} << 20);
  const std::string record = tooLarge(kRecord, int64_t{16} << 20);
  const std::string log = tooLarge(kLog, int64_t{4} << 30);
  const std::string events = tooLarge(kLog, int64_t{16} << 30);
  RunResult list = runVesk({"signals", "list", "--project", base, "--format", "json"}, dir.Path());
  ASSERT_EQ(list.Status, 0) << list.Stderr;
  const std::string id = nlohmann::json::parse(list.Stdout)["data"]["signals"][0]["signalId"];
  struct Case {
    std::string file;
    off_t size;
    Args args;
    int status;
    std::string message;  // {path}: the file's path
  };
  const std::vector<Case> cases = {
      {"story/story.json", kStory, {"analyze"}, 2,
       "Error: failed to parse story graph: failed to read story.json: too large: {path}" + story},
      {"story/story.json", kStory, {"snapshot", "create"}, 2,
       "Error: failed to parse story: failed to read story.json: too large: {path}" + story},
      {"story/story.json", kStory, {"doctor"}, 2,
       "failed to read story.json: too large: {path}" + story},
      {"indexes/feedback-state.json", kIndex, {"signals", "list"}, 0,
       "Warning: feedback index unreadable (too large: {path}" + index + "); read the signal log"},
      {"indexes/feedback-state.json", kIndex, {"export", "report"}, 0,
       "Warning: feedback index unreadable (too large: {path}" + index + "); read the signal log"},
      {"indexes/feedback-state.json", kIndex, {"validate", "feedback-index"}, 2,
       "Failed to read file: too large: {path}" + index},
      {"metadata/analysis/01JHUGE0000000000000000000.json", kRecord, {"export", "coverage"}, 0,
       "Warning: too large: {path}" + record},
      {"metadata/analysis/01JHUGE0000000000000000000.json", kRecord, {"validate", "analysis"}, 2,
       "Failed to read 01JHUGE0000000000000000000.json: too large: {path}" + record},
      {"metadata/signals.jsonl", kLog, {"signals", "list"}, 3,
       "Error: failed to load index: failed to read signals.jsonl: too large: {path}" + log},
      {"metadata/signals.jsonl", kLog, {"signals", "rebuild-index"}, 3,
       "Error: failed to build index: failed to read signals.jsonl: too large: {path}" + log},
      {"metadata/signals.jsonl", kLog, {"signal", "ack", id}, 3,
       "Error: failed to check signal existence: failed to read signals.jsonl: too large: {path}" +
           log},
      {"metadata/signals.jsonl", kLog, {"export", "signals"}, 3,
       "Error: failed to load feedback index: failed to read signals.jsonl: too large: {path}" +
           log},
      {"metadata/signals.jsonl", kLog, {"validate", "signals"}, 2,
       "Failed to read file: too large: {path}" + log},
      {"metadata/signals.jsonl", kLog, {"analyze", "--full"}, 4,
       "Warning: Failed to write signal event: failed to read signals.jsonl: too large: {path}" +
           log},
      {"metadata/story-state.jsonl", kLog, {"snapshot", "list"}, 3,
       "Error: failed to parse story states: failed to read story-state.jsonl: too large: {path}" +
           log},
      {"metadata/story-state.jsonl", kLog, {"snapshot", "show", "01JNONE0000000000000000000"}, 3,
       "Error: failed to parse story states: failed to read story-state.jsonl: too large: {path}" +
           log},
      {"metadata/story-state.jsonl", kLog, {"snapshot", "create"}, 3,
       "Error: failed to save snapshot: failed to write story state: too large: {path}" + log},
      {"metadata/story-state.jsonl", kLog, {"analyze"}, 0,
       "Warning: failed to read story-state.jsonl: too large: {path}" + log},
      {"metadata/events.jsonl", kLog, {"events", "list"}, 3,
       "Error: failed to parse events: failed to read events.jsonl: too large: {path}" + events},
      {"metadata/events.jsonl", kLog, {"events", "validate"}, 2,
       "Failed to read file: too large: {path}" + events},
      {"metadata/events.jsonl", kLog, {"analyze"}, 0,
       "events.jsonl: {path} [exists but not readable]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = dir.Sub("case-" + std::to_string(++n));
    const std::string path = root + "/" + c.file;
    SCOPED_TRACE(c.file + ": " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    testkit::CopyTree(base, root);
    sparse(path, "{\"", c.size);
    const auto before = StoredFiles(root);

    Args args = c.args;
    args.insert(args.end(), {"--project", root});
    Measured m = runMeasured(args, dir.Path());
    EXPECT_EQ(m.Run.Status, c.status) << m.Run.Stderr;
    std::string message = c.message;
    message.replace(message.find("{path}"), 6, path);
    EXPECT_NE((m.Run.Stdout + m.Run.Stderr).find(message), std::string::npos)
        << "want: " << message << "\nstdout: " << m.Run.Stdout.substr(0, 2000)
        << "\nstderr: " << m.Run.Stderr.substr(0, 2000);
    EXPECT_GT(m.PeakKB, 0);
    EXPECT_LT(m.PeakKB, 256 * 1024) << "peak resident size in KiB";
    auto after = StoredFiles(root);
    std::erase_if(after, [&](const auto& entry) {
      return !before.contains(entry.first) && entry.first.starts_with("metadata/analysis/");
    });
    EXPECT_EQ(after, before);
    std::filesystem::remove_all(root);
  }
}

namespace {

// bytesAt: `n` bytes of the file at `path` from `offset` (from its end when
// negative): a look at the ends of a log of gigabytes without reading it.
std::string bytesAt(const std::string& path, std::streamoff offset, size_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset, offset < 0 ? std::ios::end : std::ios::beg);
  std::string got(n, '\0');
  in.read(got.data(), static_cast<std::streamsize>(n));
  got.resize(static_cast<size_t>(in.gcount()));
  return got;
}

// refusedSize: the size that the refusal `message` (up to "{path}"), found in
// `output` with the log's `path`, names: "<message> (<size> bytes; limit
// <cap>)"; -1 when the output holds no such refusal.
int64_t refusedSize(const std::string& output, std::string message, const std::string& path,
                    int64_t cap) {
  message.replace(message.find("{path}"), 6, path);
  message += " (";
  const size_t at = output.find(message);
  if (at == std::string::npos) return -1;
  const size_t from = at + message.size();
  const std::string limit = " bytes; limit " + std::to_string(cap) + ")";
  const size_t to = output.find(limit, from);
  if (to == std::string::npos || to == from) return -1;
  const std::string digits = output.substr(from, to - from);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

}  // namespace

// A signal record the system refuses to write (here: past the file size
// limit, as on a full disk) is reported with its cause, under one prefix.
TEST(HardeningE2ETest, ARefusedSignalAppendIsNamedOnce) {
  TempDir dir;
  const std::string root = dir.Sub("sample");
  const std::string id = analyzedSample(dir, root);
  ASSERT_FALSE(id.empty());
  const std::string log = root + "/metadata/signals.jsonl";
  // SIGXFSZ ignored: every write to a regular file fails with EFBIG.
  auto limited = [&](Args args) {
    args.insert(args.begin(), {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                               testkit::Program("tavik-vesk")});
    testkit::RunOptions opts;
    opts.Dir = dir.Path();
    opts.Timeout = std::chrono::seconds(120);
    return testkit::Run("/bin/bash", args, opts);
  };

  RunResult ack = limited({"signal", "ack", id, "--project", root});
  EXPECT_EQ(ack.Status, 3);
  EXPECT_EQ(ack.Stderr, "Error: failed to write signal event: write " + log + ": file too large\n");

  std::filesystem::remove(log);
  RunResult analyze = limited({"analyze", "--full", "--project", root});
  EXPECT_EQ(analyze.Status, 4);
  EXPECT_NE(analyze.Stderr.find("Warning: Failed to write signal event: write " + log +
                                ": file too large\n"),
            std::string::npos)
      << analyze.Stderr;
  EXPECT_EQ(analyze.Stderr.find("signal event: failed to write signal event"), std::string::npos)
      << analyze.Stderr;
}

// A record that would carry a log past its cap is refused by every command
// that appends to that log, as a record appended to a log already past its
// cap is: with its message, naming the size the log would have reached, and
// its status (an analysis that cannot record its story state warns), and the
// log keeps its size and its bytes. A record that ends the
// log exactly at its cap is appended, and the log is still read.
TEST(HardeningE2ETest, AnAppendThatWouldCrossALogsCapIsRefused) {
  TempDir dir;
  const std::string base = dir.Sub("base");
  const std::string id = analyzedSample(dir, base);
  ASSERT_FALSE(id.empty());

  constexpr int64_t kCap = int64_t{4} << 30;  // both logs'
  constexpr int64_t kBefore = kCap - 100;
  const std::string signals = "metadata/signals.jsonl";
  const std::string states = "metadata/story-state.jsonl";
  const std::string signalRefused =
      "Error: failed to write signal event: failed to read signals.jsonl: too large: {path}";
  struct Case {
    std::string log;
    bool keepRecords;  // else the log holds none, only what makes up its size
    Args args;
    int status;
    std::string message;  // {path}: the log's path; empty: none
  };
  const std::vector<Case> cases = {
      {signals, true, {"signal", "ack", id}, 3, signalRefused},
      {signals, true, {"signal", "defer", id, "--until", "2030-01-01T00:00:00Z"}, 3,
       signalRefused},
      {signals, true, {"signal", "resolve", id, "--note", "done"}, 3, signalRefused},
      {signals, true, {"signal", "ignore", id}, 3, signalRefused},
      {signals, true, {"signal", "archive", id}, 3, signalRefused},
      {signals, false, {"analyze", "--full"}, 4,
       "Warning: Failed to write signal event: failed to read signals.jsonl: too large: {path}"},
      {states, true, {"snapshot", "create"}, 3,
       "Error: failed to save snapshot: failed to write story state: too large: {path}"},
      {states, false, {"analyze"}, 4, "Warning: failed to write story state: too large: {path}"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = dir.Sub("case-" + std::to_string(++n));
    const std::string path = root + "/" + c.log;
    SCOPED_TRACE(c.log + ": " + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    testkit::CopyTree(base, root);
    const std::string records = c.keepRecords ? ReadFile(path) : "";
    sparse(path, records, kBefore);

    Args args = c.args;
    args.insert(args.end(), {"--project", root});
    RunResult r = runVesk(args, dir.Path());
    EXPECT_EQ(r.Status, c.status) << r.Stderr;
    if (!c.message.empty()) {
      const int64_t size = refusedSize(r.Stdout + r.Stderr, c.message, path, kCap);
      EXPECT_GT(size, kCap) << r.Stdout << r.Stderr;
      EXPECT_LT(size, kBefore + 65536);
    }
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), kBefore);
    EXPECT_EQ(bytesAt(path, 0, records.size() + 1), records + '\0');
    const std::string end = bytesAt(path, -4096, 4096);
    EXPECT_EQ(end.size(), 4096u);
    EXPECT_EQ(end.find_first_not_of('\0'), std::string::npos);
    std::filesystem::remove_all(root);
  }

  // Exactly at the cap. The room a record takes is read off the refusal; a
  // lifecycle record is as long as its time, whose fraction drops trailing
  // zeros, so that one is tried until a record fills the room.
  struct Fit {
    std::string log;
    Args args;
    std::string message;
    Args read;
  };
  const std::vector<Fit> fits = {
      {states, {"snapshot", "create", "--format", "json"},
       "Error: failed to save snapshot: failed to write story state: too large: {path}",
       {"snapshot", "list", "--format", "json"}},
      {signals, {"signal", "ack", id, "--format", "json"}, signalRefused,
       {"signals", "list", "--format", "json"}},
  };
  for (const Fit& f : fits) {
    const std::string root = dir.Sub("fit-" + std::to_string(++n));
    const std::string path = root + "/" + f.log;
    SCOPED_TRACE("exactly at the cap: " + f.args[0] + " " + f.args[1]);
    testkit::CopyTree(base, root);
    const std::string records = ReadFile(path);
    Args args = f.args;
    args.insert(args.end(), {"--project", root});
    int64_t room = 100;
    RunResult r;
    for (int attempt = 0; attempt < 20; ++attempt) {
      sparse(path, records, kCap - room);
      r = runVesk(args, dir.Path());
      if (r.Status == 0 && static_cast<int64_t>(std::filesystem::file_size(path)) == kCap) break;
      if (r.Status != 0) {
        const int64_t size = refusedSize(r.Stderr, f.message, path, kCap);
        ASSERT_GT(size, kCap) << r.Stderr;
        room = size - (kCap - room);
      }
    }
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), kCap);
    // The record starts a line of its own after the zeros and ends the log.
    const std::string tail = bytesAt(path, -room, static_cast<size_t>(room));
    ASSERT_EQ(static_cast<int64_t>(tail.size()), room);
    EXPECT_EQ(tail.front(), '\n');
    EXPECT_EQ(tail.back(), '\n');

    Args read = f.read;
    read.insert(read.end(), {"--project", root});
    RunResult got = runVesk(read, dir.Path());
    EXPECT_EQ(got.Status, 0) << got.Stderr;
    const auto data = nlohmann::json::parse(got.Stdout)["data"];
    if (f.log == states) {
      const std::string made = nlohmann::json::parse(r.Stdout)["data"]["snapshotId"];
      bool listed = false;
      for (const auto& snapshot : data["snapshots"]) listed |= snapshot["snapshotId"] == made;
      EXPECT_TRUE(listed) << got.Stdout;
    } else {
      bool acknowledged = false;
      for (const auto& signal : data["signals"]) {
        acknowledged |= signal["signalId"] == id && signal["state"] == "acknowledged";
      }
      EXPECT_TRUE(acknowledged) << got.Stdout;
    }
    std::filesystem::remove_all(root);
  }
}

// A damaged index (garbage, a FIFO, one past its cap) never hides the log it
// is built from: the readers list the log's signals, as they would from a
// sound index, and say once on standard error that the index was set aside,
// without waiting on a FIFO; validation still reports the index; the next
// rebuild replaces it, and the readers say nothing more.
TEST(HardeningE2ETest, ADamagedIndexNeverHidesTheLog) {
  TempDir dir;
  const std::string base = dir.Sub("base");
  testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", base);
  ASSERT_EQ(runVesk({"analyze", "--project", base}, dir.Path()).Status, 0);
  ASSERT_EQ(runVesk({"signals", "rebuild-index", "--project", base}, dir.Path()).Status, 0);
  const Args list = {"signals", "list", "--format", "json", "--project"};
  auto listOf = [&](const std::string& root) {
    Args args = list;
    args.push_back(root);
    return runVesk(args, dir.Path());
  };
  const RunResult sound = listOf(base);
  ASSERT_EQ(sound.Status, 0) << sound.Stderr;
  ASSERT_FALSE(nlohmann::json::parse(sound.Stdout)["data"]["signals"].empty());

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> plant;
    std::string cause;   // {path}: the index's path
    std::string report;  // of "validate feedback-index"
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& path) { testkit::WriteFile(path, "garbage"); },
       "invalid character 'g' looking for beginning of value",
       "Invalid JSON: invalid character 'g' looking for beginning of value"},
      {"a FIFO", [](const std::string& path) { plant(Hostile::kFifo, path); },
       "not a regular file: {path}", "Failed to read file: not a regular file: {path}"},
      {"past its cap", [](const std::string& path) { sparse(path, "{\"", off_t{3} << 30); },
       "too large: {path} (3221225472 bytes; limit 536870912)",
       "Failed to read file: too large: {path} (3221225472 bytes; limit 536870912)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir.Sub("damaged-" + std::to_string(++n));
    const std::string index = root + "/indexes/feedback-state.json";
    testkit::CopyTree(base, root);
    std::filesystem::remove(index);
    c.plant(index);
    auto withPath = [&](std::string text) {
      if (size_t at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, index);
      return text;
    };

    RunResult r = listOf(root);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, sound.Stdout);
    EXPECT_EQ(r.Stderr, "Warning: feedback index unreadable (" + withPath(c.cause) +
                            "); read the signal log\n");
    RunResult checked = runVesk({"validate", "feedback-index", "--project", root}, dir.Path());
    EXPECT_EQ(checked.Status, 2);
    EXPECT_NE(checked.Stdout.find(withPath(c.report)), std::string::npos) << checked.Stdout;

    RunResult rebuilt = runVesk({"signals", "rebuild-index", "--project", root}, dir.Path());
    EXPECT_EQ(rebuilt.Status, 0) << rebuilt.Stderr;
    EXPECT_TRUE(std::filesystem::is_regular_file(index));
    EXPECT_EQ(runVesk({"validate", "feedback-index", "--project", root}, dir.Path()).Status, 0);
    r = listOf(root);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Stdout, sound.Stdout);
    EXPECT_EQ(r.Stderr, "");
    std::filesystem::remove_all(root);
  }
}

// The directories a command writes into (metadata/, indexes/) are written
// only as directories of their own: a link in the place of one, leading
// anywhere, is refused naming it, and nothing at all lands where it leads.
TEST(HardeningE2ETest, WritersRefuseALinkedMetadataOrIndexDirectory) {
  TempDir dir;
  const std::string base = dir.Sub("base");
  const std::string id = analyzedSample(dir, base);
  ASSERT_FALSE(id.empty());

  const std::string link = "is a symbolic link: ";
  struct Case {
    std::string linked;  // metadata or indexes, moved outside and linked to
    Args args;
    int status;
    std::string message;  // {path}: the link's path
  };
  const std::vector<Case> cases = {
      {"indexes", {"signals", "rebuild-index"}, 3,
       "Error: failed to write index: failed to create indexes directory: " + link + "{path}\n"},
      {"indexes", {"doctor", "--json"}, 0,
       "Cannot create output directory: {path} (" + link + "{path})"},
      {"metadata", {"analyze", "--full"}, 4,
       "Warning: Failed to write to metadata directory: " + link + "{path}\n"},
      {"metadata", {"signal", "ack", id}, 3,
       "Error: failed to write signal event: failed to create metadata directory: " + link +
           "{path}\n"},
      {"metadata", {"snapshot", "create"}, 3,
       "Error: failed to save snapshot: failed to create metadata directory: " + link + "{path}\n"},
      {"metadata", {"doctor", "--json"}, 0,
       "Cannot create output directory: {path}/analysis (" + link + "{path})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string root = dir.Sub("case-" + std::to_string(++n));
    const std::string outside = dir.Sub("outside-" + std::to_string(n));
    const std::string path = root + "/" + c.linked;
    SCOPED_TRACE(c.linked + ": " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    testkit::CopyTree(base, root);
    std::filesystem::rename(path, outside);
    std::filesystem::create_directory_symlink(outside, path);
    const auto before = StoredFiles(outside);

    Args args = c.args;
    args.insert(args.end(), {"--project", root});
    RunResult r = runVesk(args, dir.Path());
    EXPECT_EQ(r.Status, c.status) << r.Stderr;
    std::string message = c.message;
    for (size_t at; (at = message.find("{path}")) != std::string::npos;) message.replace(at, 6, path);
    EXPECT_NE((r.Stdout + r.Stderr).find(message), std::string::npos)
        << "want: " << message << "\nstdout: " << r.Stdout.substr(0, 2000)
        << "\nstderr: " << r.Stderr.substr(0, 2000);
    EXPECT_EQ(StoredFiles(outside), before);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
}
