/*
 * Tests the tracker through its encoded records, using a fake clock that advances one second
 * before each Process or SetTotal call, so each expected updatedAt shows which call last changed a
 * run. The cases cover counting distinct scenes, null and uncapped percents, changing the scene
 * total, events that change nothing, and op-only events ending activity. They also cover
 * loadStorySceneTotal on a table of file contents, a FIFO and a directory.
 */
#include "internal/daemon/progress.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

using testkit::TempDir;

nlohmann::json parse(std::string_view text) {
  base::Result<nlohmann::json> v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  // A parse failure fails the test and yields a null value, which Process rejects because it is
  // not an object.
  return v.ok() ? *v : nlohmann::json();
}

// Lists are compared as one encoded JSON array, so an empty list reads "[]".
std::string encode(const std::vector<nlohmann::json>& list) {
  base::json::Writer w;
  w.BeginArray();
  for (const nlohmann::json& v : list) w.Value(v);
  w.EndArray();
  return w.Take();
}

// Every call to the tracker comes one second after the one before, the
// first at 2026-03-01T10:00:00.5Z.
class ProgressTest : public ::testing::Test {
 protected:
  daemonAnalysisProgressTracker Tracker(int64_t total) {
    return daemonAnalysisProgressTracker(total, clock_);
  }
  // Process: the encoded record, or "-" for no change.
  std::string Process(daemonAnalysisProgressTracker& t, std::string_view event) {
    // The clock advances even when the call changes nothing, so a skipped second shows up in the
    // next record's updatedAt.
    clock_.Advance(base::Duration::Seconds(1));
    std::optional<nlohmann::json> got = t.Process(parse(event));
    return got ? base::json::Encode(*got) : "-";
  }
  std::string SetTotal(daemonAnalysisProgressTracker& t, int64_t total) {
    clock_.Advance(base::Duration::Seconds(1));
    return encode(t.SetTotalScenes(total));
  }

  // Starts one second before the first call's time, because each helper advances the clock before
  // it calls.
  base::FakeClock clock_{base::Time::FromUnix(1772359199, 500000000)};
};

// Every event belongs to run r1; only status and scene id vary.
std::string sceneEvent(const std::string& status, const std::string& scene) {
  return R"({"eventId":"x","op":"bot.analyze.scene","status":")" + status +
         R"(","target":{"kind":"scene","id":")" + scene + R"("},"run":{"runId":"r1"}})";
}

TEST_F(ProgressTest, ScenesOfOneRun) {
  daemonAnalysisProgressTracker t = Tracker(4);
  // The first event creates r1 with total 4 and no completed scenes, so percent is 0 rather than
  // null.
  EXPECT_EQ(Process(t, sceneEvent("started", "scn_1")),
            R"({"active":true,"completed":0,"op":"bot.analyze.scene","percent":0,"runId":"r1","status":"started","target":{"id":"scn_1","kind":"scene"},"total":4,"updatedAt":"2026-03-01T10:00:00.5Z"})");
  // The single run is active, so the active list equals the full list.
  EXPECT_EQ(encode(t.ActiveSnapshots()), encode(t.Snapshots()));
  EXPECT_EQ(Process(t, sceneEvent("completed", "scn_1")),
            R"({"active":false,"completed":1,"op":"bot.analyze.scene","percent":25,"runId":"r1","status":"completed","target":{"id":"scn_1","kind":"scene"},"total":4,"updatedAt":"2026-03-01T10:00:01.5Z"})");
  // Same op, status and target, and scn_1 is already in the set, so nothing changes.
  EXPECT_EQ(Process(t, sceneEvent("completed", "scn_1")), "-");
  // 2 of 4 gives 50. The stamp is 03.5 because the unchanged call used up 02.5.
  EXPECT_EQ(Process(t, sceneEvent("completed", "scn_2")),
            R"({"active":false,"completed":2,"op":"bot.analyze.scene","percent":50,"runId":"r1","status":"completed","target":{"id":"scn_2","kind":"scene"},"total":4,"updatedAt":"2026-03-01T10:00:03.5Z"})");
  EXPECT_EQ(encode(t.ActiveSnapshots()), "[]");
  EXPECT_EQ(base::json::Encode(analysisActivePayload(t.ActiveSnapshots())), R"({"active":[],"count":0})");
  // The next scene's start makes the run active again.
  EXPECT_EQ(Process(t, sceneEvent("running", "scn_3")),
            R"({"active":true,"completed":2,"op":"bot.analyze.scene","percent":50,"runId":"r1","status":"running","target":{"id":"scn_3","kind":"scene"},"total":4,"updatedAt":"2026-03-01T10:00:04.5Z"})");
  EXPECT_EQ(base::json::Encode(analysisActivePayload(t.ActiveSnapshots())),
            R"({"active":[{"active":true,"completed":2,"op":"bot.analyze.scene","percent":50,"runId":"r1","status":"running","target":{"id":"scn_3","kind":"scene"},"total":4,"updatedAt":"2026-03-01T10:00:04.5Z"}],"count":1})");
}

