// The protocol methods over a real socket: a Service on a copy of the sample
// project, the offline stand-in of tavik-tools as its tool (and first on PATH
// for the graph methods), driven by the protocol test client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/answer_budget.h"
#include "base/json.h"
#include "base/time.h"
#include "base/testing/process_helpers.h"
#include "internal/daemon/service.h"
#include "internal/ipc/binding.h"
#include "internal/ipc/testing/client.h"
#include "internal/ipc/testing/memory_sink.h"
#include "internal/ipc/topic_filter.h"
#include "internal/ipc/vocabulary.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using base::testing::Eventually;
using base::testing::ScopedEnv;
using base::testing::ScopedEnvs;
using Client = ipc::testing::Client;
using std::chrono::milliseconds;

// Compile-time directory that holds the offline tavik-tools; SetUp puts it first on PATH, which is
// the only way the graph methods find a tool.
const std::string kBinDir = TAVIK_BIN_DIR;
// The tool path Serve gives the service by default, used by analyze, parse, ingest and parser
// queries.
const std::string kStandIn = kBinDir + "/tavik-tools";
// Every wait in this file (responses, Eventually polls, futures) is bounded by this, so a handler
// that never answers fails the test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(60);
// A marker value sent as "apiKey": the analysis test checks it reaches the tool's argument list
// and appears in no event, status answer or log line.
constexpr const char* kKey = "sk-test-SECRET-4711";

