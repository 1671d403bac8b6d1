/*
 * Exercises the project view's background commands: how each turns its inputs into one result
 * message, how the tool-slot limit holds back tool runs, and how the analysis schedulers choose
 * what to load. Each test builds a Model on a FakeApp and a Project, takes the tui::Cmd a method
 * returns, and runs it on the calling thread or on async threads, reading the result back through
 * Msg::As. With no adapter set on the FakeApp, adapter-backed commands answer at once. Tests that
 * need real processes point the adapter at a tavik-tools test program steered by
 * TAVIK_TOOLS_STANDIN_* variables. The tool-slot gate is process-wide, so a test that takes slots
 * must give every one back before it ends, or later tests stall.
 */
#include "internal/views/project/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/cli/adapter.h"
#include "internal/views/project/testing/fake_app.h"
#include "testing/clock.h"
#include "tui/testing/keys.h"
#include "testing/files.h"
#include "testing/process.h"

namespace workbench::views::project {
namespace {

using namespace std::chrono_literals;

// Runs the command on the calling thread and casts its message. A message of another type fails
// the test but still yields a default T, so the caller's remaining expectations run instead of
// dereferencing null.
template <class T>
T Answer(const tui::Cmd& cmd) {
  EXPECT_TRUE(cmd);
  tui::Msg msg = cmd();
  const T* out = msg.As<T>();
  EXPECT_NE(out, nullptr);
  return out == nullptr ? T{} : *out;
}

std::string ErrText(const std::optional<base::Error>& err) { return err ? err->Text() : "<none>"; }

// The cases show that case and surrounding spaces do not matter, that "notfound" without a space
// does not match, and that an ordinary tool failure is a real error.
TEST(CommandsTest, NotFoundTest) {
  struct Case {
    const char* text;
    bool notFound;
  };
  const std::vector<Case> cases = {
      {"QuerySceneAnalysis: No Completed Analysis for scene s1", true},
      {"  NO ANALYSIS stored  ", true},
      {"analysis not found", true},
      {"notfound", false},
      {"QuerySceneAnalysis: command failed: exit status 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAnalysisNotFoundErr(base::Error(c.text)), c.notFound) << c.text;
  }
  // The outer text "outer" matches nothing, so the test holds only if the wrapped cause's text is
  // searched too.
  EXPECT_TRUE(isAnalysisNotFoundErr(base::Error::Wrap("outer", base::Error("Not Found"))))
      << "the whole chain counts";
}

TEST(CommandsTest, WithoutAnAdapterEveryToolCommandAnswersAtOnce) {
  // With no adapter every adapter-backed command fails with kNoAdapter. Each still echoes back the
  // ID, name and expected count it was asked with, so the receiving update can match the failure
  // to its request.
  FakeApp app;  // no adapter
  domain::Project p;
  p.Path = "/nowhere/Film.zezi";
  Model m(app, p);
  const std::string none(kNoAdapter);

  auto summary = Answer<summaryLoadedMsg>(m.loadSummaryCmd());
  EXPECT_EQ(ErrText(summary.err), none);
  EXPECT_FALSE(summary.summary);
  EXPECT_EQ(ErrText(Answer<graphSummaryLoadedMsg>(m.loadGraphSummaryCmd()).err), none);
  EXPECT_EQ(ErrText(Answer<scenesLoadedMsg>(m.loadScenesCmd()).err), none);
  EXPECT_EQ(ErrText(Answer<charactersLoadedMsg>(m.loadCharactersCmd()).err), none);
  EXPECT_EQ(ErrText(Answer<locationsLoadedMsg>(m.loadLocationsCmd()).err), none);
  EXPECT_EQ(ErrText(Answer<ingestCompletedMsg>(m.ingestGraphCmd()).err), none);

  auto detail = Answer<sceneDetailLoadedMsg>(m.loadSceneDetailCmd("s1"));
  EXPECT_EQ(detail.itemID, "s1");
  EXPECT_EQ(ErrText(detail.err), none);
  auto scene = Answer<sceneAnalysisLoadedMsg>(m.loadSceneAnalysisCmd("s2"));
  EXPECT_EQ(scene.sceneID, "s2");
  // The kNoAdapter text contains none of the not-found phrases, so it stays an error and does not
  // become notFound.
  EXPECT_FALSE(scene.notFound);
  EXPECT_FALSE(scene.analysis);
  EXPECT_EQ(ErrText(scene.err), none);
  auto character = Answer<characterAnalysisLoadedMsg>(m.loadCharacterAnalysisCmd("c1"));
  EXPECT_EQ(character.characterID, "c1");
  EXPECT_EQ(ErrText(character.err), none);
  auto location = Answer<locationAnalysisLoadedMsg>(m.loadLocationAnalysisCmd("l1"));
  EXPECT_EQ(location.locationID, "l1");
  EXPECT_EQ(ErrText(location.err), none);

  auto byCharacter = Answer<characterRelatedSceneIDsLoadedMsg>(
      m.loadRelatedSceneIDsByCharacterCmd("c1", "ANNA", 4));
  EXPECT_EQ(byCharacter.itemID, "c1");
  EXPECT_EQ(byCharacter.characterName, "ANNA");
  EXPECT_EQ(byCharacter.expected, 4);
  EXPECT_EQ(ErrText(byCharacter.err), none);
  auto byLocation =
      Answer<locationRelatedSceneIDsLoadedMsg>(m.loadRelatedSceneIDsByLocationCmd("l1", "PARK", 2));
  EXPECT_EQ(byLocation.itemID, "l1");
  EXPECT_EQ(byLocation.locationName, "PARK");
  EXPECT_EQ(byLocation.expected, 2);
  auto related =
      Answer<relatedScenesLoadedMsg>(m.loadRelatedScenesByCharacterNameCmd("c1", "ANNA"));
  EXPECT_EQ(related.section, "characters");
  EXPECT_EQ(related.itemID, "c1");
  EXPECT_EQ(ErrText(related.err), none);
  related = Answer<relatedScenesLoadedMsg>(m.loadRelatedScenesByLocationNameCmd("l1", "PARK"));
  EXPECT_EQ(related.section, "locations");
  EXPECT_EQ(related.itemID, "l1");
  EXPECT_EQ(ErrText(related.err), none);
}

// The method changes the model when it is called, not when its command runs. The slot is emptied
// and marked loading, so the view never shows the old summary or the old error next to a pending
// reload.
TEST(CommandsTest, ReloadSummaryEmptiesTheSlot) {
  FakeApp app;
  Model m(app, domain::Project{});
  m.summaryLoading = false;
  m.summary = domain::ProjectSummary{};
  m.summaryErr = base::Error("old");
  tui::Cmd cmd = m.reloadSummaryCmd();
  EXPECT_TRUE(cmd);
  EXPECT_TRUE(m.summaryLoading);
  EXPECT_FALSE(m.summary);
  EXPECT_FALSE(m.summaryErr);
}

// Each call raises analysisIndexSeq as it is issued. Running the commands in the opposite order
// shows the number is fixed inside the command and not read when it runs. The scan takes IDs from
// file names under metadata/analysis/<run>/scene/: "scn_1.json" gives "scn_1", even though the
// file is empty.
TEST(CommandsTest, IndexScansCarryRisingNumbers) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("metadata/analysis/r/scene/scn_1.json"), "");
  FakeApp app;
  domain::Project p;
  p.Path = dir.Path();
  Model m(app, p);
  tui::Cmd first = m.loadAnalysisIndexCmd();
  tui::Cmd second = m.loadAnalysisIndexCmd();
  EXPECT_EQ(m.analysisIndexSeq, 2);
  // Run in the opposite order: each keeps the number it was issued with.
  auto late = Answer<analysisIndexLoadedMsg>(second);
  auto early = Answer<analysisIndexLoadedMsg>(first);
  EXPECT_EQ(early.seq, 1);
  EXPECT_EQ(late.seq, 2);
  EXPECT_EQ(late.sceneIDs, (idSet{{"scn_1", true}}));
  EXPECT_FALSE(late.err);
  EXPECT_EQ(app.AdapterAsked(), 0) << "no tool needed";
}

TEST(CommandsTest, PollTickAfterTwoSeconds) {
  FakeApp app;
  Model m(app, domain::Project{});
  base::FakeClock clock;
  // The tick sleeps on the injected clock, so advancing the fake clock stands in for real time and
  // the test runs without waiting 2 s.
  tui::Cmd tick = m.sceneStatePollCmd(clock);
  std::future<tui::Msg> msg = std::async(std::launch::async, tick);
  // Waiting until the command is asleep comes first; an Advance before the sleep starts would be
  // lost and the tick would never fire.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // 1999 ms is one short of the 2 s period, so the tick must still be pending. The next 1 ms
  // reaches exactly 2 s and releases it.
  clock.Advance(base::Duration::Milliseconds(1999));
  EXPECT_EQ(msg.wait_for(50ms), std::future_status::timeout);
  clock.Advance(base::Duration::Milliseconds(1));
  ASSERT_EQ(msg.wait_for(10s), std::future_status::ready);
  EXPECT_NE(msg.get().As<sceneStatePollTickMsg>(), nullptr);
}

// ---- with the tavik-tools stand-in -------------------------------------------

std::shared_ptr<cli::Adapter> StandIn() {
  // The adapter runs the test program named tavik-tools, so tests drive real child processes
  // through the same path the program uses.
  return std::make_shared<cli::Adapter>(testkit::Program("tavik-tools"), "", "");
}

TEST(CommandsTest, AnalysisLoadsTellNotFoundFromFailure) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("metadata/analysis/r1/character/c1.json"),
                     R"({"character_id": "c1", "analysis": {"summary": "Restless."}})");
  FakeApp app;
  app.adapter = StandIn();
  domain::Project p;
  p.Path = dir.Path();
  Model m(app, p);

  // The tool's own words for a missing analysis.
  auto scene = Answer<sceneAnalysisLoadedMsg>(m.loadSceneAnalysisCmd("s1"));
  EXPECT_EQ(scene.sceneID, "s1");
  EXPECT_TRUE(scene.notFound);
  EXPECT_FALSE(scene.err) << ErrText(scene.err);
  EXPECT_FALSE(scene.analysis);

  auto character = Answer<characterAnalysisLoadedMsg>(m.loadCharacterAnalysisCmd("c1"));
  EXPECT_FALSE(character.notFound);
  EXPECT_FALSE(character.err) << ErrText(character.err);
  ASSERT_TRUE(character.analysis);
  EXPECT_EQ(character.analysis->Summary, "Restless.");
  {
    base::testing::ScopedEnv exit("TAVIK_TOOLS_STANDIN_EXIT", "1");
    base::testing::ScopedEnv out("TAVIK_TOOLS_STANDIN_STDOUT", "database is locked\n");
    // Exit status 1 with "database is locked" matches none of the not-found phrases, so it comes
    // back as an error carrying the tool's output, not as notFound.
    character = Answer<characterAnalysisLoadedMsg>(m.loadCharacterAnalysisCmd("c1"));
    EXPECT_FALSE(character.notFound);
    EXPECT_FALSE(character.analysis);
    ASSERT_TRUE(character.err);
    EXPECT_NE(character.err->Text().find("database is locked"), std::string::npos)
        << character.err->Text();
  }
  // The in-flight counts rise once per issued load (s1 once, c1 twice) and running a command does
  // not lower them; the counts drop through releaseAnalysisLoad, as the scheduler test shows.
  EXPECT_EQ(m.sceneLoadsInFlight, (byID<int64_t>{{"s1", 1}}));
  EXPECT_EQ(m.characterLoadsInFlight, (byID<int64_t>{{"c1", 2}}));
}

