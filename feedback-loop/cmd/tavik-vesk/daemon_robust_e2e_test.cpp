// The built daemon against careless and hostile clients and abrupt ends: many
// clients at once with malformed and over-long lines and disconnects, a
// subscriber that never reads, SIGTERM while the tool runs and SIGKILL while
// lifecycles change. No timing is asserted; every wait has a deadline.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "internal/ipc/transport.h"
#include "internal/ipc/vocabulary.h"

namespace {

using base::testing::Eventually;
using std::chrono::milliseconds;

const std::string kThreeSignals =
    std::string(TAVIK_SOURCE_DIR) + "/feedback-loop/internal/daemon/testdata/three_signals.jsonl";

// undecodable: the lines of a JSON-lines file that do not read as JSON
// objects, with their line numbers.
std::vector<std::string> undecodable(const std::string& path) {
  std::vector<std::string> bad;
  std::ifstream in(path);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) bad.push_back(fmt::format("{}: {}", n, line));
  }
  return bad;
}

int64_t lineCount(const std::string& path) {
  std::ifstream in(path);
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class DaemonRobustTest : public vesk::e2e::DaemonFixture {
 protected:
  void withSignals() {
    testkit::WriteFile(root_ + "/metadata/signals.jsonl", testkit::ReadFile(kThreeSignals));
  }
  // idleThreads: the daemon's thread count once it has stopped changing.
  static int64_t idleThreads(int pid) {
    int64_t last = threads(pid);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(milliseconds(100));
      int64_t now = threads(pid);
      if (now == last) return now;
      last = now;
    }
    return last;
  }
  // killedOutrightLeavesNothing: a daemon killed outright while its tool
  // and the tool's helper run, its guard killed first when `guardFirst`,
  // leaves neither behind.
  void killedOutrightLeavesNothing(bool guardFirst);
};

// ---- many clients -----------------------------------------------------------

// Step: one line a client sends and what must come back for it: nothing
// (`answered` false), or a response with `id` that `check` accepts.
struct Step {
  std::string line;
  bool answered = true;
  nlohmann::json id;
  std::function<std::string(const nlohmann::json&)> check;  // "" when it holds
};

// result: the response's "result" object, or an empty one.
nlohmann::json result(const nlohmann::json& r) {
  auto it = r.find("result");
  return it != r.end() && it->is_object() ? *it : nlohmann::json::object();
}

std::string expectOK(const nlohmann::json& r) {
  return r.value("ok", false) ? "" : "not ok: " + r.dump();
}

std::function<std::string(const nlohmann::json&)> expectError(std::string code,
                                                              std::string message) {
  return [code, message](const nlohmann::json& r) -> std::string {
    const nlohmann::json error = r.contains("error") && r["error"].is_object()
                                     ? r["error"]
                                     : nlohmann::json::object();
    if (r.value("ok", true) || error.value("code", "") != code ||
        error.value("message", "") != message) {
      return "want " + code + " \"" + message + "\", got " + r.dump();
    }
    return "";
  };
}

