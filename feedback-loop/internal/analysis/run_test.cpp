/*
 * Tests for writing analysis run records, each against a fresh temporary directory whose
 * "metadata" subdirectory the writer must create itself. They cover the exact bytes of a full
 * record against a golden file and its decode round trip, members left out of a minimal record,
 * durations and local-time offsets, replacement under the same identifier, the clearing of
 * temporary files left by dead writers, refusal of bad identifiers, and error texts naming the
 * failing step. A last test checks generated identifiers.
 */
#include "internal/analysis/run.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/process_helpers.h"
#include "testing/files.h"

namespace vesk::analysis {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes, so the comparisons below see exactly what was written, with no
// line-ending translation.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RunRecordTest : public ::testing::Test {
 protected:
  // The metadata directory is only named here, never created, so each write has to create it and
  // the refusal test can check it never appears.
  void SetUp() override {
    root_ = tmp_.Path();
    metadata_ = root_ + "/metadata";
  }

  // Sets only the members that are always written; Targets is an empty vector so the scope shows
  // "targets": [] rather than null.
  static RunRecord Minimal(std::string runID) {
    RunRecord r;
    r.RunID = std::move(runID);
    r.BinaryVersion = "0.0.8";
    r.Timestamp = base::Time::FromUnix(1767323045, 0);
    r.Duration = "0s";
    r.Trigger = "manual";
    r.Engine = "deterministic";
    r.Scope.Kind = "story";
    r.Scope.Targets = std::vector<std::string>{};
    return r;
  }

  testkit::TempDir tmp_;
  std::string root_;
  std::string metadata_;
  RunWriter writer_;
};

TEST_F(RunRecordTest, FullRecordMatchesGoldenFile) {
  RunRecord r;
  r.RunID = "01JRUN0000000000000000000A";
  r.BinaryVersion = "0.0.8";
  // The offset of 19800 seconds is +05:30; the decode check at the end confirms the offset
  // survives the round trip rather than being turned into UTC.
  r.Timestamp = base::Time::FromUnix(1767323045, 250000000, 19800);
  // 1500 milliseconds becomes "1.5s" in the text of base::Duration::String.
  r.Duration = base::Duration::Milliseconds(1500).String();
  r.Trigger = "file-change";
  r.Engine = "both";
  // "S<2>" and the "&" in the warning below are compared byte for byte against the golden file, so
  // any change to string escaping shows up as a mismatch here.
  r.Scope = ScopeInfo{"scene", std::vector<std::string>{"S1", "S<2>"}, true, false, false};
  r.Rules.Ruleset = "default";
  r.Rules.Included = {"pacing-and-density"};
  r.Rules.Excluded = {"dialogue-balance"};
  r.Rules.Executed = std::vector<std::string>{"pacing-and-density"};
  // MaxTokens is 0, so kOmitEmpty leaves it out of the budget object.
  r.Budget = BudgetInfo{"small", 10, 0, "30s"};
  r.Result.SignalsEmitted = 2;
  r.Result.ScopesEvaluated = std::vector<std::string>{"scene:S1", "scene:S<2>"};
  r.Result.StateHash = "ab12";
  r.Result.HashMatches = true;
  r.Warnings = {"Failed to write signal event: disk & more"};
  AIUsageInfo usage;
  usage.CallsMade = 3;
  usage.TokensUsed = 1200;
  usage.Latency = "2.1s";
  usage.Provenance = std::vector<ProvenanceEntry>{
      {"01JSIG", "model", "p", "1", base::Time::FromUnix(1767323045, 0)}};
  r.AIUsage = usage;

  ASSERT_TRUE(writer_.WriteRunRecord(metadata_, r).ok());
  const std::string golden =
      Read(std::string(TAVIK_SOURCE_DIR) + "/feedback-loop/internal/analysis/testdata/full_run_record.json");
  // Without this, a missing golden file would only show up as an empty string in the comparison
  // below, with no sign of the real cause.
  ASSERT_FALSE(golden.empty());
  const std::string written = Read(metadata_ + "/analysis/01JRUN0000000000000000000A.json");
  EXPECT_EQ(written, golden);

  // The record decodes back to the same bytes.
  auto parsed = base::json::Parse(written);
  ASSERT_TRUE(parsed.ok());
  RunRecord back;
  ASSERT_TRUE(base::json::DecodeJSON(*parsed, back).ok());
  // Encoding the decoded record again must give the golden bytes, so every member must be read
  // back, including optional ones.
  EXPECT_EQ(EncodeRunRecord(back), golden);
  EXPECT_EQ(back.Timestamp.OffsetSeconds(), 19800);
}

TEST_F(RunRecordTest, MinimalRecordLeavesOutWhatIsEmpty) {
  RunRecord r = Minimal("run-1");
  ASSERT_TRUE(writer_.WriteRunRecord(metadata_, r).ok());
  // With Ruleset, Included and Excluded empty, only "executed" remains in rules; budget, warnings
  // and aiUsage are absent, and there is no final line feed.
  EXPECT_EQ(Read(metadata_ + "/analysis/run-1.json"), R"({
  "runId": "run-1",
  "binaryVersion": "0.0.8",
  "timestamp": "2026-01-02T03:04:05Z",
  "duration": "0s",
  "trigger": "manual",
  "engine": "deterministic",
  "scope": {
    "kind": "story",
    "targets": [],
    "computedFromEvents": false,
    "computedFromHash": false,
    "fullAnalysisForced": false
  },
  "rules": {
    "executed": null
  },
  "result": {
    "signalsEmitted": 0,
    "scopesEvaluated": null
  }
})");
  EXPECT_EQ(fs::status(metadata_ + "/analysis").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(metadata_ + "/analysis/run-1.json").permissions() & fs::perms::all,
            fs::perms(0644));
}

