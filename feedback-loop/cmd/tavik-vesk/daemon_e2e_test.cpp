// Runs the built `tavik-vesk daemon` on temporary projects, with the offline
// stand-in of tavik-tools as its tool, over standard input/output and over a
// socket. Every wait has a deadline; a daemon still running when its handle
// goes is killed and reaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "testing/flock_holder.h"

namespace {

using base::testing::Eventually;
using std::chrono::milliseconds;

using DaemonE2ETest = vesk::e2e::DaemonFixture;

TEST_F(DaemonE2ETest, StartUpFailures) {
  const std::string fountain = root_ + "/text.fountain";
  std::optional<base::Result<base::Fd>> held;  // a flock this test holds
  struct Case {
    std::string name;
    std::function<void()> setUp;
    Args flags;
    int status;
    std::string stderrStart;
  };
  const Case cases[] = {
      {"unsupported transport", [] {}, {"-ipc", "ws"}, 1,
       "Error: unsupported IPC transport 'ws' (supported: stdio, uds)\n"},
      {"padded transport as written", [] {}, {"-ipc", " WS "}, 1,
       "Error: unsupported IPC transport ' WS ' (supported: stdio, uds)\n"},
      // This test holds the lock's flock, as a running daemon does, on a
      // file for its owner alone, as a daemon makes it.
      {"a lock another holds",
       [&] {
         testkit::WriteFile(lock_, R"({"pid":)" + std::to_string(getpid()) + "}\n");
         ASSERT_EQ(::chmod(lock_.c_str(), 0600), 0);
         held = base::files::OpenLocked(lock_, O_RDONLY, 0, base::files::LockMode::kTryOnce);
       },
       {"-ipc", "ws"}, 5,
       "Error: project is already locked by another daemon (pid " + std::to_string(getpid()) +
           ", lock file " + lock_ + ")\n"},
      {"a lock another holds before writing its pid",
       [&] {
         testkit::WriteFile(lock_, "");
         ASSERT_EQ(::chmod(lock_.c_str(), 0600), 0);
         held = base::files::OpenLocked(lock_, O_RDONLY, 0, base::files::LockMode::kTryOnce);
       },
       {"-ipc", "ws"}, 5,
       "Error: project is already locked by another daemon (lock file " + lock_ + ")\n"},
      // Readable by others, as older daemons made it: held by a process of
      // ours all the same.
      {"a lock others can read, held by us",
       [&] {
         testkit::WriteFile(lock_, R"({"pid":)" + std::to_string(getpid()) + "}\n");
         ASSERT_EQ(::chmod(lock_.c_str(), 0644), 0);
         held = base::files::OpenLocked(lock_, O_RDONLY, 0, base::files::LockMode::kTryOnce);
       },
       {"-ipc", "ws"}, 5,
       "Error: project is already locked by another daemon (pid " + std::to_string(getpid()) +
           ", lock file " + lock_ + ")\n"},
      // No daemon holds a FIFO: the user is told what stands there instead.
      {"a FIFO in the lock's place",
       [&] {
         std::filesystem::create_directories(root_ + "/metadata");
         ASSERT_EQ(::mkfifo(lock_.c_str(), 0644), 0);
       },
       {}, 5, "Error: lock file is not a regular file: " + lock_ + "\n"},
      {"no story graph", [&] { std::filesystem::remove(root_ + "/story/story.json"); }, {}, 2,
       "Error: project is missing required files story/story.json or text.fountain\n"},
      {"a file named metadata", [&] { testkit::WriteFile(root_ + "/metadata", "x"); }, {}, 3,
       "Error: failed to create metadata directory: mkdir " + root_ +
           "/metadata: not a directory\n"},
      {"a file at the socket path", [] {}, {"-ipc", "uds", "-ipc-addr", fountain}, 3,
       "Error: failed to create UDS listener: ipc path exists and is not a socket: " + fountain +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/metadata");
    vesk::e2e::MakeProject(root_);
    c.setUp();
    testkit::RunResult r = run(c.flags);
    held.reset();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Stderr.substr(0, c.stderrStart.size()), c.stderrStart) << r.Stderr;
    EXPECT_EQ(r.Stdout, "");
    if (c.status != 5) {
      EXPECT_FALSE(exists(lock_)) << "the lock is released";
    }
  }
  // The unsupported transport is refused after the lock was taken: the
  // missing metadata directory was made for it.
  std::filesystem::remove_all(root_ + "/metadata");
  ASSERT_EQ(run({"-ipc", "ws"}).Status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/metadata"));
}

// A lock file whose flock no one holds is taken over whatever it says: the
// pid of a running process that is no daemon (after a reboot the recorded
// pid often names one), nothing, garbage.
TEST_F(DaemonE2ETest, LocksNoDaemonHoldsAreTakenOver) {
  auto sleeper = testkit::Start("sleep", {"600"});
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"the pid of a running sleep", R"({"pid":)" + std::to_string(sleeper->Pid()) +
                                         R"(,"startedAt":"2026-01-01T00:00:00Z"})" + "\n"},
      {"an empty file", ""},
      {"garbage", "garbage\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(lock_, c.content);
    auto d = startQuietSocket({"-run-on-start=false"});
    EXPECT_EQ(json::parse(testkit::ReadFile(lock_), nullptr, false)["pid"], d->Pid())
        << testkit::ReadFile(lock_);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
    EXPECT_FALSE(exists(lock_));
  }
  EXPECT_FALSE(sleeper->Wait(milliseconds(0)).has_value()) << "the sleep was left alone";
}

// A daemon's lock file readable by others (as older daemons made it) keeps a
// second daemon out all the same: refused with status 5, the file left as it
// was, the first daemon serving on. The same file held by another user
// proves no daemon of ours: a start replaces it and serves.
TEST_F(DaemonE2ETest, ALockOthersCanReadIsRefusedWhileOursHoldItAndReplacedWhenAnotherUserDoes) {
  auto first = startQuietSocket({"-run-on-start=false"});
  ASSERT_EQ(::chmod(lock_.c_str(), 0644), 0);
  const std::string content = testkit::ReadFile(lock_);
  struct stat before {};
  ASSERT_EQ(::stat(lock_.c_str(), &before), 0);

  // A transport it would refuse once the lock were taken: were it taken, the
  // start would end at once rather than serve.
  testkit::RunResult second = run({"-ipc", "ws"});
  EXPECT_EQ(second.Status, 5) << second.Stderr;
  EXPECT_EQ(second.Stderr, "Error: project is already locked by another daemon (pid " +
                               std::to_string(first->Pid()) + ", lock file " + lock_ + ")\n");
  struct stat after {};
  ASSERT_EQ(::stat(lock_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(testkit::ReadFile(lock_), content);
  Client c = connect();
  EXPECT_EQ(call(c, "vesk.getStatus")["result"]["ipc"], "uds");
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(kWait), 0) << first->Stderr();
  EXPECT_FALSE(exists(lock_));

  if (::geteuid() != 0) GTEST_SKIP() << "playing another user takes root";
  testkit::WriteFile(lock_, content);
  ASSERT_EQ(::chmod(lock_.c_str(), 0644), 0);
  ASSERT_EQ(::stat(lock_.c_str(), &before), 0);
  testkit::FlockHeldAs nobody(lock_, 65534, 65534);
  auto taker = startQuietSocket({"-run-on-start=false"});
  ASSERT_EQ(::stat(lock_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(json::parse(testkit::ReadFile(lock_), nullptr, false)["pid"], taker->Pid());
  taker->Signal(SIGTERM);
  EXPECT_EQ(taker->Wait(kWait), 0) << taker->Stderr();
  EXPECT_FALSE(exists(lock_));
}

// Two daemons started at once on a free lock, or on one left stale: exactly
// one serves, the other is refused with status 5.
TEST_F(DaemonE2ETest, TwoDaemonsRacingForOneLockEndWithOne) {
  for (const char* content : {"", "{\"pid\":1}\n"}) {
    SCOPED_TRACE(content);
    std::filesystem::remove(lock_);
    if (*content != '\0') testkit::WriteFile(lock_, content);
    std::unique_ptr<testkit::Running> both[2] = {start({"-run-on-start=false"}),
                                                 start({"-run-on-start=false"})};
    // The one refused ends; the one serving runs until told to stop.
    std::optional<int> ended[2];
    ASSERT_TRUE(Eventually(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (!ended[i]) ended[i] = both[i]->Wait(milliseconds(0));
          }
          return ended[0].has_value() || ended[1].has_value();
        },
        kWait));
    ASSERT_NE(ended[0].has_value(), ended[1].has_value()) << "exactly one ended";
    const int loser = ended[0] ? 0 : 1;
    testkit::Running& winner = *both[1 - loser];
    // A look without waiting sees the exit before the last of its output is
    // read; waiting again reads that output to its end.
    ASSERT_EQ(both[loser]->Wait(kWait), ended[loser]);
    EXPECT_EQ(*ended[loser], 5) << both[loser]->Stderr();
    EXPECT_EQ(both[loser]->Stderr().rfind("Error: project is already locked by another daemon (", 0),
              0u)
        << both[loser]->Stderr();
    ASSERT_TRUE(winner.WaitForOutput("[daemon] daemon.started: ", kWait, true)) << winner.Stderr();
    EXPECT_FALSE(winner.Wait(milliseconds(0)).has_value());
    EXPECT_EQ(json::parse(testkit::ReadFile(lock_), nullptr, false)["pid"], winner.Pid());
    winner.Signal(SIGTERM);
    EXPECT_EQ(winner.Wait(kWait), 0) << winner.Stderr();
    EXPECT_FALSE(exists(lock_));
  }
}

// The workbench's command line: the socket in the metadata directory, the
// flags reported as written, no analysis until something changes; "vesk.stop"
// answers, "daemon.stopped" reaches the subscriber, and lock and socket go.
TEST_F(DaemonE2ETest, SocketStartReportAndStop) {
  auto d = startSocket({"-ipc-addr", "", "-watch=true", "-run-on-start=false", "-poll", "10ms",
                        "-debounce", "1m30s"});
  ASSERT_TRUE(exists(socket_));
  ASSERT_TRUE(exists(lock_));
  EXPECT_NE(d->Stderr().find("[daemon] daemon.started: map[debounce:1m30s engine:deterministic "
                             "executor:" +
                             testkit::Program("tavik-tools") + " ipc:uds ipcAddr:" + socket_ +
                             " poll:10ms project:" + root_ + " watch:true]\n"),
            std::string::npos)
      << d->Stderr();

  Client c = connect();
  subscribe(c, {"daemon.stopped", "vesk.analysis.started"});
  // Several ticks pass: still no analysis.
  std::this_thread::sleep_for(milliseconds(300));
  json status = call(c, "vesk.getStatus");
  EXPECT_EQ(status["result"]["runs"]["total"], 0) << status.dump();
  EXPECT_EQ(status["result"]["ipc"], "uds");

  json stop = call(c, "vesk.stop");
  EXPECT_EQ(stop["result"], json({{"stopping", true}}));
  json stopped = event(c, "daemon.stopped");
  EXPECT_EQ(stopped, json::parse(R"({"reason":"signal","runs":{"total":0,"succeeded":0,)"
                                 R"("partial":0,"failed":0}})"));
  EXPECT_TRUE(c.Closed(kWait));
  EXPECT_EQ(d->Wait(kWait), 0);
  EXPECT_EQ(c.Pending().size(), 0u) << "no analysis started";
  EXPECT_FALSE(exists(lock_));
  EXPECT_FALSE(exists(socket_));
}

TEST_F(DaemonE2ETest, UpperCaseTransportIsReportedAsWritten) {
  auto u = start({"-ipc", "UDS", "-run-on-start=false"});
  ASSERT_TRUE(u->WaitForOutput("[daemon] daemon.started: ", kWait, true)) << u->Stderr();
  EXPECT_NE(u->Stderr().find(" ipc:UDS ipcAddr:" + socket_ + " "), std::string::npos)
      << u->Stderr();
  u->Signal(SIGINT);
  EXPECT_EQ(u->Wait(kWait), 0);
  EXPECT_NE(u->Stderr().find("[daemon] daemon.stopped: map[reason:signal "), std::string::npos);
  EXPECT_FALSE(exists(socket_));
}

// A socket path longer than a socket address holds (107 bytes), the default
// one of a project deep in the tree or one given with -ipc-addr, is refused
// naming its length, the limit and -ipc-addr, status 3, before the lock or
// the metadata directory is made; a shorter -ipc-addr serves the project.
TEST_F(DaemonE2ETest, ASocketPathTooLongForTheAddressIsRefusedBeforeAnythingIsMade) {
  const std::string shallow = root_;
  const std::string deep = dir_.Sub(std::string(100, 'd'));
  vesk::e2e::MakeProject(deep);
  struct Case {
    std::string name;
    std::string root;
    Args flags;
    std::string socket;
  } cases[] = {
      {"the default socket of a deep project", deep, {}, deep + "/metadata/tavik-vesk.sock"},
      {"a long -ipc-addr", shallow, {"-ipc-addr", dir_.Sub(std::string(100, 's') + ".sock")},
       dir_.Sub(std::string(100, 's') + ".sock")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.socket.size(), 107u);
    root_ = c.root;
    Args flags{"-ipc", "uds"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    testkit::RunResult r = run(flags);
    EXPECT_EQ(r.Status, 3);
    EXPECT_EQ(r.Stderr, "Error: socket path too long: " + c.socket + " (" +
                            std::to_string(c.socket.size()) +
                            " bytes; limit 107); choose a shorter one with -ipc-addr\n");
    EXPECT_EQ(r.Stdout, "");
    EXPECT_FALSE(exists(c.root + "/metadata")) << "no lock, no socket, no directory made";
    EXPECT_FALSE(exists(c.socket));
  }

  root_ = deep;
  lock_ = deep + "/metadata/.tavik-vesk.daemon.lock";
  socket_ = dir_.Sub("short.sock");
  auto d = startQuietSocket({"-ipc-addr", socket_, "-run-on-start=false"});
  Client c = connect();
  EXPECT_EQ(call(c, "vesk.ping")["ok"], true);
  EXPECT_TRUE(exists(lock_));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
  EXPECT_FALSE(exists(socket_));
  EXPECT_FALSE(exists(lock_));
}

// Standard input/output: SIGTERM while watching ends with "daemon.stopped"
// "signal" to the subscribed client, status 0, and no lock file.
TEST_F(DaemonE2ETest, StdioSigtermWhileWatching) {
  auto d = start({"-run-on-start=false", "-poll", "50ms"});
  d->WriteStdin(R"({"id":1,"method":"vesk.subscribe","params":{"topics":["daemon.stopped"]}})"
                "\n");
  ASSERT_TRUE(d->WaitForOutput(R"("id":1,"ok":true)", kWait)) << d->Stdout() << d->Stderr();
  // The two streams are read apart: the answer may be read before the
  // startup line written ahead of it.
  ASSERT_TRUE(d->WaitForOutput(" ipc:stdio ipcAddr: poll:50ms ", kWait, true)) << d->Stderr();
  ASSERT_TRUE(exists(lock_));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0);
  EXPECT_NE(d->Stdout().find(R"({"data":{"reason":"signal","runs":{"total":0,"succeeded":0,)"
                             R"("partial":0,"failed":0}},"id":")"),
            std::string::npos)
      << d->Stdout();
  EXPECT_FALSE(exists(lock_));
}

// One analysis and out: its status decides the exit, after "daemon.stopped"
// "completed".
TEST_F(DaemonE2ETest, SingleRuns) {
  struct Case {
    Args flags;
    Args env;
    int status;
    std::string runs;
  };
  const Case cases[] = {
      {{"-once"}, {}, 0, "{1 1 0 0}"},
      {{"-watch=false", "-run-on-start=false"}, {}, 0, "{1 1 0 0}"},
      {{"-once"}, {"TAVIK_TOOLS_STANDIN_EXIT=4"}, 4, "{1 0 1 0}"},
      {{"-watch=false"}, {"TAVIK_TOOLS_STANDIN_EXIT=1"}, 3, "{1 0 0 1}"},
      {{"-once", "-tavik-tools-path", root_ + "/no-such-tool"}, {}, 3, "{1 0 0 1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags) + ::testing::PrintToString(c.env));
    testkit::RunResult r = run(c.flags, c.env);
    EXPECT_EQ(r.Status, c.status) << r.Stderr;
    const std::string stopped = "[daemon] daemon.stopped: map[reason:completed runs:" + c.runs + "]\n";
    EXPECT_NE(r.Stderr.find(stopped), std::string::npos) << r.Stderr;
    EXPECT_LT(r.Stderr.find("[daemon] vesk.analysis.completed: "), r.Stderr.find(stopped));
    EXPECT_FALSE(exists(lock_));
  }
}

// Built or unpacked side by side, the daemon runs the tool beside itself when
// neither the search path nor TAVIK_TOOLS_PATH names one.
TEST_F(DaemonE2ETest, FindsTheToolBesideItself) {
  vesk::e2e::TempDir bin;
  for (const char* name : {"tavik-vesk", "tavik-tools"}) {
    // A hard link is found under its own name, as a copy is.
    std::error_code ec;
    std::filesystem::create_hard_link(testkit::Program(name), bin.Sub(name), ec);
    if (ec) std::filesystem::copy_file(testkit::Program(name), bin.Sub(name));
  }
  testkit::RunOptions o = options({});
  o.Env = {"TAVIK_TOOLS_PATH", "PATH=/usr/bin:/bin"};
  testkit::RunResult r = testkit::Run(bin.Sub("tavik-vesk"), daemonArgs({"-once"}), o);
  EXPECT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_NE(r.Stderr.find("[daemon] daemon.stopped: map[reason:completed runs:{1 1 0 0}]\n"),
            std::string::npos)
      << r.Stderr;
}

// A duration without its unit is named once, with the form it needs, and no
// daemon starts.
TEST_F(DaemonE2ETest, AFlagErrorIsSaidOnce) {
  testkit::RunResult r = run({"-debounce", "5"});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  const std::string message =
      R"(invalid value "5" for flag -debounce: parse error (expected a duration such as "350ms"))";
  EXPECT_EQ(r.Stderr.find("invalid value"), r.Stderr.rfind("invalid value")) << r.Stderr;
  EXPECT_EQ(r.Stderr.rfind("Usage: tavik-vesk daemon [flags]\n", 0), 0u) << r.Stderr;
  const std::string last = "Error: failed to parse flags: " + message + "\n";
  ASSERT_GE(r.Stderr.size(), last.size());
  EXPECT_EQ(r.Stderr.substr(r.Stderr.size() - last.size()), last) << r.Stderr;
  EXPECT_FALSE(exists(lock_));
}

// A change is relayed, then queued once the project is quiet; the events the
// analysis appends are relayed but queue nothing more.
TEST_F(DaemonE2ETest, ChangesQueueOneAnalysisAndItsEventsQueueNone) {
  auto d = startSocket({"-run-on-start=false", "-poll", "50ms", "-debounce", "150ms"});
  Client c = connect();
  subscribe(c, {"vesk.fs.changed", "vesk.analysis.queued", "vesk.analysis.completed",
                "vesk.zezi.event"});
  testkit::AppendFile(root_ + "/text.fountain", "\nEXT. STREET - NIGHT\n");
  EXPECT_EQ(event(c, "vesk.fs.changed"), json({{"paths", {root_ + "/text.fountain"}}}));
  EXPECT_EQ(event(c, "vesk.analysis.queued"),
            json({{"paths", {root_ + "/text.fountain"}}, {"trigger", "file-change"}}));
  json completed = event(c, "vesk.analysis.completed");
  EXPECT_EQ(completed["trigger"], "file-change");

  // A line appended as the tool appends: relayed, and nothing queued.
  testkit::AppendFile(root_ + "/metadata/events.jsonl",
                      R"({"eventId":"appended-1","op":"bot.analyze","status":"running",)"
                      R"("run":{"runId":"r-test"}})"
                      "\n");
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    json e = event(c, "vesk.zezi.event");
    seen = e["event"]["eventId"] == "appended-1";
  }
  EXPECT_TRUE(seen);
  std::this_thread::sleep_for(milliseconds(600));  // four debounce windows
  base::Result<json> more = c.Event("vesk.analysis.queued", milliseconds(1));
  EXPECT_FALSE(more.ok()) << more->dump();
  json status = call(c, "vesk.getStatus");
  EXPECT_EQ(status["result"]["runs"]["total"], 1) << status.dump();
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0);
}

}  // namespace