// Every tool run appends one line to the argv log, so the log's line count is the number of tools
// started so far.
TEST(CommandsTest, ANinthToolCommandWaitsForASlot) {
  testkit::TempDir dir;
  const std::string log = dir.Sub("argv.log");
  base::testing::ScopedEnv argv("TAVIK_TOOLS_STANDIN_ARGV_LOG", log);
  base::testing::ScopedEnv match("TAVIK_TOOLS_STANDIN_MATCH", "parser query");
  // Long enough that all eight are still running when the ninth is looked
  // at, however slowly a busy machine starts them.
  base::testing::ScopedEnv delay("TAVIK_TOOLS_STANDIN_DELAY_MS", "15000");
  FakeApp app;
  app.adapter = StandIn();
  domain::Project p;
  p.Path = dir.Sub("Film.zezi");
  Model m(app, p);

  auto runs = [&] {
    std::string text = base::files::Exists(log) ? testkit::ReadFile(log) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  // Eight slow scene queries take every slot (list loads would replace each
  // other: only the last of a list's loads runs on).
  std::vector<std::future<tui::Msg>> slow;
  // Eight detail loads, one per scene ID, fill all kToolSlots slots, and the 15 s delay keeps them
  // all held.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, m.loadSceneDetailCmd("s" + std::to_string(i))));
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return runs() == 8; }, 120s)) << runs();
  // A ninth command (a fast graph query) waits for one of them to end.
  std::future<tui::Msg> ninth = std::async(std::launch::async, m.loadGraphSummaryCmd());
  // After half a second the graph query has neither answered nor started a ninth tool. It is
  // queued behind the slots, not failing fast.
  EXPECT_EQ(ninth.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(runs(), 8) << "the ninth tool did not start";
  // Once one of the slow tools ends its slot passes on, so the ninth finishes well inside the long
  // timeout.
  ASSERT_EQ(ninth.wait_for(120s), std::future_status::ready);
  EXPECT_NE(ninth.get().As<graphSummaryLoadedMsg>(), nullptr);
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    EXPECT_NE(f.get().As<sceneDetailLoadedMsg>(), nullptr);
  }
}

