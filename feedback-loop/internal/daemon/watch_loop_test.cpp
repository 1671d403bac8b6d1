#include "internal/daemon/watch_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/process_helpers.h"
#include "testing/clock.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

using base::Duration;
using ms = std::chrono::milliseconds;

TEST(WatchPeriodTest, NeverBelowFiftyMilliseconds) {
  const struct {
    int64_t pollMs;
    int64_t periodMs;
  } cases[] = {{250, 250}, {50, 50}, {49, 50}, {10, 50}, {0, 50}, {-5, 50}, {1000, 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(watchPeriod(Duration::Milliseconds(c.pollMs)), Duration::Milliseconds(c.periodMs))
        << c.pollMs;
  }
}

// The ticker on a fake clock: ticks every period from the start; a tick that
// falls due while a slow one runs comes once, late, the others are dropped.
TEST(RunTickerTest, DeliversALateTickOnceAndDropsTheMissedOnes) {
  testkit::FakeClock clock;
  const base::Time start = clock.Now();
  const Duration period = Duration::Milliseconds(100);
  std::mutex mu;
  std::vector<int64_t> ticks;  // ms since start
  std::atomic<int> count = 0;
  std::stop_source stop;
  std::jthread loop([&] {
    RunTicker(clock, period, stop.get_token(), [&] {
      int64_t at = clock.Now().Sub(start).Milliseconds();
      {
        std::lock_guard lock(mu);
        ticks.push_back(at);
      }
      // The second tick takes three and a half periods.
      if (++count == 2) clock.Advance(Duration::Milliseconds(350));
    });
  });
  auto waitFor = [&](int n) {
    ASSERT_TRUE(base::testing::Eventually([&] { return count >= n; }, ms(10000)));
    ASSERT_TRUE(base::testing::Eventually([&] { return clock.Sleepers() == 1; }, ms(10000)));
  };
  ASSERT_TRUE(base::testing::Eventually([&] { return clock.Sleepers() == 1; }, ms(10000)));
  clock.Advance(Duration::Milliseconds(99));
  EXPECT_EQ(count, 0);
  clock.Advance(Duration::Milliseconds(1));
  waitFor(1);
  clock.Advance(period);  // 200: the slow tick, ending at 550
  waitFor(3);             // 300 came late, at 550; 400 and 500 were dropped
  clock.Advance(Duration::Milliseconds(49));
  EXPECT_EQ(count, 3);
  clock.Advance(Duration::Milliseconds(1));  // 600
  waitFor(4);
  stop.request_stop();
  loop.join();
  EXPECT_EQ(ticks, (std::vector<int64_t>{100, 200, 550, 600}));
}

class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.StoryGraph = dir_.Sub("story/story.json");
    paths_.Screenplay = dir_.Sub("text.fountain");
    paths_.Events = dir_.Sub("metadata/events.jsonl");
    testkit::WriteFile(paths_.StoryGraph, R"({"scenes":[{"id":"s1"},{"id":"s2"}]})");
    testkit::WriteFile(paths_.Screenplay, "INT. ROOM - DAY\n");
    testkit::WriteFile(paths_.Events, event("old", "r0", "analyze", "running"));
  }

  std::unique_ptr<WatchLoop> make(Duration debounce) {
    WatchLoop::Hooks hooks;
    hooks.Emit = [this](std::string_view topic, ipc::Value payload) {
      log_.push_back(std::string(topic) + " " + payload.Encode());
      if (onEmit_) onEmit_(topic);
    };
    hooks.QueueAnalysis = [this] { log_.push_back("submit"); };
    hooks.DaemonError = [this](std::string_view m) { log_.push_back("error " + std::string(m)); };
    hooks.SetAnalysisProcesses = [this](const std::vector<nlohmann::json>& runs) {
      log_.push_back("processes " + std::to_string(runs.size()));
      processes_ = runs;
    };
    hooks.TakeToolEnded = [this] { return std::exchange(toolEnded_, std::nullopt); };
    auto loop = std::make_unique<WatchLoop>(paths_, debounce, hooks, clock_);
    EXPECT_TRUE(loop->MarkExistingEvents().ok());
    return loop;
  }

  static std::string event(const std::string& id, const std::string& run, const std::string& op,
                           const std::string& status) {
    return R"({"eventId":")" + id + R"(","op":")" + op + R"(","status":")" + status +
           R"(","run":{"runId":")" + run + R"("}})" + "\n";
  }
  // tick: moves the clock on and ticks; what the tick did.
  std::vector<std::string> tick(WatchLoop& loop, int64_t afterMs) {
    clock_.Advance(Duration::Milliseconds(afterMs));
    log_.clear();
    loop.Tick();
    return log_;
  }
  // change: a watched file rewritten with a new size.
  void change(const std::string& path) {
    testkit::WriteFile(path, testkit::ReadFile(path) + " ");
  }
  std::string changed(std::initializer_list<std::string> paths) {
    std::string out = R"(vesk.fs.changed {"paths":[)";
    bool first = true;
    for (const std::string& p : paths) {
      out += (first ? "\"" : ",\"") + p + "\"";
      first = false;
    }
    return out + "]}";
  }

  testkit::TempDir dir_;
  testkit::FakeClock clock_;
  WatchLoop::Paths paths_;
  std::vector<std::string> log_;
  std::vector<nlohmann::json> processes_;  // the last records handed to the status
  std::optional<int> toolEnded_;           // what TakeToolEnded gives next
  std::function<void(std::string_view topic)> onEmit_;  // told of every emit after it is logged
};