// Each test gets a fresh temporary directory holding a copy of the sample project, a socket path
// and an argument log. TearDown stops the daemon and then fails the test for any process that
// still names that directory.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", dir_.Sub("p"));
    // Answers and status name the daemon's own canonical root, so root_ must be in that same form
    // for the equality checks below to hold.
    base::Result<std::string> root = ipc::canonicalProjectPath(dir_.Sub("p"));
    ASSERT_TRUE(root.ok());
    root_ = *root;
    sock_ = dir_.Sub("d.sock");  // a socket path stays below 108 bytes
    argvLog_ = dir_.Sub("argv.jsonl");
    // The tool appends one JSON array of its arguments per run to this file; Runs() reads it back
    // to see what command lines were built.
    Env("TAVIK_TOOLS_STANDIN_ARGV_LOG", argvLog_);
    // MATCH and DELAY are set empty so no run is held unless a test asks for it through
    // DelayAnalyses or its own knobs.
    Env("TAVIK_TOOLS_STANDIN_MATCH", "");
    Env("TAVIK_TOOLS_STANDIN_DELAY_MS", "");
    // The graph methods always run "tavik-tools" from PATH.
    const char* path = std::getenv("PATH");
    // Falls back to the usual system directories when PATH is unset, so other commands the tool
    // needs still resolve.
    Env("PATH", kBinDir + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // StopAll runs first, so the daemon's stop has had its chance to kill every tool before the scan
  // counts leftovers.
  void TearDown() override {
    StopAll();
    for (const auto& p : base::testing::LiveProcesses()) {
      // Only processes whose command line names this test's directory count, so unrelated
      // processes on the machine never fail the test.
      if (p.CommandLine.find(dir_.Path()) == std::string::npos) continue;
      ADD_FAILURE() << "process " << p.Pid << " outlived the test";
      ::kill(p.Pid, SIGKILL);
    }
  }

  // Serve: the daemon's service on the socket.
  void Serve(std::string toolPath = kStandIn, ToolRunner runner = nullptr) {
    // The default runner is null; a test passes its own ToolRunner to answer for the tool without
    // starting a process.
    ServiceOptions o;
    o.Root = root_;
    o.ToolPath = std::move(toolPath);
    o.RunTool = std::move(runner);
    // Both set to "uds": the capabilities and status checks expect transport.configured and ipc to
    // read "uds".
    o.IPC = "uds";
    o.Transport = "uds";
    o.Stdout = stdout_;
    o.Stderr = stderr_;
    svc_ = std::make_shared<Service>(o);
    // ASSERT here returns only from Serve; a failed listener then shows up as Connect throwing.
    base::Result<base::Fd> listener = ipc::prepareUDSListener(sock_);
    ASSERT_TRUE(listener.ok()) << listener.error().Text();
    ipc::TransportOptions t;
    t.messages = svc_->Messages();
    // The server gets the service's stop token and its handler factory, so each accepted
    // connection is given its own handler table from NewHandlers.
    server_ = std::make_unique<ipc::SocketServer>(std::move(*listener), sock_, svc_->StopToken(),
                                                  svc_->HandlerFactory(), t);
    // Without this the status document would not report "uds" as its ipc value.
    svc_->State().SetIPC("uds");
    svc_->Start(*server_);
  }
  // StopAll: the daemon's shutdown order.
  void StopAll() {
    // Connections close before the stop, so each connection's handlers see their client go first.
    clients_.clear();
    // StopAll may run twice, as FailedJobsAnswers calls it before TearDown; the null check makes
    // the second call do nothing.
    if (!svc_) return;
    svc_->RequestStop();
    // The worker must have finished before the emitter is detached, so no event is written to a
    // detached emitter.
    EXPECT_TRUE(svc_->WaitForWorker());
    svc_->DetachEmitter();
    // The server goes before the service: the handler factory it holds keeps a shared_ptr to the
    // Service, so resetting svc_ alone would not destroy it.
    server_.reset();
    svc_.reset();
  }

  // Env: a knob for the rest of the test, set while no tool runs.
  void Env(const char* name, const std::string& value) {
    // Every knob goes through env_, declared before svc_ so it is destroyed after the service and
    // its tools.
    env_.Set(name, value);
  }
  // Only runs whose arguments match "bot analyze-screenplay" are held, for 600000 ms, so an
  // analysis stays running until canceled or stopped while parse runs still finish at once;
  // BusyAnswersOfTheJobMethods relies on that difference.
  void DelayAnalyses() {
    Env("TAVIK_TOOLS_STANDIN_MATCH", "bot analyze-screenplay");
    Env("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  }

  // Throws rather than asserting because it returns a reference. Each Client sits behind a
  // unique_ptr, so references handed out stay valid when clients_ grows.
  Client& Connect() {
    base::Result<Client> c = Client::Connect(sock_);
    if (!c.ok()) throw std::runtime_error("connect: " + c.error().Text());
    clients_.push_back(std::make_unique<Client>(std::move(*c)));
    return *clients_.back();
  }
  // Call: the whole response to one request.
  static json Call(Client& c, std::string_view method, const json& params = json::object()) {
    // Returns the whole response object, result or error; only a transport failure or timeout
    // throws.
    base::Result<json> r = c.Call(method, params, kWait);
    if (!r.ok()) throw std::runtime_error(std::string(method) + ": " + r.error().Text());
    return *r;
  }
  // Raw: the response line to one request, as written (nothing else may
  // arrive meanwhile on this connection).
  static std::string Raw(Client& c, const std::string& request) {
    // The exact line lets a test check key order and encoding, which a parsed json would hide.
    EXPECT_TRUE(c.Send(request).ok());
    base::Result<std::string> line = c.ReadLine(kWait);
    // A read failure becomes "<error text>" so the EXPECT_EQ that compares it prints the cause
    // instead of aborting.
    return line.ok() ? *line : "<" + line.error().Text() + ">";
  }
  // Async: a request whose response is awaited on another thread.
  static std::future<json> Async(Client& c, std::string method, json params) {
    // Captures the Client by reference; clients_ owns it until StopAll, which outlives every
    // future in these tests.
    return std::async(std::launch::async, [&c, method, params] { return Call(c, method, params); });
  }
  static json Get(std::future<json>& f) {
    // get() rethrows whatever Call threw on the other thread, so a failed request surfaces here.
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  // Adds the binding every project method requires; it overwrites any projectPath already in
  // extra.
  json P(json extra = json::object()) const {
    extra["projectPath"] = root_;
    return extra;
  }
  // Adds the sample project's screenplay as inputFile, the other param parsing needs.
  json ParseParams(json extra = json::object()) const {
    extra["inputFile"] = root_ + "/text.fountain";
    return P(std::move(extra));
  }
  // Read straight from the service's state rather than through the protocol, so no request is in
  // flight while checking.
  int64_t Queued() { return svc_->State().StatusSnapshot().Queued; }
  // Polls because submissions made on Async threads reach the queue some time after the call
  // starts.
  bool QueuedIs(int64_t n) {
    return Eventually([&] { return Queued() == n; }, kWait);
  }
  bool AnalysisRuns() {
    return Eventually([&] { return svc_->State().IsAnalyzing(); }, kWait);
  }
  // Runs: the argument lists the stand-in logged.
  std::vector<std::vector<std::string>> Runs() const {
    // Rereads the whole log on each call; a missing file yields an empty list, since the loop then
    // runs zero times.
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(argvLog_);
    for (std::string line; std::getline(in, line);) {
      // One line per tool run, each an array of strings in argument order.
      runs.push_back(json::parse(line).get<std::vector<std::string>>());
    }
    return runs;
  }

  // Declared first so it is destroyed last, after the clients, server and service that use files
  // inside it.
  testkit::TempDir dir_;
  std::string root_, sock_, argvLog_;
  ScopedEnvs env_;  // outlives the service
  // Capture the service's stdout and stderr; tests search them for error lines and for the marker
  // key.
  std::shared_ptr<ipc::testing::MemorySink> stdout_ = std::make_shared<ipc::testing::MemorySink>();
  std::shared_ptr<ipc::testing::MemorySink> stderr_ = std::make_shared<ipc::testing::MemorySink>();
  std::shared_ptr<Service> svc_;
  std::unique_ptr<ipc::SocketServer> server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// Leaves "details" out when null, matching errors such as CANCELED whose response carries no
// details object.
json Err(std::string code, std::string message, json details = nullptr) {
  json e = {{"code", code}, {"message", message}};
  if (!details.is_null()) e["details"] = details;
  return e;
}

// ---- connection, status and subscriptions ----

TEST_F(MethodsTest, PingStatusCapabilitiesAndSubscriptions) {
  Serve();
  Client& c = Connect();
  // The second params object carries unknown keys, including its own "ts", to show that ping
  // ignores params and reports the server's UTC time ending in "Z".
  for (json params : {json::object(), json{{"x", 1}, {"ts", "no"}}}) {
    json r = Call(c, "vesk.ping", params)["result"];
    EXPECT_EQ(r["pong"], true);
    ASSERT_TRUE(r["ts"].is_string());
    EXPECT_THAT(r["ts"].get<std::string>(), EndsWith("Z"));
    EXPECT_TRUE(base::ParseRFC3339(r["ts"].get<std::string>()).ok());
  }
  // The raw line shows the wire order, id then ok, result, type and v; a new connection starts
  // with no topics.
  EXPECT_EQ(Raw(c, R"({"id":7,"method":"vesk.getSubscriptions"})"),
            R"({"id":7,"ok":true,"result":{"topics":[]},"type":"res","v":1})");

  json caps = Call(c, "vesk.getCapabilities")["result"];
  EXPECT_EQ(caps["transport"]["configured"], "uds");
  // 22 methods, listed from vesk.ping to vesk.stop, each with its own meta entry, and 15 topics
  // all marked stable.
  EXPECT_EQ(caps["methods"].size(), 22u);
  EXPECT_EQ(caps["methods"].front(), "vesk.ping");
  EXPECT_EQ(caps["methods"].back(), "vesk.stop");
  EXPECT_THAT(caps["methods"].get<std::vector<std::string>>(), ::testing::Contains("vesk.analyze"));
  EXPECT_EQ(caps["methodMeta"].size(), 22u);
  EXPECT_EQ(caps["topicMeta"].size(), 15u);
  for (const auto& [name, meta] : caps["topicMeta"].items()) {
    EXPECT_EQ(meta, json({{"stability", "stable"}})) << name;
  }

  json status = Call(c, "vesk.getStatus")["result"];
  EXPECT_EQ(status["project"], root_);
  EXPECT_EQ(status["ipc"], "uds");
  EXPECT_EQ(status["capabilities"]["transport"]["configured"], "uds");
  EXPECT_EQ(status["queued"], 0);

  // Method names are matched exactly, so a different case is not found.
  EXPECT_EQ(Call(c, "Vesk.Ping")["error"]["code"], "METHOD_NOT_FOUND");
}

// One params object carries what every method needs, so any answer except METHOD_NOT_FOUND shows a
// handler exists. "wait" false with "allowQueue" true keeps the job methods from blocking the
// loop, and "clearQueue" false keeps cancel from clearing the queue.
TEST_F(MethodsTest, EveryMethodHasAHandler) {
  Serve();
  Client& c = Connect();
  for (std::string_view method : ipc::kMethods) {
    // Stopping here would end the daemon before the remaining methods are tried.
    if (method == "vesk.stop") continue;
    SCOPED_TRACE(method);
    json params = P({{"wait", false}, {"allowQueue", true}, {"topics", "vesk.fs.changed"},
                     {"signalId", "none"}, {"inputFile", root_ + "/text.fountain"},
                     {"queryType", "scenes"}, {"entityType", "character"},
                     {"data", json::object()}, {"clearQueue", false}});
    json r = Call(c, method, params);
    EXPECT_NE(r.value("error", json::object()).value("code", ""), "METHOD_NOT_FOUND") << r.dump();
  }
}

// StatusValue must encode exactly what WriteJSON writes for the same document; the Runs counters
// {4,1,2,1} fill total, succeeded, partial and failed in that order, not alphabetically.
TEST_F(MethodsTest, StatusAnswerIsTheStatusDocumentByteForByte) {
  Serve();
  daemonStatusDocument doc = svc_->State().StatusSnapshot();
  doc.Runs = {4, 1, 2, 1};
  doc.LastScopeTargets = std::vector<std::string>{"s01"};
  doc.AnalysisProcesses = {json{{"runId", "r1"}, {"percent", 12.5}}};
  base::json::Writer w;
  WriteJSON(w, doc);
  EXPECT_EQ(StatusValue(doc).Encode(), w.str());
  EXPECT_THAT(w.str(), HasSubstr(R"("runs":{"total":4,"succeeded":1,"partial":2,"failed":1})"));
}

// The steps run in order on one connection, and each builds on the set the previous step left.
TEST_F(MethodsTest, SubscribeAndUnsubscribe) {
  Serve();
  Client& c = Connect();
  json supported = json::array();
  for (std::string_view t : ipc::daemonSupportedTopics) supported.push_back(std::string(t));
  // A null result means the step expects the error; each step checks only one of the two.
  struct Step {
    std::string method;
    json params;
    json result;  // null: the error below
    json error;
  } steps[] = {
      {"vesk.subscribe", {{"topics", "vesk.fs.changed"}},
       {{"mode", "replace"}, {"topics", {"vesk.fs.changed"}}}, nullptr},
      {"vesk.subscribe", {{"topics", {"vesk.zezi.event"}}, {"mode", "add"}},
       {{"mode", "add"}, {"topics", {"vesk.fs.changed", "vesk.zezi.event"}}}, nullptr},
      {"vesk.subscribe", {{"topics", {"vesk.fs.changed"}}, {"mode", "ADD"}}, nullptr,
       Err("INVALID_PARAMS", "param 'mode' must be one of replace|add|remove", {{"param", "mode"}})},
      {"vesk.subscribe", {{"topics", {"vesk.fs.changed"}}, {"mode", ""}}, nullptr,
       Err("INVALID_PARAMS", "param 'mode' must be one of replace|add|remove", {{"param", "mode"}})},
      {"vesk.subscribe", {{"topics", json::array()}}, nullptr,
       Err("INVALID_PARAMS", "param 'topics' must contain one or more topic strings",
           {{"param", "topics"}})},
      {"vesk.subscribe", {{"topics", {"vesk.nope", "a"}}}, nullptr,
       Err("INVALID_PARAMS", "param 'topics' contains unsupported topic name(s)",
           {{"param", "topics"},
            {"invalidTopics", {"a", "vesk.nope"}},
            {"supportedTopics", supported}})},
      {"vesk.unsubscribe", {{"topics", {"vesk.analysis.started"}}},
       {{"topics", {"vesk.fs.changed", "vesk.zezi.event"}}}, nullptr},
      {"vesk.unsubscribe", {{"topics", " vesk.zezi.event "}}, {{"topics", {"vesk.fs.changed"}}},
       nullptr},
      {"vesk.subscribe", {{"topics", {"vesk.fs.changed"}}, {"mode", "remove"}},
       {{"mode", "remove"}, {"topics", json::array()}}, nullptr},
      {"vesk.subscribe", {{"topics", {" vesk.fs.changed ", 7}}},
       {{"mode", "replace"}, {"topics", {"vesk.fs.changed"}}}, nullptr},
      {"vesk.subscribe", {{"topics", {"  "}}}, {{"mode", "replace"}, {"topics", json::array()}},
       nullptr},
      {"vesk.getSubscriptions", json::object(), {{"topics", json::array()}}, nullptr},
  };
  // Trace: replace gives [fs.changed], add gives both, and the two bad modes and the two bad topic
  // lists leave the set unchanged. Unsubscribing a topic not held changes nothing. A padded name
  // is trimmed and removed; mode "remove" empties the set. A non-string entry and blank entries
  // are dropped, and an all-blank list yields an empty set rather than an error.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.params.dump());
    json r = Call(c, s.method, s.params);
    if (s.result.is_null()) {
      EXPECT_EQ(r["error"], s.error);
    } else {
      EXPECT_EQ(r["result"], s.result);
    }
  }
  // Each connection has its own set.
  Client& other = Connect();
  // The other connection's replace leaves c's empty set as it was.
  Call(other, "vesk.subscribe", {{"topics", "vesk.fs.changed"}});
  EXPECT_EQ(Call(c, "vesk.getSubscriptions")["result"]["topics"], json::array());
}

// ---- the project binding ----

TEST_F(MethodsTest, ProjectBindingForEverySixMethods) {
  // The link resolves to the root and must be accepted; "other" is a real directory that must be
  // refused.
  ASSERT_EQ(::symlink(root_.c_str(), dir_.Sub("link").c_str()), 0);
  testkit::MakeDir(dir_.Sub("other"));
  Serve();
  Client& c = Connect();
  // Differs from the root only by case and is expected to be a mismatch.
  const std::string upper = dir_.Sub("P");
  // An empty path fails the param check; a path through a missing directory is reported in its
  // lexically normalized form, nowhere, even though "missing" never existed.
  struct Case {
    std::string path;
    json error;
  } cases[] = {
      {"", Err("INVALID_PARAMS", "param 'projectPath' must be a non-empty string",
               {{"param", "projectPath"}})},
      {dir_.Sub("missing/../nowhere"),
       Err("PROJECT_MISMATCH", "analyze request project does not match daemon project",
           {{"daemonProjectPath", root_}, {"requestedProjectPath", dir_.Sub("nowhere")}})},
      {upper, Err("PROJECT_MISMATCH", "analyze request project does not match daemon project",
                  {{"daemonProjectPath", root_}, {"requestedProjectPath", upper}})},
      {dir_.Sub("other"),
       Err("PROJECT_MISMATCH", "analyze request project does not match daemon project",
           {{"daemonProjectPath", root_}, {"requestedProjectPath", dir_.Sub("other")}})},
  };
  // The six project-bound methods each give the same four answers.
  for (std::string method : {"vesk.analyze", "vesk.parser.parse", "vesk.graph.ingest",
                             "vesk.parser.query", "vesk.graph.query", "vesk.graph.write"}) {
    for (const Case& c2 : cases) {
      SCOPED_TRACE(method + " " + c2.path);
      json params = {{"projectPath", c2.path}, {"inputFile", root_ + "/text.fountain"},
                     {"queryType", "scenes"}, {"entityType", "character"}, {"data", json::object()}};
      EXPECT_EQ(Call(c, method, params)["error"], c2.error);
    }
    // Without projectPath every method refuses, even when its other params are nonsense.
    json params = {{"inputFile", "x"}, {"queryType", "x"}, {"entityType", "x"}, {"data", 1}};
    EXPECT_EQ(Call(c, method, params)["error"],
              Err("INVALID_PARAMS", "missing required param 'projectPath'", {{"param", "projectPath"}}));
  }
  // No refused request started a tool.
  EXPECT_THAT(Runs(), ::testing::IsEmpty());

  // Other spellings of the root pass; answers name the daemon's own root.
  for (std::string path : {dir_.Sub("link"), root_ + "/", root_ + "/../p", "  " + root_ + " "}) {
    SCOPED_TRACE(path);
    json r = Call(c, "vesk.parser.parse", ParseParams({{"projectPath", path}}));
    EXPECT_EQ(r["result"], json({{"canceled", false},
                                 {"exitCode", 0},
                                 {"projectPath", root_},
                                 {"trigger", "ipc"}}));
  }
}

// ---- the job methods ----

TEST_F(MethodsTest, WaitedAnalysisAnswersSevenKeysBeforeItsEvents) {
  Serve();
  Client& c = Connect();
  Call(c, "vesk.subscribe",
       {{"topics", {"vesk.analysis.started", "vesk.analysis.completed"}}});
  // The summary the tool prints on stdout; the daemon copies its signalsEmitted, scopeKind and
  // scopeTargets into the answer.
  Env("TAVIK_TOOLS_STANDIN_STDOUT",
      R"({"signalsEmitted":3,"scopeKind":"scene","scopeTargets":["s02"]})");
  // The trigger "  ui  " is trimmed to "ui"; "wait" defaults to true, so the handler answers only
  // after the run ends.
  json req = {{"id", "a"}, {"method", "vesk.analyze"},
              {"params", P({{"trigger", "  ui  "}, {"apiKey", kKey}})}};
  // The response line arrives before the started and completed events on the same connection, and
  // its seven result keys are written in sorted order.
  EXPECT_EQ(Raw(c, req.dump()),
            R"({"id":"a","ok":true,"result":{"canceled":false,"exitCode":0,"projectPath":")" +
                root_ +
                R"(","scopeKind":"scene","scopeTargets":["s02"],"signalsEmitted":3,"trigger":"ui"},"type":"res","v":1})");
  base::Result<std::string> started = c.ReadLine(kWait);
  base::Result<std::string> completed = c.ReadLine(kWait);
  ASSERT_TRUE(started.ok() && completed.ok());
  EXPECT_THAT(*started, HasSubstr(R"("data":{"engine":"deterministic","trigger":"ui"})"));
  EXPECT_THAT(*completed, HasSubstr(R"("topic":"vesk.analysis.completed")"));
  // The key reached the tool's argument list and nothing else.
  ASSERT_EQ(Runs().size(), 1u);
  // The marker reached exactly one tool run, and only through its argument list.
  EXPECT_THAT(Runs()[0], ::testing::Contains(kKey));
  EXPECT_THAT(*started + *completed, Not(HasSubstr(kKey)));
  EXPECT_THAT(Call(c, "vesk.getStatus").dump(), Not(HasSubstr(kKey)));
  EXPECT_THAT(stderr_->All() + stdout_->All(), Not(HasSubstr(kKey)));
}

