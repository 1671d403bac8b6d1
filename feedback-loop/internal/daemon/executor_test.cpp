/*
 * Tests for how the tool executor builds command lines, decodes analysis answers and handles a
 * stop during a run. Because the tool takes its flags in any order, most checks compare an
 * ArgvShape built by Shape instead of exact vectors: fixed leading words, a set of flag groups,
 * and fixed trailing words. Table-driven cases carry a name or their input, which is streamed into
 * each failure message. The last test runs nothing real: its ToolRunner answers at once and
 * requests the stop itself, so the stop is already set when the answer is decoded.
 */
#include "internal/daemon/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/daemon/tool_runs.h"

namespace vesk::daemon {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// ArgvShape: an argument list with its flags as a set, since the tool takes
// them in any order: the leading words, each flag with the value words that
// follow it, and the trailing words (positional arguments, project root).
struct ArgvShape {
  Words head;
  // A set, so flag order does not matter; two identical flag groups collapse into one and would
  // not be told apart.
  std::set<Words> flags;
  Words tail;
  bool operator==(const ArgvShape&) const = default;
};

// Lets gtest print both shapes when EXPECT_EQ fails; each word is bracketed so spaces stay
// visible, e.g. "two words" prints as [two words].
std::ostream& operator<<(std::ostream& os, const ArgvShape& s) {
  auto words = [&](const Words& w) {
    for (const auto& x : w) os << " [" << x << "]";
  };
  os << "head";
  words(s.head);
  os << "; flags";
  for (const auto& f : s.flags) {
    os << " {";
    words(f);
    os << " }";
  }
  os << "; tail";
  words(s.tail);
  return os;
}

// Shape: `headLen` leading words, `tailLen` trailing words, and every group
// between them starting at a word beginning with "--".
ArgvShape Shape(const Words& argv, size_t headLen, size_t tailLen) {
  ArgvShape s;
  // An argument list shorter than head plus tail goes whole into head, leaving flags and tail
  // empty, so the comparison fails visibly instead of the iterator arithmetic below running out of
  // range; Shape({"graph"}, 3, 1) gives head [graph].
  if (argv.size() < headLen + tailLen) {
    s.head = argv;
    return s;
  }
  // The casts turn the sizes into iterator offsets.
  s.head.assign(argv.begin(), argv.begin() + static_cast<long>(headLen));
  s.tail.assign(argv.end() - static_cast<long>(tailLen), argv.end());
  Words group;
  for (size_t i = headLen; i < argv.size() - tailLen; ++i) {
    // A word starting with "--" closes the group before it, and any other word joins the current
    // group as a value. For example --type Person --force becomes {--type, Person} and {--force}.
    // A value that itself began with "--" would open its own group.
    if (argv[i].rfind("--", 0) == 0 && !group.empty()) {
      s.flags.insert(group);
      group.clear();
    }
    group.push_back(argv[i]);
  }
  // Flushes the last group, which no later flag closes.
  if (!group.empty()) s.flags.insert(group);
  return s;
}

// One named case: the params fed to a builder and the expected shape of what comes back.
struct BuildCase {
  std::string name;
  json params;
  Words head;
  std::set<Words> flags;
  Words tail;
};

// Across these cases the head is always bot, the chosen operation and --json, and the tail is only
// the project root. The operation comes from "operation", or from "command" when "operation" is
// missing, blank or not a text, else analyze-screenplay. An id comes from its own param, else from
// a trimmed entityId. Force is passed here only for all-scenes and the screenplay, and switches go
// out only as boolean true.
TEST(BuildBotAnalyzeCommand, CommandLines) {
  const Words root = {"/p"};
  // Builds the expected head for operation `op`, e.g. head("analyze-scene") is bot analyze-scene
  // --json.
  auto head = [](const char* op) { return Words{"bot", op, "--json"}; };
  BuildCase cases[] = {
      {"operation trimmed and lower-cased; false switches left out",
       {{"operation", " Analyze-Scene "}, {"sceneId", "scn_1"}, {"verbose", true}, {"save", false}},
       head("analyze-scene"),
       {{"--scene-id", "scn_1"}, {"--verbose"}},
       root},
      {"no params at all", json(), head("analyze-screenplay"), {}, root},
      {"empty params", json::object(), head("analyze-screenplay"), {}, root},
      {"command when operation is missing",
       {{"command", "analyze-all-scenes"}},
       head("analyze-all-scenes"),
       {},
       root},
      {"command when operation is blank",
       {{"operation", "  "}, {"command", "Detect-Characters"}},
       head("detect-characters"),
       {},
       root},
      {"command when operation is no text",
       {{"operation", 5}, {"command", "analyze-all-locations"}},
       head("analyze-all-locations"),
       {},
       root},
      {"operation wins over command",
       {{"operation", "analyze-location"}, {"command", "analyze-scene"}, {"locationId", "loc_1"}},
       head("analyze-location"),
       {{"--location-id", "loc_1"}},
       root},
      {"entityId stands in for characterId",
       {{"operation", "analyze-character"}, {"entityId", "chr_a"}},
       head("analyze-character"),
       {{"--character-id", "chr_a"}},
       root},
      {"entityId stands in for a blank sceneId",
       {{"operation", "analyze-scene"}, {"sceneId", " "}, {"entityId", " s2 "}},
       head("analyze-scene"),
       {{"--scene-id", "s2"}},
       root},
      {"own id wins over entityId",
       {{"operation", "analyze-location"}, {"locationId", "loc_1"}, {"entityId", "loc_2"}},
       head("analyze-location"),
       {{"--location-id", "loc_1"}},
       root},
      {"ids of other operations are not passed",
       {{"operation", "analyze-all-scenes"}, {"sceneId", "s1"}, {"characterId", "c1"}},
       head("analyze-all-scenes"),
       {},
       root},
      {"force ignored for a character",
       {{"operation", "analyze-character"}, {"characterId", "c"}, {"force", true}},
       head("analyze-character"),
       {{"--character-id", "c"}},
       root},
      {"force for all scenes",
       {{"operation", "analyze-all-scenes"}, {"force", true}},
       head("analyze-all-scenes"),
       {{"--force"}},
       root},
      {"force for the screenplay",
       {{"force", true}},
       head("analyze-screenplay"),
       {{"--force"}},
       root},
      {"force only as a boolean",
       {{"force", "true"}, {"verbose", 1}, {"save", true}},
       head("analyze-screenplay"),
       {{"--save"}},
       root},
      {"texts trimmed, blank and non-text ones left out",
       {{"provider", " openai "},
        {"apiKey", "sk-1"},
        {"config", "/c.yaml"},
        {"logLevel", "debug"},
        {"logFormat", " "},
        {"logFile", 7}},
       head("analyze-screenplay"),
       {{"--provider", "openai"},
        {"--api-key", "sk-1"},
        {"--config", "/c.yaml"},
        {"--log-level", "debug"}},
       root},
  };
  // One executor serves every case, since the builders are const and keep no state between calls.
  TavikToolsExecutor ex = NewTavikToolsExecutor("");
  for (const auto& c : cases) {
    base::Result<Words> argv = ex.BuildBotAnalyzeCommand("/p", c.params);
    ASSERT_TRUE(argv.ok()) << c.name << ": " << argv.error().Text();
    // Head and tail sizes come from the expected case, so the split of the real list matches what
    // the case expects.
    EXPECT_EQ(Shape(*argv, c.head.size(), c.tail.size()), (ArgvShape{c.head, c.flags, c.tail}))
        << c.name;
  }
}

// The error repeats the normalized operation ('analyze-everything', not the raw text). A non-text
// id counts as missing, a blank entityId does not stand in, and another operation's id does not
// satisfy the one required.
TEST(BuildBotAnalyzeCommand, Errors) {
  struct Case {
    json params;
    std::string want;
  } cases[] = {
      {{{"operation", "x"}}, "unsupported analyze operation 'x'"},
      {{{"operation", " Analyze-Everything "}},
       "unsupported analyze operation 'analyze-everything'"},
      {{{"command", "parse"}}, "unsupported analyze operation 'parse'"},
      {{{"operation", "analyze-scene"}}, "missing required param 'sceneId' for analyze-scene"},
      {{{"operation", "analyze-scene"}, {"sceneId", 12}},
       "missing required param 'sceneId' for analyze-scene"},
      {{{"operation", "analyze-character"}, {"entityId", "  "}},
       "missing required param 'characterId' for analyze-character"},
      {{{"operation", "analyze-location"}, {"sceneId", "s1"}},
       "missing required param 'locationId' for analyze-location"},
  };
  for (const auto& c : cases) {
    base::Result<Words> argv = NewTavikToolsExecutor("").BuildBotAnalyzeCommand("/p", c.params);
    // The params are dumped on failure, since these cases carry no name.
    ASSERT_FALSE(argv.ok()) << c.params.dump();
    EXPECT_EQ(argv.error().Text(), c.want);
  }
}

// Tabs and newlines are trimmed like spaces; an empty text stays empty.
TEST(NormalizeAnalyzeOperation, TrimsAndLowerCases) {
  EXPECT_EQ(normalizeAnalyzeOperation("\t Analyze-SCENE \n"), "analyze-scene");
  EXPECT_EQ(normalizeAnalyzeOperation(""), "");
}

// Only an empty path is replaced by DefaultToolPath(); a given relative path is kept as written.
TEST(NewTavikToolsExecutor, EmptyPathMeansTheDefaultTool) {
  EXPECT_EQ(NewTavikToolsExecutor("").BinaryPath, DefaultToolPath());
  EXPECT_EQ(NewTavikToolsExecutor("./bin/tt").BinaryPath, "./bin/tt");
}

// With JSON set, --json stays in the head. Null, false and empty-text flags leave nothing. An
// integer prints in decimal, a whole double 2.0 as "2", 1e6 as "1e+06" and 1e-5 as "1e-05". The
// positional "a b" stays one word, space included, since no shell splits it.
TEST(BuildArgs, FlagValuesAndOrder) {
  CommandSpec spec{"parser", "query", "/p", {"a b", "x-"}, json::object(), true};
  spec.Flags["null"] = nullptr;
  spec.Flags["off"] = false;
  spec.Flags["on"] = true;
  spec.Flags["empty"] = "";
  spec.Flags["text"] = "two words";
  spec.Flags["int"] = 25;
  spec.Flags["negative"] = -3;
  spec.Flags["big-int"] = 1000000;
  spec.Flags["whole"] = 2.0;
  spec.Flags["fraction"] = 0.75;
  spec.Flags["million"] = 1e6;
  spec.Flags["tiny"] = 1e-5;
  base::Result<Words> argv = NewTavikToolsExecutor("").buildArgs(spec);
  ASSERT_TRUE(argv.ok()) << argv.error().Text();
  // Three head words (parser query --json) and three tail words: the two positionals in order,
  // then the project root.
  EXPECT_EQ(Shape(*argv, 3, 3), (ArgvShape{{"parser", "query", "--json"},
                                           {{"--on"},
                                            {"--text", "two words"},
                                            {"--int", "25"},
                                            {"--negative", "-3"},
                                            {"--big-int", "1000000"},
                                            {"--whole", "2"},
                                            {"--fraction", "0.75"},
                                            {"--million", "1e+06"},
                                            {"--tiny", "1e-05"}},
                                           {"a b", "x-", "/p"}}));
}

TEST(BuildArgs, BareSpecAndErrors) {
  TavikToolsExecutor ex = NewTavikToolsExecutor("");
  // JSON false and an empty project path leave just the two command words: no --json and no
  // trailing root.
  base::Result<Words> bare = ex.buildArgs({"graph", "ingest", "", {}, json::object(), false});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (Words{"graph", "ingest"}));
  base::Result<Words> noSub = ex.buildArgs({"", "ingest", "/p", {}, json::object(), true});
  ASSERT_FALSE(noSub.ok());
  EXPECT_EQ(noSub.error().Text(), "subcommand required");
  base::Result<Words> noOp = ex.buildArgs({"graph", "", "/p", {}, json::object(), true});
  ASSERT_FALSE(noOp.ok());
  EXPECT_EQ(noOp.error().Text(), "operation required");
  // A positional word the tool would read as an option never goes out.
  for (const std::string hostile : {"--log-file=pwned-log", "-x", "--config=x", " -x"}) {
    SCOPED_TRACE(hostile);
    base::Result<Words> word = ex.buildArgs({"graph", "write", "/p", {"ok", hostile}, json::object(), true});
    ASSERT_FALSE(word.ok());
    EXPECT_EQ(word.error().Text(), "argument must not begin with '-'");
    base::Result<Words> root = ex.buildArgs({"graph", "ingest", hostile, {}, json::object(), true});
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().Text(), "project path must not begin with '-'");
  }
}