TEST_F(WatchLoopTest, DebouncesChangesAndQueuesTheLatestBatch) {
  using V = std::vector<std::string>;
  auto loop = make(Duration::Milliseconds(350));
  EXPECT_EQ(tick(*loop, 250), V{}) << "nothing changed";

  change(paths_.Screenplay);
  EXPECT_EQ(tick(*loop, 250), V{changed({paths_.Screenplay})});
  EXPECT_TRUE(loop->Pending());
  // A second change inside the window restarts it and replaces the paths.
  change(paths_.StoryGraph);
  change(paths_.Screenplay);
  EXPECT_EQ(tick(*loop, 250), V{changed({paths_.StoryGraph, paths_.Screenplay})});
  EXPECT_EQ(tick(*loop, 250), V{});
  EXPECT_EQ(tick(*loop, 100),
            (V{R"(vesk.analysis.queued {"paths":[")" + paths_.StoryGraph + R"(",")" +
                   paths_.Screenplay + R"("],"trigger":"file-change"})",
               "submit"}));
  EXPECT_FALSE(loop->Pending());
  EXPECT_EQ(tick(*loop, 1000), V{}) << "queued once";
}

TEST_F(WatchLoopTest, ADebounceOfZeroQueuesOnTheTickThatSawTheChange) {
  using V = std::vector<std::string>;
  auto loop = make(Duration());
  change(paths_.StoryGraph);
  EXPECT_EQ(tick(*loop, 50),
            (V{changed({paths_.StoryGraph}),
               R"(vesk.analysis.queued {"paths":[")" + paths_.StoryGraph +
                   R"("],"trigger":"file-change"})",
               "submit"}));
}

// The tool's appends to the event log are relayed, but never queue an
// analysis: each analysis appends events, which would queue the next one.
TEST_F(WatchLoopTest, AnEventsOnlyChangeRelaysButQueuesNothing) {
  using V = std::vector<std::string>;
  auto loop = make(Duration::Milliseconds(100));
  testkit::AppendFile(paths_.Events, event("e1", "r1", "analyze", "completed") +
                                        event("old", "r0", "analyze", "completed"));
  V got = tick(*loop, 50);
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].rfind(R"(vesk.zezi.event {"event":{"eventId":"e1",)", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "processes 1");
  EXPECT_EQ(got[2].rfind(R"(vesk.analysis.progress {"active":false,)", 0), 0u) << got[2];
  EXPECT_EQ(got[3], R"(vesk.analysis.active {"active":[],"count":0})");
  EXPECT_EQ(got[4], changed({paths_.Events}));
  EXPECT_FALSE(loop->Pending());
  EXPECT_EQ(tick(*loop, 1000), V{});

  // Inside a pending window an events-only batch neither restarts the window
  // nor replaces the pending paths.
  change(paths_.Screenplay);
  EXPECT_EQ(tick(*loop, 50), V{changed({paths_.Screenplay})});
  testkit::AppendFile(paths_.Events, event("e2", "r1", "", "completed"));
  got = tick(*loop, 50);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1], changed({paths_.Events}));
  EXPECT_EQ(tick(*loop, 50), (V{R"(vesk.analysis.queued {"paths":[")" + paths_.Screenplay +
                                    R"("],"trigger":"file-change"})",
                                "submit"}));

  // Together with another file the event log is part of the batch.
  change(paths_.Screenplay);
  testkit::AppendFile(paths_.Events, "\n");
  EXPECT_EQ(tick(*loop, 50), V{changed({paths_.Events, paths_.Screenplay})});
  EXPECT_TRUE(loop->Pending());
}

