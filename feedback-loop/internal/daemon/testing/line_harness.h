// LineHarness: a real daemon service on a temporary project, fed request
// lines directly, as the fuzz target and the corpus replay do. Each input is
// one connection: an endpoint of its own, its lines handed to handleLine one
// by one. Everything behind handleLine is the daemon's own (envelope and
// parameter checks, the handler table, the job queue and worker, the signal,
// index and validation methods on the project's files); only the tool runs
// are fakes that answer at once, and the output goes nowhere.
//
//   LineHarness h;
//   h.Feed(R"({"id":1,"method":"vesk.ping"})");
//
// The text {{root}} in a line stands for the project's path, so that lines
// written in advance can name the project the methods are bound to.
//
// Header-only; one feeding thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/lines.h"
#include "base/text.h"
#include "internal/daemon/service.h"
#include "internal/ipc/server.h"
#include "internal/ipc/topic_filter.h"
#include "internal/ipc/transport.h"

namespace vesk::daemon::testing {

class LineHarness {
 public:
  // Signals A, B and C, as the lifecycle methods find them.
  static constexpr std::string_view kSignals =
      R"({"signalEventId":"EA","signalId":"A","eventType":"detected","timestamp":"2026-01-01T00:00:01Z","signal":{"signalId":"A","severity":"high","domain":"pacing","scope":{"kind":"scene","targets":["s1"]},"message":"about A","provenance":{}}})"
      "\n"
      R"({"signalEventId":"EB","signalId":"B","eventType":"detected","timestamp":"2026-01-01T00:00:02Z","signal":{"signalId":"B","severity":"low","domain":"character","scope":{"kind":"character","targets":["c1"]},"message":"about B","provenance":{}}})"
      "\n"
      R"({"signalEventId":"EC","signalId":"C","eventType":"detected","timestamp":"2026-01-01T00:00:03Z","signal":{"signalId":"C","severity":"medium","domain":"pacing","scope":{"kind":"project","targets":null},"message":"about C","provenance":{}}})"
      "\n";
  // The signal log is put back once the lifecycle methods have grown it
  // past this, so a long run keeps its speed.
  static constexpr off_t kMaxSignalLog = 4 << 10;

