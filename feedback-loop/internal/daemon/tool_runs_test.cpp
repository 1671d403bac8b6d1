// The tool runs against the offline stand-in of tavik-tools, whose test knobs
// (exit status, signal, delay, output, argument log) come from the
// environment we pass on.
#include "internal/daemon/tool_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/executable.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/testing/process_helpers.h"
#include "internal/daemon/executor.h"
#include "internal/ipc/errors.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using Words = std::vector<std::string>;
using base::testing::Eventually;
using base::testing::ScopedEnv;

// The tool every run in these tests executes. Its behaviour is set by the TAVIK_TOOLS_STANDIN_*
// variables that each test puts in place with ScopedEnv, and the child process inherits them.
const std::string kStandIn = std::string(TAVIK_BIN_DIR) + "/tavik-tools";
// The API key sent in analysis params; the tests require it in the tool's arguments and nowhere in
// a summary or an error text.
constexpr const char* kKey = "sk-test-SECRET-4711";

// Pids of live processes whose command line mentions `text`.
std::vector<pid_t> LiveProcessesMentioning(const std::string& text) {
  // The match is on the command line because the runs here pass the project root, which lies under
  // dir_, so TearDown and the cancel test can find leftovers by that prefix.
  std::vector<pid_t> pids;
  for (const auto& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find(text) != std::string::npos) pids.push_back(p.Pid);
  }
  return pids;
}

// A fixture with a copy of the sample project and the stand-in's argument log.
class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Sub("project");
    fs::copy(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", root_,
             fs::copy_options::recursive);
    // The log is not created here: the tool creates it when it logs its arguments on start, which
    // is what the cancel tests wait for with fs::exists.
    log_ = dir_.Sub("argv.jsonl");
    ::unsetenv("TAVIK_TOOLS_STANDIN_MATCH");
  }
  void TearDown() override {
    // Nothing a test started may outlive it.
    for (pid_t pid : LiveProcessesMentioning(dir_.Path())) {
      // Each leftover is also killed, so it stops running once this test has been marked failed.
      ADD_FAILURE() << "process " << pid << " outlived the test";
      ::kill(pid, SIGKILL);
    }
  }

  // The argument lists the stand-in logged, one per run.
  std::vector<Words> Logged() const {
    std::vector<Words> runs;
    std::ifstream in(log_);
    // Each log line is one JSON array of strings; with no log file the stream fails and the result
    // is empty.
    for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line).get<Words>());
    return runs;
  }

  testkit::TempDir dir_;
  std::string root_;
  std::string log_;
};

TEST_F(ToolRunTest, AnalysisExitStatusesAndSummaries) {
  ScopedEnv argv("TAVIK_TOOLS_STANDIN_ARGV_LOG", log_);
  json params = {{"operation", "analyze-scene"}, {"sceneId", "s02"}, {"apiKey", kKey}};
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    int exitCode;
    // Expected summary fields in order: signals, scope kind, targets, trimmed stderr.
    daemonAnalyzeSummary summary;
  } cases[] = {
      {"success", {}, 0, {0, "scene", Words{"s02"}, ""}},
      {"partial success with a summary",
       {{"TAVIK_TOOLS_STANDIN_EXIT", "4"},
        {"TAVIK_TOOLS_STANDIN_STDOUT",
         R"({"signalsEmitted":2,"scopeKind":"scene","scopeTargets":["s02","s03"]})"},
        {"TAVIK_TOOLS_STANDIN_STDERR", "  one scene failed\n"}},
       4,
       {2, "scene", Words{"s02", "s03"}, "one scene failed"}},
      {"failure",
       {{"TAVIK_TOOLS_STANDIN_EXIT", "2"}, {"TAVIK_TOOLS_STANDIN_STDOUT", ""}},
       2,
       {0, "project", Words{root_}, ""}},
      {"killed by a signal",
       {{"TAVIK_TOOLS_STANDIN_SIGNAL", "KILL"}},
       -1,
       {0, "scene", Words{"s02"}, ""}},
      {"a tool echoing the key",
       {{"TAVIK_TOOLS_STANDIN_STDERR", std::string("bad key ") + kKey + ", again " + kKey}},
       0,
       {0, "scene", Words{"s02"}, "bad key [redacted], again [redacted]"}},
  };
  // The cases share one argument log, so after the loop it holds exactly one run per case.
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The unique_ptrs restore each variable at the end of the iteration, so every case starts from
    // the tool's defaults.
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // An empty stop_token can never be stopped, so these runs always go to the tool's own end.
    analyzeRun r = runAnalyzeWithTavikToolsPath({}, root_, params, kStandIn);
    EXPECT_TRUE(r.Err.ok()) << c.name << ": " << r.Err.error().Text();
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    ASSERT_TRUE(r.Summary.has_value()) << c.name;
    EXPECT_EQ(r.Summary->SignalsEmitted, c.summary.SignalsEmitted) << c.name;
    EXPECT_EQ(r.Summary->ScopeKind, c.summary.ScopeKind) << c.name;
    EXPECT_EQ(r.Summary->ScopeTargets, c.summary.ScopeTargets) << c.name;
    // Worked case: "  one scene failed\n" comes back as "one scene failed" once trimmed. With
    // empty stdout ("failure"), the defaults apply: kind "project", targets [root_].
    EXPECT_EQ(r.Summary->Stderr, c.summary.Stderr) << c.name;
  }
  // The key reaches the tool, as its own flag, and nowhere else.
  std::vector<Words> runs = Logged();
  // Five cases give five logged runs. Only the first is checked for the key, and its last argument
  // must be the root.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_THAT(runs[0], ::testing::Contains(kKey));
  EXPECT_EQ(runs[0].back(), root_);
}