// buildParseSpec passes a threshold only when it reads as a positive number. A text threshold is
// read from its leading number, so " 0.75xyz" gives 0.75, while zero, negative, unreadable or
// boolean values drop the flag. Format is trimmed and omitted when blank, and no-consolidate goes
// out only when true.
TEST(BuildParseSpec, ThresholdFormatAndSwitches) {
  const Words head = {"parser", "parse", "--json"};
  const Words tail = {"/in/script.fountain", "/p"};
  BuildCase cases[] = {
      {"threshold 0", {{"threshold", 0}}, head, {}, tail},
      {"negative threshold", {{"threshold", -1}}, head, {}, tail},
      {"unreadable threshold text", {{"threshold", "abc"}}, head, {}, tail},
      {"threshold of another type", {{"threshold", true}}, head, {}, tail},
      {"threshold number", {{"threshold", 0.75}}, head, {{"--threshold", "0.75"}}, tail},
      {"threshold text", {{"threshold", " 0.75xyz"}}, head, {{"--threshold", "0.75"}}, tail},
      {"large threshold", {{"threshold", 1e6}}, head, {{"--threshold", "1e+06"}}, tail},
      {"whole threshold", {{"threshold", 3}}, head, {{"--threshold", "3"}}, tail},
      {"format and no-consolidate",
       {{"format", " fdx "}, {"noConsolidate", true}},
       head,
       {{"--format", "fdx"}, {"--no-consolidate"}},
       tail},
      {"blank format, no-consolidate false",
       {{"format", " "}, {"noConsolidate", false}},
       head,
       {},
       tail},
  };
  for (auto& c : cases) {
    // Every case gets a padded inputFile; the expected tail holds it trimmed, followed by the
    // root.
    c.params["inputFile"] = " /in/script.fountain ";
    base::Result<CommandSpec> spec = buildParseSpec("/p", c.params);
    ASSERT_TRUE(spec.ok()) << c.name << ": " << spec.error().Text();
    // The spec goes through buildArgs, so flag values print as in FlagValuesAndOrder (1e6 as
    // "1e+06").
    base::Result<Words> argv = NewTavikToolsExecutor("").buildArgs(*spec);
    ASSERT_TRUE(argv.ok()) << c.name;
    EXPECT_EQ(Shape(*argv, 3, 2), (ArgvShape{c.head, c.flags, c.tail})) << c.name;
  }
  // A missing, blank or non-text inputFile gives the same error.
  for (const json& params : {json(), json{{"inputFile", "  "}}, json{{"inputFile", 3}}}) {
    base::Result<CommandSpec> spec = buildParseSpec("/p", params);
    ASSERT_FALSE(spec.ok()) << params.dump();
    EXPECT_EQ(spec.error().Text(), "missing required param 'inputFile' for parse");
  }
}