// script: the requests of client `n`: well-formed ones (connection, status,
// signal, subscription and lifecycle methods) and one in ten malformed (not
// JSON, a bad envelope, a parameter of the wrong type).
std::vector<Step> script(int n, const std::string& root) {
  std::mt19937 rng(static_cast<uint32_t>(n) * 7919u + 1u);
  std::vector<Step> steps;
  const char* signalIDs[] = {"A", "B", "C"};
  for (int k = 0; k < 20; ++k) {
    const int id = n * 1000 + k;
    const int roll = static_cast<int>(rng() % 100);
    Step s;
    s.id = id;
    auto req = [&](const std::string& method, const nlohmann::json& params) {
      nlohmann::json r = {{"id", id}, {"method", method}};
      if (!params.is_null()) r["params"] = params;
      return r.dump();
    };
    if (roll < 10) {
      switch (rng() % 8) {
        case 0:
          s.line = fmt::format(R"({{"id":{},"method":"vesk.ping")", id);  // cut short
          s.id = nullptr;
          s.check = expectError("INVALID_REQUEST", "invalid JSON request");
          break;
        case 1:
          s.line = "[1,2,3]";
          s.id = nullptr;
          s.check = expectError("INVALID_REQUEST", "invalid JSON request");
          break;
        case 2:
          s.line = fmt::format(R"({{"id":{},"method":"vesk.ping","type":"REQ"}})", id);
          s.check = expectError("INVALID_REQUEST", "field 'type' must be 'req'");
          break;
        case 3:
          s.line = fmt::format(R"({{"id":{},"method":"vesk.ping","v":2}})", id);
          s.check = expectError("INVALID_REQUEST", "unsupported protocol version");
          break;
        case 4:
          s.line = fmt::format(R"({{"id":{},"method":["vesk.ping"]}})", id);
          s.check = expectError("INVALID_REQUEST", "missing required field 'method'");
          break;
        case 5:
          s.line = req("vesk.getStatus", nlohmann::json::array({1}));
          s.check = expectError("INVALID_PARAMS", "params must be an object");
          break;
        case 6:
          s.line = req("vesk.getSignals", {{"limit", "many"}});
          s.check = expectError("INVALID_PARAMS", "param 'limit' must be an integer");
          break;
        default:
          s.line = req("vesk.signal.ack", {{"signalId", 5}});
          s.check = expectError("INVALID_PARAMS", "param 'signalId' must be a string");
          break;
      }
    } else if (roll < 40) {
      s.line = req("vesk.ping", nullptr);
      s.check = [](const nlohmann::json& r) {
        return result(r).value("pong", false) ? "" : "no pong: " + r.dump();
      };
    } else if (roll < 55) {
      s.line = req("vesk.getStatus", nullptr);
      s.check = [root](const nlohmann::json& r) {
        return result(r).value("project", "") == root ? "" : "status: " + r.dump();
      };
    } else if (roll < 70) {
      s.line = req("vesk.getSignals", {{"limit", 2}});
      s.check = [](const nlohmann::json& r) {
        return result(r).value("total", -1) == 3 ? "" : "signals: " + r.dump();
      };
    } else if (roll < 80) {
      s.line = req("vesk.subscribe", {{"topics", {"vesk.fs.changed", "vesk.analysis.started"}},
                                      {"mode", "add"}});
      s.check = expectOK;
    } else if (roll < 88) {
      s.line = req("vesk.unsubscribe", {{"topics", {"vesk.analysis.started"}}});
      s.check = expectOK;
    } else if (roll < 93) {
      s.line = req("vesk.getSubscriptions", nullptr);
      s.check = expectOK;
    } else {
      const std::string signal = signalIDs[rng() % 3];
      const bool defer = rng() % 2 == 0;
      s.line = req(defer ? "vesk.signal.defer" : "vesk.signal.ack",
                   {{"signalId", signal}, {"note", fmt::format("client {}", n)}});
      s.check = [signal, defer](const nlohmann::json& r) -> std::string {
        const nlohmann::json res = result(r);
        if (res.value("signalId", "") != signal ||
            res.value("eventType", "") != (defer ? "deferred" : "acknowledged")) {
          return "lifecycle: " + r.dump();
        }
        return "";
      };
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// sendAll: every line of `steps` and `extra` in one go, as a pipelining
// client does.
base::Status sendAll(vesk::ipc::testing::Client& c, const std::vector<Step>& steps,
                     const std::string& extra = "") {
  std::string data;
  for (const Step& s : steps) data += s.line + "\n";
  data += extra;
  return base::unixsock::SendAll(c.fd(), data);
}

// answers: reads the responses to `steps` (events in between skipped) and
// checks them one by one, in order; then `tail` more responses may follow.
// Returns the failures.
std::vector<std::string> answers(vesk::ipc::testing::Client& c, const std::vector<Step>& steps,
                                 milliseconds wait) {
  std::vector<std::string> failures;
  for (const Step& s : steps) {
    if (!s.answered) continue;
    nlohmann::json r;
    for (;;) {
      base::Result<std::string> line = c.ReadLine(wait);
      if (!line.ok()) {
        failures.push_back("no answer to " + s.line + ": " + line.error().Text());
        return failures;
      }
      r = nlohmann::json::parse(*line, nullptr, false);
      if (r.is_object() && r.value("type", "") == "res") break;
    }
    if (r["id"] != s.id) {
      failures.push_back("out of order: want id " + s.id.dump() + " for " + s.line + ", got " +
                         r.dump());
      return failures;
    }
    if (std::string f = s.check(r); !f.empty()) failures.push_back(s.line + ": " + f);
  }
  return failures;
}

// 64 clients at once. Each pipelines its 20 requests; some then send a line
// too long for the daemon, some close in the middle of a line without reading
// a single answer, some close while their waited analysis runs; the others end
// with one more ping, which must be the next answer after their own.
TEST_F(DaemonRobustTest, SixtyFourClientsWithMalformedLinesAndDisconnects) {
  withSignals();
  // Analyses stay in the tool until they are canceled; no file change
  // queues one in this test's time.
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "50ms", "-debounce", "1h"},
                            {"TAVIK_TOOLS_STANDIN_MATCH=bot analyze-screenplay",
                             "TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
  const int pid = d->Pid();
  const int64_t idle = idleThreads(pid);

  constexpr int kClients = 64;
  std::vector<std::vector<std::string>> failures(kClients);
  std::atomic<int> waitedAnalyses{0};
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back([&, n] {
      std::vector<std::string>& fail = failures[n];
      base::Result<Client> c = Client::Connect(socket_);
      if (!c.ok()) {
        fail.push_back("connect: " + c.error().Text());
        return;
      }
      std::vector<Step> steps = script(n, root_);
      switch (n % 8) {
        case 7: {
          // One over-long line ends this connection, and only this one: the
          // ping behind it is never read.
          const std::string overLong =
              R"({"id":-1,"method":"vesk.ping","pad":")" + std::string(70000, 'x') + "\"}\n";
          if (auto st = sendAll(*c, steps, overLong + R"({"id":-2,"method":"vesk.ping"})" "\n");
              !st.ok()) {
            fail.push_back("send: " + st.error().Text());
            return;
          }
          auto f = answers(*c, steps, kWait);
          fail.insert(fail.end(), f.begin(), f.end());
          if (!c->Closed(kWait)) fail.push_back("the over-long line did not end the connection");
          for (const std::string& line : c->Pending()) {
            if (line.find(R"("type":"res")") != std::string::npos) {
              fail.push_back("answered after the over-long line: " + line);
            }
          }
          return;
        }
        case 6:
          // Everything at once, half a request last, and gone without reading.
          (void)sendAll(*c, steps, R"({"id":-3,"method":"vesk.get)");
          return;
        case 5: {
          if (auto st = sendAll(*c, steps); !st.ok()) {
            fail.push_back("send: " + st.error().Text());
            return;
          }
          auto f = answers(*c, steps, kWait);
          fail.insert(fail.end(), f.begin(), f.end());
          // A waited analysis, and gone while it waits or runs.
          nlohmann::json params = {{"projectPath", root_}, {"allowQueue", true}, {"wait", true}};
          (void)c->Send(nlohmann::json({{"id", -4}, {"method", "vesk.analyze"},
                                        {"params", params}})
                            .dump());
          base::Result<Client> probe = Client::Connect(socket_);
          if (probe.ok()) {
            (void)Eventually(
                [&] {
                  base::Result<nlohmann::json> s =
                      probe->Call("vesk.getStatus", nlohmann::json::object(), kWait);
                  return s.ok() && (result(*s).value("analyzing", false) ||
                                    result(*s).value("queued", 0) > 0);
                },
                kWait);
          }
          ++waitedAnalyses;
          return;
        }
        default: {
          if (auto st = sendAll(*c, steps); !st.ok()) {
            fail.push_back("send: " + st.error().Text());
            return;
          }
          steps.push_back({R"({"id":"last","method":"vesk.ping"})", true, "last", expectOK});
          (void)c->Send(steps.back().line);
          auto f = answers(*c, steps, kWait);
          fail.insert(fail.end(), f.begin(), f.end());
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int n = 0; n < kClients; ++n) {
    for (const std::string& f : failures[n]) ADD_FAILURE() << "client " << n << ": " << f;
  }
  EXPECT_EQ(waitedAnalyses, kClients / 8);

  // The waited analyses are still queued or running: cancel them all, and
  // the readers they held end with their connections.
  Client control = connect();
  json cancel = call(control, "vesk.cancel", {{"clearQueue", true}});
  EXPECT_EQ(cancel["result"]["ok"], true) << cancel.dump();
  json ping = call(control, "vesk.ping");
  EXPECT_EQ(ping["result"]["pong"], true);
  control.Close();

  EXPECT_TRUE(Eventually([&] { return threads(pid) == idle; }, kWait))
      << "threads: idle " << idle << ", now " << threads(pid);
  EXPECT_TRUE(Eventually([&] { return toolsLeft().empty(); }, kWait));
  EXPECT_EQ(undecodable(root_ + "/metadata/signals.jsonl"), std::vector<std::string>{});

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
  EXPECT_FALSE(exists(lock_));
  EXPECT_FALSE(exists(socket_));
}

// ---- a subscriber that never reads -------------------------------------------

// One client subscribes to every topic and never reads while 100,000 events
// are appended; another reads them all. The silent one is cut off once its
// unsent output passes the bound; the reader misses nothing.
TEST_F(DaemonRobustTest, SilentSubscriberIsCutOffAndTheOthersGetEveryEvent) {
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "50ms", "-debounce", "1h"});
  const int pid = d->Pid();
  std::vector<std::string> all(vesk::ipc::daemonSupportedTopics.begin(),
                               vesk::ipc::daemonSupportedTopics.end());
  Client silent = connect();
  subscribe(silent, all);
  Client reader = connect();
  subscribe(reader, {"vesk.zezi.event", "vesk.fs.changed"});

  constexpr int kEvents = 100000;
  constexpr int kBatches = 10;
  const std::string events = root_ + "/metadata/events.jsonl";
  std::set<std::string> ids;
  int64_t relayed = 0;
  int64_t changes = 0;
  for (int b = 0; b < kBatches; ++b) {
    std::string batch;
    for (int i = b * (kEvents / kBatches); i < (b + 1) * (kEvents / kBatches); ++i) {
      batch += fmt::format(R"({{"eventId":"ev-{:06}","op":"bot.analyze.scene","status":)"
                           R"("running","target":{{"kind":"scene","id":"s1"}}}})"
                           "\n",
                           i);
    }
    testkit::AppendFile(events, batch);
    // Read until this batch is relayed, and its change reported after it.
    bool batchSeen = false;
    while (!batchSeen) {
      base::Result<std::string> line = reader.ReadLine(kWait);
      ASSERT_TRUE(line.ok()) << "batch " << b << ": " << line.error().Text() << "; relayed "
                             << relayed;
      // Read as text: a hundred thousand lines through a full decoder would
      // make this client, not the daemon, the slow side.
      if (line->find(R"("topic":"vesk.zezi.event")") != std::string::npos) {
        ++relayed;
        const size_t at = line->find(R"("eventId":")");
        ASSERT_NE(at, std::string::npos) << *line;
        ids.insert(line->substr(at + 11, 9));  // ev-NNNNNN
      } else if (line->find(R"("topic":"vesk.fs.changed")") != std::string::npos) {
        ++changes;
        batchSeen = static_cast<int64_t>(ids.size()) >= (b + 1) * (kEvents / kBatches);
      }
    }
  }
  EXPECT_EQ(relayed, kEvents);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kEvents));
  EXPECT_GE(changes, kBatches);

  // The silent client is cut off once it has taken nothing for the stall
  // limit. The burst may be relayed well within that limit, so it stays
  // silent until the daemon shuts it; only then is what the socket still
  // holds read, up to the end.
  EXPECT_TRUE(silent.HungUp(2 * kWait));
  EXPECT_TRUE(silent.Closed(kWait));
  // ... and the reader is still served.
  json ping = call(reader, "vesk.ping");
  EXPECT_EQ(ping["result"]["pong"], true);

  std::optional<int64_t> peak = statusKB(pid, "VmHWM");
  ASSERT_TRUE(peak.has_value());
  std::printf("silent subscriber: daemon peak memory (VmHWM) %lld kB\n",
              static_cast<long long>(*peak));
  // Bounded: far below what the 100,000 events sent to the silent client
  // would need, even with a sanitizer's own memory counted.
  EXPECT_LT(*peak, 1024 * 1024) << "kB";

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

// ---- connection floods ---------------------------------------------------------

constexpr char kTooMany[] =
    R"({"error":{"code":"BUSY","message":"too many connections"},"id":null,"ok":false,"type":"res","v":1})";

class DaemonFloodTest : public DaemonRobustTest {
 protected:
  // startWithFileLimit: a socket daemon allowed `nofile` descriptors, with
  // `env` added to its environment, once it has announced its start (no
  // client has connected yet).
  std::unique_ptr<testkit::Running> startWithFileLimit(int nofile, const Args& env = {}) {
    // The shell becomes the daemon, so the daemon's pid is the one started.
    Args args{"-c", "ulimit -n " + std::to_string(nofile) + " && exec \"$0\" \"$@\"",
              testkit::Program("tavik-vesk")};
    // No analysis, and no look at the project's files that could open one
    // while descriptors are counted.
    for (std::string& a :
         daemonArgs({"-ipc", "uds", "-run-on-start=false", "-debounce", "1h", "-poll", "1h"})) {
      args.push_back(std::move(a));
    }
    auto d = testkit::Start("sh", args, options(env));
    EXPECT_TRUE(d->WaitForOutput("[daemon] daemon.started: ", kWait, true)) << d->Stderr();
    return d;
  }
  // answer: what one client that sent a ping with `id` got: "pong", "refused"
  // (the one line of a connection the daemon does not serve, then its end),
  // or what went wrong.
  static std::string answer(Client& c, int id) {
    base::Result<std::string> line = c.ReadLine(kWait);
    if (!line.ok()) return "no answer: " + line.error().Text();
    if (*line == kTooMany) return c.Closed(kWait) ? "refused" : "refused but left open";
    json r = json::parse(*line, nullptr, false);
    if (r.is_object() && r["id"] == id && r["result"]["pong"] == true) return "pong";
    return "unexpected: " + *line;
  }
  // descriptors: how many descriptors the process has open now (0 on a
  // system without /proc, where they cannot be counted).
  static int64_t descriptors(int pid) {
    std::error_code ec;
    int64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // expectServesAgainAndStops: a new client's ping is answered (one told
  // "too many connections" tries again), then the daemon stops, on SIGTERM
  // or, with `byMethod`, on that client's "vesk.stop": status 0, its lock
  // and socket gone.
  void expectServesAgainAndStops(testkit::Running& d, bool byMethod = false) {
    std::optional<Client> served;
    EXPECT_TRUE(Eventually(
        [&] {
          base::Result<Client> c = Client::Connect(socket_, milliseconds(10000));
          if (!c.ok() || !c->Call("vesk.ping", json::object(), milliseconds(10000)).ok()) {
            return false;
          }
          served.emplace(std::move(*c));
          return true;
        },
        kWait))
        << d.Stderr();
    if (byMethod && served) {
      base::Result<json> r = served->Call("vesk.stop", json::object(), kWait);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ((*r)["result"]["stopping"], true) << r->dump();
    } else {
      d.Signal(SIGTERM);
    }
    EXPECT_EQ(d.Wait(kWait), 0) << d.Stderr();
    EXPECT_FALSE(exists(lock_));
    EXPECT_FALSE(exists(socket_));
  }
};

// 300 connections open at once, twice, under the usual limit of 1,024
// descriptors: each time the first 256 are served and the rest told so and
// closed; once they all close, the daemon gives back every descriptor and
// thread they took, and serves again. (2,000 clients in bursts of 300 are
// bench/daemon/run's: a sanitizer build starts threads too slowly for them.)
TEST_F(DaemonFloodTest, ThreeHundredAtOnceUnderTheUsualDescriptorLimit) {
  auto d = startWithFileLimit(1024);
  const int pid = d->Pid();
  const int64_t idleFds = descriptors(pid);
  for (int round = 0; round < 2 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    std::vector<Client> clients;
    for (int i = 0; i < 300; ++i) clients.push_back(connect());
    // A refused client may find its connection closed already.
    for (int i = 0; i < 300; ++i) {
      (void)clients[i].Send(fmt::format(R"({{"id":{},"method":"vesk.ping"}})", i));
    }
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(answer(clients[i], i), i < 256 ? "pong" : "refused") << i;
    }
    // The served ones are still served.
    for (int i = 0; i < 256; i += 51) EXPECT_TRUE(clients[i].Call("vesk.ping").ok()) << i;
    clients.clear();
    EXPECT_TRUE(Eventually([&] { return descriptors(pid) == idleFds; }, kWait))
        << descriptors(pid) << " descriptors, " << idleFds << " before";
  }
  expectServesAgainAndStops(*d);
}

// ---- clients that go while their tool runs -------------------------------------

// toolRequest: the request line of a tool method on this project.
std::string toolRequest(const std::string& method, const std::string& root) {
  nlohmann::json params{{"projectPath", root}};
  if (method == "vesk.parser.query") params["queryType"] = "scenes";
  if (method == "vesk.graph.write") {
    params["entityType"] = "Person";
    params["data"] = {{"name", "Ann"}};
  }
  return nlohmann::json({{"id", "tool"}, {"method", method}, {"params", params}}).dump();
}

// More clients than the daemon serves at once each ask for a parser query
// whose tool hangs, and hang up once every place is taken and every served
// one's tool runs: every tool is killed, every place is given back, a new
// client's ping is answered, and "vesk.stop" ends the daemon as usual.
TEST_F(DaemonFloodTest, ClientsThatHangUpDuringParserQueriesTakeTheirToolsAndPlacesAlong) {
  constexpr int kServed = static_cast<int>(vesk::ipc::kMaxConnections);
  constexpr int kClients = kServed + 44;
  // Each served client takes three of the daemon's descriptors, and its tool
  // run some ten more.
  constexpr rlim_t kFiles = 4096;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kFiles) {
    GTEST_SKIP() << "the daemon needs " << kFiles << " descriptors for " << kServed
                 << " tool runs; the hard limit here is " << files.rlim_max;
  }
  auto d = startWithFileLimit(static_cast<int>(kFiles), {"TAVIK_TOOLS_STANDIN_MATCH=parser query",
                                                          "TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
  const std::string query = toolRequest("vesk.parser.query", root_);
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect());
  // A refused client may find its connection closed already.
  for (Client& c : clients) (void)c.Send(query);
  for (int i = kServed; i < kClients; ++i) {
    base::Result<std::string> line = clients[i].ReadLine(kWait);
    EXPECT_EQ(line.ok() ? *line : line.error().Text(), kTooMany) << i;
  }
  ASSERT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(milliseconds(100));
        return toolsLeft().size() == kServed;
      },
      std::chrono::minutes(3)))
      << toolsLeft().size() << " tools run, not " << kServed;

  clients.clear();
  EXPECT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(milliseconds(100));
        return toolsLeft().empty();
      },
      kWait))
      << toolsLeft().size() << " tools still run for clients that have gone";
  expectServesAgainAndStops(*d, true);
}

