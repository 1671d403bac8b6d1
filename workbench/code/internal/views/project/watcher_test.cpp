// The file watcher: the inotify layer, the forwarder with real notifications
// in a temporary package, and the view's filter, throttle, refresh mapping
// and polling tick.
#include "internal/views/project/watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/testing/process_helpers.h"
#include "internal/cli/vesk_socket.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/testing/cmd_queue.h"
#include "internal/views/project/testing/fake_app.h"
#include "testing/files.h"

namespace workbench::views::project {
namespace {

using base::testing::Eventually;
using base::testing::ScopedEnv;
using std::chrono::milliseconds;
using WatchChannel = base::Channel<projectWatchEventMsg>;

// ---- the inotify layer -------------------------------------------------------------

void appendEvent(std::string& raw, int wd, uint32_t mask, const std::string& name) {
  // For a 6-byte name such as "a.json", ev.len is (6/16 + 1) * 16 = 16. For a 16-byte name it is
  // 32, so the slot always keeps at least one NUL after the name. An empty name gives 0 and no
  // bytes at all, as overflow and self records have.
  struct inotify_event ev {};
  ev.wd = wd;
  ev.mask = mask;
  // The kernel pads names with NUL bytes to a multiple of the record size.
  ev.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() / 16 + 1) * 16);
  raw.append(reinterpret_cast<const char*>(&ev), sizeof ev);
  std::string padded = name;
  // resize fills the slot past the name with NULs up to ev.len, so decode reads exactly ev.len
  // name bytes after each header.
  padded.resize(ev.len, '\0');
  raw += padded;
}