TEST(BuildGraphCommand, CommandLines) {
  struct Case {
    std::string name;
    std::string operation;
    json params;
    Words head;
    std::set<Words> flags;
    Words tail;
  } cases[] = {
      {"query defaults to entities",
       "query",
       json(),
       {"graph", "query", "--json"},
       {},
       {"entities", "/p"}},
      {"entities with a type",
       "query",
       {{"subcommand", " entities "}, {"type", " Person "}},
       {"graph", "query", "--json"},
       {{"--type", "Person"}},
       {"entities", "/p"}},
      {"scene with its id",
       "query",
       {{"subcommand", "scene"}, {"sceneId", "scn_1"}, {"type", "x"}},
       {"graph", "query", "--json"},
       {{"--id", "scn_1"}},
       {"scene", "/p"}},
      {"relationships take no flags",
       "query",
       {{"subcommand", "relationships"}, {"type", "Person"}, {"sceneId", "s"}},
       {"graph", "query", "--json"},
       {},
       {"relationships", "/p"}},
      {"write: data as compact JSON, keys sorted and escaped",
       "write",
       {{"entityType", " Person "},
        {"data", {{"z", 1}, {"a", "<b>&"}, {"m", {{"y", 2}, {"b", nullptr}}}}}},
       {"graph", "write", "--json"},
       {},
       {"Person", R"({"a":"\u003cb\u003e\u0026","m":{"b":null,"y":2},"z":1})", "/p"}},
      {"other operations take nothing more",
       "ingest",
       {{"subcommand", "scene"}},
       {"graph", "ingest", "--json"},
       {},
       {"/p"}},
  };
  for (const auto& c : cases) {
    base::Result<Words> argv =
        NewTavikToolsExecutor("").BuildGraphCommand("/p", c.operation, c.params);
    ASSERT_TRUE(argv.ok()) << c.name << ": " << argv.error().Text();
    EXPECT_EQ(Shape(*argv, c.head.size(), c.tail.size()), (ArgvShape{c.head, c.flags, c.tail}))
        << c.name;
  }
}