// A refresh ("r") while the one before still runs replaces it: the first
// one's tools are killed and its loads answer nothing, so reloads asked for
// in quick succession never add up; the second one's answer.
TEST(CommandsTest, ASecondRefreshEndsTheFirstOnesTools) {
  // Tool processes are found by their command line, holding "tavik-tools" and this test's project
  // path, so tools from other tests are not counted.
  testkit::TempDir dir;
  const std::string gate = dir.Sub("gate");
  // Every tool holds after its answer until the gate opens.
  base::testing::ScopedEnv hold("TAVIK_TOOLS_STANDIN_HOLD_UNTIL", gate);
  FakeApp app;
  app.adapter = StandIn();
  domain::Project p;
  p.Path = dir.Sub("Film.zezi");
  testkit::MakeDir(p.Path + "/metadata");
  Model m(app, p);
  auto tools = [&] {
    std::set<pid_t> pids;
    for (const auto& live : base::testing::LiveProcesses()) {
      if (live.CommandLine.find("tavik-tools") != std::string::npos &&
          live.CommandLine.find(p.Path) != std::string::npos) {
        pids.insert(live.Pid);
      }
    }
    return pids;
  };
  // refresh: presses "r" and starts every command it gives, each on a
  // thread of its own as the program does.
  auto refresh = [&] {
    // "r" answers with a batch command. Running it yields a BatchMsg, and each command in it is
    // started on its own thread.
    tui::Cmd batch = m.Update(tui::testing::Key("r"));
    std::vector<std::future<tui::Msg>> loads;
    tui::Msg out = batch();
    const auto* b = out.As<tui::BatchMsg>();
    if (b == nullptr) return loads;
    for (const tui::Cmd& c : b->Cmds) loads.push_back(std::async(std::launch::async, c));
    return loads;
  };

  std::vector<std::future<tui::Msg>> first;
  std::vector<std::future<tui::Msg>> second;
  // Opens the gate on every way out, so no held tool outlives the test.
  struct OpenGate {
    std::string path;
    ~OpenGate() { testkit::WriteFile(path, ""); }
  } opener{gate};

  first = refresh();
  // The summary's first query and the scene list's run at once.
  ASSERT_TRUE(base::testing::Eventually([&] { return tools().size() == 2; }, 120s))
      << tools().size();
  // These are the PIDs that the second refresh must end.
  const std::set<pid_t> firstTools = tools();
  second = refresh();
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        for (pid_t pid : firstTools) {
          if (base::testing::Alive(pid)) return false;
        }
        return true;
      },
      120s))
      << "the first refresh's tools run on";
  // A replaced load still finishes, but its message is neither a summary nor a scene list, so
  // nothing stale reaches Update.
  for (auto& f : first) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    tui::Msg msg = f.get();
    EXPECT_EQ(msg.As<summaryLoadedMsg>(), nullptr) << "a replaced load answered";
    EXPECT_EQ(msg.As<scenesLoadedMsg>(), nullptr) << "a replaced load answered";
  }

  // Opening the gate lets the second refresh's tools end and answer.
  testkit::WriteFile(gate, "");
  int answered = 0;
  for (auto& f : second) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    tui::Msg msg = f.get();
    if (msg.As<summaryLoadedMsg>() != nullptr || msg.As<scenesLoadedMsg>() != nullptr) {
      // Feeding the answers back through Update is what clears summaryLoading and scenesLoading
      // below.
      ++answered;
      (void)m.Update(msg);
    }
  }
  EXPECT_EQ(answered, 2);
  EXPECT_FALSE(m.summaryLoading);
  EXPECT_FALSE(m.scenesLoading);
}

