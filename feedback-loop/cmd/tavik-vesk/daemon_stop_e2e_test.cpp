// The built daemon's ends: whatever it is doing when it is told to stop (a
// running and a queued waited job, a graph query or write whose tool takes
// long), every client gets its answer before "daemon.stopped" and the close,
// no tool outlives the daemon, and the lock and socket files go; a daemon
// killed outright takes its tool with it. No timing is asserted; every wait
// has a deadline.
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.h"

namespace {

using base::testing::Eventually;
using nlohmann::json;

class DaemonStopTest : public vesk::e2e::DaemonFixture {
 protected:
  // describe: one line a client read, in the few words the order tests
  // compare: "res <id> exitCode=<n> canceled=<b>" or "res <id> <code>", and
  // "evt <topic>" (with exitCode and canceled for a completion).
  static std::string describe(const std::string& line) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return "unreadable: " + line;
    auto outcome = [](const json& r) {
      return fmt::format(" exitCode={} canceled={}", r.value("exitCode", -999),
                         r.value("canceled", false));
    };
    if (j.value("type", "") == "res") {
      std::string id = j["id"].is_string() ? j["id"].get<std::string>() : j["id"].dump();
      if (j.value("ok", false)) return "res " + id + outcome(j["result"]);
      return "res " + id + " " + j["error"].value("code", "?") + " " +
             j["error"].value("message", "?");
    }
    std::string topic = j.value("topic", "?");
    if (topic == "vesk.analysis.completed") return "evt " + topic + outcome(j["data"]);
    return "evt " + topic;
  }
  // readToClose: every line `c` reads until the daemon closes it.
  static std::vector<std::string> readToClose(Client& c) {
    EXPECT_TRUE(c.Closed(kWait)) << "the daemon did not close the connection";
    std::vector<std::string> lines;
    for (const std::string& l : c.Pending()) lines.push_back(describe(l));
    return lines;
  }
};