// A blank trigger falls back to "ipc". The first analysis is answered as queued at depth 1 even
// though nothing runs yet; once it runs, the three later jobs queue at depths 1, 2 and 3. The
// ingest answer has no trigger key because ingestion never takes one.
TEST_F(MethodsTest, TriggersAndQueuedAnswers) {
  DelayAnalyses();
  Serve();
  Client& c = Connect();
  EXPECT_EQ(Raw(c, json({{"id", 1}, {"method", "vesk.analyze"},
                         {"params", P({{"wait", false}, {"trigger", "   "}})}})
                       .dump()),
            R"({"id":1,"ok":true,"result":{"queueDepth":1,"queued":true,"trigger":"ipc"},"type":"res","v":1})");
  ASSERT_TRUE(AnalysisRuns());
  struct Case {
    std::string method;
    json params;
    json result;
  } cases[] = {
      {"vesk.analyze", P({{"wait", false}, {"allowQueue", true}, {"trigger", " file x "}}),
       {{"queueDepth", 1}, {"queued", true}, {"trigger", "file x"}}},
      {"vesk.parser.parse", ParseParams({{"wait", false}, {"allowQueue", true}, {"trigger", ""}}),
       {{"queueDepth", 2}, {"queued", true}, {"trigger", "ipc"}}},
      {"vesk.graph.ingest", P({{"wait", false}, {"allowQueue", true}, {"trigger", "x"}}),
       {{"queueDepth", 3}, {"queued", true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    EXPECT_EQ(Call(c, k.method, k.params)["result"], k.result);
  }
  // All three wait behind the running analysis, so cancel reports the active one canceled and
  // three cleared.
  EXPECT_EQ(Queued(), 3);
  EXPECT_EQ(Call(c, "vesk.cancel")["result"],
            json({{"ok", true}, {"canceledActive", true}, {"clearedQueued", 3}}));
}

// With an analysis running and nothing waiting, analysis and ingestion are refused, but parsing
// can still queue; once that parse waits, every job method is refused and the queue stays at one.
TEST_F(MethodsTest, BusyAnswersOfTheJobMethods) {
  DelayAnalyses();
  Serve();
  Client& c = Connect();
  Call(c, "vesk.analyze", P({{"wait", false}}));
  ASSERT_TRUE(AnalysisRuns());
  // An analysis runs: analysis and ingestion are busy, parsing is not.
  EXPECT_EQ(Raw(c, json({{"id", 1}, {"method", "vesk.analyze"},
                         {"params", P({{"trigger", "t"}})}})
                       .dump()),
            R"({"error":{"code":"BUSY","message":"analysis queue is busy","details":{"trigger":"t"}},"id":1,"ok":false,"type":"res","v":1})");
  // An ingest BUSY carries an empty details object, which the wire line leaves out.
  EXPECT_EQ(Raw(c, json({{"id", 2}, {"method", "vesk.graph.ingest"},
                         {"params", P({{"trigger", "t"}})}})
                       .dump()),
            R"({"error":{"code":"BUSY","message":"graph ingest queue is busy"},"id":2,"ok":false,"type":"res","v":1})");
  EXPECT_EQ(Call(c, "vesk.parser.parse", ParseParams({{"wait", false}}))["result"]["queued"], true);
  // A job waits: every job method is busy.
  EXPECT_EQ(Call(c, "vesk.parser.parse", ParseParams({{"trigger", "t2"}}))["error"],
            Err("BUSY", "parse queue is busy", {{"trigger", "t2"}}));
  EXPECT_EQ(Call(c, "vesk.analyze", P())["error"],
            Err("BUSY", "analysis queue is busy", {{"trigger", "ipc"}}));
  EXPECT_EQ(Queued(), 1);
}

// A cancel with nothing running or queued still answers ok, with false and 0.
TEST_F(MethodsTest, CancelOverTheWire) {
  DelayAnalyses();
  Serve();
  Client& running = Connect();
  Client& ctl = Connect();
  EXPECT_EQ(Call(ctl, "vesk.cancel")["result"],
            json({{"ok", true}, {"canceledActive", false}, {"clearedQueued", 0}}));

  // Without clearing: only the running job ends; its waiter gets a result.
  std::future<json> analysis = Async(running, "vesk.analyze", P());
  ASSERT_TRUE(AnalysisRuns());
  Client& waiter = Connect();
  std::future<json> parse =
      Async(waiter, "vesk.parser.parse", ParseParams({{"allowQueue", true}}));
  ASSERT_TRUE(QueuedIs(1));
  EXPECT_EQ(Call(ctl, "vesk.cancel", {{"clearQueue", false}})["result"],
            json({{"ok", true}, {"canceledActive", true}, {"clearedQueued", 0}}));
  // A canceled analysis still answers a result: exit code 130, canceled true, and a project-wide
  // scope.
  json a = Get(analysis)["result"];
  EXPECT_EQ(a["exitCode"], 130);
  EXPECT_EQ(a["canceled"], true);
  EXPECT_EQ(a["scopeKind"], "project");
  // With clearQueue false the queued parse survives and runs after the canceled analysis.
  EXPECT_EQ(Get(parse)["result"]["exitCode"], 0);  // ran after the canceled one

  // Clearing: three waited jobs answer CANCELED.
  Call(running, "vesk.analyze", P({{"wait", false}}));
  ASSERT_TRUE(AnalysisRuns());
  std::vector<std::future<json>> waiters;
  const char* methods[] = {"vesk.analyze", "vesk.parser.parse", "vesk.graph.ingest"};
  // One job of each method on its own connection, all allowed to queue behind the held analysis.
  for (const char* m : methods) {
    Client& w = Connect();
    json params = std::string(m) == "vesk.parser.parse" ? ParseParams() : P();
    params["allowQueue"] = true;
    waiters.push_back(Async(w, m, params));
  }
  ASSERT_TRUE(QueuedIs(3));
  EXPECT_EQ(Call(ctl, "vesk.cancel")["result"],
            json({{"ok", true}, {"canceledActive", true}, {"clearedQueued", 3}}));
  // Waiters whose jobs were cleared get a CANCELED error, not a result.
  for (auto& w : waiters) EXPECT_EQ(Get(w)["error"], Err("CANCELED", "operation canceled"));
  EXPECT_EQ(Call(ctl, "vesk.getStatus")["result"]["queued"], 0);
}

// Unlike an analysis, a parse canceled while its tool runs answers a CANCELED error.
TEST_F(MethodsTest, RunningParseCanceledAnswersCanceled) {
  Env("TAVIK_TOOLS_STANDIN_MATCH", "parser parse");
  Env("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  Serve();
  Client& c = Connect();
  std::future<json> parse = Async(c, "vesk.parser.parse", ParseParams());
  // Waiting for the argument log entry makes sure the tool has started before cancel is sent.
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 1; }, kWait));
  Client& ctl = Connect();
  EXPECT_EQ(Call(ctl, "vesk.cancel")["result"]["canceledActive"], true);
  EXPECT_EQ(Get(parse)["error"], Err("CANCELED", "operation canceled"));
}

// When the tool cannot start, an analysis still answers a result with exit code 3 and no "error"
// key, while a parse answers NOT_FOUND.
TEST_F(MethodsTest, FailedJobsAnswers) {
  Serve("tavik-tools-not-installed");
  Client& c = Connect();
  // An analysis whose tool did not run still answers a result; the tool's
  // absence is told on the daemon's error line, not as a stopped run.
  json missing = Call(c, "vesk.analyze", P())["result"];
  EXPECT_EQ(missing["exitCode"], 3);
  EXPECT_FALSE(missing.contains("error")) << missing.dump();
  json parse = Call(c, "vesk.parser.parse", ParseParams());
  EXPECT_EQ(parse["error"]["code"], "NOT_FOUND");
  EXPECT_THAT(parse["error"]["message"].get<std::string>(),
              HasSubstr("executable file not found in $PATH"));
  // The second Serve reuses the same stdout and stderr sinks, so their lines accumulate across
  // both services.
  StopAll();

  Serve();
  Client& d = Connect();
  // An unknown operation also ends with exit code 3; the reason appears only as a line on the
  // daemon's stderr.
  json r = Call(d, "vesk.analyze", P({{"operation", "nope"}}))["result"];
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(r["canceled"], false);
  EXPECT_THAT(stderr_->Lines(),
              ::testing::Contains(
                  "Error: analysis invocation failed: unsupported analyze operation 'nope'\n"));
  {
    // Scoped to this block, so the exit knob is restored before the test ends.
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", "2");
    // A nonzero tool status comes back as the ingest's exit code, not as an error.
    EXPECT_EQ(Call(d, "vesk.graph.ingest", P())["result"], json({{"exitCode", 2}}));
  }
}

// A run the daemon stopped at the output bound says why in its answer and in
// its completion event: exit status 3 alone reads like a tool that failed on
// its own. The runner answers as the real one does past the bound.
TEST_F(MethodsTest, AnAnalysisStoppedAtTheOutputBoundSaysWhy) {
  // The runner returns the output-bound error itself, so no process runs; the answer and event
  // carry its text, exit code 3, an empty scopeKind and null scopeTargets, since no summary was
  // read.
  const std::string refused = "tool output exceeds the 257 MiB limit; the tool was stopped";
  Serve(kStandIn, [refused](std::stop_token, const std::string&, const std::vector<std::string>&)
            -> base::Result<base::process::Output> {
    return base::Error(refused).WithSentinel(&base::process::kErrOutputTooLarge);
  });
  Client& c = Connect();
  Call(c, "vesk.subscribe", {{"topics", {"vesk.analysis.completed"}}});
  json req = {{"id", "a"}, {"method", "vesk.analyze"}, {"params", P({{"trigger", "ui"}})}};
  EXPECT_EQ(Raw(c, req.dump()),
            R"({"id":"a","ok":true,"result":{"canceled":false,"error":")" + refused +
                R"(","exitCode":3,"projectPath":")" + root_ + R"(","scopeKind":"","scopeTargets":null,)"
                R"("signalsEmitted":0,"trigger":"ui"},"type":"res","v":1})");
  base::Result<std::string> completed = c.ReadLine(kWait);
  ASSERT_TRUE(completed.ok()) << completed.error().Text();
  EXPECT_EQ(json::parse(*completed)["data"],
            json({{"canceled", false},
                  {"error", refused},
                  {"exitCode", 3},
                  {"scopeKind", ""},
                  {"scopeTargets", nullptr},
                  {"signalsEmitted", 0},
                  {"trigger", "ui"}}));
}

