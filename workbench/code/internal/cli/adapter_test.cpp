// The adapter against the offline tavik-tools stand-in: argument checks,
// command lines, answers, failures and streaming.
#include "internal/cli/adapter.h"

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/testing/process_helpers.h"
#include "internal/activity/activity.h"
#include "internal/cli/analysis.h"
#include "internal/cli/stream.h"

namespace workbench::cli {
namespace {

namespace fs = std::filesystem;

// Path of the tavik-tools binary under the build's TAVIK_BIN_DIR; every AdapterTest fixture runs
// this tool unless a test builds an Adapter on a script of its own.
const std::string kTool = std::string(TAVIK_BIN_DIR) + "/tavik-tools";

// Two scenes (a kitchen and a harbour) with two speakers, ANNA and BEN, who have two dialogue
// lines each; these counts are what CommandLinesAndAnswers expects as 2 scenes, 2 characters and 2
// locations.
const char* kScreenplay =
    "Title: Tide\n\n"
    "INT. KITCHEN - NIGHT\n\n"
    "Anna pours tea.\n\n"
    "ANNA\nYou're late.\n\n"
    "BEN\nThe tide was high.\n\n"
    "ANNA\nIt always is.\n\n"
    "EXT. HARBOUR - DAY\n\n"
    "Ben watches the boats.\n\n"
    "BEN\nNot today.\n";

// Env: stand-in knobs set for one scope.
class Env {
 public:
  // Each pair is set for the life of this object, in the order given; the names are copied into
  // names_ first so that each scope can keep a pointer to its own text.
  Env(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      // A deque keeps references to existing elements valid across push_back, so c_str() from an
      // earlier name stays good after later names are added; a vector could reallocate and leave
      // those pointers dangling.
      names_.push_back(k);
      scopes_.push_back(std::make_unique<base::testing::ScopedEnv>(names_.back().c_str(), v));
    }
  }

 private:
  // Declared before scopes_, so it is destroyed after them: every scope can still read its name
  // while it restores the variable.
  std::deque<std::string> names_;  // stable addresses for the scopes
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> scopes_;
};

// The whole file as one string; a path that cannot be opened (such as an argv log the tool never
// wrote) yields an empty string rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh temporary directory holding the screenplay at input_ and a package path
// pkg_ that nothing creates until a test parses into it.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's name
    // once the call succeeds.
    char tmpl[] = "/tmp/tavik-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    input_ = dir_ + "/tide.fountain";
    std::ofstream(input_) << kScreenplay;
    pkg_ = dir_ + "/Tide.zezi";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // parsed: the screenplay parsed into pkg_.
  void parsed() {
    // No stop token and no line handler, so the parse runs to its end and its output lines are not
    // collected.
    base::Status s = adapter_.ParseScreenplay({}, input_, pkg_, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Text();
  }
  // analyzed: every entity of pkg_ given a stored analysis by the stand-in.
  void analyzed() {
    // Run directly, not through the adapter, so that this run writes stored analyses into the
    // package without going through the daemon path that the Analyze methods use.
    auto r = base::process::Run(base::process::Command(kTool, {"bot", "analyze-screenplay", pkg_}));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The run itself starting is not enough: the tool must also exit successfully, and its stderr
    // is shown when it does not.
    ASSERT_TRUE(r->Status.Success()) << r->Stderr;
  }
  // argv: the argument lists the stand-in logged, one per run.
  std::vector<std::vector<std::string>> argv() {
    // Each line of the log is one JSON array of strings, one per tool run in call order; an empty
    // or missing log gives an empty list.
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return out;
  }

  std::string dir_, input_, pkg_;
  // Empty until a test points it at a file and sets TAVIK_TOOLS_STANDIN_ARGV_LOG to the same path;
  // argv() then reads runs back from it.
  std::string log_ = "";
  // Empty AI provider and model: none of the queries tested here depend on them.
  Adapter adapter_{kTool, "", ""};
};

// A success prints as "<ok>", so EXPECT_EQ against an expected error text shows a readable
// mismatch instead of touching error() on a good result.
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().Text();
}
std::string errorText(const base::Status& s) { return s.ok() ? "<ok>" : s.error().Text(); }