// One client each for the three tool methods, its tool holding the run
// after its answer: when the client hangs up, the tool is killed and every
// descriptor the connection and the run took is given back.
TEST_F(DaemonFloodTest, AClientThatHangsUpTakesItsToolRunAlong) {
  const std::string gate = root_ + "/gate";
  auto d = startWithFileLimit(1024, {withToolOnPath(), "TAVIK_TOOLS_STANDIN_HOLD_UNTIL=" + gate});
  const int pid = d->Pid();
  // A first run to its end: what the daemon keeps once it has run a tool is
  // counted in what it holds at rest.
  Client first = connect();
  testkit::WriteFile(gate, "");
  EXPECT_EQ(call(first, "vesk.graph.query", {{"projectPath", root_}})["ok"], true);
  std::filesystem::remove(gate);
  const int64_t idleFds = descriptors(pid);
  for (const char* method : {"vesk.parser.query", "vesk.graph.query", "vesk.graph.write"}) {
    SCOPED_TRACE(method);
    {
      Client c = connect();
      ASSERT_TRUE(c.Send(toolRequest(method, root_)).ok());
      ASSERT_TRUE(Eventually([&] { return toolsLeft().size() == 1; }, kWait)) << d->Stderr();
    }
    EXPECT_TRUE(Eventually([&] { return toolsLeft().empty(); }, kWait))
        << "the tool still runs for a client that has gone";
    EXPECT_TRUE(Eventually([&] { return descriptors(pid) == idleFds; }, kWait))
        << descriptors(pid) << " descriptors, " << idleFds << " before";
  }
  expectServesAgainAndStops(*d, true);
}