// Data must be a JSON object, so a text or an array counts as missing. The entity type is checked
// for a leading '-' after trimming (" -x "), and the query subcommand is checked the same way.
TEST(BuildGraphCommand, Errors) {
  struct Case {
    std::string operation;
    json params;
    std::string want;
  } cases[] = {
      {"", json(), "operation required"},
      {"query",
       {{"subcommand", "scene"}},
       "missing required param 'sceneId' for graph query scene"},
      {"write", {{"data", json::object()}}, "missing required param 'entityType' for write"},
      {"write", {{"entityType", "Person"}}, "missing required param 'data' for write"},
      {"write",
       {{"entityType", "Person"}, {"data", "x"}},
       "missing required param 'data' for write"},
      {"write",
       {{"entityType", "Person"}, {"data", json::array()}},
       "missing required param 'data' for write"},
      {"write",
       {{"entityType", "--log-file=pwned-log"}, {"data", json::object()}},
       "param 'entityType' must not begin with '-'"},
      {"write",
       {{"entityType", " -x "}, {"data", json::object()}},
       "param 'entityType' must not begin with '-'"},
      {"query", {{"subcommand", "--config=x"}}, "param 'subcommand' must not begin with '-'"},
  };
  for (const auto& c : cases) {
    base::Result<Words> argv =
        NewTavikToolsExecutor("").BuildGraphCommand("/p", c.operation, c.params);
    ASSERT_FALSE(argv.ok()) << c.want;
    EXPECT_EQ(argv.error().Text(), c.want);
  }
}