TEST_F(ToolRunTest, CancelKillsTheToolLongBeforeItsDelayEnds) {
  ScopedEnv argv("TAVIK_TOOLS_STANDIN_ARGV_LOG", log_);
  // Ten minutes of delay, so only the kill can bring the run back within the 300-second bound
  // checked below.
  ScopedEnv delay("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  ScopedEnv noise("TAVIK_TOOLS_STANDIN_STDERR", "working\n");
  std::stop_source stop;
  // The tool logs its arguments as it starts; stop it then.
  std::jthread stopper([&] {
    // If Eventually gives up, no stop is requested and the run lasts its full delay, which the
    // elapsed-time check then fails.
    if (Eventually([&] { return fs::exists(log_); })) stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  analyzeRun r = runAnalyzeWithTavikToolsPath(
      stop.get_token(), root_, {{"operation", "analyze-all-scenes"}, {"apiKey", kKey}}, kStandIn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300));
  EXPECT_EQ(r.ExitCode, 130);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().Is(&base::kErrCanceled));
  ASSERT_TRUE(r.Summary.has_value());
  EXPECT_EQ(r.Summary->ScopeKind, "project");
  // A cancelled run gets no targets at all, not the [projectRoot] default that decoding fills in.
  EXPECT_EQ(r.Summary->ScopeTargets, std::nullopt);
  EXPECT_EQ(r.Summary->SignalsEmitted, 0);
  // Nothing with a path under dir_ may still be alive once the call has returned.
  EXPECT_TRUE(LiveProcessesMentioning(dir_.Path()).empty());

  // Parse and ingest runs report the stop the same way.
  for (bool parse : {true, false}) {
    std::stop_source jobStop;
    // The log is removed so that the waiter reacts only to the start of this iteration's run.
    fs::remove(log_);
    std::jthread jobStopper([&] {
      if (Eventually([&] { return fs::exists(log_); })) jobStop.request_stop();
    });
    auto jobStart = std::chrono::steady_clock::now();
    // A parse needs inputFile; an ingest accepts empty params.
    toolJobRun job =
        parse ? runParseWithTavikToolsPath(jobStop.get_token(), root_,
                                           {{"inputFile", root_ + "/text.fountain"}}, kStandIn)
              : runIngestWithTavikToolsPath(jobStop.get_token(), root_, json(), kStandIn);
    EXPECT_LT(std::chrono::steady_clock::now() - jobStart, std::chrono::seconds(300)) << parse;
    EXPECT_EQ(job.ExitCode, 130) << parse;
    ASSERT_FALSE(job.Err.ok());
    EXPECT_TRUE(job.Err.error().Is(&base::kErrCanceled));
  }
  EXPECT_TRUE(LiveProcessesMentioning(dir_.Path()).empty());
}

// 200000 bytes far exceeds a pipe's usual buffer, so the child blocks unless both pipes are
// drained while it runs.
TEST_F(ToolRunTest, ExecuteCapturesLargeOutputOnBothPipesWhole) {
  ScopedEnv big("TAVIK_TOOLS_STANDIN_BIG_OUTPUT", "200000");
  // The trailing true asks for JSON decoding; the next test turns it off through spec.JSON.
  CommandSpec spec{"parser", "query", root_, {}, {{"type", "statistics"}}, true};
  base::answer::Lease lease;
  std::optional<CommandResult> result;
  base::Status s = NewTavikToolsExecutor(kStandIn).Execute({}, spec, result, lease);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, 0);
  EXPECT_GT(result->Stdout.size(), 200000u);
  EXPECT_EQ(result->Stderr.size(), 200000u);
  // With JSON asked for, stdout is decoded into JSONData.
  EXPECT_TRUE(result->JSONData.is_object()) << result->JSONData.dump();
}

