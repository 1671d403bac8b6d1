// The job queue and worker against the offline stand-in of tavik-tools: busy
// decisions, queueing, cancel and stop, the job events and the counters. The
// stand-in's delay knob keeps a job running for as long as a case needs it.
#include "internal/daemon/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/process_helpers.h"
#include "testing/files.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/testing/memory_sink.h"

namespace vesk::daemon {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using base::testing::Eventually;
using base::testing::ScopedEnv;
using base::testing::ScopedEnvs;
using std::chrono::milliseconds;

// The tool binary built beside the tests. Every service here runs it unless a case passes another
// path to NewService.
const std::string kStandIn = std::string(TAVIK_BIN_DIR) + "/tavik-tools";
// The upper bound for every Eventually poll and future wait. It is long enough that a slow machine
// does not fail a working case, and a real hang still ends the test.
constexpr auto kWait = std::chrono::seconds(60);

// RecordingEmitter: every event as "<topic> <payload JSON>".
class RecordingEmitter : public ipc::EventEmitter {
 public:
  // The worker thread emits while the test thread reads, so every access goes through mu_. An
  // absent payload is recorded as the text "null", so such an event still compares as a plain
  // string.
  void Emit(std::string_view topic, const std::optional<ipc::Value>& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(topic) + " " + (payload ? payload->Encode() : "null"));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Has: whether an event of `topic` was emitted.
  bool Has(std::string_view topic) const {
    // Scans a copy taken from Events(), so mu_ is not held during the loop. Matching on the topic
    // plus a space accepts only that exact topic: "vesk.parser" does not match
    // "vesk.parser.started {...}".
    for (const std::string& e : Events()) {
      if (e.rfind(std::string(topic) + " ", 0) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// A waiting submission on a thread of its own.
using Pending = std::future<daemonJobResult>;

// Each test gets a fresh temporary directory holding a copy of the sample project. Tools run only
// against that copy, and TearDown can find leftover processes by the directory's path.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Sub("project");
    testkit::CopyTree(std::string(TAVIK_SOURCE_DIR) + "/examples/sample", root_);
    // Clears the delay knobs. A case then starts with no run delayed, and env_ restores the
    // earlier values when the fixture goes.
    Env("TAVIK_TOOLS_STANDIN_MATCH", "");
    Env("TAVIK_TOOLS_STANDIN_DELAY_MS", "");
  }
  void TearDown() override {
    // Destroying a future made by std::async waits for its task. These are dropped while the
    // service still exists, and each waited submission must have returned by this point.
    waiters_.clear();
    svc_.reset();  // stops the worker before the environment is restored
    // Any live process whose command line mentions the temporary directory is one a service left
    // running. It is reported as a failure and killed so it cannot outlive the test.
    for (const auto& p : base::testing::LiveProcesses()) {
      if (p.CommandLine.find(dir_.Path()) == std::string::npos) continue;
      ADD_FAILURE() << "process " << p.Pid << " outlived the test";
      ::kill(p.Pid, SIGKILL);
    }
  }

  // Env: a knob for the rest of the test; set before jobs start, so no
  // environment change races a tool start.
  void Env(const char* name, const std::string& value) {
    // The value stays set until env_ is destroyed. env_ is declared before svc_, so it goes after
    // the service.
    env_.Set(name, value);
  }
  // DelayAnalyses: analyses take ten minutes unless canceled (far past
  // whatever a busy machine makes of a test's steps); other runs do not wait.
  void DelayAnalyses() {
    // The match string chooses which tool command the delay applies to. 600000 ms is ten minutes.
    Env("TAVIK_TOOLS_STANDIN_MATCH", "bot analyze-screenplay");
    Env("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  }
  void DelayParses() {
    // The same knobs aimed at parse runs. Analyses and every other run are then not delayed.
    Env("TAVIK_TOOLS_STANDIN_MATCH", "parser parse");
    Env("TAVIK_TOOLS_STANDIN_DELAY_MS", "600000");
  }

  // NewService: a service on the project copy; started unless asked not to.
  Service& NewService(bool start = true, std::string toolPath = kStandIn, bool json = false,
                      bool quiet = false) {
    // The sinks are taken from the fixture's members at this moment. A case that swaps stdout_ or
    // stderr_ before calling NewService therefore gets the new ones.
    ServiceOptions o;
    o.Root = root_;
    o.ToolPath = std::move(toolPath);
    o.JSONFormat = json;
    o.Quiet = quiet;
    o.Stdout = stdout_;
    o.Stderr = stderr_;
    // Assigning svc_ drops any earlier service, whose destructor answers its queued jobs and joins
    // its worker.
    svc_ = std::make_shared<Service>(o);
    // With start false no worker exists, so submitted jobs stay in the queue for as long as a case
    // needs them.
    if (start) svc_->Start(emitter_);
    return *svc_;
  }

  // Parse submissions name the project's input file. Analyze and ingest submissions go with an
  // empty object.
  json ParseParams() const { return {{"inputFile", root_ + "/text.fountain"}}; }

  // Submit: one submission by submitter name on a thread of its own.
  Pending Submit(const std::string& who, bool allowQueue, bool wait, std::string trigger = "ipc") {
    // The task holds its own shared_ptr, so the service stays alive while the submission blocks,
    // even if svc_ is reset meanwhile.
    std::shared_ptr<Service> svc = svc_;
    json params = who == "parse" ? ParseParams() : json::object();
    // std::launch::async gives each submission a thread of its own. A blocking submit (wait, or a
    // full queue) then never stalls the test thread. The capture copies who, trigger and params.
    return std::async(std::launch::async, [=] {
      if (who == "parse") return svc->submitParse(trigger, params, allowQueue, wait);
      if (who == "ingest") return svc->submitIngest(trigger, params, allowQueue, wait);
      // Any name other than "parse" or "ingest" is an analyze submission.
      return svc->submitAnalyze(trigger, params, allowQueue, wait);
    });
  }
  daemonJobResult SubmitNow(const std::string& who, bool allowQueue, bool wait) {
    Pending p = Submit(who, allowQueue, wait);
    // A submission that has not returned within kWait is reported with its submitter's name.
    EXPECT_EQ(p.wait_for(kWait), std::future_status::ready) << who;
    return p.get();
  }
  // Waiter: a waited submission kept until the test ends or takes it.
  Pending& Waiter(const std::string& who, bool allowQueue = true) {
    // Always a waited submission. The default allowQueue of true lets it queue behind a running
    // job instead of being refused as busy.
    waiters_.push_back(Submit(who, allowQueue, true));
    // push_back on a std::deque keeps references to existing elements valid, so references handed
    // out earlier stay good.
    return waiters_.back();
  }
  static daemonJobResult Take(Pending& p) {
    EXPECT_EQ(p.wait_for(kWait), std::future_status::ready);
    return p.get();
  }

  // Reads the runtime state's status snapshot, the same document "vesk.getStatus" reports.
  int64_t Queued() { return svc_->State().StatusSnapshot().Queued; }
  // Polls, because the worker takes jobs out of the queue on its own thread.
  bool QueuedIs(int64_t n) {
    return Eventually([&] { return Queued() == n; }, kWait);
  }
  // True once the runtime state reports an analysis running, which shows the worker has taken the
  // job.
  bool AnalysisRuns() {
    return Eventually([&] { return svc_->State().IsAnalyzing(); }, kWait);
  }
  // EventsOf: the events of one topic, payloads only.
  std::vector<std::string> EventsOf(std::string_view topic) const {
    std::vector<std::string> out;
    for (const std::string& e : emitter_.Events()) {
      // substr drops the topic and its separating space, leaving only the payload JSON.
      if (e.rfind(std::string(topic) + " ", 0) == 0) out.push_back(e.substr(topic.size() + 1));
    }
    return out;
  }
  bool StandInAlive() const {
    for (const auto& p : base::testing::LiveProcesses()) {
      // Any live process whose command line contains the project copy's path counts.
      if (p.CommandLine.find(root_) != std::string::npos) return true;
    }
    return false;
  }

  testkit::TempDir dir_;
  std::string root_;
  ScopedEnvs env_;  // outlives the service
  // Declared before svc_, so it is destroyed after the service, as Start requires of the emitter.
  RecordingEmitter emitter_;
  // Shared with each service through its options. The tests read what the service wrote through
  // All() and Lines().
  std::shared_ptr<ipc::testing::MemorySink> stdout_ = std::make_shared<ipc::testing::MemorySink>();
  std::shared_ptr<ipc::testing::MemorySink> stderr_ = std::make_shared<ipc::testing::MemorySink>();
  std::shared_ptr<Service> svc_;
  std::deque<Pending> waiters_;  // references stay valid as it grows
};

// ---- busy, queued ----

TEST_F(ServiceTest, BusyDecisionsForEachSubmitterAndQueueState) {
  // The four queue states a submission can meet, each set up with real jobs on a started service.
  enum class Setup { Idle, AnalysisRunning, ParseRunning, JobWaiting };
  struct Case {
    Setup setup;
    const char* name;
    std::vector<std::string> busy;  // submitters refused without allowQueue
  } cases[] = {
      {Setup::Idle, "idle", {}},
      {Setup::AnalysisRunning, "analysis running", {"analyze", "ingest"}},
      {Setup::ParseRunning, "parse running", {}},
      {Setup::JobWaiting, "job waiting", {"analyze", "ingest", "parse"}},
  };
  DelayAnalyses();
  // The delay of 600000 ms set by DelayAnalyses stays in place.
  Env("TAVIK_TOOLS_STANDIN_MATCH", "");  // every run waits: jobs stay put
  // Covers 4 states by 3 submitters by 2 allowQueue settings, 24 combinations, each on a fresh
  // service.
  for (const Case& c : cases) {
    for (std::string who : {"analyze", "parse", "ingest"}) {
      for (bool allowQueue : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " / " + who + (allowQueue ? " / allowQueue" : ""));
        Service& svc = NewService();
        switch (c.setup) {
          case Setup::Idle:
            break;
          case Setup::AnalysisRunning:
            // An unwaited submission returns once its job is queued. The two asserts then confirm
            // the worker took it and nothing is left waiting.
            SubmitNow("analyze", false, false);
            ASSERT_TRUE(AnalysisRuns());
            ASSERT_TRUE(QueuedIs(0));
            break;
          case Setup::ParseRunning:
            SubmitNow("parse", false, false);
            // The parse job's started event shows the worker is running it.
            ASSERT_TRUE(Eventually([&] { return emitter_.Has("vesk.parser.started"); }, kWait));
            ASSERT_TRUE(QueuedIs(0));
            break;
          case Setup::JobWaiting:
            SubmitNow("parse", false, false);
            ASSERT_TRUE(Eventually([&] { return emitter_.Has("vesk.parser.started"); }, kWait));
            ASSERT_TRUE(QueuedIs(0));
            // The second parse waits behind the running one. ASSERT_EQ needs no polling here: the
            // submission has already counted the job when it returns.
            SubmitNow("parse", false, false);
            ASSERT_EQ(Queued(), 1);
            break;
        }
        const int64_t before = Queued();
        daemonJobResult r = SubmitNow(who, allowQueue, false);
        // Busy is expected only without allowQueue, and only for submitters in the case's list.
        // For example, "analysis running" with "parse" gives false.
        const bool busy = !allowQueue && std::find(c.busy.begin(), c.busy.end(), who) != c.busy.end();
        EXPECT_EQ(r.Busy, busy);
        if (busy) {
          ASSERT_FALSE(r.Err.ok());
          EXPECT_EQ(r.Err.error().Text(), "daemon is busy");
          EXPECT_EQ(ipc::ErrorCode(r.Err), ipc::kCodeBusy);
          EXPECT_FALSE(r.Queued);
          EXPECT_EQ(Queued(), before);  // no job was created
        } else {
          EXPECT_TRUE(r.Err.ok());
          EXPECT_TRUE(r.Queued);
          // The reported depth includes the new job. In the "job waiting" state, before is 1, so
          // the depth is 2.
          EXPECT_EQ(r.QueueDepth, before + 1);
        }
        // Cleanup before the next combination. The cancel clears the queue and kills the tool, the
        // service is dropped, and the loop waits until no tool process remains so none leaks into
        // the next case's checks.
        svc.cancelJobs(true);
        emitter_.Clear();
        svc_.reset();
        ASSERT_TRUE(Eventually([&] { return !StandInAlive(); }, kWait));
      }
    }
  }
}

TEST_F(ServiceTest, UnwaitedJobBehindARunningOneIsQueuedAtDepthOne) {
  DelayAnalyses();
  Service& svc = NewService();
  // Submitted before the worker took it, the first job is reported at depth 1.
  daemonJobResult first = SubmitNow("analyze", false, false);
  EXPECT_TRUE(first.Queued);
  EXPECT_EQ(first.QueueDepth, 1);
  ASSERT_TRUE(AnalysisRuns());
  ASSERT_TRUE(QueuedIs(0));

  // The running job no longer counts toward the depth, so the job waiting behind it is again at
  // depth 1.
  daemonJobResult second = SubmitNow("parse", false, false);
  EXPECT_TRUE(second.Err.ok());
  EXPECT_TRUE(second.Queued);
  EXPECT_EQ(second.QueueDepth, 1);
  EXPECT_EQ(Queued(), 1);
  EXPECT_EQ(svc.State().StatusSnapshot().Queued, 1);
}

// ---- cancel ----

TEST_F(ServiceTest, CanceledRunningAnalysisEndsWithExit130AndNoToolLeft) {
  DelayAnalyses();
  Service& svc = NewService();
  Pending& waiter = Waiter("analyze", false);
  ASSERT_TRUE(AnalysisRuns());
  // Waits for the tool process itself, so the cancel hits a running tool and not a job that is
  // still starting.
  ASSERT_TRUE(Eventually([&] { return StandInAlive(); }, kWait));

  Service::CancelOutcome out = svc.cancelJobs(false);
  EXPECT_TRUE(out.CanceledActive);
  EXPECT_EQ(out.ClearedQueued, 0);
  // The tool's group got SIGKILL inside the cancel itself.
  EXPECT_TRUE(Eventually([&] { return !StandInAlive(); }, kWait));

  daemonJobResult r = Take(waiter);
  // A running job that was canceled ends with no error, unlike a job taken out of the queue unrun.
  EXPECT_TRUE(r.Err.ok()) << r.Err.error().Text();
  EXPECT_EQ(r.ExitCode, 130);
  EXPECT_TRUE(r.Canceled);
  ASSERT_TRUE(r.Summary.has_value());
  // The tool printed nothing, yet the summary reports a project scope with null targets.
  EXPECT_EQ(r.Summary->ScopeKind, "project");
  EXPECT_EQ(r.Summary->ScopeTargets, std::nullopt);
  EXPECT_EQ(r.Summary->SignalsEmitted, 0);
  EXPECT_THAT(EventsOf("vesk.analysis.completed"),
              ElementsAre(R"({"canceled":true,"exitCode":130,"scopeKind":"project",)"
                          R"("scopeTargets":null,"signalsEmitted":0,"trigger":"ipc"})"));
  // A canceled analysis counts as one run, in the last counter. Exit 3 lands in the same counter.
  EXPECT_EQ(svc.RunStats(), (daemonRunStats{1, 0, 0, 1}));
  daemonStatusDocument doc = svc.State().StatusSnapshot();
  EXPECT_EQ(doc.Runs, (daemonRunStats{1, 0, 0, 1}));
  EXPECT_EQ(doc.LastTrigger, "ipc");
  EXPECT_FALSE(doc.Analyzing);
}

TEST_F(ServiceTest, CancelWithClearQueueAnswersEveryWaiterUnrun) {
  DelayAnalyses();
  Service& svc = NewService();
  SubmitNow("analyze", false, false);
  ASSERT_TRUE(AnalysisRuns());
  // The pointers refer to deque elements, which stay in place as Waiter appends more.
  std::vector<Pending*> queued = {&Waiter("analyze"), &Waiter("parse"), &Waiter("ingest")};
  ASSERT_TRUE(QueuedIs(3));

  Service::CancelOutcome out = svc.cancelJobs(true);
  EXPECT_TRUE(out.CanceledActive);
  EXPECT_EQ(out.ClearedQueued, 3);
  EXPECT_EQ(Queued(), 0);
  // Each drained waiter gets exit 130, the canceled flag, a canceled error and an all-zero
  // summary, unlike the running job.
  for (Pending* p : queued) {
    daemonJobResult r = Take(*p);
    EXPECT_EQ(r.ExitCode, 130);
    EXPECT_TRUE(r.Canceled);
    ASSERT_FALSE(r.Err.ok());
    EXPECT_TRUE(r.Err.error().Is(&base::kErrCanceled));
    EXPECT_EQ(r.Summary, daemonAnalyzeSummary{});
  }
  // The run is counted just before its end is announced: wait for the
  // announcement.
  ASSERT_TRUE(Eventually([&] { return emitter_.Has("vesk.analysis.completed"); }, kWait));
  // Only the running job announced itself; the drained ones emitted nothing
  // and count nowhere.
  EXPECT_THAT(emitter_.Events(),
              ElementsAre(StartsWith("vesk.analysis.started "),
                          StartsWith("vesk.analysis.completed ")));
  EXPECT_EQ(svc.RunStats(), (daemonRunStats{1, 0, 0, 1}));
}

TEST_F(ServiceTest, CancelWithoutClearQueueEndsOnlyTheRunningJob) {
  DelayAnalyses();
  Service& svc = NewService();
  Pending& running = Waiter("analyze", false);
  ASSERT_TRUE(AnalysisRuns());
  Pending& next = Waiter("parse");
  ASSERT_TRUE(QueuedIs(1));

  Service::CancelOutcome out = svc.cancelJobs(false);
  EXPECT_TRUE(out.CanceledActive);
  EXPECT_EQ(out.ClearedQueued, 0);
  // Only the analysis is delayed, so the queued parse runs to a normal end once the worker is
  // free.
  EXPECT_TRUE(Take(running).Canceled);
  daemonJobResult r = Take(next);  // runs to its end after the canceled one
  EXPECT_TRUE(r.Err.ok()) << r.Err.error().Text();
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Canceled);
  EXPECT_THAT(EventsOf("vesk.parser.completed"),
              ElementsAre(R"({"canceled":false,"exitCode":0,"operation":"parse","trigger":"ipc"})"));
}

TEST_F(ServiceTest, CancelWithNothingToCancel) {
  Service& svc = NewService();
  Service::CancelOutcome out = svc.cancelJobs(true);
  EXPECT_FALSE(out.CanceledActive);
  EXPECT_EQ(out.ClearedQueued, 0);
  EXPECT_EQ(Queued(), 0);
}

// Unlike a canceled analysis, a canceled parse reports the cancellation error in Err as well as
// exit 130.
TEST_F(ServiceTest, CanceledRunningParseCarriesTheCancellationError) {
  DelayParses();
  Service& svc = NewService();
  Pending& waiter = Waiter("parse", false);
  ASSERT_TRUE(Eventually([&] { return StandInAlive(); }, kWait));
  svc.cancelJobs(true);
  daemonJobResult r = Take(waiter);
  EXPECT_EQ(r.ExitCode, 130);
  EXPECT_TRUE(r.Canceled);
  ASSERT_FALSE(r.Err.ok());
  EXPECT_TRUE(r.Err.error().Is(&base::kErrCanceled));
  EXPECT_THAT(EventsOf("vesk.parser.completed"),
              ElementsAre(R"({"canceled":true,"exitCode":130,"operation":"parse","trigger":"ipc"})"));
  EXPECT_EQ(svc.RunStats(), daemonRunStats{});  // parse jobs count nowhere
  EXPECT_THAT(stderr_->All(), IsEmpty());      // a cancellation is no failure
}

// ---- failures and the tool's standard error ----

TEST_F(ServiceTest, MissingToolGivesTheDaemonErrorLineAndExit3) {
  for (bool jsonFormat : {false, true}) {
    SCOPED_TRACE(jsonFormat ? "json" : "text");
    // New sinks before NewService, so each format's output is checked on its own.
    stdout_ = std::make_shared<ipc::testing::MemorySink>();
    stderr_ = std::make_shared<ipc::testing::MemorySink>();
    emitter_.Clear();
    // A path inside the temporary directory that does not exist, so starting the tool fails.
    Service& svc = NewService(true, dir_.Sub("no-such-tool"), jsonFormat);
    daemonJobResult r = SubmitNow("analyze", false, true);
    // For an analysis, a failed start is reported through exit 3 and the daemon error line, with
    // Err left ok.
    EXPECT_TRUE(r.Err.ok());
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_FALSE(r.Canceled);
    EXPECT_EQ(r.Summary, daemonAnalyzeSummary{});
    EXPECT_THAT(EventsOf("vesk.analysis.completed"),
                ElementsAre(R"({"canceled":false,"exitCode":3,"scopeKind":"",)"
                            R"("scopeTargets":null,"signalsEmitted":0,"trigger":"ipc"})"));
    EXPECT_EQ(svc.RunStats(), (daemonRunStats{1, 0, 0, 1}));
    const std::string cause = "fork/exec " + dir_.Sub("no-such-tool") +
                              ": no such file or directory";
    // In json format the error arrives as a daemon document on standard output. In text format it
    // arrives as an "Error:" line on standard error.
    if (jsonFormat) {
      EXPECT_EQ(stdout_->All(), R"({"command":"daemon","errors":["analysis invocation failed: )" +
                                    cause + R"("],"ok":false})" + "\n");
      EXPECT_THAT(stderr_->All(), IsEmpty());
    } else {
      EXPECT_EQ(stderr_->All(), "Error: analysis invocation failed: " + cause + "\n");
      EXPECT_THAT(stdout_->All(), IsEmpty());
    }
  }
}