// Every duration is written in every zone, so the time zone changes only the timestamp and never
// the duration text.
TEST_F(RunRecordTest, DurationAndLocalTimestampInEveryZone) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  const Case durations[] = {
      {0, "0s"},
      {1, "1ns"},
      {950000, "950µs"},
      {12345678, "12.345678ms"},
      {3250000000, "3.25s"},
      {120000000000, "2m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000000, "-1.5s"},
  };
  struct Zone {
    const char* tz;
    const char* stamp;
  };
  const Zone zones[] = {
      {"UTC0", "2026-01-02T03:04:05.123Z"},
      {"IST-5:30", "2026-01-02T08:34:05.123+05:30"},
  };
  // TZ is saved so that the process's zone can be restored after the loop.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const auto& z : zones) {
    SCOPED_TRACE(z.tz);
    setenv("TZ", z.tz, 1);
    tzset();
    // Local() takes the offset of the TZ just set; "IST-5:30" is POSIX notation for +05:30, so
    // 03:04:05.123Z is written as 08:34:05.123+05:30.
    const base::Time start = base::Time::FromUnix(1767323045, 123000000).Local();
    for (const auto& d : durations) {
      const base::Time end = start.Add(base::Duration(d.ns));
      // Each duration gets its own run identifier, so each case reads back its own file.
      RunRecord r = Minimal("run-" + std::to_string(d.ns));
      r.Timestamp = start;
      r.Duration = end.Sub(start).String();
      ASSERT_TRUE(writer_.WriteRunRecord(metadata_, r).ok());
      auto parsed = base::json::Parse(Read(metadata_ + "/analysis/" + r.RunID + ".json"));
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ((*parsed)["duration"], d.text);
      EXPECT_EQ((*parsed)["timestamp"], z.stamp);
    }
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The second write must replace the first in place and leave no temporary file beside it.
TEST_F(RunRecordTest, SameRunIDReplacesTheRecord) {
  RunRecord r = Minimal("same");
  r.Result.SignalsEmitted = 5;
  r.Warnings = {"first"};
  ASSERT_TRUE(writer_.WriteRunRecord(metadata_, r).ok());
  r.Result.SignalsEmitted = 1;
  r.Warnings.clear();
  ASSERT_TRUE(writer_.WriteRunRecord(metadata_, r).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(metadata_ + "/analysis")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"same.json"});
  const std::string text = Read(metadata_ + "/analysis/same.json");
  EXPECT_NE(text.find("\"signalsEmitted\": 1"), std::string::npos);
  // Clearing Warnings makes the member disappear, not become [].
  EXPECT_EQ(text.find("warnings"), std::string::npos);
}

// A run killed while it wrote its record leaves a temporary file that no
// later run writes over (each names a new record): the next run removes it,
// but not that of a run still writing.
TEST_F(RunRecordTest, ARecordClearsWhatKilledRunsLeft) {
  const std::string dir = metadata_ + "/analysis";
  // The dead writer's process no longer exists; the parent of the test process is alive, so that
  // writer's temporary file must survive.
  const std::string dead = ".01JOLDRUN0000000000000000.json.tmp-" +
                           std::to_string(base::testing::DeadPid()) + "-abcdef";
  const std::string running = ".01JRUNNING000000000000000.json.tmp-" +
                              std::to_string(::getppid()) + "-abcdef";
  testkit::WriteFile(dir + "/" + dead, "{\"runId\":");
  testkit::WriteFile(dir + "/" + running, "{\"runId\":");
  ASSERT_TRUE(writer_.WriteRunRecord(metadata_, Minimal("01JNEWRUN00000000000000000")).ok());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{running, "01JNEWRUN00000000000000000.json"}));
}

TEST_F(RunRecordTest, RefusesRunIDsThatAreNotOneFileName) {
  // The last identifier is built with an explicit length so that it holds a NUL byte.
  const std::string ids[] = {"", ".", "..", "../escape", "a/b", "/abs", std::string("nul\0x", 5)};
  for (const auto& id : ids) {
    base::Status s = writer_.WriteRunRecord(metadata_, Minimal(id));
    ASSERT_FALSE(s.ok()) << id;
    EXPECT_EQ(s.error().Text().rfind("failed to write analysis run record: invalid run ID: ", 0),
              0u)
        << s.error().Text();
  }
  // The identifier is checked before any directory is made, so a refused run leaves nothing on
  // disk.
  EXPECT_FALSE(fs::exists(metadata_));
  EXPECT_FALSE(fs::exists(root_ + "/escape.json"));
}

TEST_F(RunRecordTest, FailuresNameTheirStep) {
  // A regular file in place of the metadata directory makes directory creation fail.
  std::ofstream(root_ + "/file") << "x";
  base::Status s = writer_.WriteRunRecord(root_ + "/file", Minimal("r"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("failed to create analysis directory: ", 0), 0u)
      << s.error().Text();

  // A directory at the record's own path makes the atomic write fail after the analysis directory
  // exists.
  fs::create_directories(metadata_ + "/analysis/r.json");
  s = writer_.WriteRunRecord(metadata_, Minimal("r"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("failed to write analysis run record: ", 0), 0u)
      << s.error().Text();
}

TEST(RunIDTest, IdentifiersAreULIDsInCreationOrder) {
  RunWriter w;
  std::string prev = w.GenerateRunID();
  for (int i = 0; i < 100; ++i) {
    std::string next = w.GenerateRunID();
    // A ULID is 26 characters; ordering by string comparison must follow creation order, even for
    // calls made close together.
    ASSERT_EQ(next.size(), 26u);
    EXPECT_LT(prev, next);
    prev = next;
  }
}

}  // namespace
}  // namespace vesk::analysis