// A client that only ends its sending half still waits for its answer: its
// query runs on while the hang-up of another client, seen meanwhile, ends
// that one's run, and then it gets its answer.
TEST_F(DaemonFloodTest, AClientThatHalfClosesStillGetsItsAnswer) {
  const std::string gate = root_ + "/gate";
  auto d = startWithFileLimit(1024, {"TAVIK_TOOLS_STANDIN_MATCH=parser query",
                                     "TAVIK_TOOLS_STANDIN_HOLD_UNTIL=" + gate});
  const std::string query = toolRequest("vesk.parser.query", root_);
  Client half = connect();
  ASSERT_TRUE(half.Send(query).ok());
  ASSERT_TRUE(Eventually([&] { return toolsLeft().size() == 1; }, kWait)) << d->Stderr();
  ASSERT_EQ(::shutdown(half.fd(), SHUT_WR), 0);
  // The daemon watches every connection for its hang-up at once: once this
  // one's is seen, the half-close before it has been looked at too.
  {
    Client gone = connect();
    ASSERT_TRUE(gone.Send(query).ok());
    ASSERT_TRUE(Eventually([&] { return toolsLeft().size() == 2; }, kWait)) << d->Stderr();
  }
  EXPECT_TRUE(Eventually([&] { return toolsLeft().size() == 1; }, kWait))
      << toolsLeft().size() << " tools run";

  testkit::WriteFile(gate, "");
  base::Result<json> answer = half.Response("tool", kWait);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  EXPECT_TRUE((*answer)["result"].is_object() || (*answer)["result"].is_array()) << answer->dump();
  EXPECT_TRUE(half.Closed(kWait));
  EXPECT_TRUE(Eventually([&] { return toolsLeft().empty(); }, kWait));
  expectServesAgainAndStops(*d, true);
}

// ---- abrupt ends ---------------------------------------------------------------

// SIGTERM while the tool analyses: the daemon ends at once with 0, kills the
// tool, removes its lock and socket, and leaves every record whole.
TEST_F(DaemonRobustTest, SigtermDuringAnalysis) {
  std::string fountain;
  for (int i = 1; i <= 40; ++i) fountain += fmt::format("INT. ROOM {} - DAY\n\nA room.\n\n", i);
  vesk::e2e::MakeProject(root_, R"({"scenes":[{"id":"s1"},{"id":"s2"}]})", fountain);
  // Five seconds per scene: the whole analysis would take 200 seconds, past
  // every deadline of this test.
  auto d = startSocket({"-poll", "50ms"}, {"TAVIK_TOOLS_STANDIN_DELAY_MS=5000"});
  const std::string analysis = root_ + "/metadata/analysis";
  auto storedFiles = [&] {
    std::vector<std::string> files;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(analysis, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".json") {
        files.push_back(it->path().string());
      }
    }
    return files;
  };
  ASSERT_TRUE(Eventually([&] { return !storedFiles().empty(); }, kWait)) << d->Stderr();
  ASSERT_FALSE(toolsLeft().empty()) << "the analysis still runs";

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
  EXPECT_NE(d->Stderr().find("[daemon] daemon.stopped: map[reason:signal "), std::string::npos)
      << d->Stderr();
  EXPECT_TRUE(toolsLeft().empty());
  EXPECT_FALSE(exists(lock_));
  EXPECT_FALSE(exists(socket_));
  EXPECT_EQ(undecodable(root_ + "/metadata/events.jsonl"), std::vector<std::string>{});
  EXPECT_GT(lineCount(root_ + "/metadata/events.jsonl"), 0);
  for (const std::string& f : storedFiles()) {
    SCOPED_TRACE(f);
    json doc = json::parse(testkit::ReadFile(f), nullptr, false);
    EXPECT_TRUE(doc.is_object());
  }
}

// An answer larger than the socket's bound on unsent output (16 MiB; here
// about 20 MB) reaches a client that reads it, whole. The signals carry long
// messages, so the answer is that large without the many thousands of
// signals that would take minutes to index in a sanitized build.
TEST_F(DaemonRobustTest, AnAnswerOverTheSocketBoundArrivesWhole) {
  constexpr int kSignals = 8000;
  const std::string longer(2200, 'x');
  std::string log;
  log.reserve(kSignals * 2500);
  for (int i = 0; i < kSignals; ++i) {
    const std::string id = fmt::format("01K{:023d}", i);
    log += fmt::format(
        R"({{"signalEventId":"E{}","signalId":"{}","eventType":"detected",)"
        R"("timestamp":"2026-01-02T03:04:05Z","signal":{{"signalId":"{}","severity":"high",)"
        R"("domain":"structure","scope":{{"kind":"scene","targets":["s{}"]}},)"
        R"("message":"Scene s{} needs a look: {}","provenance":{{}}}}}})"
        "\n",
        id, id, id, i, i, longer);
  }
  testkit::WriteFile(root_ + "/metadata/signals.jsonl", log);
  auto d = startQuietSocket({"-run-on-start=false"});
  Client c = connect();
  // A deadline, not a bound on speed: a sanitized build takes its time.
  base::Result<json> r = c.Call("vesk.getSignals", json::object(), std::chrono::minutes(3));
  ASSERT_TRUE(r.ok()) << r.error().Text() << "\n" << d->Stderr();
  ASSERT_EQ((*r)["ok"], true) << (*r)["error"].dump();
  EXPECT_GT(r->dump().size(), size_t{16} << 20) << "the answer passes the bound";
  const json& result = (*r)["result"];
  EXPECT_EQ(result["total"], kSignals);
  EXPECT_EQ(result["count"], kSignals);
  ASSERT_EQ(result["signals"].size(), static_cast<size_t>(kSignals));
  std::set<std::string> ids;
  for (const json& s : result["signals"]) ids.insert(s["signalId"].get<std::string>());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSignals));
  // The connection goes on serving.
  EXPECT_EQ(call(c, "vesk.ping")["ok"], true);

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