// For parse and ingest the failed start is the job's own Err as well as an error line. Neither
// touches the run counters.
TEST_F(ServiceTest, MissingToolForParseAndIngestIsTheJobsError) {
  Service& svc = NewService(true, dir_.Sub("no-such-tool"));
  for (std::string who : {"parse", "ingest"}) {
    daemonJobResult r = SubmitNow(who, false, true);
    ASSERT_FALSE(r.Err.ok()) << who;
    EXPECT_THAT(r.Err.error().Text(), StartsWith("failed to execute command: ")) << who;
    EXPECT_EQ(r.ExitCode, 3) << who;
    EXPECT_FALSE(r.Canceled) << who;
  }
  EXPECT_THAT(stderr_->Lines(), ElementsAre(StartsWith("Error: parse invocation failed: "),
                                            StartsWith("Error: ingest invocation failed: ")));
  EXPECT_EQ(svc.RunStats(), daemonRunStats{});
}

TEST_F(ServiceTest, ToolStderrIsEchoedOnlyAfterTextAnalysesWithoutQuiet) {
  Env("TAVIK_TOOLS_STANDIN_STDERR", "tool says hi");
  struct Case {
    const char* name;
    std::string who;
    bool json, quiet, echoed;
  } cases[] = {
      {"text analysis", "analyze", false, false, true},
      {"json analysis", "analyze", true, false, false},
      {"quiet analysis", "analyze", false, true, false},
      {"text parse", "parse", false, false, false},
      {"text ingest", "ingest", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh standard error sink per case, so each expectation sees only that case's output.
    stderr_ = std::make_shared<ipc::testing::MemorySink>();
    NewService(true, kStandIn, c.json, c.quiet);
    daemonJobResult r = SubmitNow(c.who, false, true);
    EXPECT_EQ(r.ExitCode, 0);
    // When echoed, the tool's text appears once with a trailing newline added.
    EXPECT_EQ(stderr_->All(), c.echoed ? "tool says hi\n" : "");
    svc_.reset();
  }
}

TEST_F(ServiceTest, EchoedToolStderrShowsControlSequencesEscaped) {
  // The tool's standard error carries escape and bell bytes.
  Env("TAVIK_TOOLS_STANDIN_STDERR", "tool \x1b]0;owned\x07says \x1b[2Jhi");
  NewService(true, kStandIn, false, false);
  daemonJobResult r = SubmitNow("analyze", false, true);
  EXPECT_EQ(r.ExitCode, 0);
  // Each control byte appears as a backslash-x escape, so the echo cannot act on the terminal.
  EXPECT_EQ(stderr_->All(), "tool \\x1b]0;owned\\x07says \\x1b[2Jhi\n");
}

TEST_F(ServiceTest, OnlyAFailedAnalysisCarriesTheToolsLastWordsWithoutTheKey) {
  // Passed as the apiKey parameter. No completed event may contain it.
  const std::string key = "sk-live-KEY-0042";
  struct Case {
    const char* name;
    const char* exit;
    std::string stderrText;
    std::optional<std::string> reason;  // the event's "stderr"; none: absent
  } cases[] = {
      {"failure with words", "2",
       "warming up\nerror: model qwen3-coder not found (key " + key + ")\n",
       "warming up\nerror: model qwen3-coder not found (key [redacted])"},
      {"success with words", "0", "tool says hi", std::nullopt},
      {"failure without words", "2", "", std::nullopt},
      {"failure with blank words", "2", " \n\t\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_.Clear();
    // Both knobs apply only to this iteration and are restored when it ends.
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", c.exit);
    ScopedEnv words("TAVIK_TOOLS_STANDIN_STDERR", c.stderrText);
    // Quiet, so the tool's words do not reach the daemon's standard error and only the event
    // carries them.
    Service& svc = NewService(true, kStandIn, false, true);
    // Called on the test thread. The worker runs and the call waits for the result, so it returns
    // after the job.
    EXPECT_EQ(svc.submitAnalyze("ipc", {{"apiKey", key}}, false, true).ExitCode,
              std::stoi(c.exit));
    const std::vector<std::string> completed = EventsOf("vesk.analysis.completed");
    ASSERT_EQ(completed.size(), 1u);
    // Parsed, so the presence or absence of the "stderr" key can be checked.
    const json event = json::parse(completed[0]);
    if (c.reason) {
      EXPECT_EQ(event.value("stderr", ""), *c.reason) << completed[0];
    } else {
      EXPECT_FALSE(event.contains("stderr")) << completed[0];
    }
    EXPECT_THAT(completed[0], Not(HasSubstr(key)));
    svc_.reset();
  }
}

// ---- the six payloads ----

TEST_F(ServiceTest, JobEventsCarryTheirKeysInByteOrder) {
  // The tool prints its summary with keys in a different order and unsorted targets. The check
  // shows the event keeps the targets' order ["s02","s01"].
  Env("TAVIK_TOOLS_STANDIN_STDOUT",
      R"({"signalsEmitted":2,"scopeKind":"scene","scopeTargets":["s02","s01"]})");
  Service& svc = NewService();
  // Null params means none. allowQueue is true.
  daemonJobResult a = svc.submitAnalyze("file-change", nullptr, true, true);
  EXPECT_EQ(a.ExitCode, 0);
  EXPECT_EQ(a.Summary->ScopeTargets, (std::vector<std::string>{"s02", "s01"}));
  json parse = ParseParams();
  // The padded operation shows up trimmed as "tokens" in both parse events.
  parse["operation"] = "  tokens ";
  EXPECT_EQ(svc.submitParse("ui", parse, false, true).ExitCode, 0);
  EXPECT_EQ(svc.submitIngest("ipc", json::object(), false, true).ExitCode, 0);
  // Every payload lists its keys in byte order. The engine comes from the default option.
  EXPECT_THAT(
      emitter_.Events(),
      ElementsAre(
          R"(vesk.analysis.started {"engine":"deterministic","trigger":"file-change"})",
          R"(vesk.analysis.completed {"canceled":false,"exitCode":0,"scopeKind":"scene",)"
          R"("scopeTargets":["s02","s01"],"signalsEmitted":2,"trigger":"file-change"})",
          R"(vesk.parser.started {"operation":"tokens","trigger":"ui"})",
          R"(vesk.parser.completed {"canceled":false,"exitCode":0,"operation":"tokens",)"
          R"("trigger":"ui"})",
          R"(vesk.graph.ingest.started {"trigger":"ipc"})",
          R"(vesk.graph.ingest.completed {"canceled":false,"exitCode":0,"trigger":"ipc"})"));
  daemonStatusDocument doc = svc.State().StatusSnapshot();
  // Only the analysis counts as a run. It sets the last trigger and the last signal count.
  EXPECT_EQ(doc.Runs, (daemonRunStats{1, 1, 0, 0}));
  EXPECT_EQ(doc.LastTrigger, "file-change");
  EXPECT_EQ(doc.LastSignalsEmitted, 2);
}

TEST_F(ServiceTest, ExitStatusesCountAsSucceededPartialOrFailed) {
  Service& svc = NewService();
  // Each status runs once: one analysis per counter, three runs in all.
  for (const char* status : {"4", "2", "0"}) {
    ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", status);
    EXPECT_EQ(svc.submitAnalyze("ipc", nullptr, false, true).ExitCode, std::stoi(status));
  }
  EXPECT_EQ(svc.RunStats(), (daemonRunStats{3, 1, 1, 1}));
}

// ---- stop ----

TEST_F(ServiceTest, StopEndsTheRunningJobAndAnswersEveryWaiter) {
  // Both paths end the stop context. Only Stop also sets the stopping flag.
  for (bool viaMethod : {true, false}) {
    SCOPED_TRACE(viaMethod ? "the stop operation" : "a signal");
    emitter_.Clear();
    DelayAnalyses();
    Service& svc = NewService();
    Pending& running = Waiter("analyze", false);
    ASSERT_TRUE(AnalysisRuns());
    std::vector<Pending*> queued = {&Waiter("analyze"), &Waiter("parse"), &Waiter("ingest")};
    ASSERT_TRUE(QueuedIs(3));

    if (viaMethod) {
      svc.Stop();
    } else {
      svc.RequestStop();
    }
    // Uses the default limit, kJobStopWait.
    EXPECT_TRUE(svc.WaitForWorker());
    // Checked at once, with no polling: a true WaitForWorker means the canceled tool is already
    // gone.
    EXPECT_FALSE(StandInAlive());
    daemonJobResult r = Take(running);
    EXPECT_EQ(r.ExitCode, 130);
    EXPECT_TRUE(r.Canceled);
    EXPECT_TRUE(r.Err.ok());
    for (Pending* p : queued) {
      daemonJobResult q = Take(*p);
      EXPECT_EQ(q.ExitCode, 130);
      EXPECT_TRUE(q.Canceled);
      ASSERT_FALSE(q.Err.ok());
      EXPECT_TRUE(q.Err.error().Is(&base::kErrCanceled));
      // An unrun job's cancellation maps to the CANCELED IPC code.
      EXPECT_EQ(ipc::mapErrorToIPC(q.Err.error()).Code, ipc::kCodeCanceled);
    }
    EXPECT_EQ(Queued(), 0);
    // The drained jobs emitted nothing. Only the running job's started and completed events are
    // present.
    EXPECT_EQ(emitter_.Events().size(), 2u);  // the running job's two events

    // Later submissions: refused, nothing queued, nothing left waiting.
    daemonJobResult later = SubmitNow("parse", true, true);
    ASSERT_FALSE(later.Err.ok());
    EXPECT_EQ(later.Err.error().Text(), "daemon is stopping");
    EXPECT_EQ(ipc::ErrorCode(later.Err), ipc::kCodeIOError);
    EXPECT_EQ(Queued(), 0);
    waiters_.clear();
    svc_.reset();
  }
}

TEST_F(ServiceTest, BusyIsAnsweredBeforeStopping) {
  // No worker: the job stays waiting, so the daemon is busy while it stops.
  Service& svc = NewService(false);
  EXPECT_TRUE(SubmitNow("parse", false, false).Queued);
  svc.Stop();
  for (std::string who : {"analyze", "parse", "ingest"}) {
    daemonJobResult busy = SubmitNow(who, false, false);
    EXPECT_TRUE(busy.Busy) << who;
    EXPECT_EQ(busy.Err.error().Text(), "daemon is busy") << who;
    daemonJobResult stopping = SubmitNow(who, true, false);
    // With allowQueue the busy check passes, and the stop check then refuses.
    EXPECT_FALSE(stopping.Busy) << who;
    EXPECT_EQ(stopping.Err.error().Text(), "daemon is stopping") << who;
  }
  // Stop with no worker leaves the one queued job in place and counted.
  EXPECT_EQ(Queued(), 1);
}

TEST_F(ServiceTest, SubmitterBlockedOnAFullQueueReturnsAtStop) {
  for (bool viaMethod : {true, false}) {
    SCOPED_TRACE(viaMethod ? "the stop operation" : "a signal");
    Service& svc = NewService(false);  // no worker: nothing frees a slot
    // Fills the queue to capacity. Without a worker no slot ever frees.
    for (size_t i = 0; i < kJobQueueCapacity; ++i) {
      ASSERT_TRUE(svc.submitAnalyze("file-change", nullptr, true, false).Queued);
    }
    Pending blocked = Submit("analyze", true, false, "file-change");
    Pending& waiter = Waiter("parse");
    // The two blocked submissions count as queued already, while they wait for a slot.
    ASSERT_TRUE(QueuedIs(static_cast<int64_t>(kJobQueueCapacity) + 2));
    // 50 ms is enough to show the submission is still blocked.
    EXPECT_EQ(blocked.wait_for(milliseconds(50)), std::future_status::timeout);

    if (viaMethod) {
      svc.Stop();
    } else {
      svc.RequestStop();
    }
    daemonJobResult r = Take(blocked);
    ASSERT_FALSE(r.Err.ok());
    EXPECT_EQ(r.Err.error().Text(), "daemon is stopping");
    EXPECT_FALSE(r.Queued);
    EXPECT_EQ(Take(waiter).Err.error().Text(), "daemon is stopping");
    // Both blocked submissions were taken back at stop, leaving exactly the jobs that fit.
    EXPECT_EQ(Queued(), static_cast<int64_t>(kJobQueueCapacity));  // their jobs were taken back
    waiters_.clear();
    svc_.reset();  // answers the queued jobs; nobody waits for them
  }
}

TEST_F(ServiceTest, WorkerStartedAfterStopRunsNothing) {
  Service& svc = NewService(false);
  Pending& waiter = Waiter("analyze");
  ASSERT_TRUE(QueuedIs(1));
  // The stop context ends before any worker exists.
  svc.RequestStop();
  // The worker starts after the stop, so it runs nothing. It answers the queued job as canceled,
  // emits no event and counts nothing.
  svc.Start(emitter_);
  EXPECT_TRUE(svc.WaitForWorker());
  daemonJobResult r = Take(waiter);
  EXPECT_EQ(r.ExitCode, 130);
  EXPECT_TRUE(r.Canceled);
  EXPECT_THAT(emitter_.Events(), IsEmpty());
  EXPECT_EQ(svc.RunStats(), daemonRunStats{});
}

}  // namespace
}  // namespace vesk::daemon