// A tool ended by a signal (killed for its memory, say) keeps its exit code
// (-1), and its answer and completion event name the signal; a parser query
// whose tool a signal ended says the same.
TEST_F(MethodsTest, ARunEndedByASignalNamesTheSignal) {
  Serve();
  Client& c = Connect();
  Call(c, "vesk.subscribe", {{"topics", {"vesk.analysis.completed"}}});
  // Each signal gives exit code -1 and a message naming SIG plus the name, in the answer, in the
  // completion event and in a parser query's ENGINE_ERROR.
  for (const char* sig : {"KILL", "TERM", "USR1"}) {
    SCOPED_TRACE(sig);
    const std::string said = std::string("tavik-tools was killed by signal SIG") + sig;
    ScopedEnv knob("TAVIK_TOOLS_STANDIN_SIGNAL", sig);
    json r = Call(c, "vesk.analyze", P())["result"];
    EXPECT_EQ(r["exitCode"], -1);
    EXPECT_EQ(r["canceled"], false);
    EXPECT_EQ(r["error"], said) << r.dump();
    // One completion event per iteration, read before the next request so the lines stay in step.
    base::Result<std::string> completed = c.ReadLine(kWait);
    ASSERT_TRUE(completed.ok()) << completed.error().Text();
    json data = json::parse(*completed)["data"];
    EXPECT_EQ(data["exitCode"], -1);
    EXPECT_EQ(data["error"], said) << data.dump();
    EXPECT_EQ(Call(c, "vesk.parser.query", P({{"queryType", "scenes"}}))["error"],
              Err("ENGINE_ERROR", "parser query failed: " + said));
  }
  // A run that exited on its own has no such word.
  ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", "2");
  json r = Call(c, "vesk.analyze", P())["result"];
  EXPECT_EQ(r["exitCode"], 2);
  EXPECT_FALSE(r.contains("error")) << r.dump();
}