// Within one tick: the story graph's progress, then each new event and its
// progress, then "vesk.fs.changed".
TEST_F(WatchLoopTest, OrderWithinATick) {
  using V = std::vector<std::string>;
  auto loop = make(Duration::Milliseconds(350));
  testkit::AppendFile(paths_.Events, event("e1", "r1", "analyze", "running"));
  ASSERT_EQ(tick(*loop, 50).size(), 5u);

  testkit::WriteFile(paths_.StoryGraph, R"({"scenes":[{"id":"s1"},{"id":"s2"},{"id":"s3"}]})");
  testkit::AppendFile(paths_.Events, event("e2", "r2", "analyze", "started") +
                         "not json\n" + event("e1", "r1", "again", "running"));
  V got = tick(*loop, 50);
  std::vector<std::string> topics;
  for (const std::string& line : got) topics.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(topics, (V{"processes", "vesk.analysis.progress", "vesk.analysis.active",
                       "vesk.zezi.event", "processes", "vesk.analysis.progress",
                       "vesk.analysis.active", "vesk.fs.changed"}))
      << ::testing::PrintToString(got);
  EXPECT_NE(got[1].find(R"("runId":"r1")"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(R"("total":3)"), std::string::npos) << got[1];
  EXPECT_NE(got[3].find(R"("eventId":"e2")"), std::string::npos) << got[3];
  EXPECT_NE(got[6].find(R"("count":2)"), std::string::npos) << got[6];
  EXPECT_EQ(got[7], changed({paths_.Events, paths_.StoryGraph}));
}

// A run whose tool process ended without its last record (killed, crashed)
// is no longer active from the tick that learns of the end, and says how the
// process ended; a run the tool finished itself, even in its last moment
// before the end was learnt, keeps its own record.
TEST_F(WatchLoopTest, RunsTheEndedToolLeftActiveEndWithIt) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    int exitCode;
    bool appendsOnItsWayOut;  // "r2" completed just before the process ended
    const char* r1Status;
  } cases[] = {
      {"killed", -1, false, "failed"},
      {"killed while events were unread", -1, true, "failed"},
      {"exited 0 without a last record", 0, false, "completed"},
      {"canceled", 130, false, "canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(paths_.Events, "");
    auto loop = make(Duration::Milliseconds(350));
    testkit::AppendFile(paths_.Events, event("e1", "r1", "bot.analyze.scene", "running") +
                                           event("e2", "r2", "bot.analyze.scene", "running"));
    ASSERT_FALSE(tick(*loop, 50).empty());
    ASSERT_EQ(loop->Pending(), false);
    if (c.appendsOnItsWayOut) {
      testkit::AppendFile(paths_.Events, event("e3", "r2", "bot.analyze.scene", "completed"));
    } else {
      ASSERT_EQ(tick(*loop, 50), V{}) << "the tool still runs";
    }
    toolEnded_ = c.exitCode;
    V got = tick(*loop, 50);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(processes_.size(), 2u);
    EXPECT_EQ(processes_[0]["runId"], "r1");
    EXPECT_EQ(processes_[0]["active"], false);
    EXPECT_EQ(processes_[0]["status"], c.r1Status);
    EXPECT_EQ(processes_[0]["exitCode"], c.exitCode);
    EXPECT_EQ(processes_[1]["active"], false);
    if (c.appendsOnItsWayOut) {
      EXPECT_EQ(processes_[1]["status"], "completed");
      EXPECT_FALSE(processes_[1].contains("exitCode")) << processes_[1].dump();
    }
    auto lastActive = std::find_if(got.rbegin(), got.rend(), [](const std::string& line) {
      return line.starts_with("vesk.analysis.active ");
    });
    ASSERT_NE(lastActive, got.rend()) << ::testing::PrintToString(got);
    EXPECT_EQ(*lastActive, R"(vesk.analysis.active {"active":[],"count":0})");
    EXPECT_EQ(tick(*loop, 50), V{}) << "ended once";
  }
}