// A tool killed mid-analysis (kill -9: no last record of its own) leaves no
// run active in the status document: the run is marked ended with the
// process's exit status as soon as the daemon sees the tool gone, not when
// the daemon restarts.
TEST_F(DaemonRobustTest, AToolKilledMidRunLeavesNoRunActive) {
  std::string fountain;
  for (int i = 1; i <= 40; ++i) fountain += fmt::format("INT. ROOM {} - DAY\n\nA room.\n\n", i);
  vesk::e2e::MakeProject(root_, R"({"scenes":[{"id":"s1"},{"id":"s2"}]})", fountain);
  // Five seconds per scene: the analysis outlasts every deadline here. It is
  // asked for, not run at start-up: the watch loop that follows the runs
  // starts once the start-up analysis has ended.
  auto d = startSocket({"-poll", "50ms", "-run-on-start=false", "-debounce", "1h"},
                       {"TAVIK_TOOLS_STANDIN_DELAY_MS=5000"});
  Client c = connect();
  ASSERT_EQ(call(c, "vesk.analyze", {{"projectPath", root_}, {"wait", false}})["ok"], true);
  auto processes = [&] { return call(c, "vesk.getStatus")["result"]["analysisProcesses"]; };
  auto anyActive = [&] {
    json runs = processes();
    return std::any_of(runs.begin(), runs.end(), [](const json& r) { return r["active"] == true; });
  };
  ASSERT_TRUE(Eventually(anyActive, kWait)) << processes().dump();
  std::vector<base::testing::LiveProcess> tools = toolsLeft();
  ASSERT_EQ(tools.size(), 1u);
  ASSERT_EQ(::kill(tools[0].Pid, SIGKILL), 0);

  ASSERT_TRUE(Eventually([&] { return !anyActive(); }, kWait)) << processes().dump();
  json runs = processes();
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["exitCode"], -1);
  json status = call(c, "vesk.getStatus")["result"];
  EXPECT_EQ(status["analyzing"], false);
  EXPECT_EQ(status["runs"]["failed"], 1);

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