// Every argument check must fail without starting the tool; the argv log staying absent proves no
// process ran.
TEST_F(AdapterTest, ChecksFailBeforeAnyRun) {
  log_ = dir_ + "/argv.log";
  Env env{{"TAVIK_TOOLS_STANDIN_ARGV_LOG", log_}};
  Adapter& a = adapter_;
  struct Case {
    std::string got;
    std::string want;
  };
  // The order of the checks differs by method: QuerySceneByID with both values empty reports the
  // scene id first, while QuerySceneAnalysis reports the package path first. A change to either
  // order changes these texts.
  const std::vector<Case> cases = {
      {errorText(a.ParseScreenplay({}, "", "out", nullptr)), "input and output paths are required"},
      {errorText(a.ParseScreenplay({}, "in", "", nullptr)), "input and output paths are required"},
      {errorText(a.QueryProjectSummary({}, "")), "zezi path is required"},
      {errorText(a.QueryScenes({}, "")), "zezi path is required"},
      {errorText(a.QuerySceneByID({}, "", "")), "scene id is required"},
      {errorText(a.QuerySceneByID({}, "", "scn_1")), "zezi path is required"},
      {errorText(a.QueryCharacters({}, "")), "zezi path is required"},
      {errorText(a.QueryLocations({}, "")), "zezi path is required"},
      {errorText(a.QueryScenesByCharacter({}, "", "")), "character name is required"},
      {errorText(a.QueryScenesByCharacter({}, "", "ANNA")), "zezi path is required"},
      {errorText(a.QueryScenesByLocation({}, "", "")), "location name is required"},
      {errorText(a.QueryScenesByLocation({}, "", "KITCHEN")), "zezi path is required"},
      {errorText(a.QuerySceneIDsByCharacterID({}, "", "")), "character id is required"},
      {errorText(a.QuerySceneIDsByCharacterID({}, "", "chr_1")), "zezi path is required"},
      {errorText(a.QuerySceneIDsByLocationID({}, "", "")), "location id is required"},
      {errorText(a.QuerySceneIDsByLocationID({}, "", "loc_1")), "zezi path is required"},
      {errorText(a.QueryGraphSummary({}, "")), "zezi path is required"},
      {errorText(a.IngestGraph({}, "")), "zezi path is required"},
      {errorText(a.QuerySceneAnalysis({}, "", "")), "zezi path is required"},
      {errorText(a.QuerySceneAnalysis({}, "p", "")), "scene id is required"},
      {errorText(a.QueryCharacterAnalysis({}, "", "")), "zezi path is required"},
      {errorText(a.QueryCharacterAnalysis({}, "p", "")), "character id is required"},
      {errorText(a.QueryLocationAnalysis({}, "", "")), "zezi path is required"},
      {errorText(a.QueryLocationAnalysis({}, "p", "")), "location id is required"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  // The tool writes its argv log as soon as it starts, so a missing file means none of the cases
  // above launched it.
  EXPECT_FALSE(fs::exists(log_)) << "no tool may run";
}

// A value that stands alone on the tool's command line and begins with "-"
// (an id or a path a hostile package gave) would be read as one of the
// tool's options: every such command line refuses it before the tool starts.
// Values that follow their flag are taken as they are.
TEST_F(AdapterTest, AWordThatReadsAsAnOptionIsRefusedBeforeAnyRun) {
  parsed();
  log_ = dir_ + "/argv.log";
  Env env{{"TAVIK_TOOLS_STANDIN_ARGV_LOG", log_}};
  Adapter& a = adapter_;
  const std::string cwd = fs::current_path().string();
  // The " -x" case has a leading blank and is still refused, so the check does not let a blank
  // hide a leading dash.
  for (const std::string hostile : {"--log-file=pwned-log", "-x", "--config=x", " -x"}) {
    SCOPED_TRACE(hostile);
    struct Case {
      std::string got;
      std::string want;
    };
    const std::string zezi = "zezi path must not begin with '-'";
    // Only values that stand alone on the command line are refused; a package path that passes the
    // check is used for the id cases so that each id check is the one reached.
    const std::vector<Case> cases = {
        {errorText(a.ParseScreenplay({}, hostile, pkg_, nullptr)),
         "input path must not begin with '-'"},
        {errorText(a.QueryProjectSummary({}, hostile)), zezi},
        {errorText(a.QueryScenes({}, hostile)), zezi},
        {errorText(a.QuerySceneByID({}, hostile, "scn_1")), zezi},
        {errorText(a.QueryCharacters({}, hostile)), zezi},
        {errorText(a.QueryLocations({}, hostile)), zezi},
        {errorText(a.QueryScenesByCharacter({}, hostile, "ANNA")), zezi},
        {errorText(a.QueryScenesByLocation({}, hostile, "KITCHEN")), zezi},
        {errorText(a.QuerySceneIDsByCharacterID({}, hostile, "chr_1")), zezi},
        {errorText(a.QuerySceneIDsByLocationID({}, hostile, "loc_1")), zezi},
        {errorText(a.QueryGraphSummary({}, hostile)), zezi},
        {errorText(a.IngestGraph({}, hostile)), zezi},
        {errorText(a.QuerySceneAnalysis({}, hostile, "scn_1")), zezi},
        {errorText(a.QueryCharacterAnalysis({}, hostile, "chr_1")), zezi},
        {errorText(a.QueryLocationAnalysis({}, hostile, "loc_1")), zezi},
        {errorText(a.QuerySceneAnalysis({}, pkg_, hostile)), "scene id must not begin with '-'"},
        {errorText(a.QueryCharacterAnalysis({}, pkg_, hostile)),
         "character id must not begin with '-'"},
        {errorText(a.QueryLocationAnalysis({}, pkg_, hostile)),
         "location id must not begin with '-'"},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
  EXPECT_FALSE(fs::exists(log_)) << "no tool may run:\n" << readFile(log_);
  // A pwned-log file in either the working directory or the test directory would mean
  // "--log-file=pwned-log" reached the tool as an option.
  EXPECT_FALSE(fs::exists(cwd + "/pwned-log"));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned-log"));
}

TEST_F(AdapterTest, CommandLinesAndAnswers) {
  // Parsing and ingesting happen before the argv log is set up, so the graph queries have data and
  // these preparation runs are kept out of the expected list.
  parsed();
  {
    Adapter& a = adapter_;
    ASSERT_TRUE(a.IngestGraph({}, pkg_).ok());
  }
  log_ = dir_ + "/argv.log";
  Env env{{"TAVIK_TOOLS_STANDIN_ARGV_LOG", log_}};
  Adapter& a = adapter_;

  // Two runs serve one summary: the statistics query and then the compositions query, as the first
  // two entries of `want` show.
  auto summary = a.QueryProjectSummary({}, pkg_);
  ASSERT_TRUE(summary.ok()) << errorText(summary);
  EXPECT_EQ(summary->Scenes, 2);
  EXPECT_EQ(summary->Characters, 2);
  EXPECT_EQ(summary->Locations, 2);

  auto scenes = a.QueryScenes({}, pkg_);
  ASSERT_TRUE(scenes.ok()) << errorText(scenes);
  ASSERT_EQ(scenes->size(), 2u);
  const domain::SceneSummary first = (*scenes)[0];
  EXPECT_FALSE(first.ID.empty());
  EXPECT_EQ(first.Slugline, "INT. KITCHEN - NIGHT");
  EXPECT_EQ(first.Characters, (std::vector<std::string>{"Anna", "Ben"}));

  auto one = a.QuerySceneByID({}, pkg_, first.ID);
  ASSERT_TRUE(one.ok()) << errorText(one);
  EXPECT_EQ(*one, first);

  auto chars = a.QueryCharacters({}, pkg_);
  ASSERT_TRUE(chars.ok()) << errorText(chars);
  ASSERT_EQ(chars->size(), 2u);
  EXPECT_EQ((*chars)[0].Name, "Anna");  // Anna speaks twice, Ben twice: then by name
  EXPECT_EQ((*chars)[0].DialogueLines, 2);

  auto locs = a.QueryLocations({}, pkg_);
  ASSERT_TRUE(locs.ok()) << errorText(locs);
  ASSERT_EQ(locs->size(), 2u);

  // "-x" follows --filter-char and so is accepted as that flag's value; no character has that
  // name, so the answer is an empty list rather than an error.
  auto byChar = a.QueryScenesByCharacter({}, pkg_, "-x");
  ASSERT_TRUE(byChar.ok()) << errorText(byChar);
  EXPECT_TRUE(byChar->empty());
  auto byLoc = a.QueryScenesByLocation({}, pkg_, "HARBOUR");
  ASSERT_TRUE(byLoc.ok()) << errorText(byLoc);

  const std::string anna = (*chars)[0].ID;
  // Anna speaks only in the kitchen scene, so her id links to exactly the first scene.
  auto ids = a.QuerySceneIDsByCharacterID({}, pkg_, anna);
  ASSERT_TRUE(ids.ok()) << errorText(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{first.ID});
  const std::string loc = (*locs)[0].ID;
  auto locIDs = a.QuerySceneIDsByLocationID({}, pkg_, loc);
  ASSERT_TRUE(locIDs.ok()) << errorText(locIDs);
  EXPECT_EQ(locIDs->size(), 1u);

  // The graph summary runs the entities query and then the relationships query; its entity types
  // must not include an "Unknown" bucket.
  auto graph = a.QueryGraphSummary({}, pkg_);
  ASSERT_TRUE(graph.ok()) << errorText(graph);
  EXPECT_GT(graph->TotalEntities, 0);
  EXPECT_GT(graph->TotalRelationships, 0);
  EXPECT_EQ(graph->EntityTypes.count("Unknown"), 0u);

  ASSERT_TRUE(a.IngestGraph({}, pkg_).ok());

  // Each by-id scene lookup costs one "graph query relationships" run, and the graph summary costs
  // two runs (entities, then relationships); the final ingest is the only write.
  const std::vector<std::vector<std::string>> want = {
      {"parser", "query", "--type", "statistics", "--format", "json", pkg_},
      {"parser", "query", "--type", "compositions", "--format", "json", pkg_},
      {"parser", "query", "--type", "scenes", "--format", "json", pkg_},
      {"parser", "query", "--type", "scene_by_id", "--scene", first.ID, "--format", "json", pkg_},
      {"parser", "query", "--type", "characters", "--format", "json", pkg_},
      {"parser", "query", "--type", "locations", "--format", "json", pkg_},
      {"parser", "query", "--type", "scenes", "--format", "json", "--filter-char", "-x", pkg_},
      {"parser", "query", "--type", "scenes", "--format", "json", "--filter-location", "HARBOUR", pkg_},
      {"graph", "query", "relationships", pkg_},
      {"graph", "query", "relationships", pkg_},
      {"graph", "query", "entities", pkg_},
      {"graph", "query", "relationships", pkg_},
      {"graph", "ingest", pkg_},
  };
  EXPECT_EQ(argv(), want);
}

// Ids that have no stored analysis fail with the tool's own "no analysis found" text, and the
// error is marked as a CLI error (kErrCLI).
TEST_F(AdapterTest, StoredAnalysisCommandLinesAndMissingAnalysis) {
  parsed();
  log_ = dir_ + "/argv.log";
  Env env{{"TAVIK_TOOLS_STANDIN_ARGV_LOG", log_}};
  auto scene = adapter_.QuerySceneAnalysis({}, pkg_, "scn_x");
  ASSERT_FALSE(scene.ok());
  EXPECT_NE(scene.error().Text().find("no analysis found"), std::string::npos) << scene.error().Text();
  EXPECT_TRUE(scene.error().Is(&kErrCLI));
  EXPECT_FALSE(adapter_.QueryCharacterAnalysis({}, pkg_, "chr_x").ok());
  EXPECT_FALSE(adapter_.QueryLocationAnalysis({}, pkg_, "loc_x").ok());
  // Package, kind and id stand alone before --json, which is why each of the three must pass the
  // leading-dash check.
  const std::vector<std::vector<std::string>> want = {
      {"bot", "query-analysis", pkg_, "scene", "scn_x", "--json"},
      {"bot", "query-analysis", pkg_, "character", "chr_x", "--json"},
      {"bot", "query-analysis", pkg_, "location", "loc_x", "--json"},
  };
  EXPECT_EQ(argv(), want);
}

TEST_F(AdapterTest, FailedRunsKeepTheToolsWords) {
  parsed();
  {
    // With an empty stdout the error falls back to "command failed", with the exit status as its
    // cause.
    Env env{{"TAVIK_TOOLS_STANDIN_EXIT", "1"}, {"TAVIK_TOOLS_STANDIN_STDOUT", ""}};
    EXPECT_EQ(errorText(adapter_.QueryScenes({}, pkg_)),
              "queryParserJSON.scenes: command failed: exit status 1");
  }
  analyzed();
  auto scenes = adapter_.QueryScenes({}, pkg_);
  ASSERT_TRUE(scenes.ok() && !scenes->empty()) << errorText(scenes);
  ASSERT_TRUE(adapter_.QuerySceneAnalysis({}, pkg_, scenes->front().ID).ok());
  {
    // The leading blanks and the newline of the tool's output are trimmed before it becomes the
    // message.
    Env env{{"TAVIK_TOOLS_STANDIN_EXIT", "1"}, {"TAVIK_TOOLS_STANDIN_STDOUT", "  no analysis found\n"}};
    EXPECT_EQ(errorText(adapter_.QuerySceneAnalysis({}, pkg_, scenes->front().ID)),
              "QuerySceneAnalysis: no analysis found: exit status 1");
  }
  {
    // The run merges stderr with stdout into one buffer, so a warning on stderr lands inside the
    // answer and the JSON decode fails.
    Env env{{"TAVIK_TOOLS_STANDIN_STDERR", "warning: slow disk\n"}};
    std::string got = errorText(adapter_.QueryProjectSummary({}, pkg_));
    EXPECT_TRUE(got.starts_with("failed to parse statistics response: ")) << got;
  }
  {
    // The signal name is reported in the message, and an empty stdout again gives "command
    // failed".
    Env env{{"TAVIK_TOOLS_STANDIN_SIGNAL", "KILL"}, {"TAVIK_TOOLS_STANDIN_STDOUT", ""}};
    EXPECT_EQ(errorText(adapter_.IngestGraph({}, pkg_)),
              "IngestGraph: command failed: tavik-tools was killed by signal SIGKILL");
  }
  {
    // Scene records are decoded strictly: a number sent as a string is refused, unlike the graph
    // counts below.
    Env env{{"TAVIK_TOOLS_STANDIN_NUMERIC_TEXTS", "1"}};
    std::string got = errorText(adapter_.QueryScenes({}, pkg_));
    EXPECT_TRUE(got.starts_with("failed to parse scenes response: json: cannot unmarshal string"))
        << got;
  }
}

// Graph counts accept numbers sent as strings and give the same summary; an entities answer shaped
// as an object loses the per-type breakdown but keeps the total.
TEST_F(AdapterTest, GraphCountsReadTolerantly) {
  parsed();
  ASSERT_TRUE(adapter_.IngestGraph({}, pkg_).ok());
  auto plain = adapter_.QueryGraphSummary({}, pkg_);
  ASSERT_TRUE(plain.ok()) << errorText(plain);
  {
    Env env{{"TAVIK_TOOLS_STANDIN_NUMERIC_TEXTS", "1"}};
    auto texts = adapter_.QueryGraphSummary({}, pkg_);
    ASSERT_TRUE(texts.ok()) << errorText(texts);
    EXPECT_EQ(*texts, *plain);
  }
  {
    Env env{{"TAVIK_TOOLS_STANDIN_ENTITIES_OBJECT", "1"}};
    auto object = adapter_.QueryGraphSummary({}, pkg_);
    ASSERT_TRUE(object.ok()) << errorText(object);
    EXPECT_TRUE(object->EntityTypes.empty());
    EXPECT_EQ(object->TotalEntities, plain->TotalEntities);
  }
}

TEST_F(AdapterTest, RemovedToolFailsToStart) {
  // A path with no file behind it: the failure comes from starting the process, not from any
  // answer.
  Adapter gone(dir_ + "/no-such-tool", "", "");
  const std::string startFailure = "fork/exec " + dir_ + "/no-such-tool: no such file or directory";
  EXPECT_EQ(errorText(gone.QueryScenes({}, pkg_)),
            "queryParserJSON.scenes: command failed: " + startFailure);
  // The parse wraps a start failure in two more layers than a query does ("failed to execute parse
  // command", "failed to start command").
  EXPECT_EQ(errorText(gone.ParseScreenplay({}, input_, pkg_, nullptr)),
            "ParseScreenplay: failed to execute parse command: failed to start command: " +
                startFailure);
}

// Lines: collects what a streaming run passes on, from two threads.
struct Lines {
  // Guards `all`, since the run may call the handler from its stdout and stderr readers at once.
  std::mutex mu;
  std::vector<std::string> all;
  LineHandler handler() {
    // Always returns Ok, so collecting never ends a run; HandlerErrorEndsTheParse covers the
    // opposite case.
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      all.push_back(line);
      return base::Status::Ok();
    };
  }
};

TEST_F(AdapterTest, ParseStreamsEveryLine) {
  // With nine lines requested, at least nine reach the handler, three of them blank; blank lines
  // are passed on, not dropped.
  Env env{{"TAVIK_TOOLS_STANDIN_LINES", "9"}};
  Lines lines;
  ASSERT_TRUE(adapter_.ParseScreenplay({}, input_, pkg_, lines.handler()).ok());
  size_t blank = 0;
  for (const std::string& l : lines.all) blank += l.empty() ? 1 : 0;
  EXPECT_GE(lines.all.size(), 9u);
  EXPECT_EQ(blank, 3u);
  // Streaming does not replace the parse's real work: the package is still written.
  EXPECT_TRUE(fs::exists(pkg_ + "/metadata/scenes.json"));
}

// A too-long line ends the parse when it comes on stdout, while the same line on stderr, even with
// a large output, lets the parse succeed.
TEST_F(AdapterTest, LongLinesOnEitherStream) {
  {
    Env env{{"TAVIK_TOOLS_STANDIN_LONG_LINE", "stdout"}};
    EXPECT_EQ(errorText(adapter_.ParseScreenplay({}, input_, pkg_, nullptr)),
              "ParseScreenplay: failed to execute parse command: streaming error: "
              "bufio.Scanner: token too long");
  }
  {
    Env env{{"TAVIK_TOOLS_STANDIN_LONG_LINE", "stderr"}, {"TAVIK_TOOLS_STANDIN_BIG_OUTPUT", "1048576"}};
    Lines lines;
    EXPECT_EQ(errorText(adapter_.ParseScreenplay({}, input_, pkg_, lines.handler())), "<ok>");
  }
}

TEST_F(AdapterTest, HandlerErrorEndsTheParse) {
  // The handler's own error text ends up after "streaming error:", and the parse stops with it.
  LineHandler refuse = [](const std::string&) -> base::Status { return base::Error("full queue"); };
  EXPECT_EQ(errorText(adapter_.ParseScreenplay({}, input_, pkg_, refuse)),
            "ParseScreenplay: failed to execute parse command: streaming error: full queue");
}

// A long delay keeps the tool running until the stop kills its process group.
TEST_F(AdapterTest, StopKillsTheParse) {
  log_ = dir_ + "/argv.log";
  Env env{{"TAVIK_TOOLS_STANDIN_DELAY_MS", "600000"}, {"TAVIK_TOOLS_STANDIN_ARGV_LOG", log_}};
  std::stop_source stop;
  base::Status result;
  std::thread run([&] { result = adapter_.ParseScreenplay(stop.get_token(), input_, pkg_, nullptr); });
  // The stop comes once the tool runs (it logs its arguments before its
  // delay), not after a guess at how long starting it takes.
  const bool started = base::testing::Eventually([&] { return fs::exists(log_); }, std::chrono::seconds(120));
  // The stop is requested whether or not the tool was seen starting, so join returns instead of
  // waiting out the delay.
  stop.request_stop();
  run.join();
  ASSERT_TRUE(started) << "the tool never started";
  // Killed, not ended by its own delay: that would have parsed the package.
  EXPECT_EQ(errorText(result),
            "ParseScreenplay: failed to execute parse command: tavik-tools was killed by signal "
            "SIGKILL");
}

// tool: a shell script at dir/name that runs `body` whatever its arguments.
std::string tool(const std::string& dir, const std::string& name, const std::string& body) {
  // The script ignores its arguments, so any query run through an Adapter on it gets the same
  // answer.
  const std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  // owner_all includes execute permission; without it the run would fail to start instead of
  // reaching the limits under test.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A tool whose answers are 120 MB of tiny values ({"entities":[0,0,...]})
// is refused naming the value limit, and one that says more than the bound
// is killed at it and refused naming the bound: the graph summary, a parser
// query and a stored analysis alike.
TEST_F(AdapterTest, AnswersPastTheValueBudgetOrTheByteBoundAreRefused) {
  // One JSON object whose list holds a great many single-character values: small enough in bytes
  // to be read in full, too many values to decode.
  const std::string tiny = tool(dir_, "tiny",
                                "printf '{\"entities\":['\n"
                                "yes 0, | tr -d '\\n' | head -c 125829120\n"
                                "printf '0]}'");
  Adapter values(tiny, "", "");
  const std::string kValues = "tool answer exceeds the 2,000,000-value limit";
  // The same value limit is reached through three decode paths (graph entities, a parser list and
  // a stored analysis), and each names its own response kind.
  EXPECT_EQ(errorText(values.QueryGraphSummary({}, pkg_)),
            "failed to parse graph entities response: " + kValues);
  EXPECT_EQ(errorText(values.QueryScenes({}, pkg_)), "failed to parse scenes response: " + kValues);
  EXPECT_EQ(errorText(values.QuerySceneAnalysis({}, pkg_, "scn_001")),
            "failed to parse scene analysis response: " + kValues);

  // 300 MB, past the 257 MiB bound.
  const std::string endless = tool(dir_, "endless", "yes 0, | tr -d '\\n' | head -c 300000000");
  Adapter bytes(endless, "", "");
  EXPECT_EQ(errorText(bytes.QueryGraphSummary({}, pkg_)),
            "QueryGraphSummary.entities: command failed: tool output exceeds the 257 MiB limit; "
            "the tool was stopped");
}

// A parse that talks without end is killed at the bound of its streamed
// output; lines under it pass as before.
TEST_F(AdapterTest, AStreamedRunIsKilledPastItsBound) {
  // exec replaces the shell with yes, so killing the process stops the output itself and leaves no
  // orphaned child writing on.
  const std::string chatty = tool(dir_, "chatty", "exec yes 'progress line'");
  base::process::Command cmd(chatty, {});
  size_t lines = 0;
  // Bound of 1 << 20 = 1,048,576 bytes of streamed output.
  base::Status s = StreamCommand(
      cmd, [&](const std::string&) { ++lines; return base::Status::Ok(); }, size_t{1} << 20);
  EXPECT_EQ(errorText(s),
            "streaming error: tool output exceeds the 1 MiB limit; the tool was stopped");
  EXPECT_GT(lines, 0u);
  // Each line is "progress line\n", 14 bytes, so at most 1,048,576 / 14 = 74,898 whole lines fit
  // under the bound before the kill.
  EXPECT_LE(lines, (size_t{1} << 20) / 14);
  // The import's default bound is the daemon's.
  Lines few;
  Env env{{"TAVIK_TOOLS_STANDIN_LINES", "9"}};
  // ParseScreenplay sets its own bound, which nine short lines stay well under.
  EXPECT_EQ(errorText(adapter_.ParseScreenplay({}, input_, pkg_, few.handler())), "<ok>");
}

// dump: one "Field: value" line per text field and one per list entry
// ("Field[i]: value"), in the record's field order.
template <class R>
std::string dump(const R& record, const std::vector<FieldRow<R>>& rows) {
  // Rows are walked in order, so the text follows the field order of the rows list and a reordered
  // list changes the golden file.
  std::string out;
  for (const auto& row : rows) {
    // A row's Member holds either a pointer to a text field or a pointer to a list field; the text
    // form is tried first, and any other row is read as a list.
    if (auto text = std::get_if<std::string R::*>(&row.Member)) {
      out += std::string(row.Name) + ": " + record.*(*text) + "\n";
    } else {
      const auto& list = record.*std::get<std::vector<std::string> R::*>(row.Member);
      // An empty list adds no line at all, so it shows in the dump only as the absence of that
      // field's lines.
      for (size_t i = 0; i < list.size(); ++i) {
        out += std::string(row.Name) + "[" + std::to_string(i) + "]: " + list[i] + "\n";
      }
    }
  }
  return out;
}

// expectGolden: compares with testdata/<name>; TAVIK_UPDATE_GOLDEN=1 rewrites it.
void expectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(TAVIK_SOURCE_DIR) + "/workbench/code/internal/cli/testdata/" + name;
  // Only the variable's presence is checked, so any value rewrites the file; the comparison below
  // then passes against what was just written.
  if (std::getenv("TAVIK_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << got;
  }
  EXPECT_EQ(got, readFile(path)) << path;
}

TEST_F(AdapterTest, StoredAnalysesMatchGoldenRecords) {
  // Both steps are needed: parsing creates the entities, and the analyze run stores analyses for
  // them.
  parsed();
  analyzed();
  auto scenes = adapter_.QueryScenes({}, pkg_);
  auto chars = adapter_.QueryCharacters({}, pkg_);
  auto locs = adapter_.QueryLocations({}, pkg_);
  ASSERT_TRUE(scenes.ok() && chars.ok() && locs.ok());
  auto scene = adapter_.QuerySceneAnalysis({}, pkg_, scenes->front().ID);
  ASSERT_TRUE(scene.ok()) << scene.error().Text();
  expectGolden("scene_analysis.golden", dump(*scene, sceneAnalysisRows()));
  auto character = adapter_.QueryCharacterAnalysis({}, pkg_, chars->front().ID);
  ASSERT_TRUE(character.ok()) << character.error().Text();
  expectGolden("character_analysis.golden", dump(*character, characterAnalysisRows()));
  auto location = adapter_.QueryLocationAnalysis({}, pkg_, locs->front().ID);
  ASSERT_TRUE(location.ok()) << location.error().Text();
  expectGolden("location_analysis.golden", dump(*location, locationAnalysisRows()));
}

TEST_F(AdapterTest, RunsAreLogged) {
  parsed();
  // activity::History() is shared across the process, so only entries added after this point are
  // checked.
  size_t before = activity::History().size();
  {
    Env env{{"TAVIK_TOOLS_STANDIN_EXIT", "2"}, {"TAVIK_TOOLS_STANDIN_STDOUT", "bad package"}};
    EXPECT_FALSE(adapter_.IngestGraph({}, pkg_).ok());
  }
  ASSERT_TRUE(adapter_.IngestGraph({}, pkg_).ok());
  std::vector<std::string> h = activity::History();
  std::vector<std::string> tail(h.begin() + static_cast<long>(before), h.end());
  // Four entries: a start and a failure for the first ingest, then a start and an ok for the
  // second; tail[2], the second start, is not checked.
  ASSERT_EQ(tail.size(), 4u);
  // Drops everything up to the first space, so only the level and the message are compared.
  auto body = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
  EXPECT_EQ(body(tail[0]), "INFO tavik-tools cmd start op=IngestGraph args=\"graph ingest " + pkg_ + "\"");
  // The failed run's output ("bad package") is logged in its output field, and the exit status
  // appears as the error.
  EXPECT_EQ(body(tail[1]),
            "ERRO tavik-tools cmd failed op=IngestGraph error=\"exit status 2\" output=\"bad package\"");
  EXPECT_EQ(body(tail[3]), "INFO tavik-tools cmd ok op=IngestGraph");
}

TEST(AdapterSetupTest, NewAdapterAndOptions) {
  domain::Config cfg;
  cfg.TavikToolsPath = kTool;
  // Blanks around the provider and model are trimmed when the adapter is made, as the next
  // assertions show.
  cfg.AIProvider = "  openai ";
  cfg.AIModel = "\tgpt\n";
  auto a = NewAdapter(cfg);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->GetCLIPath(), kTool);
  EXPECT_EQ((*a)->AIProvider(), "openai");
  EXPECT_EQ((*a)->AIModel(), "gpt");
  (*a)->SetAnalysisOptions(" mock ", "");
  EXPECT_EQ((*a)->AIProvider(), "mock");
  EXPECT_EQ((*a)->AIModel(), "");
}

TEST(AdapterSetupTest, ResolveTargetPath) {
  // The space in the title becomes an underscore, and the title gets a .zezi suffix.
  EXPECT_EQ(*ResolveTargetPath("/p", "My Film"), "/p/My_Film.zezi");
  // The projects directory is cleaned: ".." removes "p" and the trailing slash is dropped, giving
  // /q.
  EXPECT_EQ(*ResolveTargetPath("/p/../q/", "Act"), "/q/Act.zezi");
}

TEST(AdapterSetupTest, TruncateLogFieldCountsCodePoints) {
  EXPECT_EQ(truncateLogField("abc", 3), "abc");
  // limit 3 leaves 3 - 3 = 0 code points before "...", so four characters become only the
  // ellipsis.
  EXPECT_EQ(truncateLogField("abcd", 3), "...");
  EXPECT_EQ(truncateLogField(std::string(600, 'x'), 600), std::string(600, 'x'));
  // 601 characters at limit 600 keep 597 and add "...", which is exactly 600 characters.
  EXPECT_EQ(truncateLogField(std::string(601, 'x'), 600), std::string(597, 'x') + "...");
  // Five two-byte characters are counted as five code points, not ten bytes: limit 4 keeps 4 - 3 =
  // 1 of them.
  EXPECT_EQ(truncateLogField("ééééé", 4), "é...");
}

TEST(CLIErrorTest, Text) {
  EXPECT_EQ(WrapError("ctx", "msg", base::Error("exit status 1")).Text(), "ctx: msg: exit status 1");
  // With no cause the text ends after the message, with no trailing ": ".
  EXPECT_EQ(WrapError("ctx", "msg", std::nullopt).Text(), "ctx: msg");
  // Output of only whitespace trims to nothing, so the message falls back to "command failed"
  // while the failure stays attached as the cause.
  base::Error e = formatCommandError("op", " \n ", base::Error("boom")).ToError();
  EXPECT_EQ(e.Text(), "op: command failed: boom");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "boom");
}

}  // namespace
}  // namespace workbench::cli