// One slot given back lets one waiter through; the others wait on.
TEST(CommandsTest, ToolSlotGateLetsOneWaiterThroughPerSlot) {
  // With one slot taken by the test itself, all three waiters block.
  toolSlotGate gate(1);
  gate.acquire();
  std::atomic<int> through = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      gate.acquire();
      ++through;
    });
  }
  gate.release();
  ASSERT_TRUE(base::testing::Eventually([&] { return through == 1; }, 30s));
  // The pause gives any extra wakeup time to show; a gate that woke every waiter on one release
  // would let a second one through here.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(through, 1);
  // Giving back two slots lets the other two through, so every thread can be joined.
  gate.release(2);
  ASSERT_TRUE(base::testing::Eventually([&] { return through == 3; }, 30s));
  for (std::thread& t : waiters) t.join();
}

TEST(CommandsTest, SubmissionsPassThroughAndTakeNoToolSlot) {
  FakeApp app;
  domain::Project p;
  p.Path = "/work/Film.zezi";
  Model m(app, p);
  // Without an adapter the submissions fail with kNoAdapter too. The per-item ones still echo
  // their ID.
  const std::string none(kNoAdapter);
  EXPECT_EQ(ErrText(Answer<analyzeSceneCompletedMsg>(m.analyzeSceneCmd("s1")).err), none);
  auto noCharacter = Answer<analyzeCharacterCompletedMsg>(m.analyzeCharacterCmd("c1"));
  EXPECT_EQ(noCharacter.characterID, "c1");
  EXPECT_EQ(ErrText(noCharacter.err), none);
  EXPECT_EQ(Answer<analyzeLocationCompletedMsg>(m.analyzeLocationCmd("l1")).locationID, "l1");
  EXPECT_EQ(ErrText(Answer<analyzeAllScenesCompletedMsg>(m.analyzeAllScenesCmd()).err), none);
  EXPECT_EQ(ErrText(Answer<analyzeAllCharactersCompletedMsg>(m.analyzeAllCharactersCmd()).err),
            none);
  EXPECT_EQ(ErrText(Answer<analyzeAllLocationsCompletedMsg>(m.analyzeAllLocationsCmd()).err), none);

  app.adapter = StandIn();
  std::vector<std::string> calls;
  // The inner lambda copies kind and ok, so it stays valid after this call returns. Each call
  // records its kind, the project path passed as pkg and, for one item, its ID.
  auto one = [&](std::string kind, bool ok) {
    return [&calls, kind, ok](cli::Adapter&, const std::string& pkg, const std::string& id) {
      calls.push_back(kind + " " + pkg + " " + id);
      return ok ? base::Status::Ok() : base::Status(base::Error("BUSY: analysis queue is busy"));
    };
  };
  auto all = [&](std::string kind) {
    return [&calls, kind](cli::Adapter&, const std::string& pkg) {
      calls.push_back(kind + " " + pkg);
      return base::Status::Ok();
    };
  };
  // Their order is scene, character and location, then all scenes, all characters and all
  // locations. That is the order each analyze command is checked against below.
  m.submitters = {one("scene", false), one("character", true), one("location", true),
                  all("scenes"),       all("characters"),      all("locations")};

  // Every tool slot is taken: submissions still go through at once.
  for (int i = 0; i < kToolSlots; ++i) toolSlots().acquire();
  auto scene = Answer<analyzeSceneCompletedMsg>(m.analyzeSceneCmd("s1"));
  auto character = Answer<analyzeCharacterCompletedMsg>(m.analyzeCharacterCmd("c1"));
  auto location = Answer<analyzeLocationCompletedMsg>(m.analyzeLocationCmd("l1"));
  auto allScenes = Answer<analyzeAllScenesCompletedMsg>(m.analyzeAllScenesCmd());
  auto allCharacters = Answer<analyzeAllCharactersCompletedMsg>(m.analyzeAllCharactersCmd());
  auto allLocations = Answer<analyzeAllLocationsCompletedMsg>(m.analyzeAllLocationsCmd());
  // All eight slots go back to the shared gate, or later tests in this process could never start a
  // tool.
  toolSlots().release(kToolSlots);

  EXPECT_EQ(scene.sceneID, "s1");
  // The submitter's failure text reaches the message unchanged.
  EXPECT_EQ(ErrText(scene.err), "BUSY: analysis queue is busy");
  EXPECT_EQ(character.characterID, "c1");
  EXPECT_FALSE(character.err);
  EXPECT_FALSE(character.analysis) << "a submission carries no analysis";
  EXPECT_FALSE(location.err);
  EXPECT_FALSE(allScenes.err);
  EXPECT_FALSE(allCharacters.err);
  EXPECT_FALSE(allLocations.err);
  // Each submission called exactly one submitter, once, with the project path unaltered.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"scene /work/Film.zezi s1", "character /work/Film.zezi c1",
                                      "location /work/Film.zezi l1", "scenes /work/Film.zezi",
                                      "characters /work/Film.zezi", "locations /work/Film.zezi"}));
}