// helperTool: a tavik-tools at `bin` that leaves a helper holding its
// standard output, as a tool that starts a server on first use does, writes
// the helper's pid to `pids`, then becomes the stand-in.
std::string helperTool(const std::string& bin, const std::string& pids) {
  std::filesystem::create_directories(bin);
  const std::string script = bin + "/tavik-tools";
  testkit::WriteFile(script, "#!/bin/sh\nsleep 600 &\necho $! >> '" + pids + "'\nexec '" +
                                 testkit::Program("tavik-tools") + "' \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// The processes of `pids` that are still alive, each looked at by its own
// /proc entry, which stays quick on a loaded machine.
std::vector<pid_t> stillAlive(const std::vector<pid_t>& pids) {
  std::vector<pid_t> live;
  std::copy_if(pids.begin(), pids.end(), std::back_inserter(live), base::testing::Alive);
  return live;
}

// The pids written to `file`, one a line; the helpers that are still alive.
std::vector<pid_t> liveHelpers(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return stillAlive(pids);
}

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

// A tool that ends while a helper it started still holds its output: its
// query answers and its analysis job completes as soon as the tool itself
// is done, and the helper, in the tool's group, is killed with the run.
TEST_F(DaemonRobustTest, AToolsHelperHoldingItsOutputHoldsNeitherAnswerNorJob) {
  const std::string bin = dir_.Sub("bin");
  const std::string pids = dir_.Sub("helpers");
  const std::string tool = helperTool(bin, pids);
  const char* path = ::getenv("PATH");
  auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"},
                            {"TAVIK_TOOLS_PATH=" + tool,
                             "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  Client c = connect();
  // The helper sleeps for ten minutes: only a run that ends with the tool
  // answers within these deadlines.
  base::Result<json> query =
      c.Call("vesk.graph.query", {{"projectPath", root_}, {"subcommand", "entities"}}, kWait);
  ASSERT_TRUE(query.ok()) << query.error().Text() << "\n" << d->Stderr();
  EXPECT_EQ((*query)["ok"], true) << query->dump().substr(0, 300);

  subscribe(c, {"vesk.analysis.completed"});
  base::Result<json> job =
      c.Call("vesk.analyze", {{"projectPath", root_}, {"wait", true}}, kWait);
  ASSERT_TRUE(job.ok()) << job.error().Text() << "\n" << d->Stderr();
  EXPECT_EQ((*job)["ok"], true) << job->dump();
  EXPECT_EQ((*job)["result"]["exitCode"], 0) << job->dump();
  EXPECT_EQ(event(c, "vesk.analysis.completed")["exitCode"], 0);

  const bool gone = Eventually([&] { return liveHelpers(pids).empty(); }, kWait);
  killAll(liveHelpers(pids));
  EXPECT_TRUE(gone) << "a tool's helper outlived its run";
  std::ifstream in(pids);
  long first = 0;
  EXPECT_TRUE(in >> first) << "the tool ran no helper";
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

// A daemon killed outright while its tool runs leaves nothing of the tool's
// behind: not the tool, nor the helper the tool started, within 5 s.
TEST_F(DaemonRobustTest, ADaemonKilledOutrightLeavesNoProcessOfItsTool) {
  killedOutrightLeavesNothing(false);
}

// The same when the daemon's guard was killed first: the daemon starts a new
// one at once, told of the tool, and that one ends the helper after the
// daemon's death.
TEST_F(DaemonRobustTest, ADaemonKilledOutrightAfterItsGuardLeavesNoProcessOfItsTool) {
  killedOutrightLeavesNothing(true);
}

void DaemonRobustTest::killedOutrightLeavesNothing(bool guardFirst) {
  std::string fountain;
  for (int i = 1; i <= 40; ++i) fountain += fmt::format("INT. ROOM {} - DAY\n\nA room.\n\n", i);
  vesk::e2e::MakeProject(root_, R"({"scenes":[{"id":"s1"},{"id":"s2"}]})", fountain);
  const std::string bin = dir_.Sub("bin");
  const std::string pids = dir_.Sub("helpers");
  const std::string tool = helperTool(bin, pids);
  // The analysis holds after its first scene (the gate never opens).
  auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"},
                            {"TAVIK_TOOLS_PATH=" + tool, "TAVIK_TOOLS_STANDIN_GATE=" + dir_.Sub("gate")});
  Client c = connect();
  ASSERT_EQ(call(c, "vesk.analyze", {{"projectPath", root_}, {"wait", false}})["ok"], true);
  ASSERT_TRUE(Eventually([&] { return !liveHelpers(pids).empty() && !toolsLeft().empty(); }, kWait))
      << d->Stderr();
  // The tool and its helpers, known before the kill, are each looked at
  // directly in the five seconds: a look over every process can itself take
  // seconds on a loaded machine.
  std::vector<pid_t> watched = liveHelpers(pids);
  for (const auto& t : toolsLeft()) watched.push_back(t.Pid);
  if (guardFirst) {
    const std::vector<pid_t> guards = base::testing::GuardsOf(d->Pid());
    ASSERT_EQ(guards.size(), 1u);
    ASSERT_EQ(::kill(guards[0], SIGKILL), 0);
    // The new guard shows before it has been told of the tool: it holds the
    // tool's pidfd beside its socket once it has.
    ASSERT_TRUE(Eventually(
        [&] {
          const std::vector<pid_t> now = base::testing::GuardsOf(d->Pid());
          return now.size() == 1 && now[0] != guards[0] &&
                 base::testing::DescriptorTargets(now[0]).size() >= 2;
        },
        kWait))
        << "no new guard that holds the tool";
  }

  d->Signal(SIGKILL);
  EXPECT_EQ(d->Wait(kWait), 128 + SIGKILL);
  const bool gone = Eventually([&] { return stillAlive(watched).empty(); }, std::chrono::seconds(5));
  // Nothing else of the tool's either, however long the look takes.
  EXPECT_TRUE(Eventually([&] { return liveHelpers(pids).empty() && toolsLeft().empty(); }, kWait));
  std::vector<pid_t> left = stillAlive(watched);
  for (pid_t p : liveHelpers(pids)) left.push_back(p);
  for (const auto& t : toolsLeft()) left.push_back(t.Pid);
  killAll(left);
  EXPECT_TRUE(gone) << "left behind five seconds after the kill";
}

// A descriptor the daemon was given without close-on-exec by whoever started
// it (here a shell's `exec 7<file`) never reaches its tool.
TEST_F(DaemonRobustTest, ADescriptorTheDaemonInheritedNeverReachesItsTool) {
  std::string fountain;
  for (int i = 1; i <= 40; ++i) fountain += fmt::format("INT. ROOM {} - DAY\n\nA room.\n\n", i);
  vesk::e2e::MakeProject(root_, R"({"scenes":[{"id":"s1"},{"id":"s2"}]})", fountain);
  const std::string inherited = dir_.Sub("inherited");
  testkit::WriteFile(inherited, "not the tool's\n");
  const std::string target = std::filesystem::canonical(inherited).string();
  // The analysis holds after its first scene (the gate never opens).
  Args args{"-c", "exec 7<\"$1\"; shift; exec \"$@\"", "sh", inherited,
            testkit::Program("tavik-vesk")};
  for (const std::string& a :
       daemonArgs({"--quiet", "-ipc", "uds", "-run-on-start=false", "-debounce", "1h"})) {
    args.push_back(a);
  }
  auto d = testkit::Start("/bin/sh", args, options({"TAVIK_TOOLS_STANDIN_GATE=" + dir_.Sub("gate")}));
  ASSERT_TRUE(
      Eventually([&] { return Client::Connect(socket_, milliseconds(100)).ok(); }, kWait))
      << d->Stderr();
  auto holds = [&](pid_t pid) {
    const std::vector<std::string> targets = base::testing::DescriptorTargets(pid);
    return std::find(targets.begin(), targets.end(), target) != targets.end();
  };
  ASSERT_TRUE(holds(d->Pid())) << "the daemon was not given the descriptor";

  Client c = connect();
  ASSERT_EQ(call(c, "vesk.analyze", {{"projectPath", root_}, {"wait", false}})["ok"], true);
  std::vector<base::testing::LiveProcess> tools;
  ASSERT_TRUE(Eventually([&] { return !(tools = toolsLeft()).empty(); }, kWait)) << d->Stderr();
  for (const auto& tool : tools) {
    EXPECT_FALSE(holds(tool.Pid)) << "the tool holds the daemon's inherited descriptor";
    // Still running after the look: the descriptors were the tool's own.
    EXPECT_TRUE(base::testing::Alive(tool.Pid));
  }
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

// SIGKILL while clients change lifecycles: the log and the index stay whole,
// and the next daemon takes over the stale lock and socket.
TEST_F(DaemonRobustTest, SigkillDuringLifecycleChangesThenRestart) {
  withSignals();
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "50ms", "-debounce", "1h"});
  const std::string log = root_ + "/metadata/signals.jsonl";
  const int64_t before = lineCount(log);

  std::vector<std::thread> clients;
  for (int n = 0; n < 4; ++n) {
    clients.emplace_back([&, n] {
      base::Result<Client> c = Client::Connect(socket_);
      if (!c.ok()) return;
      const char* methods[] = {"vesk.signal.ack", "vesk.signal.defer", "vesk.signal.resolve",
                               "vesk.signal.ignore"};
      const char* ids[] = {"A", "B", "C"};
      // Until the daemon is gone.
      for (int i = 0;; ++i) {
        nlohmann::json params = {{"signalId", ids[(n + i) % 3]},
                                 {"note", fmt::format("client {} change {}", n, i)}};
        base::Result<nlohmann::json> r =
            i % 5 == 4 ? c->Call("vesk.index.rebuild", {}, kWait)
                       : c->Call(methods[(n + i) % 4], params, kWait);
        if (!r.ok()) return;
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return lineCount(log) >= before + 40; }, kWait));
  d->Signal(SIGKILL);
  EXPECT_EQ(d->Wait(kWait), 128 + SIGKILL);
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(undecodable(log), std::vector<std::string>{});
  json index = json::parse(testkit::ReadFile(root_ + "/indexes/feedback-state.json"), nullptr,
                           false);
  EXPECT_TRUE(index.is_object());
  ASSERT_TRUE(exists(lock_)) << "a killed daemon leaves its lock";
  ASSERT_TRUE(exists(socket_));

  // The next daemon: the lock's process is gone, so it takes over (no exit
  // 5), and the stale socket is replaced by a live one.
  auto next = startQuietSocket({"-run-on-start=false", "-poll", "50ms"});
  Client c = connect();
  json ping = call(c, "vesk.ping");
  EXPECT_EQ(ping["result"]["pong"], true);
  json lockDoc = json::parse(testkit::ReadFile(lock_));
  EXPECT_EQ(lockDoc["pid"], next->Pid());
  json signals = call(c, "vesk.getSignals");
  EXPECT_EQ(signals["result"]["total"], 3) << signals.dump();
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(kWait), 0) << next->Stderr();
  EXPECT_FALSE(exists(lock_));
  EXPECT_FALSE(exists(socket_));
}

// A tool that answers with far more than any answer may hold (1.5 GB, while
// the daemon takes at most 257 MiB of it) is killed at the bound: a query or
// an analysis fails naming the bound, the daemon's resident memory stays far
// below what the tool wrote, and SIGTERM, sent to the daemon alone while
// another such tool writes, still ends it within its usual time.
TEST_F(DaemonRobustTest, AToolAnswerPastTheBoundIsRefusedWithoutFillingTheMemory) {
  const std::string kRefused = "tool output exceeds the 257 MiB limit; the tool was stopped";
  const std::string big = "TAVIK_TOOLS_STANDIN_BIG_OUTPUT=1500000000";

  // 257 MiB go through a pipe before the tool is stopped: on a loaded
  // machine that can take minutes, which is no fault.
  testkit::RunOptions slow = options({big, "TAVIK_TOOLS_STANDIN_MATCH=bot analyze-screenplay"});
  slow.Timeout = std::chrono::minutes(3);
  testkit::RunResult once = testkit::Run(testkit::Program("tavik-vesk"), daemonArgs({"-once"}), slow);
  EXPECT_EQ(once.Status, 3) << once.Stderr;
  EXPECT_NE(once.Stderr.find(kRefused), std::string::npos) << once.Stderr;

  const std::string bin = dir_.Sub("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(testkit::Program("tavik-tools"), bin + "/tavik-tools");
  const char* path = ::getenv("PATH");
  auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"},
                            {big, "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});
  Client c = connect();
  const struct {
    const char* method;
    json params;
  } queries[] = {
      {"vesk.parser.query", {{"projectPath", root_}, {"queryType", "scenes"}}},
      {"vesk.graph.query", {{"projectPath", root_}, {"subcommand", "entities"}}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.method);
    // 257 MiB go through a pipe before the tool is stopped; on a loaded
    // machine that can take longer than the usual wait, which is no fault.
    base::Result<json> answer = c.Call(q.method, q.params, std::chrono::minutes(3));
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    const json& r = *answer;
    EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["message"], kRefused) << r.dump().substr(0, 300);
    EXPECT_TRUE(Eventually([&] { return toolsLeft().empty(); }, kWait)) << "the tool was not killed";
  }
  std::optional<int64_t> peakKB = statusKB(d->Pid(), "VmHWM");
  ASSERT_TRUE(peakKB.has_value());
  EXPECT_LT(*peakKB, int64_t{1} << 20) << "kB resident at the peak";

  ASSERT_TRUE(c.Send(json({{"id", "last"}, {"method", "vesk.parser.query"},
                            {"params", {{"projectPath", root_}, {"queryType", "scenes"}}}})
                         .dump())
                  .ok());
  ASSERT_TRUE(Eventually([&] { return !toolsLeft().empty(); }, kWait)) << d->Stderr();
  ASSERT_EQ(::kill(d->Pid(), SIGTERM), 0);
  EXPECT_EQ(d->Wait(kWait), 0) << "not stopped after SIGTERM";
  EXPECT_TRUE(Eventually([&] { return toolsLeft().empty(); }, kWait));
}

// Project files that claim gigabytes (sparse ones cost no disk) are refused
// by their size before they are read: the daemon starts on an 8 GiB story
// graph (which it reads for the scene count), its signal method sets a 3 GiB
// index aside for the log, and validation names the file, its size and the
// cap, while its resident memory stays far below a whole read.
TEST_F(DaemonRobustTest, ProjectFilesPastTheirCapAreRefusedUnread) {
  const std::string story = root_ + "/story/story.json";
  const std::string index = root_ + "/indexes/feedback-state.json";
  testkit::WriteFile(story, "{\"scenes\":[");
  ASSERT_EQ(::truncate(story.c_str(), off_t{8} << 30), 0);
  testkit::WriteFile(root_ + "/metadata/signals.jsonl", testkit::ReadFile(kThreeSignals));
  testkit::WriteFile(index, "{\"");
  ASSERT_EQ(::truncate(index.c_str(), off_t{3} << 30), 0);
  const std::string tooLarge = "too large: " + index + " (3221225472 bytes; limit 536870912)";

  auto d = startQuietSocket({"-run-on-start=false"});
  Client c = connect();
  json signals = call(c, "vesk.getSignals");
  EXPECT_EQ(signals["result"]["total"], 3) << signals.dump().substr(0, 300);
  json checked = call(c, "vesk.validate", {{"target", "feedback-index"}});
  EXPECT_NE(checked.dump().find("Failed to read file: " + tooLarge), std::string::npos)
      << checked.dump().substr(0, 600);
  EXPECT_EQ(call(c, "vesk.ping")["ok"], true);

  std::optional<int64_t> peakKB = statusKB(d->Pid(), "VmHWM");
  ASSERT_TRUE(peakKB.has_value());
  EXPECT_LT(*peakKB, 256 * 1024) << "kB resident at the peak";
}

// Logs that claim terabytes (sparse ones cost no disk) are refused by their
// size, unread, by every method that reads them, at once: the answer names
// the file, its size and the cap, nothing is appended to the log, and the
// daemon serves on.
TEST_F(DaemonRobustTest, LogsPastTheirCapAreRefusedUnread) {
  withSignals();
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "1h"});
  Client c = connect();
  constexpr off_t kLog = off_t{10} << 40;
  struct Case {
    std::string log;
    std::string method;
    json params;
    std::string message;  // in the answer; {path}: the log's path
  };
  const std::string tooLarge = "too large: {path} (10995116277760 bytes; limit 4294967296)";
  const std::vector<Case> cases = {
      {"signals.jsonl", "vesk.getSignals", json::object(),
       "\"message\":\"failed to read signals.jsonl: " + tooLarge},
      {"signals.jsonl", "vesk.signal.ack", {{"signalId", "A"}},
       "\"message\":\"failed to read signals.jsonl: " + tooLarge},
      {"signals.jsonl", "vesk.signal.resolve", {{"signalId", "B"}, {"note", "n"}},
       "\"message\":\"failed to read signals.jsonl: " + tooLarge},
      {"signals.jsonl", "vesk.index.rebuild", json::object(),
       "\"message\":\"failed to read signals.jsonl: " + tooLarge},
      {"signals.jsonl", "vesk.validate", {{"target", "signals"}},
       "Failed to read file: " + tooLarge},
      {"story-state.jsonl", "vesk.validate", {{"target", "story-state"}},
       "Failed to read file: " + tooLarge},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.log + " " + k.method);
    const std::string path = root_ + "/metadata/" + k.log;
    const std::string kept = exists(path) ? testkit::ReadFile(path) : "";
    testkit::WriteFile(path, "{\"");
    ASSERT_EQ(::truncate(path.c_str(), kLog), 0);
    json answer = call(c, k.method, k.params);
    std::string message = k.message;
    message.replace(message.find("{path}"), 6, path);
    EXPECT_NE(answer.dump().find(message), std::string::npos)
        << "want: " << message << "\ngot: " << answer.dump().substr(0, 600);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(kLog));
    testkit::WriteFile(path, kept);
  }
  EXPECT_EQ(call(c, "vesk.getSignals")["result"]["total"], 3);
}