// The expected lines show the mapping: modify to write, attrib to chmod, moved-from to rename, and
// moved-to to create. Records for an unknown watch, for a watch already ignored, and for the cut
// tail give nothing. Overflow gives an error, and delete-self a remove of the directory itself.
TEST(InotifyTest, DecodeMapsBitsPathsAndOverflow) {
  // dirs is handed in so decode can drop watch 2 once its IN_IGNORED record is read, which the
  // last check confirms.
  std::map<int, std::string> dirs = {{1, "/p"}, {2, "/p/metadata"}};
  std::string raw;
  appendEvent(raw, 1, IN_CREATE, "a.json");
  appendEvent(raw, 2, IN_MODIFY, "scenes.json");
  appendEvent(raw, 2, IN_ATTRIB, "scenes.json");
  appendEvent(raw, 2, IN_MOVED_FROM, "old");
  appendEvent(raw, 2, IN_MOVED_TO | IN_ISDIR, "new");
  appendEvent(raw, 1, IN_DELETE, "gone.txt");
  // Watch 9 is not in dirs, so this record is expected to yield no event.
  appendEvent(raw, 9, IN_CREATE, "unknown-watch");
  // The overflow record has wd -1 and no name; it must come out as an error entry, not a path.
  appendEvent(raw, -1, IN_Q_OVERFLOW, "");
  appendEvent(raw, 2, IN_DELETE_SELF, "");
  appendEvent(raw, 2, IN_IGNORED, "");
  // Watch 2 was retired by IN_IGNORED just before, so this create is not reported.
  appendEvent(raw, 2, IN_CREATE, "after-ignored");
  std::string cut;
  appendEvent(cut, 1, IN_CREATE, "cut-short");
  // The last record ends three bytes short of its full length; decode must stop there, neither
  // reading past the buffer nor reporting it.
  raw += cut.substr(0, cut.size() - 3);

  std::vector<inotifyEvent> got = inotifyWatcher::decode(raw, dirs);
  std::vector<std::string> lines;
  // Each event becomes one line, its error text or its path and numeric op, so one comparison
  // checks both content and order.
  for (const inotifyEvent& e : got) {
    lines.push_back(e.err ? "error: " + e.err->Text() : e.path + " " + std::to_string(e.op));
  }
  const std::vector<std::string> want = {
      "/p/a.json " + std::to_string(kOpCreate),
      "/p/metadata/scenes.json " + std::to_string(kOpWrite),
      "/p/metadata/scenes.json " + std::to_string(kOpChmod),
      "/p/metadata/old " + std::to_string(kOpRename),
      "/p/metadata/new " + std::to_string(kOpCreate),
      "/p/gone.txt " + std::to_string(kOpRemove),
      "error: file watch event queue overflowed",
      "/p/metadata " + std::to_string(kOpRemove),
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(dirs, (std::map<int, std::string>{{1, "/p"}}));
}

// Add on a regular file fails, and the message names the call, the path and the reason.
TEST(InotifyTest, AddRefusesAFile) {
  testkit::TempDir d;
  testkit::WriteFile(d.Sub("f"), "x");
  base::Result<inotifyWatcher> w = inotifyWatcher::Open();
  ASSERT_TRUE(w.ok());
  base::Status st = w->Add(d.Sub("f"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "inotify_add_watch " + d.Sub("f") + ": not a directory");
}

// ---- the forwarder with real notifications ------------------------------------------

// receive: the next message on the channel, waiting up to a minute.
std::optional<projectWatchEventMsg> receive(WatchChannel& ch) {
  // Eventually retries the lambda; it also stops on a closed channel, so after Close this returns
  // nullopt at once instead of waiting out the minute.
  std::optional<projectWatchEventMsg> got;
  Eventually([&] { return (got = ch.TryReceive()).has_value() || ch.Closed(); },
             milliseconds(60000));
  return got;
}

TEST(ProjectWatcherTest, ForwardsChangesAndClosesTheChannelOnClose) {
  testkit::TempDir d;
  testkit::MakeDir(d.Sub("metadata"));
  base::Result<std::shared_ptr<projectWatcher>> w = projectWatcher::Create();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Add(d.Sub("metadata")).ok());
  // The channel is bounded to kLiveEventSlots; after Start the forwarder fills it from its own
  // thread.
  auto ch = std::make_shared<WatchChannel>(kLiveEventSlots);
  (*w)->Start(ch);

  testkit::WriteFile(d.Sub("metadata/scenes.json"), "[]");
  std::optional<projectWatchEventMsg> created = receive(*ch);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->path, d.Sub("metadata/scenes.json"));
  // op is a bit set, so only the create bit is checked here.
  EXPECT_TRUE(created->op & kOpCreate);
  EXPECT_FALSE(created->err.has_value());
  ASSERT_EQ(::chmod(d.Sub("metadata/scenes.json").c_str(), 0600), 0);
  // The write's own events may still be on their way; the chmod's follows them.
  std::optional<projectWatchEventMsg> attr;
  // Messages are skipped until one carries the chmod bit. A nullopt, from a closed channel or a
  // timeout, also ends the loop and fails the assertion below.
  do {
    attr = receive(*ch);
  } while (attr.has_value() && attr->op != kOpChmod && !(attr->op & kOpChmod));
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->op, kOpChmod);

  (*w)->Close();
  // Close must close the channel, so a reader waiting on it sees the end.
  EXPECT_TRUE(ch->Closed());
  (*w)->Close();  // twice is fine
}

TEST(ProjectWatcherTest, AFullChannelDropsAndTheForwarderNeverBlocks) {
  testkit::TempDir d;
  base::Result<std::shared_ptr<projectWatcher>> w = projectWatcher::Create();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Add(d.Path()).ok());
  auto ch = std::make_shared<WatchChannel>(kLiveEventSlots);
  (*w)->Start(ch);
  // 300 notifications nobody reads: one directory creation each.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(::mkdir(d.Sub("d" + std::to_string(i)).c_str(), 0755), 0);
  // Nothing is read, so every creation beyond the channel's kLiveEventSlots slots must be counted
  // in Dropped, and exactly 300 - kLiveEventSlots of them.
  ASSERT_TRUE(Eventually([&] { return (*w)->Dropped() == 300 - kLiveEventSlots; }));
  EXPECT_EQ(ch->Size(), kLiveEventSlots);
  (*w)->Close();  // returns: the forwarder was not stuck on the channel
  EXPECT_TRUE(ch->Closed());
  // A full channel drops the new arrivals rather than evicting old ones, so the first directory is
  // still at the front.
  EXPECT_EQ(ch->TryReceive()->path, d.Sub("d0"));  // the oldest are the ones kept
}