TEST_F(ToolRunTest, ExecuteReadsEvenAFailingRunAsJSON) {
  ScopedEnv out("TAVIK_TOOLS_STANDIN_STDOUT", "not json");
  ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", "2");
  CommandSpec spec{"parser", "query", root_, {}, {{"type", "statistics"}}, true};
  base::answer::Lease lease;
  std::optional<CommandResult> result;
  base::Status s = NewTavikToolsExecutor(kStandIn).Execute({}, spec, result, lease);
  // Undecodable output fails Execute even though the result is still filled in, with the tool's
  // exit status and raw stdout.
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), ::testing::StartsWith("failed to parse JSON output: "));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ExitCode, 2);
  EXPECT_EQ(result->Stdout, "not json");

  // The same output without JSON asked for is not read.
  spec.JSON = false;
  // The same result is reused; with JSON off, JSONData stays null and the call succeeds.
  s = NewTavikToolsExecutor(kStandIn).Execute({}, spec, result, lease);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(result->JSONData.is_null());
  // A parse job turns the unreadable output into its error, with status 0.
  toolJobRun parse =
      runParseWithTavikToolsPath({}, root_, {{"inputFile", root_ + "/text.fountain"}}, kStandIn);
  // The tool still exits 2 here, yet the job reports 0, because the decode error takes the place
  // of the tool's status.
  EXPECT_EQ(parse.ExitCode, 0);
  ASSERT_FALSE(parse.Err.ok());
  EXPECT_THAT(parse.Err.error().Text(), ::testing::StartsWith("failed to parse JSON output: "));
}

TEST_F(ToolRunTest, ParseAndIngestPassTheToolStatusOn) {
  // A threshold of 0.75 is above 0, so it is passed on to the tool.
  toolJobRun parse = runParseWithTavikToolsPath(
      {}, root_, {{"inputFile", root_ + "/text.fountain"}, {"threshold", 0.75}}, kStandIn);
  EXPECT_TRUE(parse.Err.ok()) << parse.Err.error().Text();
  EXPECT_EQ(parse.ExitCode, 0);
  toolJobRun ingest = runIngestWithTavikToolsPath({}, root_, json(), kStandIn);
  EXPECT_TRUE(ingest.Err.ok()) << ingest.Err.error().Text();
  EXPECT_EQ(ingest.ExitCode, 0);
  // The ingest writes its store into the copied project, never into the examples source tree.
  EXPECT_TRUE(fs::is_regular_file(root_ + "/metadata/artifacts/story-storage.db"));

  ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", "5");
  ingest = runIngestWithTavikToolsPath({}, root_, json(), kStandIn);
  EXPECT_TRUE(ingest.Err.ok());
  // A non-zero exit is not an error for an ingest: status 5 is passed through and Err stays ok.
  EXPECT_EQ(ingest.ExitCode, 5);
}

TEST_F(ToolRunTest, MissingToolTextsNeverCarryTheKey) {
  fs::create_directories(dir_.Sub("empty"));
  // PATH points at an empty directory, so a bare tool name cannot be found.
  ScopedEnv path("PATH", dir_.Sub("empty"));
  json params = {{"operation", "analyze-screenplay"}, {"apiKey", kKey}};

  // A bare name is looked up on PATH, and the failure reads like exec's not-found message.
  analyzeRun onPath = runAnalyzeWithTavikToolsPath({}, root_, params, "tavik-tools");
  EXPECT_EQ(onPath.ExitCode, 0);
  EXPECT_FALSE(onPath.Summary.has_value());
  ASSERT_FALSE(onPath.Err.ok());
  EXPECT_EQ(onPath.Err.error().Text(),
            R"(exec: "tavik-tools": executable file not found in $PATH)");

  // A path that names no file fails at start, with the path inside the text.
  analyzeRun configured = runAnalyzeWithTavikToolsPath({}, root_, params, dir_.Sub("tt"));
  ASSERT_FALSE(configured.Err.ok());
  EXPECT_EQ(configured.Err.error().Text(),
            "fork/exec " + dir_.Sub("tt") + ": no such file or directory");

  toolJobRun parse =
      runParseWithTavikToolsPath({}, root_, {{"inputFile", "x.fountain"}}, dir_.Sub("tt"));
  ASSERT_FALSE(parse.Err.ok());
  // Parse runs wrap the start error with "failed to execute command: ".
  EXPECT_EQ(parse.Err.error().Text(), "failed to execute command: fork/exec " + dir_.Sub("tt") +
                                          ": no such file or directory");
  EXPECT_THAT(parse.Err.error().Text(), EndsWith("no such file or directory"));

  // A graph query has no tool path of its own: with none on PATH it runs the
  // one beside the program (this test's, in the build's program directory).
  base::Result<json> query = runGraphQuery({}, root_, json());
  EXPECT_TRUE(query.ok()) << query.error().Text();

  analyzeRun unsupported =
      runAnalyzeWithTavikToolsPath({}, root_, {{"operation", "x"}, {"apiKey", kKey}}, kStandIn);
  ASSERT_FALSE(unsupported.Err.ok());
  // None of these error texts may contain the key, even though it was in the params of each.
  for (const base::Status* s : {&onPath.Err, &configured.Err, &unsupported.Err}) {
    EXPECT_THAT(s->error().Text(), Not(HasSubstr(kKey)));
  }
}