  LineHarness() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavik-line-harness.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    root_ = std::filesystem::canonical(dir_).string();
    write("story/story.json", R"({"scenes":[{"id":"s1"},{"id":"s2"}]})");
    write("text.fountain", "INT. ROOM - DAY\n\nA room.\n");
    write("metadata/events.jsonl",
          R"({"eventId":"e1","op":"bot.analyze.scene","status":"completed"})"
          "\n");
    resetSignals();
    start();
  }
  ~LineHarness() {
    svc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LineHarness(const LineHarness&) = delete;
  LineHarness& operator=(const LineHarness&) = delete;

  const std::string& Root() const { return root_; }
  // Responses: how many responses the endpoint wrote so far; LastResponse:
  // the latest, line feed included.
  int64_t Responses() const { return sink_->responses; }
  std::string LastResponse() const {
    std::lock_guard lock(sink_->mu);
    return sink_->last;
  }

  // Feed: `input` as one connection sends it, on an endpoint of its own
  // (subscribed to nothing at first): split into lines at line feeds, a
  // carriage return before one dropped, a line longer than the reader allows
  // ending it, each trimmed, blank ones skipped, the rest handled one after
  // another. Returns once every job the input queued has ended, so nothing
  // it started outlives it; returns how many lines were handled.
  int64_t Feed(std::string_view input) {
    // "vesk.stop" ended the last service for good: this input gets a new one.
    if (svc_->StopToken().stop_requested()) start();
    auto endpoint = std::make_shared<ipc::daemonIPCServer>(
        sink_, std::make_shared<ipc::daemonTopicFilter>());
    emitter_.Set(endpoint);
    const ipc::daemonIPCHandlers handlers = notingJobs(svc_->NewHandlers(endpoint));
    jobMethodCalled_ = false;
    int64_t handled = 0;
    while (!input.empty()) {
      size_t nl = input.find('\n');
      std::string_view line = input.substr(0, nl);
      input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // An over-long line ends the reader.
      if (line.size() >= base::LineReader::kMaxLine) break;
      line = base::text::TrimSpace(line);
      if (line.empty()) continue;
      // Once the daemon stops no further line is handled.
      if (svc_->StopToken().stop_requested()) break;
      endpoint->handleLine(handlers, withRoot(line));
      ++handled;
    }
    // Nothing the input started may still run when it returns (a leak check
    // would find a running job's memory held by no one it can see). The queue
    // runs in order on one worker: once a job queued now has ended, so has
    // every job the input queued before it. After a stop the worker answers
    // what is queued and returns instead. An input that called no job method
    // queued nothing, and needs no such wait.
    if (svc_->StopToken().stop_requested()) {
      (void)svc_->WaitForWorker();
    } else if (jobMethodCalled_) {
      (void)svc_->submitIngest("barrier", nlohmann::json(), true, true);
    }
    emitter_.Set(nullptr);
    struct stat st {};
    if (::stat(signalLog().c_str(), &st) != 0 || st.st_size > kMaxSignalLog) resetSignals();
    return handled;
  }

 private:
  // A sink that keeps the count of responses (whose envelope ends with its
  // type and version, as events end with theirs) and the latest one.
  struct CountingSink : ipc::LineSink {
    void Write(std::string line) override {
      if (line.ends_with(R"("type":"res","v":1})"
                         "\n")) {
        ++responses;
        std::lock_guard lock(mu);
        last = std::move(line);
      }
    }
    std::atomic<int64_t> responses{0};
    std::mutex mu;
    std::string last;  // guarded by mu
  };

  // withRoot: `line` with every {{root}} replaced by the project's path.
  std::string withRoot(std::string_view line) const {
    static constexpr std::string_view kToken = "{{root}}";
    std::string out;
    for (size_t at; (at = line.find(kToken)) != std::string_view::npos;) {
      out.append(line.substr(0, at)).append(root_);
      line.remove_prefix(at + kToken.size());
    }
    return out.append(line);
  }
  // The service's events reach the endpoint of the input being fed, as the
  // transports deliver them; between inputs they go nowhere.
  class ToEndpoint : public ipc::EventEmitter {
   public:
    void Set(std::shared_ptr<ipc::daemonIPCServer> endpoint) {
      std::lock_guard lock(mu_);
      endpoint_ = std::move(endpoint);
    }
    void Emit(std::string_view topic, const std::optional<ipc::Value>& payload) override {
      std::shared_ptr<ipc::daemonIPCServer> endpoint;
      {
        std::lock_guard lock(mu_);
        endpoint = endpoint_;
      }
      if (endpoint) endpoint->SendEvent(topic, payload);
    }

   private:
    std::mutex mu_;
    std::shared_ptr<ipc::daemonIPCServer> endpoint_;  // guarded by mu_
  };

  // notingJobs: `h` with each method that can queue a job noting its call
  // before it runs as it would.
  ipc::daemonIPCHandlers notingJobs(ipc::daemonIPCHandlers h) {
    for (ipc::ParamsHandler* slot : {&h.Analyze, &h.ParserParse, &h.GraphIngest}) {
      *slot = [this, real = std::move(*slot)](const nlohmann::json& params) {
        jobMethodCalled_ = true;
        return real(params);
      };
    }
    return h;
  }

  // fakeTool: answers every run at once, with output shaped like the tool's.
  static base::Result<base::process::Output> fakeTool(std::stop_token,
                                                      const std::string& /*binary*/,
                                                      const std::vector<std::string>& args) {
    base::process::Output out;
    out.Status.Code = 0;
    const std::string command = args.empty() ? "" : args[0];
    const std::string operation = args.size() > 1 ? args[1] : "";
    if (command == "bot") {
      out.Stdout = R"({"signalsEmitted":1,"scopeKind":"scene","scopeTargets":["s1"]})";
    } else if (command == "parser" && operation == "query") {
      out.Stdout = R"([{"scene_id":"s1"}])";
    } else if (command == "graph" && operation == "query") {
      out.Stdout = R"({"entities":[]})";
    } else {
      out.Stdout = "{}";
    }
    return out;
  }

  void write(const std::string& rel, std::string_view content) {
    const std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (!base::files::WriteFileAtomic(path, content, 0644).ok()) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  std::string signalLog() const { return dir_ + "/metadata/signals.jsonl"; }
  void resetSignals() { write("metadata/signals.jsonl", kSignals); }

  void start() {
    svc_.reset();
    ServiceOptions o;
    o.Root = root_;
    o.Stdout = sink_;
    o.Stderr = sink_;
    o.RunTool = fakeTool;
    svc_ = std::make_shared<Service>(o);
    svc_->Start(emitter_);
  }

  std::string dir_;
  std::string root_;
  std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
  ToEndpoint emitter_;
  bool jobMethodCalled_ = false;  // by the input being fed
  std::shared_ptr<Service> svc_;  // last: its worker goes first
};

}  // namespace vesk::daemon::testing