// A directory created below a watched one is watched too, and what was
// written into it before its watch took hold is handed over as created: the
// database of a first ingest, in a metadata/artifacts that did not exist.
TEST(ProjectWatcherTest, NewDirectoriesAreWatchedWithWhatTheyAlreadyHold) {
  // Covers a subdirectory created after Start, the file already written into it when its watch is
  // placed, and later files two levels further down.
  testkit::TempDir d;
  testkit::MakeDir(d.Sub("metadata"));
  base::Result<std::shared_ptr<projectWatcher>> w = projectWatcher::Create();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Add(d.Sub("metadata")).ok());
  auto ch = std::make_shared<WatchChannel>(kLiveEventSlots);
  (*w)->Start(ch);

  // metadata/artifacts does not exist yet, so the directory and the database inside it appear in
  // one step, before any watch on artifacts can exist.
  testkit::WriteFile(d.Sub("metadata/artifacts/story-storage.db"), "");
  std::vector<std::string> seen;
  // Each try drains the whole channel into seen, so a path that arrived while an earlier check was
  // waiting is still found later.
  auto sees = [&](const std::string& path) {
    return Eventually([&] {
      while (std::optional<projectWatchEventMsg> m = ch->TryReceive()) seen.push_back(m->path);
      return std::find(seen.begin(), seen.end(), path) != seen.end();
    });
  };
  EXPECT_TRUE(sees(d.Sub("metadata/artifacts/story-storage.db")));
  // Later files in it, and in directories below it, come as they are written.
  testkit::WriteFile(d.Sub("metadata/artifacts/run2/scene/s1.json"), "{}");
  EXPECT_TRUE(sees(d.Sub("metadata/artifacts/run2/scene/s1.json")));
  testkit::WriteFile(d.Sub("metadata/artifacts/run2/scene/s2.json"), "{}");
  EXPECT_TRUE(sees(d.Sub("metadata/artifacts/run2/scene/s2.json")));
  (*w)->Close();
}

// ---- the view's side ------------------------------------------------------------------