// Empty or blank output gives the defaults: 0 signals, kind "project" and the root as the only
// target; captured stderr is trimmed. Keys match regardless of case, and the answer's own "stderr"
// key wins over the captured text. Null, blank or empty values fall back to the defaults. A count
// that is not an integer, or text after the JSON, leaves every field at its default.
TEST(DecodeAnalyzeSummary, Shapes) {
  const std::string root = "/p";
  using Targets = std::optional<Words>;
  // In row arrays, the texts under scene_id give kind "scene", kept in order with duplicates and
  // untrimmed. Null rows and rows without a text id are skipped, while a row that is not an object
  // (5) sends everything back to the defaults.
  struct Case {
    std::string stdoutText;
    std::string stderrText;
    daemonAnalyzeSummary want;
  } cases[] = {
      {"", "", {0, "project", Targets{{root}}, ""}},
      {"  \n", " warn \n", {0, "project", Targets{{root}}, "warn"}},
      {R"({"signalsEmitted":2})", "", {2, "project", Targets{{root}}, ""}},
      {R"({"SIGNALSEMITTED":3})", "", {3, "project", Targets{{root}}, ""}},
      {"null", "noise", {0, "project", Targets{{root}}, "noise"}},
      {R"({"signalsEmitted":null,"scopeKind":null,"scopeTargets":null})",
       "",
       {0, "project", Targets{{root}}, ""}},
      {R"({"signalsEmitted":4,"scopeKind":"character","scopeTargets":["c1","c2"],"stderr":"own"})",
       "captured",
       {4, "character", Targets{{"c1", "c2"}}, "own"}},
      {R"({"scopeKind":"  ","scopeTargets":[]})", "", {0, "project", Targets{{root}}, ""}},
      // A text count fails the read; the nested kind is then taken, untrimmed.
      {R"({"data":{"scope":{"kind":" scene"}},"signalsEmitted":"3"})",
       "",
       {0, " scene", Targets{{root}}, ""}},
      {R"({"scopeKind":"story","signalsEmitted":"x","data":{"scope":{"kind":"location"}}})",
       "",
       {0, "location", Targets{{root}}, ""}},
      {R"({"data":{"scope":{"kind":"  "}},"signalsEmitted":"x"})",
       "",
       {0, "project", Targets{{root}}, ""}},
      // A badly typed key is dropped whole; the well-typed ones still count.
      {R"({"scopeTargets":["a",1],"signalsEmitted":5,"scopeKind":"scene"})",
       "",
       {5, "scene", Targets{{root}}, ""}},
      {R"({"signalsEmitted":2.0})", "", {0, "project", Targets{{root}}, ""}},
      {R"({"signalsEmitted":1e2})", "", {0, "project", Targets{{root}}, ""}},
      {R"({"signalsEmitted":1} trailing)", "", {0, "project", Targets{{root}}, ""}},
      {"not json", "", {0, "project", Targets{{root}}, ""}},
      {"42", "", {0, "project", Targets{{root}}, ""}},
      {R"([{"scene_id":"s1"},{"scene_id":" "},{"x":1},null,{"scene_id":"s2"},{"scene_id":"s1"}])",
       "",
       {0, "scene", Targets{{"s1", "s2", "s1"}}, ""}},
      {R"([{"scene_id":" s3 "}])", "", {0, "scene", Targets{{" s3 "}}, ""}},
      {R"([{"x":1},{"scene_id":7}])", "", {0, "project", Targets{{root}}, ""}},
      {R"([{"scene_id":"s1"},5])", "", {0, "project", Targets{{root}}, ""}},
      {"[]", "", {0, "project", Targets{{root}}, ""}},
  };
  for (const auto& c : cases) {
    // The fields are compared one by one, each failure labeled with the stdout text.
    daemonAnalyzeSummary got = decodeAnalyzeSummary(c.stdoutText, c.stderrText, root);
    EXPECT_EQ(got.SignalsEmitted, c.want.SignalsEmitted) << c.stdoutText;
    EXPECT_EQ(got.ScopeKind, c.want.ScopeKind) << c.stdoutText;
    EXPECT_EQ(got.ScopeTargets, c.want.ScopeTargets) << c.stdoutText;
    EXPECT_EQ(got.Stderr, c.want.Stderr) << c.stdoutText;
  }
}