// vesk.stop answers at once, then the stop token is set and the worker finishes.
TEST_F(MethodsTest, StopAnswersStoppingAndLaterSubmissionsAreRefused) {
  Serve();
  Client& c = Connect();
  EXPECT_EQ(Raw(c, R"({"id":1,"method":"vesk.stop"})"),
            R"({"id":1,"ok":true,"result":{"stopping":true},"type":"res","v":1})");
  EXPECT_TRUE(svc_->StopToken().stop_requested());
  EXPECT_TRUE(svc_->WaitForWorker());

  // No line is read any more, so later submissions reach the handlers only
  // from a request already being handled; the table shows what they answer.
  auto endpoint = std::make_shared<ipc::daemonIPCServer>(
      std::make_shared<ipc::testing::MemorySink>(), std::make_shared<ipc::daemonTopicFilter>());
  // A fresh table on an endpoint with no socket lets the handlers be called after the listener has
  // stopped reading.
  ipc::daemonIPCHandlers h = svc_->NewHandlers(endpoint);
  EXPECT_EQ(h.Analyze(P()).Error, (ipc::daemonIPCError{"IO_ERROR", "daemon is stopping"}));
  EXPECT_EQ(h.ParserParse(ParseParams()).Error,
            (ipc::daemonIPCError{"IO_ERROR", "daemon is stopping"}));
  EXPECT_EQ(h.GraphIngest(P()).Error, (ipc::daemonIPCError{"IO_ERROR", "daemon is stopping"}));
  // A repeated stop answers the same as the first.
  EXPECT_TRUE(h.Stop().Result.Encode() == R"({"stopping":true})");
}