// A client that asks for the signals of a long log (3 GiB, a sparse line
// without its line feed) and goes before the answer leaves no work behind:
// its read stops. Eight such clients together cost the daemon less processor
// time than two reads of the log to their end (read through, eight), its
// threads and processor time come to rest, and it answers a new client.
// Processor time is what the work takes however loaded the machine is;
// nothing here is timed. The log is read through once before the measure:
// the first read of a sparse file costs more than the next ones.
TEST_F(DaemonRobustTest, AClientThatGoesStopsItsRequestsRead) {
  const std::string log = root_ + "/metadata/signals.jsonl";
  testkit::WriteFile(log, "{\"");
  ASSERT_EQ(::truncate(log.c_str(), off_t{3} << 30), 0);
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "1h"});
  const int pid = d->Pid();
  auto cpu = [&] {
    std::optional<milliseconds> t = base::testing::CPUTime(pid);
    EXPECT_TRUE(t.has_value());
    return t.value_or(milliseconds(0));
  };
  // settled: the processor time once it has stopped growing (two looks half
  // a second apart agree), the threads back to `threadsAtRest`.
  auto settled = [&](int64_t threadsAtRest) {
    milliseconds last = cpu();
    EXPECT_TRUE(Eventually(
        [&] {
          std::this_thread::sleep_for(milliseconds(500));
          milliseconds now = cpu();
          const bool still = now == last && threads(pid) <= threadsAtRest;
          last = now;
          return still;
        },
        std::chrono::minutes(5)))
        << "the daemon is still busy";
    return last;
  };
  const int64_t atRest = idleThreads(pid);

  auto readThrough = [&] {
    Client whole = connect();
    json listed = call(whole, "vesk.getSignals");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    EXPECT_EQ(listed["result"]["total"], 0);
  };
  readThrough();
  // One read to the end, for the measure.
  const milliseconds before = settled(atRest);
  readThrough();
  const milliseconds oneRead = settled(atRest) - before;
  ASSERT_GT(oneRead.count(), 0);

  constexpr int kGone = 8;
  for (int i = 0; i < kGone; ++i) {
    Client gone = connect();
    ASSERT_TRUE(gone.Send(R"({"id":1,"method":"vesk.getSignals"})").ok());
  }
  const milliseconds left = settled(atRest) - before - oneRead;
  EXPECT_LT(left, oneRead * 2)
      << "the " << kGone << " requests whose clients went took " << left.count()
      << " ms of processor time; one read of the log to its end took " << oneRead.count()
      << " ms";

  Client next = connect();
  EXPECT_EQ(call(next, "vesk.ping")["result"]["pong"], true);
}