TEST_F(WatchLoopTest, AnEventLogThatCannotBeReadIsReportedAndTheBatchGoesOn) {
  using V = std::vector<std::string>;
  auto loop = make(Duration::Milliseconds(350));
  // A directory in the log's place: no regular file to read.
  ASSERT_TRUE(std::filesystem::remove(paths_.Events));
  ASSERT_TRUE(std::filesystem::create_directories(paths_.Events + "/x"));
  V got = tick(*loop, 50);
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "error failed to relay events.jsonl updates: not a regular file: " +
                        paths_.Events);
  EXPECT_EQ(got[1], changed({paths_.Events}));
}

// A line of the event log longer than a line may be (70,000 bytes here) is
// passed over and told of once, however it arrives: whole, or growing over
// several ticks before its line feed. The events around it are relayed at
// the ticks that see them, and the relay goes on for good after it.
TEST_F(WatchLoopTest, AnOverlongEventLineIsPassedOverAndToldOfOnce) {
  using V = std::vector<std::string>;
  auto relayedIDs = [](const V& got) {
    V ids;
    for (const std::string& line : got) {
      if (!line.starts_with("vesk.zezi.event ")) continue;
      const nlohmann::json payload = nlohmann::json::parse(line.substr(line.find(' ') + 1));
      ids.push_back(payload["event"]["eventId"].get<std::string>());
    }
    return ids;
  };
  auto errors = [](const V& got) {
    V out;
    for (const std::string& line : got) {
      if (line.starts_with("error ")) out.push_back(line);
    }
    return out;
  };
  auto told = [](uint64_t at) {
    return "error events.jsonl: a line longer than 65535 bytes at byte " + std::to_string(at) +
           " was passed over; the events after it are relayed";
  };
  const std::string longLine = "{\"eventId\":\"" + std::string(70000, 'x') + "\"}";
  auto loop = make(Duration::Milliseconds(350));
  const uint64_t first = testkit::ReadFile(paths_.Events).size();
  testkit::AppendFile(paths_.Events, event("e1", "r1", "analyze", "running") + longLine + "\n" +
                                        event("e2", "r1", "analyze", "running"));
  V got = tick(*loop, 50);
  EXPECT_EQ(relayedIDs(got), (V{"e1", "e2"})) << ::testing::PrintToString(got);
  const uint64_t longAt = first + event("e1", "r1", "analyze", "running").size();
  EXPECT_EQ(errors(got), V{told(longAt)});
  EXPECT_EQ(got.back(), changed({paths_.Events}));

  testkit::AppendFile(paths_.Events, event("e3", "r1", "analyze", "completed"));
  got = tick(*loop, 50);
  EXPECT_EQ(relayedIDs(got), V{"e3"}) << ::testing::PrintToString(got);
  EXPECT_EQ(errors(got), V{}) << "told once";

  // Still being written: passed over at each tick it grows, told of once.
  const uint64_t growingAt = testkit::ReadFile(paths_.Events).size();
  testkit::AppendFile(paths_.Events, longLine);
  got = tick(*loop, 50);
  EXPECT_EQ(errors(got), V{told(growingAt)});
  EXPECT_EQ(relayedIDs(got), V{});
  testkit::AppendFile(paths_.Events, std::string(5000, 'y'));
  EXPECT_EQ(errors(tick(*loop, 50)), V{});
  testkit::AppendFile(paths_.Events, "\n" + event("e4", "r2", "analyze", "running"));
  got = tick(*loop, 50);
  EXPECT_EQ(errors(got), V{});
  EXPECT_EQ(relayedIDs(got), V{"e4"}) << ::testing::PrintToString(got);
  testkit::AppendFile(paths_.Events, event("e5", "r2", "analyze", "completed"));
  EXPECT_EQ(relayedIDs(tick(*loop, 50)), V{"e5"});
}