TEST_F(ProgressTest, WithoutATotalPercentIsNullAndAboveATotalNotCapped) {
  daemonAnalysisProgressTracker none = Tracker(0);
  // Total 0 shows a null percent even with one scene completed.
  EXPECT_EQ(Process(none, sceneEvent("completed", "a")),
            R"({"active":false,"completed":1,"op":"bot.analyze.scene","percent":null,"runId":"r1","status":"completed","target":{"id":"a","kind":"scene"},"total":0,"updatedAt":"2026-03-01T10:00:00.5Z"})");

  daemonAnalysisProgressTracker four = Tracker(4);
  // Scene ids that differ in surrounding spaces are two scenes.
  for (const char* scene : {"a", "b", "c", "d", " d"}) {
    // Each of the five ids is new, because " d" is kept untrimmed; 5 of 4 then gives an uncapped
    // 125.
    ASSERT_NE(Process(four, sceneEvent("completed", scene)), "-") << scene;
  }
  std::vector<nlohmann::json> all = four.Snapshots();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(base::json::Encode(all[0]["completed"]), "5");
  EXPECT_EQ(base::json::Encode(all[0]["percent"]), "125");

  daemonAnalysisProgressTracker three = Tracker(3);
  ASSERT_NE(Process(three, sceneEvent("completed", "a")), "-");
  // 1 / 3 × 100 encodes as 33.33333333333333.
  EXPECT_EQ(base::json::Encode(three.Snapshots()[0]["percent"]), "33.33333333333333");
}

TEST_F(ProgressTest, NewSceneTotal) {
  daemonAnalysisProgressTracker t = Tracker(4);
  ASSERT_NE(Process(t, sceneEvent("completed", "a")), "-");
  ASSERT_NE(Process(t, R"({"op":"bot.analyze.story","status":"started","run":{"runId":"r0"}})"), "-");
  // 4 equals the current total, so no run changes.
  EXPECT_EQ(SetTotal(t, 4), "[]");
  // r0 sorts before r1. r1 goes from 25 to 20 percent, and both records are stamped at the fourth
  // call, 03.5.
  EXPECT_EQ(SetTotal(t, 5),
            R"([{"active":true,"completed":0,"op":"bot.analyze.story","percent":0,"runId":"r0","status":"started","total":5,"updatedAt":"2026-03-01T10:00:03.5Z"},)"
            R"({"active":false,"completed":1,"op":"bot.analyze.scene","percent":20,"runId":"r1","status":"completed","target":{"id":"a","kind":"scene"},"total":5,"updatedAt":"2026-03-01T10:00:03.5Z"}])");
  // Negative counts as 0: every run changes and shows a null percent.
  EXPECT_EQ(SetTotal(t, -2),
            R"([{"active":true,"completed":0,"op":"bot.analyze.story","percent":null,"runId":"r0","status":"started","total":0,"updatedAt":"2026-03-01T10:00:04.5Z"},)"
            R"({"active":false,"completed":1,"op":"bot.analyze.scene","percent":null,"runId":"r1","status":"completed","target":{"id":"a","kind":"scene"},"total":0,"updatedAt":"2026-03-01T10:00:04.5Z"}])");
  // -2 was clamped to 0, so 0 is already the total.
  EXPECT_EQ(SetTotal(t, 0), "[]");
  // A run created later takes the current total.
  EXPECT_EQ(Process(t, R"({"op":"o","run":{"runId":"r2"}})"),
            R"({"active":false,"completed":0,"op":"o","percent":null,"runId":"r2","status":"","total":0,"updatedAt":"2026-03-01T10:00:06.5Z"})");
}