TEST(FailureReasonTest, KeepsTheLastLinesWithinItsBounds) {
  auto numbered = [](int from, int to, const std::string& pad = "") {
    std::string out;
    // Joins pad+i for i in [from, to] with newlines and adds no trailing newline.
    for (int i = from; i <= to; ++i) out += (out.empty() ? "" : "\n") + pad + std::to_string(i);
    return out;
  };
  // With lines of about 300 bytes, twenty of them exceed the 4 KiB bound, so whole lines must be
  // dropped from the front.
  const std::string longLine(300, 'x');
  // Four wide characters over the byte bound: a cut in the middle of one
  // moves to the start of the next.
  const std::string wide = "\xE2\x82\xAC";  // U+20AC, three bytes
  // The loop below stops at 4101 bytes (1367 characters). The last 4096 bytes would start 5 bytes
  // in, in the middle of the second character, so the cut moves to byte 6, leaving 4095 bytes,
  // which is 4096 - 4096 % 3.
  std::string wideLine;
  while (wideLine.size() < kFailureReasonBytes + 4) wideLine += wide;
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"empty", "", ""},
      {"one line", "error: model not found", "error: model not found"},
      {"exactly twenty lines", numbered(1, 20), numbered(1, 20)},
      {"the last twenty of thirty", numbered(1, 30), numbered(11, 30)},
      {"lines over 4 KiB lose whole lines at the front", numbered(1, 20, longLine),
       numbered(8, 20, longLine)},
      {"one line over 4 KiB keeps its end at a character start", wideLine,
       wideLine.substr(wideLine.size() - (kFailureReasonBytes - kFailureReasonBytes % 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = failureReason(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever the case, the result never exceeds the byte bound.
    EXPECT_LE(got.size(), kFailureReasonBytes);
  }
}

// The tool when none is named: the one on PATH by its name, else the one
// beside the running program (built side by side, as the programs are), else
// the name, whose run then reports it missing.
TEST_F(ToolRunTest, DefaultToolPathPrefersPathThenBesideTheProgram) {
  fs::create_directories(dir_.Sub("bin"));
  // A link named tavik-tools, so a PATH lookup by that name finds it.
  fs::create_symlink(kStandIn, dir_.Sub("bin/tavik-tools"));
  fs::create_directories(dir_.Sub("empty"));
  {
    ScopedEnv path("PATH", dir_.Sub("bin"));
    // When the name resolves on PATH, the bare name is returned, not the resolved path.
    EXPECT_EQ(DefaultToolPath(), "tavik-tools");
  }
  base::Result<std::string> own = base::ExecutablePath();
  ASSERT_TRUE(own.ok());
  const std::string beside = base::paths::Join(base::paths::Dir(*own), "tavik-tools");
  // The build must place the tool next to the test binary for the fallback to have anything to
  // find.
  ASSERT_TRUE(fs::exists(beside)) << beside;
  ScopedEnv path("PATH", dir_.Sub("empty"));
  // With nothing on PATH, the path beside the program is returned.
  EXPECT_EQ(DefaultToolPath(), beside);
}

// Graph queries and writes run "tavik-tools" from PATH: here a directory
// holding only the stand-in.
class GraphRunTest : public ToolRunTest {
 protected:
  void SetUp() override {
    ToolRunTest::SetUp();
    fs::create_directories(dir_.Sub("bin"));
    fs::create_symlink(kStandIn, dir_.Sub("bin/tavik-tools"));
    // Emplaced here because log_ exists only after the base SetUp; the optionals restore both
    // variables when the fixture is destroyed.
    path_.emplace("PATH", dir_.Sub("bin"));
    argv_.emplace("TAVIK_TOOLS_STANDIN_ARGV_LOG", log_);
  }
  std::optional<ScopedEnv> path_, argv_;
};

TEST_F(GraphRunTest, QueryWrapsTheToolAnswer) {
  // Empty params mean the "entities" subcommand, as the first logged run shows.
  base::Result<json> entities = runGraphQuery({}, root_, json());
  ASSERT_TRUE(entities.ok()) << entities.error().Text();
  ASSERT_TRUE(entities->is_object());
  // The tool's answer is wrapped under the single key "data".
  EXPECT_EQ(entities->size(), 1u);
  EXPECT_TRUE(entities->contains("data"));

  // sceneId becomes "--id s01" before the subcommand, as the second logged run shows.
  base::Result<json> scene = runGraphQuery({}, root_, {{"subcommand", "scene"}, {"sceneId", "s01"}});
  ASSERT_TRUE(scene.ok()) << scene.error().Text();

  {
    ScopedEnv out("TAVIK_TOOLS_STANDIN_STDOUT", "");
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", "3");
    base::Result<json> empty = runGraphQuery({}, root_, {{"subcommand", "relationships"}});
    ASSERT_TRUE(empty.ok()) << empty.error().Text();
    // Exit status 3 is ignored; empty stdout gives a null data value and no error.
    EXPECT_EQ(base::json::Encode(*empty), R"({"data":null})");
  }
  {
    ScopedEnv out("TAVIK_TOOLS_STANDIN_STDOUT", "{broken");
    base::Result<json> broken = runGraphQuery({}, root_, json());
    ASSERT_FALSE(broken.ok());
    EXPECT_THAT(broken.error().Text(),
                ::testing::StartsWith("failed to parse graph query output: "));
  }
  std::vector<Words> runs = Logged();
  // Four runs, including the failed decode: that failure comes after the tool ran.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0], (Words{"graph", "query", "--json", "entities", root_}));
  EXPECT_EQ(runs[1], (Words{"graph", "query", "--json", "--id", "s01", "scene", root_}));
}

TEST_F(GraphRunTest, WriteSendsSortedEscapedDataAndAnswersOkOnlyOnSuccess) {
  json params = {{"entityType", "Person"},
                 {"data", {{"name", "Ann <&> Bo"}, {"age", 3}, {"tags", {"b", "a"}}}}};
  const struct {
    const char* exit;
    const char* error;  // empty: {"ok":true}
  } cases[] = {
      {"0", ""},
      {"1", "graph write failed with exit code 1"},
      {"3", "graph write failed with exit code 3"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.exit);
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", k.exit);
    base::Result<json> r = runGraphWrite({}, root_, params);
    // The empty error text marks the success case.
    if (*k.error == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(base::json::Encode(*r), R"({"ok":true})");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), k.error);
      // Failures carry ipc::kErrEngine in addition to their text.
      EXPECT_TRUE(r.error().Is(&ipc::kErrEngine));
    }
  }
  std::vector<Words> runs = Logged();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0],
            (Words{"graph", "write", "--json", "Person",
                   R"({"age":3,"name":"Ann \u003c\u0026\u003e Bo","tags":["b","a"]})", root_}));
}