// Rounds of the stop test: a few in ./dev test; bench/daemon/stops runs 50.
int stopRounds() {
  const char* n = ::getenv("TAVIK_DAEMON_STOP_ROUNDS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 3;
}

// A stop (SIGTERM, or "vesk.stop" from a third client, in turns) while one
// waited analysis runs and another waits in the queue: each waiter reads its
// answer, then the completion of the canceled run, then "daemon.stopped",
// then the close; the daemon exits 0 and leaves neither lock nor socket.
TEST_F(DaemonStopTest, EveryWaiterReadsItsAnswerThenTheCompletionThenStopped) {
  const json wait = {{"projectPath", root_}, {"wait", true}};
  json queued = wait;
  queued["allowQueue"] = true;
  const std::vector<std::string> canceledRun = {
      "evt vesk.analysis.completed exitCode=130 canceled=true", "evt daemon.stopped"};
  const int rounds = stopRounds();
  for (int round = 0; round < rounds; ++round) {
    const bool bySignal = round % 2 == 0;
    SCOPED_TRACE(fmt::format("round {} of {}, {}", round + 1, rounds,
                             bySignal ? "SIGTERM" : "vesk.stop"));
    // The tool waits ten minutes before it does anything: the run is still
    // going when the stop comes.
    auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"},
                              {"TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
    Client watcher = connect();
    subscribe(watcher, {"vesk.analysis.started"});
    Client running = connect();
    Client waiting = connect();
    for (Client* c : {&running, &waiting}) {
      subscribe(*c, {"vesk.analysis.completed", "daemon.stopped"});
    }
    ASSERT_TRUE(running
                    .Send(json({{"id", "running"}, {"method", "vesk.analyze"}, {"params", wait}})
                              .dump())
                    .ok());
    event(watcher, "vesk.analysis.started");
    ASSERT_TRUE(waiting
                    .Send(json({{"id", "queued"}, {"method", "vesk.analyze"}, {"params", queued}})
                              .dump())
                    .ok());
    ASSERT_TRUE(Eventually([&] {
      return call(watcher, "vesk.getStatus")["result"].value("queued", 0) == 1;
    }, kWait));

    if (bySignal) {
      d->Signal(SIGTERM);
    } else {
      EXPECT_EQ(call(watcher, "vesk.stop")["result"]["stopping"], true);
    }
    std::vector<std::string> want = {"res running exitCode=130 canceled=true"};
    want.insert(want.end(), canceledRun.begin(), canceledRun.end());
    EXPECT_EQ(readToClose(running), want);
    want = {"res queued CANCELED operation canceled"};
    want.insert(want.end(), canceledRun.begin(), canceledRun.end());
    EXPECT_EQ(readToClose(waiting), want);
    EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
    EXPECT_FALSE(exists(lock_));
    EXPECT_FALSE(exists(socket_));
    EXPECT_TRUE(toolsLeft().empty());
    if (::testing::Test::HasFailure()) break;
  }
}

// A graph query or write whose tool would take 30 s does not hold the stop
// up: its tool is killed, its caller gets an error answer, and the daemon
// exits 0 without its lock and socket files.
TEST_F(DaemonStopTest, AGraphToolCallIsCutShortByTheStop) {
  const std::string path = withToolOnPath();
  struct Case {
    std::string method;
    json params;
    bool bySignal;
  } cases[] = {
      {"vesk.graph.query", {{"projectPath", root_}, {"subcommand", "entities"}}, true},
      {"vesk.graph.write",
       {{"projectPath", root_}, {"entityType", "Person"}, {"data", {{"name", "Ann"}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto d = startQuietSocket(
        {"-run-on-start=false", "-debounce", "1h"},
        {path, "TAVIK_TOOLS_STANDIN_MATCH=graph " + c.method.substr(c.method.rfind('.') + 1),
         "TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
    Client caller = connect();
    ASSERT_TRUE(
        caller.Send(json({{"id", "tool"}, {"method", c.method}, {"params", c.params}}).dump()).ok());
    ASSERT_TRUE(Eventually([&] { return !toolsLeft().empty(); }, kWait)) << d->Stderr();
    if (c.bySignal) {
      d->Signal(SIGTERM);
    } else {
      Client stopper = connect();
      EXPECT_EQ(call(stopper, "vesk.stop")["result"]["stopping"], true);
    }
    EXPECT_EQ(readToClose(caller),
              std::vector<std::string>{"res tool IO_ERROR daemon is stopping"});
    EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
    EXPECT_FALSE(exists(lock_));
    EXPECT_FALSE(exists(socket_));
    EXPECT_TRUE(toolsLeft().empty());
  }
}

// SIGTERM over and over until the daemon is gone, as a killed workbench's
// daemon child gets it (its parent-death signal comes once for each of the
// workbench's threads as they end, the last ones while it is already
// stopping): the stop still removes the socket and the lock. The daemon may
// end by a signal that comes once they are gone.
TEST_F(DaemonStopTest, SignalsThatKeepComingWhileItStopsLeaveNoLockOrSocket) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round + 1));
    auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"});
    // Through a pidfd: no signal reaches another process that takes the pid
    // once the daemon is reaped.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, d->Pid(), 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    std::atomic<bool> ended = false;
    std::thread flood([&] {
      while (!ended.load() &&
             ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0) {
      }
    });
    const std::optional<int> status = d->Wait(kWait);
    ended = true;
    flood.join();
    ::close(pidfd);
    ASSERT_TRUE(status.has_value()) << "not stopped by SIGTERM";
    EXPECT_TRUE(*status == 0 || *status == 128 + SIGTERM) << *status << "\n" << d->Stderr();
    EXPECT_FALSE(exists(socket_)) << "the socket is left";
    EXPECT_FALSE(exists(lock_)) << "the lock is left";
    if (::testing::Test::HasFailure()) break;
  }
}

// A package moved (renamed) while its daemon runs takes the daemon's lock and
// socket files along; the stop, by SIGTERM or by "vesk.stop" on the socket at
// its new place, removes them there, and the old place holds none either.
TEST_F(DaemonStopTest, APackageMovedWhileItsDaemonRunsKeepsNoLockOrSocket) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "vesk.stop");
    root_ = dir_.Sub(bySignal ? "Tide" : "Pier");
    vesk::e2e::MakeProject(root_);
    lock_ = root_ + "/metadata/.tavik-vesk.daemon.lock";
    socket_ = root_ + "/metadata/tavik-vesk.sock";
    auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"});
    ASSERT_TRUE(exists(lock_));
    {
      // Moved once the daemon serves: its socket takes connections a moment
      // before it has noted where the file is, which a busy machine stretches.
      Client c = connect();
      EXPECT_EQ(call(c, "vesk.ping")["ok"], true);
    }
    const std::string moved = root_ + " moved";
    ASSERT_EQ(::rename(root_.c_str(), moved.c_str()), 0) << std::strerror(errno);
    if (bySignal) {
      d->Signal(SIGTERM);
    } else {
      base::Result<Client> c = Client::Connect(moved + "/metadata/tavik-vesk.sock");
      ASSERT_TRUE(c.ok()) << c.error().Text();
      EXPECT_EQ(call(*c, "vesk.stop")["result"]["stopping"], true);
    }
    EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
    for (const std::string& place : {root_, moved}) {
      EXPECT_FALSE(exists(place + "/metadata/.tavik-vesk.daemon.lock")) << place;
      EXPECT_FALSE(exists(place + "/metadata/tavik-vesk.sock")) << place;
    }
    EXPECT_TRUE(exists(moved + "/story/story.json"));
    if (::testing::Test::HasFailure()) break;
  }
}

// A daemon killed outright cannot stop its tool itself: the tool gets SIGTERM
// as its parent dies and ends with it.
TEST_F(DaemonStopTest, AKilledDaemonTakesItsToolAlong) {
  auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"},
                            {"TAVIK_TOOLS_STANDIN_DELAY_MS=600000"});
  Client c = connect();
  json r = call(c, "vesk.analyze",
                {{"projectPath", root_}, {"operation", "analyze-all-scenes"}, {"wait", false}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_TRUE(Eventually([&] { return !toolsLeft().empty(); }, kWait)) << d->Stderr();
  d->Signal(SIGKILL);
  EXPECT_EQ(d->Wait(kWait), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return toolsLeft().empty(); }, kWait))
      << "the tool outlived its daemon";
}

}  // namespace