TEST_F(ProgressTest, EventsThatChangeNothing) {
  daemonAnalysisProgressTracker t = Tracker(4);
  // Stores a target with a nested array, which the repeat event later matches.
  ASSERT_NE(Process(t, R"({"op":"bot.analyze.scene","status":"started","target":{"kind":"scene","id":"s","n":[1]},"run":{"runId":"r1"}})"),
            "-");
  // The events in turn lack a run, have a non-object run, a blank id, a non-string id, a key in
  // the wrong case, or a blank op with a non-text status. The last two repeat the stored run with
  // extra spaces or with a non-object target.
  const char* cases[] = {
      R"({"op":"a","status":"started"})",
      R"({"op":"a","status":"started","run":"r1"})",
      R"({"op":"a","status":"started","run":{"runId":"  "}})",
      R"({"op":"a","status":"started","run":{"runId":7}})",
      R"({"op":"a","status":"started","run":{"RunId":"r9"}})",
      R"({"op":" ","status":4,"run":{"runId":"r9"}})",
      // The same op, status and target again (numbers compare as doubles).
      R"({"op":" bot.analyze.scene","status":"started ","target":{"id":"s","kind":"scene","n":[1.0]},"run":{"runId":" r1 "}})",
      // A target that is not an object leaves the stored one.
      R"({"op":"bot.analyze.scene","status":"started","target":"scene","run":{"runId":"r1"}})",
  };
  for (const char* event : cases) EXPECT_EQ(Process(t, event), "-") << event;
  // None of the rejected events created a run.
  EXPECT_EQ(t.Snapshots().size(), 1u);
}

TEST_F(ProgressTest, OpWithoutStatusEndsActivity) {
  daemonAnalysisProgressTracker t = Tracker(2);
  ASSERT_NE(Process(t, R"({"op":"a","status":"running","run":{"runId":"r1"}})"), "-");
  // Status is kept as the last non-blank one, but the run is no longer active.
  EXPECT_EQ(Process(t, R"({"op":"b","run":{"runId":"r1"}})"),
            R"({"active":false,"completed":0,"op":"b","percent":0,"runId":"r1","status":"running","total":2,"updatedAt":"2026-03-01T10:00:01.5Z"})");
  // A completion that names no usable scene counts nothing.
  for (const char* target : {R"({"kind":"Scene","id":"s"})", R"({"kind":" scene ","id":"  "})",
                             R"({"kind":"scene","id":5})", R"({"kind":"scene"})"}) {
    // Each target fails one condition: kind in the wrong case, blank id, numeric id, no id.
    // Results are ignored because the first call still changes op and status.
    Process(t, std::string(R"({"op":"bot.analyze.scene","status":"completed","run":{"runId":"r1"},"target":)") +
                   target + "}");
  }
  EXPECT_EQ(base::json::Encode(t.Snapshots()[0]["completed"]), "0");
  // Kind " scene" trims to "scene", so s1 counts.
  EXPECT_NE(Process(t, R"({"op":"bot.analyze.scene","status":"completed","run":{"runId":"r1"},"target":{"kind":" scene","id":"s1"}})"),
            "-");
  EXPECT_EQ(base::json::Encode(t.Snapshots()[0]["completed"]), "1");
}

// Each case gets a fresh directory; a null content leaves the path missing. The "Story"/"SCENES"
// case shows that lookup through base::json::Find ignores case.
TEST(LoadStorySceneTotalTest, Table) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    int64_t total;
  };
  const Case cases[] = {
      {"missing file", nullptr, 0},
      {"not JSON", "{", 0},
      {"not an object", "[1,2]", 0},
      {"null", "null", 0},
      {"top-level list", R"({"scenes":[1,{},null]})", 3},
      {"story list", R"({"story":{"scenes":[{"id":"a"},{"id":"b"}]}})", 2},
      {"an empty top-level list defers to the story's", R"({"scenes":[],"story":{"scenes":[1]}})", 1},
      {"top-level list wins", R"({"scenes":[1],"story":{"scenes":[1,2]}})", 1},
      {"keys matched without regard to case", R"({"Story":{"SCENES":[1,2,3,4]}})", 4},
      {"top-level list of another type", R"({"scenes":{},"story":{"scenes":[1]}})", 0},
      {"story of another type", R"({"scenes":[1],"story":"x"})", 0},
      {"story list of another type", R"({"scenes":[1],"story":{"scenes":3}})", 0},
      {"nulls are absent lists", R"({"scenes":null,"story":null})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content != nullptr) testkit::WriteFile(dir.Sub("story/story.json"), c.content);
    EXPECT_EQ(loadStorySceneTotal(dir.Sub("story/story.json")), c.total);
  }
}

TEST(LoadStorySceneTotalTest, SomethingOtherThanAFileCountsNothing) {
  TempDir dir;
  const std::string path = dir.Sub("story.json");
  // A FIFO with no writer would block a reader; the count must come back as 0 without waiting.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);  // no writer: reading it would block
  EXPECT_EQ(loadStorySceneTotal(path), 0);
  // A directory is not a regular file either, so it also counts as 0.
  EXPECT_EQ(loadStorySceneTotal(dir.Path()), 0);
}

}  // namespace
}  // namespace vesk::daemon