class WatchModelTest : public ::testing::Test {
 protected:
  // noSocket_ keeps the socket variable unset for the fixture's life, which keeps the model out of
  // daemon mode; the PollingTick test sets it to get that mode.
  WatchModelTest() : noSocket_(cli::kVeskSocketVar, nullptr) {
    proj_.Path = dir_.Sub("Tide.zezi");
    testkit::MakeDir(proj_.Path + "/metadata/analysis");
    model_ = New(app_, proj_);
    model_->clock = &idleClock();
    // The model reads time only through steadyNow, so the tests move time by assigning now_.
    model_->steadyNow = [this] { return now_; };
  }
  // Reset: a model with two scenes (one cached, one indexed), a character
  // and a location listed by the index, so every scheduler has one load to
  // issue; the summary loaded.
  void Loaded(bool ingested) {
    // The database is written before New, so the model is built on an already ingested project.
    if (ingested) testkit::WriteFile(proj_.Path + "/metadata/artifacts/story-storage.db", "");
    model_ = New(app_, proj_);
    model_->clock = &idleClock();
    model_->steadyNow = [this] { return now_; };
    Model& m = *model_;
    // Clearing the loading flags and filling every list lets each refresh show its work as flags
    // that turn true again and loads that appear in flight.
    m.summaryLoading = m.scenesLoading = m.charactersLoading = m.locationsLoading = false;
    m.summary = domain::ProjectSummary{};
    m.scenes = {Scene("s1", 1), Scene("s2", 2)};
    m.characters = {Character("c1")};
    m.locations = {Location("l1")};
    // Only s1 has a cached analysis, so scene loads are expected for s2 alone.
    m.sceneAnalysisByID["s1"] = domain::SceneAnalysis{};
    m.sceneIndexedByID = {{"s1", true}, {"s2", true}};
    m.characterIndexedByID = {{"c1", true}};
    m.locationIndexedByID = {{"l1", true}};
  }
  // Lists loads in scene, character, location order, the order the test tables spell them in.
  std::vector<std::string> Loads() {
    std::vector<std::string> out;
    for (const auto& [id, n] : model_->sceneLoadsInFlight) out.push_back("scene:" + id);
    for (const auto& [id, n] : model_->characterLoadsInFlight) out.push_back("character:" + id);
    for (const auto& [id, n] : model_->locationLoadsInFlight) out.push_back("location:" + id);
    return out;
  }
  projectWatchEventMsg Change(const std::string& rel, uint32_t op = kOpWrite) {
    return projectWatchEventMsg{proj_.Path + "/" + rel, op, std::nullopt};
  }
  // Carries only the error: empty path and default op.
  static projectWatchEventMsg Failure(const char* text) {
    projectWatchEventMsg m;
    m.err = base::Error(text);
    return m;
  }

  ScopedEnv noSocket_;
  testkit::TempDir dir_;
  FakeApp app_;
  domain::Project proj_;
  std::unique_ptr<Model> model_;
  // Starting an hour past the clock's zero keeps the first event of a test far more than 600 ms
  // after a default time point.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() +
                                               std::chrono::hours(1);
};

// Shows the expected listing: the root, metadata, and every directory below metadata, sorted, with
// plain files such as b.json left out. A project with nothing inside gives only its root, and a
// blank path gives nothing.
TEST_F(WatchModelTest, WatchSet) {
  for (const char* dir : {"metadata/analysis/run3/scene", "metadata/analysis/a",
                          "metadata/analysis/run3/character", "metadata/artifacts"}) {
    testkit::MakeDir(proj_.Path + "/" + dir);
  }
  testkit::WriteFile(proj_.Path + "/metadata/analysis/b.json", "{}");
  // The expected order is by name, "a" before "run3" and "character" before "scene", not the order
  // they were created in.
  std::vector<std::string> want = {proj_.Path,
                                   proj_.Path + "/metadata",
                                   proj_.Path + "/metadata/analysis",
                                   proj_.Path + "/metadata/analysis/a",
                                   proj_.Path + "/metadata/analysis/run3",
                                   proj_.Path + "/metadata/analysis/run3/character",
                                   proj_.Path + "/metadata/analysis/run3/scene",
                                   proj_.Path + "/metadata/artifacts"};
  EXPECT_EQ(model_->projectWatchPaths(), want);

  domain::Project bare;
  bare.Path = dir_.Sub("Bare.zezi");
  testkit::MakeDir(bare.Path);
  EXPECT_EQ(New(app_, bare)->projectWatchPaths(), std::vector<std::string>{bare.Path});
  bare.Path = "  ";
  EXPECT_TRUE(New(app_, bare)->projectWatchPaths().empty());
}

// Only paths equal to the root or below root plus "/" pass. A chmod bit rejects the event even
// when write is set too, and blank paths are refused.
TEST_F(WatchModelTest, Filter) {
  struct Case {
    std::string path;
    uint32_t op;
    bool want;
  };
  const std::string root = proj_.Path;
  const std::vector<Case> cases = {
      {root + "/metadata/scenes.json", kOpWrite, true},
      {root, kOpRemove, true},
      {root + "/metadata/../text.fountain", kOpCreate, true},
      {"", kOpWrite, false},
      {"  \t", kOpWrite, false},
      {root + "/metadata/scenes.json", kOpChmod, false},
      {root + "/metadata/scenes.json", kOpChmod | kOpWrite, false},
      {root + "-old/metadata/scenes.json", kOpWrite, false},  // a sibling sharing the prefix
      {root + "x", kOpWrite, false},
      {"/etc/hosts", kOpWrite, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model_->shouldProcessWatchEvent({c.path, c.op, std::nullopt}), c.want)
        << "'" << c.path << "' op " << c.op;
  }
}