// The daemon's stop cuts a graph query or write short: its tool is killed and
// the call answers "daemon is stopping"; stopped before, nothing starts.
TEST_F(GraphRunTest, TheStopKillsTheToolAndAnswersDaemonIsStopping) {
  ScopedEnv delay("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  const json write = {{"entityType", "Person"}, {"data", {{"name", "Ann"}}}};
  for (bool query : {true, false}) {
    SCOPED_TRACE(query ? "query" : "write");
    // The log is shared by both iterations, so the wait is for the count to grow past this
    // baseline.
    const size_t before = Logged().size();
    std::stop_source stop;
    std::jthread stopper([&] {
      // Once the tool has started (it logs its arguments before it waits).
      if (base::testing::Eventually([&] { return Logged().size() > before; },
                                    std::chrono::seconds(300))) {
        stop.request_stop();
      }
    });
    base::Result<json> r = query ? runGraphQuery(stop.get_token(), root_, json())
                                 : runGraphWrite(stop.get_token(), root_, write);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "daemon is stopping");
    // Exactly one tool start per call, so the stop ended the run that had begun rather than
    // starting another.
    EXPECT_EQ(Logged().size(), before + 1);
  }
  std::stop_source stopped;
  stopped.request_stop();
  // The token is stopped before the call, so the query fails without a tool being run.
  base::Result<json> r = runGraphQuery(stopped.get_token(), root_, json());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "daemon is stopping");
}

}  // namespace
}  // namespace vesk::daemon