// Start is never called, so no worker takes the queued ingest and it stays waiting for the rest of
// the test.
TEST_F(MethodsTest, BusyComesBeforeStoppingInTheHandlers) {
  ServiceOptions o;
  o.Root = root_;
  o.ToolPath = kStandIn;
  o.Stdout = stdout_;
  o.Stderr = stderr_;
  auto svc = std::make_shared<Service>(o);  // no worker: a queued job stays
  auto endpoint = std::make_shared<ipc::daemonIPCServer>(
      std::make_shared<ipc::testing::MemorySink>(), std::make_shared<ipc::daemonTopicFilter>());
  ipc::daemonIPCHandlers h = svc->NewHandlers(endpoint);
  EXPECT_EQ(h.GraphIngest(P({{"wait", false}})).Result.Encode(), R"({"queueDepth":1,"queued":true})");
  EXPECT_EQ(h.Stop().Result.Encode(), R"({"stopping":true})");
  // After the stop, a job that may not queue is still refused as BUSY, because a job is waiting;
  // only one allowed to queue reaches the stopping check.
  EXPECT_EQ(h.Analyze(P()).Error,
            (ipc::daemonIPCError{"BUSY", "analysis queue is busy", {{"trigger", "ipc"}}}));
  EXPECT_EQ(h.Analyze(P({{"allowQueue", true}})).Error,
            (ipc::daemonIPCError{"IO_ERROR", "daemon is stopping"}));
}

// ---- the tool queries ----

TEST_F(MethodsTest, ParserQueryAnswers) {
  Serve();
  Client& c = Connect();
  // Set so the stdout and exit knobs below govern the parser query runs.
  Env("TAVIK_TOOLS_STANDIN_MATCH", "parser query");
  struct Case {
    const char* name;
    std::string stdoutText;
    std::string exit;
    json answer;  // the whole response's result or error
    bool isError;
  } cases[] = {
      {"a list", "[]", "", json::array(), false},
      {"a text", R"("hi")", "", "hi", false},
      {"nothing", "", "", {{"ok", true}}, false},
      {"null", "null", "", {{"ok", true}}, false},
      {"exit 2", "[]", "2", Err("ENGINE_ERROR", "parser query failed with exit code 2"), true},
      {"not JSON", "scenes: 3", "", nullptr, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScopedEnv out("TAVIK_TOOLS_STANDIN_STDOUT", k.stdoutText);
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", k.exit);
    json r = Call(c, "vesk.parser.query", P({{"queryType", "scenes"}}));
    if (!k.isError) {
      EXPECT_EQ(r["result"], k.answer);
    } else if (k.answer.is_null()) {
      EXPECT_EQ(r["error"]["code"], "SCHEMA_ERROR");
    } else {
      EXPECT_EQ(r["error"], k.answer);
    }
  }
  size_t before = Runs().size();
  // A limit of 0, -5 or the string "0" adds no --limit flag, a blank sortBy adds no --sort, offset
  // 2 adds --offset, and " scenes " is trimmed.
  for (json limit : {json(0), json(-5), json("0")}) {
    Call(c, "vesk.parser.query",
         P({{"queryType", " scenes "}, {"limit", limit}, {"offset", 2}, {"sortBy", "  "}}));
  }
  // A limit of 7.9 reaches the tool as "7" and the sceneId is trimmed; the project root is the
  // last argument.
  Call(c, "vesk.parser.query",
       P({{"queryType", "scenes"}, {"limit", 7.9}, {"sceneId", " s01 "}, {"format", "json"}}));
  std::vector<std::vector<std::string>> runs = Runs();
  ASSERT_EQ(runs.size(), before + 4);
  for (size_t i = before; i < before + 3; ++i) {
    EXPECT_THAT(runs[i], Not(::testing::Contains("--limit")));
    EXPECT_THAT(runs[i], Not(::testing::Contains("--sort")));
    EXPECT_THAT(runs[i], ::testing::Contains("--offset"));
    EXPECT_THAT(runs[i], ::testing::Contains("scenes"));
  }
  EXPECT_THAT(runs.back(), ::testing::IsSupersetOf({"--limit", "7", "--scene-id", "s01"}));
  EXPECT_EQ(runs.back().back(), root_);
}

TEST_F(MethodsTest, GraphQueryAndWriteAnswers) {
  // The tool path points nowhere, yet graph queries still run, since they take tavik-tools from
  // PATH.
  Serve("/nonexistent/tool");  // graph methods ignore the daemon's tool path
  Client& c = Connect();
  EXPECT_EQ(Call(c, "vesk.graph.query", P({{"subcommand", "bogus"}}))["error"],
            Err("IO_ERROR", "unsupported graph query subcommand 'bogus'"));
  // The "scene" subcommand without its further params is refused before any run.
  EXPECT_EQ(Call(c, "vesk.graph.query", P({{"subcommand", "scene"}}))["error"]["code"],
            "INVALID_PARAMS");
  // With no subcommand the query runs "graph query entities" and answers an object holding "data".
  json entities = Call(c, "vesk.graph.query", P());
  ASSERT_TRUE(entities.contains("result")) << entities.dump();
  EXPECT_TRUE(entities["result"].contains("data"));
  EXPECT_THAT(Runs().back(), ::testing::IsSupersetOf({"graph", "query", "entities"}));
  {
    ScopedEnv out("TAVIK_TOOLS_STANDIN_STDOUT", "");
    // Empty tool output answers a null data value, not an error.
    EXPECT_EQ(Call(c, "vesk.graph.query", P())["result"], json({{"data", nullptr}}));
  }
  EXPECT_EQ(Call(c, "vesk.graph.write", P({{"entityType", "character"}, {"data", "x"}}))["error"]
                ["code"],
            "INVALID_PARAMS");
}

// A graph write is done only when its tool says so: any other end of the
// tool is an engine error naming its status (or the signal), as for a parser
// query, and the client is never told that a change it asked for was made.
TEST_F(MethodsTest, AGraphWriteAnswersOkOnlyWhenItsToolSucceeds) {
  Serve();
  Client& c = Connect();
  const struct {
    const char* exit;
    const char* signal;
    json answer;  // the result, or the error
  } cases[] = {
      {"", "", {{"result", {{"ok", true}}}}},
      {"0", "", {{"result", {{"ok", true}}}}},
      {"1", "", {{"error", Err("ENGINE_ERROR", "graph write failed with exit code 1")}}},
      {"3", "", {{"error", Err("ENGINE_ERROR", "graph write failed with exit code 3")}}},
      {"", "KILL",
       {{"error",
         Err("ENGINE_ERROR", "graph write failed: tavik-tools was killed by signal SIGKILL")}}},
  };
  // Exit "" or "0" answers {"ok":true}; exits 1 and 3 answer ENGINE_ERROR naming the code; SIGKILL
  // names the signal. The response's ok flag must agree with which key is present.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.exit) + k.signal);
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", k.exit);
    ScopedEnv signal("TAVIK_TOOLS_STANDIN_SIGNAL", k.signal);
    json r =
        Call(c, "vesk.graph.write", P({{"entityType", "character"}, {"data", {{"id", "c9"}}}}));
    const char* key = k.answer.contains("result") ? "result" : "error";
    EXPECT_EQ(r[key], k.answer[key]) << r.dump();
    EXPECT_EQ(r["ok"], std::string_view(key) == "result") << r.dump();
  }
}