// Every refresh rescans the index. The file's place decides whether the summary, a list or the
// graph reloads, and the cached analyses decide which item loads are issued.
TEST_F(WatchModelTest, RefreshMapping) {
  struct Case {
    const char* name;
    std::string rel;
    bool ingested;
    bool summaryReloaded;
    std::vector<std::string> loads;
    std::vector<std::string> listsLoading;  // after the call
    bool graphLoading;
  };
  const std::vector<Case> cases = {
      {"an analysis file", "metadata/analysis/run3/scene/scn_4.json", true, false,
       {"scene:s2", "character:c1", "location:l1"}, {}, false},
      {"the scene list", "metadata/scenes.json", true, true, {"scene:s2"}, {"scenes"}, false},
      {"the character list, any case", "METADATA/Characters.JSON", true, true, {"character:c1"},
       {"characters"}, false},
      {"the location list", "metadata/locations.json", true, true, {"location:l1"},
       {"locations"}, false},
      {"any other file", "metadata/events.jsonl", true, true, {}, {"scenes"}, true},
      {"any other file before ingest", "text.fountain", false, true, {}, {"scenes"}, false},
      {"the database appears", "metadata/artifacts/story-storage.db", false, true, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the database unless it asks for one.
    std::filesystem::remove(proj_.Path + "/metadata/artifacts/story-storage.db");
    Loaded(c.ingested);
    Model& m = *model_;
    // The cursor starts at 1 so the "any other file" cases can show that reloading the scene list
    // puts it back to 0.
    m.cursor = 1;
    // Written after Loaded, so the model starts out not ingested and only this refresh can find
    // the database.
    if (std::string(c.name) == "the database appears") {
      testkit::WriteFile(proj_.Path + "/metadata/artifacts/story-storage.db", "");
    }
    const int64_t seq = m.analysisIndexSeq;
    std::vector<tui::Cmd> cmds = m.watchRefreshCmds(proj_.Path + "/" + c.rel);
    EXPECT_FALSE(cmds.empty());
    EXPECT_EQ(m.analysisIndexSeq, seq + 1) << "the index is always reloaded";
    EXPECT_EQ(m.summaryLoading, c.summaryReloaded);
    // The cached summary is expected to be cleared exactly when it is reloaded.
    EXPECT_EQ(m.summary.has_value(), !c.summaryReloaded);
    EXPECT_EQ(Loads(), c.loads);
    std::vector<std::string> loading;
    if (m.scenesLoading) loading.push_back("scenes");
    if (m.charactersLoading) loading.push_back("characters");
    if (m.locationsLoading) loading.push_back("locations");
    EXPECT_EQ(loading, c.listsLoading);
    EXPECT_EQ(m.graphSummaryLoading, c.graphLoading);
    if (std::string(c.name).starts_with("any other file")) {
      EXPECT_TRUE(m.scenes.empty()) << "the current list is reloaded";
      EXPECT_EQ(m.cursor, 0);
    }
    if (std::string(c.name) == "the database appears") {
      EXPECT_TRUE(m.ingestedComplete);
    }
  }
}

// The window runs 600 ms from the last refresh and includes its end. 650 is past the window begun
// at 0. 1249 is 599 ms after 650 and is held back, while 1250 is exactly 600 ms after and
// refreshes.
TEST_F(WatchModelTest, ThrottleLetsOneRefreshThroughPer600ms) {
  Loaded(true);
  Model& m = *model_;
  struct Step {
    int atMs;
    bool refresh;
  };
  const Step steps[] = {{0, true}, {200, false}, {500, false}, {650, true}, {1249, false},
                        {1250, true}};
  const auto start = now_;
  for (const Step& s : steps) {
    now_ = start + milliseconds(s.atMs);
    const int64_t seq = m.analysisIndexSeq;
    (void)m.handleProjectWatchEvent(Change("metadata/events.jsonl"));
    EXPECT_EQ(m.analysisIndexSeq, seq + (s.refresh ? 1 : 0)) << "at " << s.atMs << " ms";
  }
  // Dropped events are not refreshes and do not restart the window.
  now_ = start + milliseconds(2000);
  // The three events below are filtered before the throttle. The good one after them is 750 ms
  // after the refresh at 1250, so it refreshes.
  const int64_t seq = m.analysisIndexSeq;
  (void)m.handleProjectWatchEvent(Change("metadata/x.json", kOpChmod));
  (void)m.handleProjectWatchEvent({"", kOpWrite, std::nullopt});
  (void)m.handleProjectWatchEvent({dir_.Sub("Tide.zezi-old/a"), kOpWrite, std::nullopt});
  EXPECT_EQ(m.analysisIndexSeq, seq);
  (void)m.handleProjectWatchEvent(Change("metadata/x.json"));
  EXPECT_EQ(m.analysisIndexSeq, seq + 1);
}

// A change inside the throttle window is not lost: one refresh at the
// window's end takes every change that came in it.
TEST_F(WatchModelTest, ChangesInsideTheWindowRefreshOnceAtItsEnd) {
  Loaded(true);
  Model& m = *model_;
  const auto start = now_;
  const int64_t seq = m.analysisIndexSeq;
  (void)m.handleProjectWatchEvent(Change("metadata/analysis/run3"));
  EXPECT_EQ(m.analysisIndexSeq, seq + 1);
  now_ = start + milliseconds(100);
  // A change inside the window refreshes nothing yet; it returns the timer command for the
  // trailing refresh and arms it.
  EXPECT_TRUE(m.handleProjectWatchEvent(Change("metadata/analysis/run3/scene/s2.json")))
      << "the trailing refresh's timer";
  EXPECT_TRUE(m.watchTrailingArmed);
  now_ = start + milliseconds(200);
  (void)m.handleProjectWatchEvent(Change("metadata/scenes.json"));
  // The second change in the same window issues no refresh of its own, and the scene list is not
  // reloaded yet.
  EXPECT_EQ(m.analysisIndexSeq, seq + 1);
  EXPECT_FALSE(m.scenesLoading);

  // A tick before the window's end waits for the rest of it.
  now_ = start + milliseconds(500);
  // A tick before the window ends still returns a command, the timer for the rest of the window,
  // and stays armed.
  EXPECT_TRUE(m.Update(watchTrailingTickMsg{}));
  EXPECT_EQ(m.analysisIndexSeq, seq + 1);
  now_ = start + milliseconds(600);
  EXPECT_TRUE(m.Update(watchTrailingTickMsg{}));
  // At 600 ms the window from 0 ends, and one refresh covers both changes: the scene list from
  // scenes.json and the item loads from the analysis change.
  EXPECT_EQ(m.analysisIndexSeq, seq + 2) << "one index scan for both changes";
  EXPECT_TRUE(m.scenesLoading);
  EXPECT_EQ(Loads(), (std::vector<std::string>{"scene:s2", "character:c1", "location:l1"}));
  EXPECT_FALSE(m.watchTrailingArmed);
  // With nothing armed, a further tick returns no command.
  EXPECT_FALSE(m.Update(watchTrailingTickMsg{})) << "nothing left";
}

// The first ingest from outside, in watch mode: the view finds the new
// database through the watcher alone.
TEST_F(WatchModelTest, AFirstIngestFromOutsideIsSeenWithoutRefresh) {
  Model& m = *model_;
  // Events here come from the real file system, so the throttle has to run on real time.
  model_->steadyNow = [] { return std::chrono::steady_clock::now(); };
  ASSERT_FALSE(m.ingestedComplete);
  m.ensureProjectWatcher();
  ASSERT_NE(m.watchEvents, nullptr);
  testkit::WriteFile(proj_.Path + "/metadata/artifacts/story-storage.db", "");
  CmdQueue q;
  // Each poll command waits for one message, so it is run again after every message handled.
  q.Run(m.pollProjectWatchCmd());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!m.ingestedComplete && std::chrono::steady_clock::now() < deadline) {
    // Waiting 700 ms, longer than the 600 ms window, means any armed trailing refresh is due when
    // nothing comes.
    std::optional<projectWatchEventMsg> e = q.NextOf<projectWatchEventMsg>(milliseconds(700));
    if (e) {
      // Only the poll runs on: the loads are not needed here.
      (void)m.handleProjectWatchEvent(*e);
      q.Run(m.pollProjectWatchCmd());
    } else if (m.watchTrailingArmed) {
      (void)m.Update(watchTrailingTickMsg{});  // its window is over by now
    }
  }
  EXPECT_TRUE(m.ingestedComplete);
  m.stopProjectWatcher();
}