TEST(RunGraphQuery, RefusesUnknownSubcommandsBeforeRunning) {
  // The empty braces give a default stop token, which is never stopped. An unknown subcommand is
  // refused with its own text, while a failure from the command builder comes back prefixed with
  // "failed to build graph query command: ", or the write prefix for runGraphWrite.
  base::Result<json> r = runGraphQuery({}, "/p", {{"subcommand", "everything"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unsupported graph query subcommand 'everything'");
  r = runGraphQuery({}, "/p", {{"subcommand", "scene"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "failed to build graph query command: missing required param 'sceneId' for graph "
            "query scene");
  r = runGraphWrite({}, "/p", {{"entityType", "Person"}, {"data", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "failed to build graph write command: missing required param 'data' for write");
}

// A stop that comes as the tool has answered is not held up by the read of
// its answer: the decoding ends at the stop (the large answer is never
// built) and the run reads as stopped, as a stop of the tool itself does.
TEST(ToolAnswers, AStopWhileTheAnswerIsReadEndsTheRead) {
  // 20,001 objects in one array, about 420 KB, so decoding is still under way when the already-set
  // stop is checked.
  std::string answer = "[";
  for (int i = 0; i < 20000; ++i) answer += R"({"signalsEmitted":1},)";
  answer += R"({"signalsEmitted":1}])";
  std::stop_source stop;
  // Requests the stop and then reports a clean exit (code 0), so only the decoding step can
  // observe the stop.
  ToolRunner stopsAsItAnswers = [&](std::stop_token, const std::string&, const Words&) {
    stop.request_stop();
    base::process::Output out;
    out.Status.Code = 0;
    out.Stdout = answer;
    out.Stderr = "done\n";
    return base::Result<base::process::Output>(std::move(out));
  };

  base::answer::Lease lease;
  std::optional<CommandResult> result;
  CommandSpec query{"parser", "query", "/p", {}, json::object(), true};
  base::Status st =
      NewTavikToolsExecutor("t", stopsAsItAnswers).Execute(stop.get_token(), query, result, lease);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(&base::kErrCanceled)) << st.error().Text();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->JSONData.is_null());

  // The analysis path reports exit code 130 rather than the tool's 0, and still builds a summary:
  // 0 signals, because the answer is not read, and the captured "done\n" trimmed to "done".
  analyzeRun run = runAnalyzeWithTavikToolsPath(stop.get_token(), "/p", json::object(), "t",
                                                stopsAsItAnswers);
  EXPECT_EQ(run.ExitCode, 130);
  ASSERT_FALSE(run.Err.ok());
  EXPECT_TRUE(run.Err.error().Is(&base::kErrCanceled));
  ASSERT_TRUE(run.Summary.has_value());
  EXPECT_EQ(run.Summary->SignalsEmitted, 0);
  EXPECT_EQ(run.Summary->Stderr, "done");
}

}  // namespace
}  // namespace vesk::daemon