TEST(CommandsTest, SubmissionsReachTheAdapter) {
  // Without a daemon the adapter's own checks answer, unchanged.
  base::testing::ScopedEnv socket("TAVIK_VESK_SOCKET", nullptr);
  FakeApp app;
  app.adapter = StandIn();
  domain::Project p;
  p.Path = "/work/Film.zezi";
  Model m(app, p);
  auto scene = Answer<analyzeSceneCompletedMsg>(m.analyzeSceneCmd("s1"));
  EXPECT_EQ(scene.sceneID, "s1");
  EXPECT_EQ(ErrText(scene.err),
            "VESKSession: failed daemon bootstrap checks: tavik-vesk socket is not configured; "
            "set TAVIK_VESK_SOCKET");
  // An empty character ID is refused with its own message before any daemon is contacted.
  EXPECT_EQ(ErrText(Answer<analyzeCharacterCompletedMsg>(m.analyzeCharacterCmd("")).err),
            "character id is required");
}

// ---- schedulers --------------------------------------------------------------

std::vector<std::string> IDs(int n, const std::string& prefix = "s") {
  // IDs are prefix plus index: IDs(3) is s0, s1, s2.
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// A predicate that accepts every ID, so picks are limited only by cursor, window and cap.
auto Every = [](const std::string&) { return true; };

TEST(SchedulerPickTest, Rotation) {
  // From cursor 25 the pick wraps past the end and keeps at most 12. The cursor then moves 12
  // places modulo the list size: (25 + 12) % 30 = 7.
  rotationPick pick = pickRotation(IDs(30), 25, Every);
  EXPECT_EQ(pick.ids, (std::vector<std::string>{"s25", "s26", "s27", "s28", "s29", "s0", "s1", "s2",
                                                "s3", "s4", "s5", "s6"}));
  EXPECT_EQ(pick.cursor, 7);

  // The list shrank below the cursor: the rotation starts over.
  pick = pickRotation(IDs(10), 25, Every);
  EXPECT_EQ(pick.ids.front(), "s0");
  EXPECT_EQ(pick.ids.size(), 10u) << "each scene once";
  EXPECT_EQ(pick.cursor, 2);
  EXPECT_EQ(pickRotation(IDs(10), -3, Every).ids.front(), "s0");

  // Three candidates among twenty: three loads, the cursor still moves 12.
  const std::set<std::string> wanted = {"s3", "s11", "s19"};
  // The walk from s15 covers the whole list, so s11 is found after wrapping. The cursor still
  // moves by 12 whatever was picked: (15 + 12) % 20 = 7.
  pick = pickRotation(IDs(20), 15, [&](const std::string& id) { return wanted.contains(id); });
  EXPECT_EQ(pick.ids, (std::vector<std::string>{"s19", "s3", "s11"}));
  EXPECT_EQ(pick.cursor, 7);

  // On an empty list nothing is picked and the cursor is kept, since there is no size to wrap it
  // by.
  pick = pickRotation({}, 5, Every);
  EXPECT_TRUE(pick.ids.empty());
  EXPECT_EQ(pick.cursor, 5);

  // pickEvery has no cap of 12.
  EXPECT_EQ(pickEvery(IDs(30), Every).size(), 30u);
}

TEST(SchedulerPickTest, Window) {
  std::vector<std::string> examined;
  auto record = [&](const std::string& id) {
    examined.push_back(id);
    return true;
  };
  // contentRows 3 counts as 6 rows (the model's visibleRows does that).
  EXPECT_EQ(pickWindow(IDs(40), 0, 6, record), IDs(6));
  // Offset 50 over ten entries: the first ten, at most twelve.
  examined.clear();
  // An offset past the list's end falls back to its start.
  EXPECT_EQ(pickWindow(IDs(10, "l"), 50, 20, record), IDs(10, "l"));
  // The window starts at 0 again, and 20 rows are cut to the cap of 12.
  EXPECT_EQ(pickWindow(IDs(40), 45, 20, Every), IDs(12));
  // A window of twenty rows still loads twelve at most, and stops looking.
  examined.clear();
  // The predicate is asked only 12 times, so the scan stops as soon as the cap is reached.
  EXPECT_EQ(pickWindow(IDs(40), 5, 20, record).size(), 12u);
  EXPECT_EQ(examined.size(), 12u);
  // The window is clipped at the list's end and does not wrap, unlike pickRotation.
  EXPECT_EQ(pickWindow(IDs(40), 38, 6, Every), (std::vector<std::string>{"s38", "s39"}));
}

class SchedulerTest : public ::testing::Test {
 public:
  // The schedulers issue nothing while ingestedComplete is false, as the end of the first
  // scheduler test shows, so the fixture starts with ingest complete and scenes not loading.
  SchedulerTest() : m(app, domain::Project{}) {
    m.ingestedComplete = true;
    m.scenesLoading = false;
  }
  // Reduces the load counters to the set of IDs that have a load pending.
  std::set<std::string> InFlight(const byID<int64_t>& loads) {
    std::set<std::string> out;
    for (const auto& [id, n] : loads) out.insert(id);
    return out;
  }
  FakeApp app;
  Model m;
};

TEST_F(SchedulerTest, SceneCandidatesAndTheLoadInFlight) {
  for (const char* id : {"ok", "busy", "cached", "unindexed", "  ", "loading", "failed"}) {
    m.scenes.push_back(Scene(id));
    // Every scene but "unindexed" is in the analysis index.
    m.sceneIndexedByID[id] = std::string(id) != "unindexed";
  }
  m.sceneStateByID["busy"] = "analyzing";
  m.sceneStateByID["failed"] = "failed";
  m.sceneAnalysisByID["cached"] = {};
  m.sceneLoadsInFlight["loading"] = 1;

  tui::Cmd cmd = m.refreshSceneAnalysisStatesCmd();
  EXPECT_TRUE(cmd);
  // "busy" is analyzing, "cached" already has an analysis, "unindexed" has none stored, and the
  // blank ID is dropped. "loading" already had a load pending and keeps its count. Only "ok" and
  // "failed" get new loads.
  EXPECT_EQ(InFlight(m.sceneLoadsInFlight), (std::set<std::string>{"ok", "loading", "failed"}));
  EXPECT_EQ(m.sceneLoadsInFlight["loading"], 1) << "no second load";
  // The cursor moves 12 over 7 scenes from 0, giving 12 % 7 = 5.
  EXPECT_EQ(m.sceneRefreshCursor, 12 % 7);

  // Until their results arrive nothing is loaded twice.
  EXPECT_FALSE(m.refreshSceneAnalysisStatesCmd());
  EXPECT_FALSE(m.refreshAllSceneAnalysisStatesCmd());
  Model::releaseAnalysisLoad(m.sceneLoadsInFlight, "ok");
  // Releasing an ID with no load pending changes nothing.
  Model::releaseAnalysisLoad(m.sceneLoadsInFlight, "never");
  EXPECT_EQ(InFlight(m.sceneLoadsInFlight), (std::set<std::string>{"loading", "failed"}));
  EXPECT_TRUE(m.refreshAllSceneAnalysisStatesCmd());
  EXPECT_EQ(m.sceneLoadsInFlight["ok"], 1);

  // Loads the user asks for always run, and count.
  EXPECT_TRUE(m.loadSceneAnalysisCmd("ok"));
  EXPECT_EQ(m.sceneLoadsInFlight["ok"], 2);

  m.ingestedComplete = false;
  m.sceneRefreshCursor = 3;
  EXPECT_FALSE(m.refreshSceneAnalysisStatesCmd());
  EXPECT_FALSE(m.refreshAllSceneAnalysisStatesCmd());
  EXPECT_EQ(m.sceneRefreshCursor, 3) << "not touched without ingest";
}

TEST_F(SchedulerTest, ClosedGateLoadsNoCharacters) {
  // Character and location refreshes wait until at least one scene is in the analysis index.
  m.scenes = {Scene("s1")};  // not analyzed: both gates closed
  for (const char* id : {"c1", "c2"}) {
    m.characters.push_back(Character(id));
    m.characterIndexedByID[id] = true;
    m.locations.push_back(Location(id));
    m.locationIndexedByID[id] = true;
  }
  EXPECT_FALSE(m.refreshCharacterAnalysisStatesCmd());
  EXPECT_FALSE(m.refreshLocationAnalysisStatesCmd());
  EXPECT_TRUE(m.characterLoadsInFlight.empty());

  m.sceneIndexedByID["s1"] = true;  // the gates open
  m.characterAnalysisByID["c2"] = {};
  m.locationStateByID["c1"] = "analyzing";
  // c2 is skipped for its cached analysis, leaving c1. For locations, c1 is analyzing, leaving c2;
  // the two kinds keep separate maps even for equal IDs.
  EXPECT_TRUE(m.refreshCharacterAnalysisStatesCmd());
  EXPECT_EQ(InFlight(m.characterLoadsInFlight), (std::set<std::string>{"c1"}));
  EXPECT_TRUE(m.refreshLocationAnalysisStatesCmd());
  EXPECT_EQ(InFlight(m.locationLoadsInFlight), (std::set<std::string>{"c2"}));
}

TEST_F(SchedulerTest, SharedOffsetBeyondTheLocationList) {
  m.scenes = {Scene("s1")};
  m.sceneIndexedByID["s1"] = true;
  for (int i = 0; i < 60; ++i) m.scenes.push_back(Scene("x" + std::to_string(i)));
  for (const auto& s : m.scenes) m.sceneIndexedByID[s.ID] = true;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "l" + std::to_string(i);
    m.locations.push_back(Location(id));
    m.locationIndexedByID[id] = true;
  }
  // The list offset is shared with the longer scene list; 50 lies past the ten locations, so the
  // window falls back to the start and picks all ten, under the cap of 12.
  m.offset = 50;
  EXPECT_TRUE(m.refreshLocationAnalysisStatesCmd());
  EXPECT_EQ(m.locationLoadsInFlight.size(), 10u);
}

}  // namespace
}  // namespace workbench::views::project