// Each error starts a polling chain under a new pollGeneration, and each good event ends polling.
// A tick carrying an older generation must end without rearming, so only one chain can be live at
// a time.
TEST_F(WatchModelTest, ErrorGoodErrorLeavesOneTickChain) {
  Model& m = *model_;
  m.ensureProjectWatcher();
  ASSERT_NE(m.watcher, nullptr);
  ASSERT_NE(m.watchEvents, nullptr);
  EXPECT_FALSE(m.shouldUsePollingFallback());

  // An error from the watcher switches to polling and returns a command, the first tick of the
  // chain.
  EXPECT_TRUE(m.handleProjectWatchEvent(Failure("boom")));
  EXPECT_TRUE(m.pollingActive);
  const int64_t first = m.pollGeneration;
  (void)m.handleProjectWatchEvent(Change("metadata/a.json"));
  EXPECT_FALSE(m.pollingActive);
  // A good event also clears the watcher's last error.
  EXPECT_FALSE(m.watchLastErr.has_value());
  (void)m.handleProjectWatchEvent(Failure("boom again"));
  EXPECT_TRUE(m.pollingActive);
  const int64_t second = m.pollGeneration;
  EXPECT_NE(first, second);

  // The first chain's tick is stale: ignored and not re-armed.
  EXPECT_FALSE(m.handleSceneStatePollTick(sceneStatePollTickMsg{first}));
  EXPECT_TRUE(m.pollingActive);
  // The second chain goes on while the watcher is in error.
  EXPECT_TRUE(m.handleSceneStatePollTick(sceneStatePollTickMsg{second}));
  // A good event ends it at its next tick.
  (void)m.handleProjectWatchEvent(Change("metadata/b.json"));
  // After the good event, the live chain's next tick returns no command and leaves polling off.
  EXPECT_FALSE(m.handleSceneStatePollTick(sceneStatePollTickMsg{second}));
  EXPECT_FALSE(m.pollingActive);
}