// A damaged index (garbage, a FIFO, one past its cap) never hides the log:
// "vesk.getSignals" lists the log's signals, the daemon's log says once that
// the index was set aside, validation still reports the index, and the next
// rebuild replaces it.
TEST_F(DaemonRobustTest, ADamagedIndexIsSetAsideForTheLog) {
  withSignals();
  const std::string index = root_ + "/indexes/feedback-state.json";
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "1h"});
  Client c = connect();
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string cause;   // of the set-aside notice
    std::string report;  // in the validation of the index
  };
  const std::vector<Case> cases = {
      {"garbage", [&] { testkit::WriteFile(index, "garbage"); },
       "invalid character 'g' looking for beginning of value",
       "Invalid JSON: invalid character 'g' looking for beginning of value"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0); },
       "not a regular file: " + index, "Failed to read file: not a regular file: " + index},
      {"past its cap",
       [&] {
         testkit::WriteFile(index, "{\"");
         ASSERT_EQ(::truncate(index.c_str(), off_t{3} << 30), 0);
       },
       "too large: " + index + " (3221225472 bytes; limit 536870912)",
       "Failed to read file: too large: " + index + " (3221225472 bytes; limit 536870912)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(call(c, "vesk.index.rebuild")["ok"], true);
    std::filesystem::remove(index);
    k.plant();
    const std::string notice =
        "Error: feedback index unreadable (" + k.cause + "); read the signal log\n";
    for (int i = 0; i < 2; ++i) {
      json listed = call(c, "vesk.getSignals");
      EXPECT_EQ(listed["result"]["total"], 3) << listed.dump().substr(0, 300);
    }
    json checked = call(c, "vesk.validate", {{"target", "feedback-index"}});
    EXPECT_NE(checked.dump().find(k.report), std::string::npos) << checked.dump().substr(0, 600);
    EXPECT_TRUE(d->WaitForOutput(notice, kWait, true)) << d->Stderr();

    json rebuilt = call(c, "vesk.index.rebuild");
    EXPECT_EQ(rebuilt["result"]["signalCount"], 3) << rebuilt.dump();
    EXPECT_TRUE(std::filesystem::is_regular_file(index));
    EXPECT_TRUE(json::parse(testkit::ReadFile(index), nullptr, false).is_object());
    EXPECT_EQ(call(c, "vesk.getSignals")["result"]["total"], 3);
    // Said once, however many requests met the index.
    const std::string said = d->Stderr();
    size_t times = 0;
    for (size_t at = said.find(notice); at != std::string::npos; at = said.find(notice, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, 1u) << said;
  }
}

// The daemon writes its lock and socket into metadata/ and the index into
// indexes/ only when each is a directory of its own: a link in the place of
// either, or a file in that of indexes/, keeps it from starting, naming it,
// before its lock or socket is made; a link put in the place of indexes/
// once it serves fails the methods that write the index, naming the link;
// and nothing lands where a link leads.
TEST_F(DaemonRobustTest, ALinkedMetadataOrIndexDirectoryIsNeverWrittenThrough) {
  const std::string log = testkit::ReadFile(kThreeSignals);
  testkit::WriteFile(root_ + "/metadata/signals.jsonl", log);
  const std::string id = json::parse(log.substr(0, log.find('\n')))["signalId"];
  struct Case {
    std::string linked;
    std::string method;  // empty: the start itself is refused
    json params;
    std::string what;    // the start's refusal: the directory it names
  } cases[] = {
      {"metadata", "", json::object(), "metadata"},
      {"indexes", "", json::object(), "indexes"},
      {"indexes", "vesk.index.rebuild", json::object(), ""},
      {"indexes", "vesk.signal.ack", {{"signalId", id}}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked + " " + c.method);
    const std::string path = root_ + "/" + c.linked;
    const std::string outside = dir_.Sub("outside-" + std::to_string(++n));
    auto link = [&] {
      std::filesystem::create_directories(path);
      std::filesystem::rename(path, outside);
      std::filesystem::create_directory_symlink(outside, path);
    };
    const std::string refused = "is a symbolic link: " + path;

    if (c.method.empty()) {
      link();
      const auto before = testkit::StoredFiles(outside);
      testkit::RunResult r = run({"-ipc", "uds"});
      EXPECT_EQ(r.Status, 3);
      const std::string want =
          "Error: failed to create " + c.what + " directory: " + refused + "\n";
      EXPECT_EQ(r.Stderr.substr(0, want.size()), want) << r.Stderr;
      EXPECT_EQ(r.Stdout, "");
      EXPECT_FALSE(exists(lock_)) << "the lock was taken";
      EXPECT_FALSE(exists(socket_)) << "the socket was made";
      EXPECT_EQ(testkit::StoredFiles(outside), before);
    } else {
      auto d = startQuietSocket({"-run-on-start=false"});
      link();
      const auto before = testkit::StoredFiles(outside);
      Client client = connect();
      json r = call(client, c.method, c.params);
      EXPECT_EQ(r["ok"], false) << r.dump();
      EXPECT_NE(r["error"]["message"].get<std::string>().find(refused), std::string::npos)
          << r.dump();
      d->Signal(SIGTERM);
      EXPECT_EQ(d->Wait(kWait), 0);
      EXPECT_EQ(testkit::StoredFiles(outside), before);
    }
    std::filesystem::remove(path);
    std::filesystem::rename(outside, path);
  }

  // A file where indexes/ goes is refused the same way, and left as it is.
  const std::string indexes = root_ + "/indexes";
  std::filesystem::remove_all(indexes);
  testkit::WriteFile(indexes, "not a directory");
  testkit::RunResult r = run({"-ipc", "uds"});
  EXPECT_EQ(r.Status, 3);
  const std::string want =
      "Error: failed to create indexes directory: not a directory: " + indexes + "\n";
  EXPECT_EQ(r.Stderr.substr(0, want.size()), want) << r.Stderr;
  EXPECT_FALSE(exists(lock_)) << "the lock was taken";
  EXPECT_FALSE(exists(socket_)) << "the socket was made";
  EXPECT_EQ(testkit::ReadFile(indexes), "not a directory");
}

// A tool whose answer is 250 MB of tiny values ([0,0,...]), under the byte
// bound but tens of millions of values, which would take gigabytes once
// decoded: the analysis, the parser query and the graph query are each
// refused naming the value limit, and the daemon's resident memory stays
// under 1 GiB throughout.
TEST_F(DaemonRobustTest, AToolAnswerOfTinyValuesIsRefusedWithinTheValueBudget) {
  const std::string kRefused = "tool answer exceeds the 2,000,000-value limit";
  // 250,000,001 bytes: "[" then "0," repeated, then "0]".
  const std::string bin = dir_.Sub("bin");
  std::filesystem::create_directories(bin);
  const std::string tool = bin + "/tavik-tools";
  testkit::WriteFile(tool,
                     "#!/bin/sh\n"
                     "printf '['\n"
                     "yes 0, | tr -d '\\n' | head -c 249999998\n"
                     "printf '0]'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* path = ::getenv("PATH");
  const std::vector<std::string> env = {"TAVIK_TOOLS_PATH=" + tool,
                                        "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")};
  // 250 MB through a pipe can take minutes on a loaded machine.
  const auto kSlow = std::chrono::minutes(3);

  testkit::RunOptions onceOptions = options(env);
  onceOptions.Timeout = kSlow;
  testkit::RunResult once =
      testkit::Run(testkit::Program("tavik-vesk"), daemonArgs({"-once"}), onceOptions);
  EXPECT_EQ(once.Status, 3) << once.Stderr;
  EXPECT_NE(once.Stderr.find("analysis invocation failed: " + kRefused), std::string::npos)
      << once.Stderr;

  auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"}, env);
  Client c = connect();
  const struct {
    const char* method;
    json params;
  } queries[] = {
      {"vesk.parser.query", {{"projectPath", root_}, {"queryType", "scenes"}}},
      {"vesk.graph.query", {{"projectPath", root_}, {"subcommand", "entities"}}},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.method);
    base::Result<json> answer = c.Call(q.method, q.params, kSlow);
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    const json& r = *answer;
    EXPECT_EQ(r["ok"], false) << r.dump().substr(0, 300);
    EXPECT_EQ(r["error"]["message"], kRefused) << r.dump().substr(0, 300);
  }
  std::optional<int64_t> peakKB = statusKB(d->Pid(), "VmHWM");
  ASSERT_TRUE(peakKB.has_value());
  EXPECT_LT(*peakKB, int64_t{1} << 20) << "kB resident at the peak";
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

}  // namespace