// A tool method whose client hangs up while the tool runs (its answer given,
// its exit held back) ends at once: the tool is killed, the answer's room in
// the budget for answers in flight goes back, and the handler answers
// CANCELED, as a read of the logs whose client went does. A client that
// stays is answered "daemon is stopping" when the daemon's stop cuts its run
// short, as before.
TEST_F(MethodsTest, AToolMethodEndsWhenItsClientHangsUp) {
  // The tool holds its exit until a file that is never made, while 100000 bytes of its output keep
  // the answer budget in use.
  Env("TAVIK_TOOLS_STANDIN_HOLD_UNTIL", dir_.Sub("never"));
  Env("TAVIK_TOOLS_STANDIN_BIG_OUTPUT", "100000");  // room the answer takes while held
  Serve();
  base::answer::Budget& budget = base::answer::Budget::Program();
  // Counts tool processes working on this test's project, so the check sees exactly the run this
  // case started.
  auto toolsRunning = [&] {
    size_t n = 0;
    for (const auto& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find("tavik-tools") != std::string::npos &&
          p.CommandLine.find(root_) != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  struct Case {
    const char* method;
    std::function<ipc::MethodResult(const ipc::daemonIPCHandlers&)> call;
    bool clientGoes;
    ipc::daemonIPCError answer;
  };
  // The first three cases hang up and expect CANCELED; the last stops the daemon and must come
  // last, as nothing can run after that.
  const ipc::daemonIPCError canceled{"CANCELED", "operation canceled"};
  const Case cases[] = {
      {"vesk.parser.query",
       [&](const ipc::daemonIPCHandlers& h) { return h.ParserQuery(P({{"queryType", "scenes"}})); },
       true, canceled},
      {"vesk.graph.query", [&](const ipc::daemonIPCHandlers& h) { return h.GraphQuery(P()); }, true,
       canceled},
      {"vesk.graph.write",
       [&](const ipc::daemonIPCHandlers& h) {
         return h.GraphWrite(P({{"entityType", "Person"}, {"data", {{"name", "Ann"}}}}));
       },
       true, canceled},
      // Last: the daemon stops for good.
      {"vesk.parser.query at the stop",
       [&](const ipc::daemonIPCHandlers& h) { return h.ParserQuery(P({{"queryType", "scenes"}})); },
       false, {"IO_ERROR", "daemon is stopping"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    auto endpoint = std::make_shared<ipc::daemonIPCServer>(
        std::make_shared<ipc::testing::MemorySink>(), std::make_shared<ipc::daemonTopicFilter>());
    const ipc::daemonIPCHandlers h = svc_->NewHandlers(endpoint);
    auto answered = std::async(std::launch::async, [&] { return k.call(h); });
    // However the case ends, its handler ends before the test goes on: the
    // daemon's stop kills whatever tool is left.
    struct EndsWithTheCase {
      Service& svc;
      std::future<ipc::MethodResult>& answered;
      ~EndsWithTheCase() {
        if (answered.valid() &&
            answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          svc.RequestStop();
        }
      }
    } ends{*svc_, answered};
    // Proceeds only once the tool runs and its output holds budget, so the cut lands mid-run.
    ASSERT_TRUE(
        Eventually([&] { return toolsRunning() == 1 && budget.Used() >= 100000; }, kWait))
        << toolsRunning() << " tools run, " << budget.Used() << " bytes held";
    if (k.clientGoes) {
      // Plays the connection closing; the handler's stop is requested through the endpoint's
      // HandlerStop.
      endpoint->ConnectionEnded();
    } else {
      svc_->RequestStop();
    }
    ASSERT_EQ(answered.wait_for(kWait), std::future_status::ready) << "the handler still waits";
    ipc::MethodResult r = answered.get();
    EXPECT_EQ(r.Error, k.answer) << (r.Error ? r.Error->Message : r.Result.Encode());
    // After each case no tool remains and all budget is returned.
    EXPECT_EQ(toolsRunning(), 0u);
    EXPECT_EQ(budget.Used(), 0u);
  }
}

// A graph write cut short, by its client's hang-up or by the daemon's stop,
// leaves no temporary file of the store: the tool killed in the middle of
// its write (here one that has begun it and waits) left one, marked with its
// process id, and the daemon removes it at once. A temporary file whose
// writer still runs, and one of another file, stay.
TEST_F(MethodsTest, AGraphWriteCutShortLeavesNoTemporaryFile) {
  const std::string bin = dir_.Sub("bin");
  // The script takes its last argument as the project, writes a partial store file named with its
  // own pid, then execs sleep so that pid stays the running writer.
  testkit::WriteFile(bin + "/tavik-tools",
                     "#!/bin/sh\n"
                     "for last; do :; done\n"
                     "dir=\"$last/metadata/artifacts\"\n"
                     "mkdir -p \"$dir\"\n"
                     "printf '{\"partial\":' > \"$dir/.story-storage.db.tmp-$$-Ab12Cd\"\n"
                     "exec sleep 600\n");
  ASSERT_EQ(::chmod((bin + "/tavik-tools").c_str(), 0755), 0);
  // Only this script and the system directories are searched, so the graph write runs the script.
  Env("PATH", bin + ":/usr/bin:/bin");
  const std::string artifacts = root_ + "/metadata/artifacts";
  // A child already reaped, so its pid names no running process; the "other" file carries it yet
  // must stay, being no store file.
  const pid_t gone = [] {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  // Carries pid 1, a process that is always running, so this file's writer counts as alive and it
  // stays.
  const std::string live = ".story-storage.db.tmp-1-Zz9999";
  const std::string other = ".notes.json.tmp-" + std::to_string(gone) + "-Qq1111";
  testkit::WriteFile(artifacts + "/" + live, "{");
  testkit::WriteFile(artifacts + "/" + other, "{");
  // writerPid: the process id the tool's temporary file carries, 0 while none.
  auto writerPid = [&]() -> pid_t {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(artifacts, ec)) {
      const std::string name = e.path().filename().string();
      const std::string prefix = ".story-storage.db.tmp-";
      if (name == live || !name.starts_with(prefix)) continue;
      return static_cast<pid_t>(std::stol(name.substr(prefix.size())));
    }
    return 0;
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(artifacts)) {
      out.insert(e.path().filename().string());
    }
    return out;
  };
  Serve();
  const json write = P({{"entityType", "Person"}, {"data", {{"name", "Ann"}}}});

  // The client hangs up mid-write.
  {
    Client& c = Connect();
    ASSERT_TRUE(c.Send(R"({"id":"w1","method":"vesk.graph.write","params":)" + write.dump() +
                       R"(,"type":"req","v":1})")
                    .ok());
    ASSERT_TRUE(Eventually([&] { return writerPid() != 0; }, kWait)) << "the write never began";
    const pid_t writer = writerPid();
    // Closing every client is the hang-up; the daemon must kill the script and remove its file.
    clients_.clear();
    EXPECT_TRUE(Eventually([&] { return writerPid() == 0; }, kWait))
        << "the temporary file of the cut write is left";
    EXPECT_TRUE(Eventually([&] { return ::kill(writer, 0) != 0; }, kWait)) << "the tool runs on";
    EXPECT_EQ(names(), (std::set<std::string>{live, other}));
  }
  // The daemon stops mid-write.
  {
    auto endpoint = std::make_shared<ipc::daemonIPCServer>(
        std::make_shared<ipc::testing::MemorySink>(), std::make_shared<ipc::daemonTopicFilter>());
    const ipc::daemonIPCHandlers h = svc_->NewHandlers(endpoint);
    auto answered = std::async(std::launch::async, [&] { return h.GraphWrite(write); });
    // Computed before the stop and asserted after it, so the stop is requested even when the write
    // never began and the pending handler can end.
    const bool began = Eventually([&] { return writerPid() != 0; }, kWait);
    svc_->RequestStop();
    ASSERT_TRUE(began) << "the write never began";
    ASSERT_EQ(answered.wait_for(kWait), std::future_status::ready) << "the handler still waits";
    ipc::MethodResult r = answered.get();
    // The daemon's stop answers IO_ERROR, and the cut write's file is gone too.
    EXPECT_EQ(r.Error, (ipc::daemonIPCError{"IO_ERROR", "daemon is stopping"}));
    EXPECT_EQ(writerPid(), 0) << "the temporary file of the cut write is left";
    EXPECT_EQ(names(), (std::set<std::string>{live, other}));
  }
}

// The clean-up after a failed graph write removes nothing where a link in
// the project leads: a link in the place of metadata/artifacts (which makes
// the tool refuse the write) or of metadata/ itself (put there after the
// daemon started) is left alone, and so is the dead writer's temporary file
// of the store in the directory it names. In a real directory the same file
// goes.
TEST_F(MethodsTest, AFailedGraphWriteRemovesNothingWhereALinkLeads) {
  // A reaped child's pid, so the file below names a writer that has ended.
  const pid_t gone = [] {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }();
  const std::string temp = ".story-storage.db.tmp-" + std::to_string(gone) + "-Ab12Cd";
  Serve();
  Client& c = Connect();
  const json write = P({{"entityType", "Person"}, {"data", {{"name", "Ann"}}}});
  const struct {
    std::string linked;  // empty: no link
    const char* exit;    // the stand-in's status knob: it refuses a linked artifacts/ itself
    bool stays;
  } cases[] = {
      {"metadata/artifacts", "", true},
      {"metadata", "1", true},
      {"", "1", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.linked.empty() ? "no link" : k.linked);
    const std::string outside = dir_.Sub("outside-" + std::to_string(++n));
    std::string tempPath = root_ + "/metadata/artifacts/" + temp;
    if (!k.linked.empty()) {
      // Moves the real directory outside the project and links it back under its old name, so the
      // link leads where the file is.
      const std::string path = root_ + "/" + k.linked;
      std::filesystem::create_directories(path);
      std::filesystem::rename(path, outside);
      std::filesystem::create_directory_symlink(outside, path);
      // With metadata linked the file lies under outside/artifacts, otherwise directly in outside.
      tempPath = outside + (k.linked == "metadata" ? "/artifacts/" : "/") + temp;
    }
    testkit::WriteFile(tempPath, "{");
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", k.exit);
    json r = Call(c, "vesk.graph.write", write);
    EXPECT_EQ(r["error"], Err("ENGINE_ERROR", "graph write failed with exit code 1")) << r.dump();
    EXPECT_EQ(std::filesystem::exists(tempPath), k.stays);
    // Restores the real directory so the next case starts from the same layout.
    if (!k.linked.empty()) {
      const std::string path = root_ + "/" + k.linked;
      std::filesystem::remove(path);
      std::filesystem::rename(outside, path);
    }
  }
}

// A leading '-' on inputFile or entityType is refused before any tool runs or any job is queued.
TEST_F(MethodsTest, OptionLikePositionalValuesNeverReachTheTool) {
  Serve();
  Client& c = Connect();
  json parse = Call(c, "vesk.parser.parse", P({{"inputFile", "-x"}}));
  EXPECT_EQ(parse["error"]["code"], "INVALID_PARAMS");
  EXPECT_EQ(parse["error"]["details"], json({{"param", "inputFile"}}));
  json write = Call(c, "vesk.graph.write", P({{"entityType", "--help"}, {"data", json::object()}}));
  EXPECT_EQ(write["error"]["code"], "INVALID_PARAMS");
  EXPECT_EQ(write["error"]["details"], json({{"param", "entityType"}}));
  EXPECT_THAT(Runs(), ::testing::IsEmpty());
  EXPECT_EQ(Queued(), 0);
}

// Every value of a request that stands alone on a tool's command line is
// refused when the tool would read it as an option: by the request's checks,
// and again where the command line is built, so a handler called without
// those checks starts no tool either.
TEST_F(MethodsTest, HostileWordsThroughEveryToolCommandLineStartNoTool) {
  Serve();
  Client& c = Connect();
  auto endpoint = std::make_shared<ipc::daemonIPCServer>(
      std::make_shared<ipc::testing::MemorySink>(), std::make_shared<ipc::daemonTopicFilter>());
  const ipc::daemonIPCHandlers h = svc_->NewHandlers(endpoint);
  // Each value goes once through the socket and once straight into the handler, which skips the
  // request checks; both must refuse.
  for (const std::string hostile : {"--log-file=pwned-log", "-x", "--config=x"}) {
    SCOPED_TRACE(hostile);
    struct Case {
      const char* method;
      const char* param;
      json params;
      std::function<ipc::MethodResult(const json&)> handler;
    };
    const Case cases[] = {
        {"vesk.parser.parse", "inputFile", P({{"inputFile", hostile}, {"wait", true}}),
         [&](const json& p) { return h.ParserParse(p); }},
        {"vesk.graph.query", "subcommand", P({{"subcommand", hostile}}),
         [&](const json& p) { return h.GraphQuery(p); }},
        {"vesk.graph.write", "entityType", P({{"entityType", hostile}, {"data", {{"id", "c9"}}}}),
         [&](const json& p) { return h.GraphWrite(p); }},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.method);
      const std::string message = std::string("param '") + k.param + "' must not begin with '-'";
      json r = Call(c, k.method, k.params);
      EXPECT_EQ(r["error"]["code"], "INVALID_PARAMS") << r.dump();
      EXPECT_EQ(r["error"]["message"], message);
      EXPECT_EQ(r["error"]["details"], json({{"param", k.param}}));
      ipc::MethodResult direct = k.handler(k.params);
      ASSERT_TRUE(direct.Error.has_value()) << direct.Result.Encode();
      // The direct call's message may carry more text, so only the shared wording is required.
      EXPECT_THAT(direct.Error->Message, HasSubstr(message));
    }
  }
  EXPECT_THAT(Runs(), ::testing::IsEmpty());
  // This file would exist only if a tool had read the value as its log option.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/pwned-log"));
  EXPECT_EQ(Queued(), 0);
}

}  // namespace
}  // namespace vesk::daemon