// A tick never changes pollGeneration. It loads only scenes and locations without an analysis,
// skips locations when their list failed, and loads nothing while the detail pane is loading or in
// daemon mode. When the watcher is back it stops polling after its loads.
TEST_F(WatchModelTest, PollingTick) {
  struct Case {
    const char* name;
    bool daemon, active, watching, paneLoading, locationsErr;
    bool activeAfter;  // polling still active: re-armed, or (daemon mode) left alone
    std::vector<std::string> loads;
  };
  const std::vector<Case> cases = {
      {"not active", false, false, false, false, false, false, {}},
      {"daemon mode", true, true, false, false, false, true, {}},
      {"fallback needed", false, true, false, false, false, true, {"scene:s2", "location:l1"}},
      {"watcher back", false, true, true, false, false, false, {"scene:s2", "location:l1"}},
      {"pane loading", false, true, false, true, false, true, {}},
      {"location list failed", false, true, false, false, true, true, {"scene:s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded(true);
    Model& m = *model_;
    std::optional<ScopedEnv> socket;
    // Setting the socket variable is what puts this model in daemon mode.
    if (c.daemon) socket.emplace(cli::kVeskSocketVar, "/tmp/none.sock");
    if (c.watching) m.ensureProjectWatcher();
    if (c.active) (void)m.startPolling();
    if (c.paneLoading) {
      m.detailOpen = true;
      m.detailLoadPending = 1;
    }
    if (c.locationsErr) m.locationsErr = base::Error("no");
    const int64_t gen = m.pollGeneration;
    tui::Cmd cmd = m.handleSceneStatePollTick(sceneStatePollTickMsg{gen});
    EXPECT_EQ(m.pollingActive, c.activeAfter);
    if (c.daemon || !c.active) {
      EXPECT_FALSE(cmd);
    }
    // The tick keeps its generation, so a tick it rearms belongs to the same chain.
    EXPECT_EQ(m.pollGeneration, gen);
    EXPECT_EQ(Loads(), c.loads);
  }
}

// Stopping the watcher drops the watcher and the channel. A poll already waiting gets a "project
// watcher stopped" error, and no new poll command can be made.
TEST_F(WatchModelTest, AStopAnswersTheWaitingPoll) {
  Model& m = *model_;
  m.ensureProjectWatcher();
  ASSERT_NE(m.watchEvents, nullptr);
  CmdQueue q;
  q.Run(m.pollProjectWatchCmd());
  m.stopProjectWatcher();
  EXPECT_EQ(m.watcher, nullptr);
  EXPECT_EQ(m.watchEvents, nullptr);
  EXPECT_FALSE(m.pollProjectWatchCmd());
  std::optional<projectWatchEventMsg> last = q.NextOf<projectWatchEventMsg>();
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->err.has_value());
  EXPECT_EQ(last->err->Text(), "project watcher stopped");
}

// A real write reaches the view through the poll command, and handling it returns a command and
// starts reloading the scene list.
TEST_F(WatchModelTest, ChangesOnDiskReachTheViewThroughThePoll) {
  Loaded(true);
  Model& m = *model_;
  m.ensureProjectWatcher();
  CmdQueue q;
  q.Run(m.pollProjectWatchCmd());
  testkit::WriteFile(proj_.Path + "/metadata/scenes.json", "[]");
  std::optional<projectWatchEventMsg> change = q.NextOf<projectWatchEventMsg>();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->path, proj_.Path + "/metadata/scenes.json");
  tui::Cmd next = m.handleProjectWatchEvent(*change);
  EXPECT_TRUE(next);
  EXPECT_TRUE(m.scenesLoading);  // the scene list reloads
  m.stopProjectWatcher();
}

TEST_F(WatchModelTest, AWatcherThatEndsByItselfHandsOverToPolling) {
  Model& m = *model_;
  m.ensureProjectWatcher();
  projectWatchEventMsg stopped;
  // The error carries the kErrWatcherStopped sentinel, the mark that tells the model the watcher
  // itself has ended.
  stopped.err = base::Error(kErrWatcherStopped.name).WithSentinel(&kErrWatcherStopped);
  // The channel is spent: no poll on it any more, polling instead.
  (void)m.handleProjectWatchEvent(stopped);
  // The spent channel is dropped, polling starts, and the fallback check now asks for polling.
  EXPECT_EQ(m.watchEvents, nullptr);
  EXPECT_TRUE(m.pollingActive);
  EXPECT_TRUE(m.shouldUsePollingFallback());
}

}  // namespace
}  // namespace workbench::views::project