// An append larger than a slice goes out a slice at a time: the events of
// the first slice are emitted before the rest of the append is read, so an
// event past it that is changed in place while they go out is relayed as
// changed; every event goes out once, in file order.
TEST_F(WatchLoopTest, ALargeAppendGoesOutASliceAtATime) {
  auto loop = make(Duration::Milliseconds(350));
  const std::string filler(1000, 'f');
  std::string append;
  std::vector<std::string> want;
  // Past the first slice by more than the reader reads ahead.
  while (append.size() < kEventSliceBytes + (size_t{1} << 20)) {
    want.push_back(fmt::format("b-{:06}", want.size()));
    append += R"({"eventId":")" + want.back() + R"(","data":")" + filler + "\"}\n";
  }
  const std::string late = R"({"eventId":"late-as-written"})";
  const uint64_t lateAt =
      testkit::ReadFile(paths_.Events).size() + append.size() + late.find("late-as-written");
  testkit::AppendFile(paths_.Events, append + late + "\n");
  want.push_back("late-as-changed");
  onEmit_ = [&](std::string_view topic) {
    if (topic != "vesk.zezi.event") return;
    onEmit_ = nullptr;
    std::fstream f(paths_.Events, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(lateAt));
    f << "late-as-changed";
  };
  std::vector<std::string> relayed;
  for (const std::string& line : tick(*loop, 50)) {
    if (!line.starts_with("vesk.zezi.event ")) continue;
    const nlohmann::json payload = nlohmann::json::parse(line.substr(line.find(' ') + 1));
    relayed.push_back(payload["event"]["eventId"].get<std::string>());
  }
  ASSERT_EQ(relayed.size(), want.size());
  const auto [got, due] = std::mismatch(relayed.begin(), relayed.end(), want.begin());
  if (got != relayed.end()) ADD_FAILURE() << "relayed " << *got << " where " << *due << " was due";
}

// While no descriptor can be opened (a soft limit of 0 makes every open fail
// with EMFILE, as a daemon out of descriptors sees it) the event log cannot
// be read; the record appended then is relayed at a later tick once
// descriptors are free again, with nothing more appended, and the failure is
// reported once however many ticks it lasts.
TEST_F(WatchLoopTest, AnEventLogReadThatFailedIsRetriedWithoutAFurtherAppend) {
  if (testkit::Sanitized()) {
    // The sanitizers' own checks open a pipe to probe memory; with no
    // descriptor to spare they report faults that are not there.
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers' runtime cannot bear";
  }
  using V = std::vector<std::string>;
  auto loop = make(Duration::Milliseconds(350));
  testkit::AppendFile(paths_.Events, event("e1", "r1", "bot.analyze.scene", "completed"));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  V starved = tick(*loop, 50);
  V stillStarved = tick(*loop, 50);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(starved.size(), 2u) << ::testing::PrintToString(starved);
  EXPECT_EQ(starved[0].rfind("error failed to relay events.jsonl updates: ", 0), 0u) << starved[0];
  EXPECT_NE(starved[0].find("too many open files"), std::string::npos) << starved[0];
  EXPECT_EQ(starved[1], changed({paths_.Events}));
  EXPECT_EQ(stillStarved, V{}) << "reported once";

  V got = tick(*loop, 50);
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0].rfind(R"(vesk.zezi.event {"event":{"eventId":"e1",)", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "processes 1");
  EXPECT_EQ(got[2].rfind(R"(vesk.analysis.progress {"active":false,)", 0), 0u) << got[2];
  EXPECT_EQ(got[3], R"(vesk.analysis.active {"active":[],"count":0})");
  EXPECT_EQ(tick(*loop, 50), V{}) << "relayed once";
  EXPECT_FALSE(loop->Pending());
}

}  // namespace
}  // namespace vesk::daemon
