#include "internal/signal/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "internal/project/limits.h"
#include "testing/files.h"

namespace vesk::signal {
namespace {

namespace fs = std::filesystem;

class SignalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    log_ = dir_ + "/metadata/signals.jsonl";
  }

  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string data = Read(log_);
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "log does not end with a line feed";
      if (nl == std::string::npos) nl = data.size();
      out.push_back(data.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  void WriteLog(const std::string& content) {
    fs::create_directories(fs::path(log_).parent_path());
    std::ofstream(log_, std::ios::binary) << content;
  }

  static Signal Finding(std::string message, std::string severity = "medium",
                        std::string domain = "dialogue", std::string kind = "character",
                        std::vector<std::string> targets = {"ANNA", "BEN"}) {
    Signal s;
    s.SignalID = "RULE-ID";
    s.Severity = std::move(severity);
    s.Domain = std::move(domain);
    s.Scope = Scope{std::move(kind), std::move(targets)};
    s.Message = std::move(message);
    return s;
  }

  testkit::TempDir tmp_;
  std::string dir_;
  std::string log_;
  SignalGenerator gen_;
};

bool IsULID(const std::string& s) {
  if (s.size() != 26) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) || c == 'I' || c == 'L' ||
        c == 'O' || c == 'U') {
      return false;
    }
  }
  return true;
}

TEST_F(SignalLogTest, FirstDetectionCreatesDirectoryAndLogAndReplacesTheRulesID) {
  Signal s = Finding("ANNA speaks 61.5% of 8 out of 13 lines");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, s).ok());
  EXPECT_NE(s.SignalID, "RULE-ID");
  EXPECT_TRUE(IsULID(s.SignalID)) << s.SignalID;
  EXPECT_EQ(fs::status(dir_ + "/metadata").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_EQ(fs::status(log_).permissions() & fs::perms::all, fs::perms(0644));

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto record = ParseSignalEventLine(lines[0]);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->EventType, "detected");
  EXPECT_EQ(record->SignalID, s.SignalID);
  EXPECT_EQ(record->Signal.SignalID, s.SignalID);
  EXPECT_NE(record->SignalEventID, s.SignalID);
  EXPECT_EQ(record->Signal.Message, s.Message);
  EXPECT_EQ(record->Timestamp.OffsetSeconds(), 0);
}

TEST_F(SignalLogTest, DeduplicatesFindingsThatDifferOnlyInNumbersWhateverTheirState) {
  Signal first = Finding("ANNA speaks 61.5% of 8 out of 13 lines");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, first).ok());

  Signal again = Finding("ANNA speaks 64.0% of 9 out of 14 lines");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, again).ok());
  EXPECT_EQ(again.SignalID, first.SignalID);
  EXPECT_EQ(Lines().size(), 2u);  // the detection and its restatement

  for (const char* state : {"resolved", "archived", "ignored"}) {
    ASSERT_TRUE(gen_.WriteSignalEvent(log_, first.SignalID, state, "").ok());
    Signal found = Finding("ANNA speaks 70% of 10 out of 14 lines");
    ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, found).ok());
    EXPECT_EQ(found.SignalID, first.SignalID) << state;
  }
  // One signal: every record names it, and the only detection that is not a
  // restatement is the first record.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto record = ParseSignalEventLine(lines[i]);
    ASSERT_TRUE(record.ok()) << lines[i];
    EXPECT_EQ(record->SignalID, first.SignalID) << lines[i];
    EXPECT_EQ(record->EventType == "detected" && !record->Restatement, i == 0) << lines[i];
  }
}

// A signal found again with other figures comes to show them: one restatement
// under its identifier, stamped with the time of its detection, whatever its
// state; found again as the log shows it, nothing is written.
TEST_F(SignalLogTest, AFindingWithNewFiguresIsRestatedOnlyWhenTheLogShowsOthers) {
  const std::string two = "Scene 'Dock' is very short (2 total lines)";
  const std::string three = "Scene 'Dock' is very short (3 total lines)";
  const std::string four = "Scene 'Dock' is very short (4 total lines)";
  Signal first = Finding(two, "low", "pacing", "scene", {"S1"});
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, first).ok());
  ASSERT_TRUE(gen_.WriteSignalEvent(log_, first.SignalID, "acknowledged", "later").ok());
  const auto detection = ParseSignalEventLine(Lines()[0]);
  ASSERT_TRUE(detection.ok());

  struct Step {
    std::vector<std::string> found;  // one batch, in order
    std::optional<std::string> restated;  // the message of the record appended, if any
  };
  const Step steps[] = {
      {{two}, std::nullopt},
      {{three}, three},
      {{three}, std::nullopt},
      {{two}, two},                 // back to the first figures: the log shows three
      {{four, three}, four},        // the batch's first finding speaks for the signal
      {{four, three}, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.found.front());
    const std::string before = Read(log_);
    std::vector<Signal> batch;
    for (const auto& m : step.found) batch.push_back(Finding(m, "low", "pacing", "scene", {"S1"}));
    for (const auto& r : gen_.WriteSignalDetectedEvents(log_, batch)) EXPECT_TRUE(r.ok());
    for (const Signal& s : batch) EXPECT_EQ(s.SignalID, first.SignalID);
    if (!step.restated) {
      EXPECT_EQ(Read(log_), before);
      continue;
    }
    ASSERT_EQ(Read(log_).substr(0, before.size()), before);
    const std::string added = Read(log_).substr(before.size());
    ASSERT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    auto record = ParseSignalEventLine(added.substr(0, added.size() - 1));
    ASSERT_TRUE(record.ok()) << added;
    EXPECT_TRUE(IsULID(record->SignalEventID));
    EXPECT_EQ(record->SignalID, first.SignalID);
    EXPECT_EQ(record->EventType, "detected");
    EXPECT_TRUE(record->Restatement);
    EXPECT_TRUE(record->Note.empty());
    Signal want = Finding(*step.restated, "low", "pacing", "scene", {"S1"});
    want.SignalID = first.SignalID;
    EXPECT_EQ(record->Signal, want);
    // Byte for byte a detection with the detection's time, and one member more.
    SignalEventRecord same = *record;
    same.Restatement = false;
    same.Timestamp = detection->Timestamp;
    EXPECT_EQ(added, EncodeSignalEventRecord(same).substr(0, EncodeSignalEventRecord(same).size() - 1) +
                         R"(,"restatement":true})" "\n");
    EXPECT_EQ(record->Timestamp, detection->Timestamp);
    EXPECT_EQ(record->Timestamp.FormatRFC3339Nano(), detection->Timestamp.FormatRFC3339Nano());
  }
  // The first detection still identifies the signal.
  auto found = gen_.FindExistingSignalIDByHash(log_, *gen_.ComputeSignalStateHash(first));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, first.SignalID);
}

// What the log shows is what the index shows: the last detected record of the
// signal that names it, a hand-written one included; a detected record whose
// embedded signal names nothing shows nothing, so the finding is restated.
TEST_F(SignalLogTest, TheMessageComparedIsTheOneTheIndexShows) {
  auto line = [](const std::string& embeddedID, const std::string& message, bool restatement) {
    SignalEventRecord r;
    r.SignalEventID = "E";
    r.SignalID = "KNOWN";
    r.EventType = "detected";
    r.Timestamp = base::Time::FromUnix(1767323045, 0);
    r.Signal = Finding(message);
    r.Signal.SignalID = embeddedID;
    r.Restatement = restatement;
    return EncodeSignalEventRecord(r) + "\n";
  };
  struct Case {
    const char* name;
    std::string log;
    bool restated;  // when "ANNA speaks 5 lines" is found
  } cases[] = {
      {"first record shows it", line("KNOWN", "ANNA speaks 5 lines", false), false},
      {"a later record shows it",
       line("KNOWN", "ANNA speaks 4 lines", false) + line("KNOWN", "ANNA speaks 5 lines", false),
       false},
      {"a later restatement shows others",
       line("KNOWN", "ANNA speaks 5 lines", false) + line("KNOWN", "ANNA speaks 6 lines", true),
       true},
      {"a later record naming nothing shows nothing new",
       line("KNOWN", "ANNA speaks 5 lines", false) + line("", "ANNA speaks 6 lines", false),
       false},
      {"the only record names nothing", line("", "ANNA speaks 5 lines", false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(c.log);
    Signal s = Finding("ANNA speaks 5 lines");
    ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, s).ok());
    EXPECT_EQ(s.SignalID, "KNOWN");
    EXPECT_EQ(Read(log_).size() > c.log.size(), c.restated);
  }
}

TEST_F(SignalLogTest, AnyOtherDifferenceIsANewSignal) {
  const std::string message = "ANNA and BEN share 3 scenes";
  Signal base = Finding(message);
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, base).ok());

  struct Case {
    const char* name;
    Signal signal;
  };
  const Case cases[] = {
      {"targets in another order", Finding(message, "medium", "dialogue", "character", {"BEN", "ANNA"})},
      {"severity", Finding(message, "high")},
      {"domain", Finding(message, "medium", "relationships")},
      {"scope kind", Finding(message, "medium", "dialogue", "scene")},
      {"message words", Finding("ANNA and BEN share 3 locations")},
  };
  std::set<std::string> ids{base.SignalID};
  for (Case c : cases) {
    ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, c.signal).ok()) << c.name;
    EXPECT_TRUE(ids.insert(c.signal.SignalID).second) << c.name << " reused an identifier";
  }
  EXPECT_EQ(Lines().size(), 1u + std::size(cases));

  // The provenance is not part of the identity.
  Signal withProvenance = Finding(message);
  withProvenance.Provenance.Engine = "llm";
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, withProvenance).ok());
  EXPECT_EQ(withProvenance.SignalID, base.SignalID);
}

TEST_F(SignalLogTest, BatchGivesTheSameIdentifiersAsOneCallPerSignal) {
  Signal earlier = Finding("Scene 4 has no conflict", "low", "scene-purpose", "scene", {"S4"});
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, earlier).ok());

  std::vector<Signal> batch = {
      Finding("Scene 7 has no conflict", "low", "scene-purpose", "scene", {"S4"}),
      Finding("Pacing drops after 12 scenes", "medium", "pacing", "story", {}),
      Finding("Pacing drops after 15 scenes", "medium", "pacing", "story", {}),
      Finding("ANNA never speaks", "high", "character", "character", {"ANNA"}),
  };
  auto results = gen_.WriteSignalDetectedEvents(log_, batch);
  ASSERT_EQ(results.size(), batch.size());
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  EXPECT_EQ(batch[0].SignalID, earlier.SignalID);
  EXPECT_EQ(batch[1].SignalID, batch[2].SignalID);
  EXPECT_NE(batch[1].SignalID, batch[3].SignalID);
  // The earlier finding restated with its new figures; two new signals.
  EXPECT_EQ(Lines().size(), 4u);

  auto found = gen_.FindExistingSignalIDByHash(log_, *gen_.ComputeSignalStateHash(batch[3]));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, batch[3].SignalID);
  EXPECT_EQ(*gen_.FindExistingSignalIDByHash(log_, std::string(64, '0')), "");
}

TEST_F(SignalLogTest, LifecycleLineHasExactBytes) {
  base::Time before = base::Time::NowUTC();
  ASSERT_TRUE(gen_.WriteSignalEvent(log_, "01JSIGNAL0000000000000000A", "acknowledged",
                                    "seen <it> & agree")
                  .ok());
  base::Time after = base::Time::NowUTC();
  ASSERT_TRUE(gen_.WriteSignalEvent(log_, "01JSIGNAL0000000000000000A", "custom-type", "").ok());

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto record = ParseSignalEventLine(lines[0]);
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(IsULID(record->SignalEventID));
  EXPECT_GE(record->Timestamp, before);
  EXPECT_LE(record->Timestamp, after);
  EXPECT_EQ(lines[0],
            R"({"signalEventId":")" + record->SignalEventID +
                R"(","signalId":"01JSIGNAL0000000000000000A","eventType":"acknowledged","timestamp":")" +
                record->Timestamp.UTC().FormatRFC3339Nano() +
                R"(","signal":{"signalId":"","severity":"","domain":"","scope":{"kind":"","targets":null},)"
                R"("message":"","provenance":{}},"note":"seen \u003cit\u003e \u0026 agree"})");
  EXPECT_EQ(lines[0].find("+00:00"), std::string::npos);

  auto second = ParseSignalEventLine(lines[1]);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->EventType, "custom-type");
  EXPECT_EQ(lines[1].find("\"note\""), std::string::npos);
}

TEST_F(SignalLogTest, ExistenceCountsLifecycleRecordsAndAMissingLogIsEmpty) {
  auto missing = SignalExists(log_, "X");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_EQ(*gen_.FindExistingSignalIDByHash(log_, "abc"), "");

  ASSERT_TRUE(gen_.WriteSignalEvent(log_, "ONLY-LIFECYCLE", "deferred", "").ok());
  EXPECT_TRUE(*SignalExists(log_, "ONLY-LIFECYCLE"));
  EXPECT_FALSE(*SignalExists(log_, "only-lifecycle"));
  EXPECT_FALSE(*SignalExists(log_, ""));
}

// The existence check decodes only the lines that may name the signal; an
// identifier is found however its line spells it, and only as a record's own.
TEST_F(SignalLogTest, ExistenceIsFoundHoweverTheIdentifierIsWritten) {
  struct Case {
    const char* name;
    std::string line;
    std::string id;
    bool exists;
  };
  const std::string at = R"(,"eventType":"acknowledged","timestamp":"2026-01-01T00:00:00Z"})";
  const Case cases[] = {
      {"as written", R"({"signalId":"ABC")" + at, "ABC", true},
      {"in escapes", R"({"signalId":"\u0041B\u0043")" + at, "ABC", true},
      {"key in another case", R"({"SIGNALID":"ABC")" + at, "ABC", true},
      {"escaped by the writer", R"({"signalId":"A\u003cB")" + at, "A<B", true},
      {"invalid UTF-8 read as a replacement", "{\"signalId\":\"A\xff\"" + at, "A\xef\xbf\xbd",
       true},
      {"invalid UTF-8 asked for", "{\"signalId\":\"A\xff\"" + at, "A\xff", false},
      {"only in another member", R"({"signalId":"OTHER","note":"about ABC")" + at, "ABC", false},
      {"part of a longer one", R"({"signalId":"ABCD")" + at, "ABC", false},
      {"in a line that does not decode", R"({"signalId":"ABC","timestamp":"soon"})", "ABC", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(R"({"signalId":"FIRST")" + at + "\n" + c.line + "\n");
    auto exists = SignalExists(log_, c.id);
    ASSERT_TRUE(exists.ok()) << exists.error().Text();
    EXPECT_EQ(*exists, c.exists);
    // The same answer as decoding every line.
    bool decoded = false;
    ASSERT_TRUE(ReadSignalLog(log_, [&](SignalEventRecord& r) {
                  decoded = decoded || r.SignalID == c.id;
                  return true;
                }).ok());
    EXPECT_EQ(*exists, decoded);
  }
}

TEST_F(SignalLogTest, DamagedLinesAreSkippedAndReadingGoesOn) {
  Signal s = Finding("ANNA speaks 12 lines");
  SignalEventRecord detected;
  detected.SignalEventID = "E1";
  detected.SignalID = "KEPT";
  detected.EventType = "detected";
  detected.Timestamp = base::Time::FromUnix(1767323045, 0);
  detected.Signal = s;
  detected.Signal.SignalID = "KEPT";

  const std::string longLine(70000, 'x');
  std::string content;
  content += "\n";
  content += "not json\n";
  content += "null\n";
  content += "[1,2,3]\n";
  content += R"({"signalId":7,"eventType":"detected"})" "\n";
  content += R"({"signalId":"BADTIME","timestamp":"02/01/2026"})" "\n";
  content += "   \t  \n";
  content += R"({"signalId":)" "\"" + longLine + "\"}\n";
  content += "  " + EncodeSignalEventRecord(detected) + "  \r\n";
  content += R"({"signalId":"LAST","eventType":"resolved"})";  // no final line feed
  WriteLog(content);

  EXPECT_TRUE(*SignalExists(log_, "KEPT"));
  EXPECT_TRUE(*SignalExists(log_, "LAST"));
  EXPECT_FALSE(*SignalExists(log_, "BADTIME"));
  auto found = gen_.FindExistingSignalIDByHash(log_, *gen_.ComputeSignalStateHash(s));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "KEPT");

  Signal again = Finding("ANNA speaks 12 lines");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, again).ok());
  EXPECT_EQ(again.SignalID, "KEPT");
  EXPECT_EQ(Read(log_), content);
}

TEST_F(SignalLogTest, ADetectedRecordWithoutItsOwnIdentifierIdentifiesNothing) {
  SignalEventRecord anonymous;
  anonymous.EventType = "detected";
  anonymous.Signal = Finding("ANNA speaks 12 lines");
  WriteLog(EncodeSignalEventRecord(anonymous) + "\n");

  Signal first = Finding("ANNA speaks 13 lines");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, first).ok());
  Signal second = Finding("ANNA speaks 13 lines");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, second).ok());
  EXPECT_EQ(second.SignalID, first.SignalID);
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(SignalLogTest, ADetectedRecordIsFoundHoweverItsTextIsEscaped) {
  SignalEventRecord hand;
  hand.SignalEventID = "E";
  hand.SignalID = "ESCAPED";
  hand.EventType = "detected";
  hand.Signal = Finding("ANNA speaks 12 lines");
  hand.Signal.SignalID = "ESCAPED";
  std::string line = EncodeSignalEventRecord(hand);
  const std::string plain = R"("eventType":"detected")";
  line.replace(line.find(plain), plain.size(), R"("EventType":"\u0064etected")");
  WriteLog(R"({"signalId":"OTHER","eventType":"acknowledged"})" "\n" + line + "\n");

  Signal again = Finding("ANNA speaks 13 lines");
  auto found = gen_.FindExistingSignalIDByHash(log_, *gen_.ComputeSignalStateHash(again));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "ESCAPED");
  ASSERT_TRUE(gen_.WriteSignalDetectedEvent(log_, again).ok());
  EXPECT_EQ(again.SignalID, "ESCAPED");
  // Restated with its new figures under the identifier of the escaped line.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto restated = ParseSignalEventLine(lines[2]);
  ASSERT_TRUE(restated.ok());
  EXPECT_TRUE(restated->IsRestatement());
  EXPECT_EQ(restated->SignalID, "ESCAPED");
  EXPECT_EQ(restated->Signal.Message, "ANNA speaks 13 lines");
}

TEST_F(SignalLogTest, WritersRefuseARecordLongerThanReadersAccept) {
  ASSERT_TRUE(gen_.WriteSignalEvent(log_, "S", "acknowledged", "ok").ok());
  const std::string before = Read(log_);

  // Typed as 11,000 characters, each escaped to six bytes.
  const std::string note(11000, '<');
  base::Status s = gen_.WriteSignalEvent(log_, "S", "acknowledged", note);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(&kErrRecordTooLong));
  EXPECT_EQ(s.error().Text().rfind("failed to write signal event: record is ", 0), 0u)
      << s.error().Text();
  EXPECT_EQ(Read(log_), before);

  Signal huge = Finding(std::string(70000, 'm'));
  Signal small = Finding("fits");
  std::vector<Signal> batch = {huge, small};
  auto results = gen_.WriteSignalDetectedEvents(log_, batch);
  EXPECT_TRUE(results[0].error().Is(&kErrRecordTooLong));
  EXPECT_EQ(batch[0].SignalID, "RULE-ID");
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(Lines().size(), 2u);

  // Nothing at all is created for a refused record.
  const std::string fresh = dir_ + "/other/signals.jsonl";
  EXPECT_FALSE(gen_.WriteSignalDetectedEvent(fresh, huge).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/other"));

  // The longest record that fits is written and read back.
  SignalEventRecord probe;
  probe.SignalEventID = std::string(26, 'E');
  probe.SignalID = "EDGE";
  probe.EventType = "acknowledged";
  probe.Timestamp = base::Time::FromUnix(1767323045, 123456789);
  probe.Note = "x";
  const size_t withoutNote = EncodeSignalEventRecord(probe).size() - 1;
  const std::string fits(kMaxLineBytes - withoutNote, 'n');
  ASSERT_TRUE(gen_.WriteSignalEvent(log_, "EDGE", "acknowledged", fits).ok());
  EXPECT_LE(Lines().back().size(), kMaxLineBytes);
  EXPECT_TRUE(*SignalExists(log_, "EDGE"));
}

TEST_F(SignalLogTest, FailuresNameTheirStep) {
  // A file where the metadata directory should be.
  std::ofstream(dir_ + "/blocker") << "x";
  Signal s = Finding("m");
  base::Status st = gen_.WriteSignalDetectedEvent(dir_ + "/blocker/signals.jsonl", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to create metadata directory: ", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(s.SignalID, "RULE-ID");
  st = gen_.WriteSignalEvent(dir_ + "/blocker/signals.jsonl", "S", "resolved", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to create metadata directory: ", 0), 0u);

  // A directory where the log should be: it cannot be opened for appending,
  // and reading it is a read failure, not an empty log.
  fs::create_directories(log_);
  st = gen_.WriteSignalEvent(log_, "S", "resolved", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to open signals.jsonl: ", 0), 0u) << st.error().Text();
  auto exists = SignalExists(log_, "S");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().Text().rfind("failed to read signals.jsonl: ", 0), 0u)
      << exists.error().Text();
}

// A log that claims more than its cap (a sparse one costs no disk, yet would
// take hours to read through) is refused by its size, unread, by every
// reader, and no writer appends to it: its readers could never show the
// record.
TEST_F(SignalLogTest, ALogPastItsCapIsNeitherReadNorAppendedTo) {
  WriteLog("");
  fs::resize_file(log_, static_cast<uintmax_t>(project::kMaxSignalLogBytes) + 1);
  const std::string tooLarge =
      "too large: " + log_ + " (4294967297 bytes; limit 4294967296)";
  int called = 0;
  base::Status read = ReadSignalLog(log_, [&](SignalEventRecord&) { return ++called > 0; });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Text(), "failed to read signals.jsonl: " + tooLarge);
  EXPECT_EQ(called, 0);
  auto exists = SignalExists(log_, "S");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().Text(), "failed to read signals.jsonl: " + tooLarge);
  auto found = gen_.FindExistingSignalIDByHash(log_, "h");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Text(), "failed to read signals.jsonl: " + tooLarge);

  base::Status lifecycle = gen_.WriteSignalEvent(log_, "S", "resolved", "");
  ASSERT_FALSE(lifecycle.ok());
  EXPECT_EQ(lifecycle.error().Text(), "failed to read signals.jsonl: " + tooLarge);
  Signal s = Finding("m");
  base::Status detected = gen_.WriteSignalDetectedEvent(log_, s);
  ASSERT_FALSE(detected.ok());
  EXPECT_EQ(detected.error().Text(), "failed to read signals.jsonl: " + tooLarge);
  EXPECT_EQ(s.SignalID, "RULE-ID");
  EXPECT_EQ(fs::file_size(log_), static_cast<uintmax_t>(project::kMaxSignalLogBytes) + 1);
}

// A record that would carry the log past its cap is refused by both writers
// as a log past its cap is, naming the size the log would have reached, and
// the log keeps its size: its readers, which take a log up to its cap, would
// refuse it from then on. In a batch, what fits is written.
TEST_F(SignalLogTest, ARecordThatWouldCrossTheCapIsNotAppended) {
  const auto cap = static_cast<uintmax_t>(project::kMaxSignalLogBytes);
  const std::string head =
      R"({"signalEventId":"E1","signalId":"S1","eventType":"acknowledged",)"
      R"("timestamp":"2026-01-02T10:00:00Z"})" "\n";
  WriteLog(head);
  fs::resize_file(log_, cap - 100);
  // "failed to read signals.jsonl: too large: <log> (<size> bytes; limit <cap>)"
  // with a size past the cap by less than the record's length.
  auto expectCrossing = [&](const base::Status& s) {
    ASSERT_FALSE(s.ok());
    const std::string prefix = "failed to read signals.jsonl: too large: " + log_ + " (";
    const std::string suffix = " bytes; limit " + std::to_string(cap) + ")";
    const std::string text = s.error().Text();
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    ASSERT_TRUE(text.ends_with(suffix)) << text;
    const uintmax_t size =
        std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()));
    EXPECT_GT(size, cap);
    EXPECT_LT(size, cap - 100 + kMaxLineBytes);
  };

  expectCrossing(gen_.WriteSignalEvent(log_, "S1", "resolved", "done"));
  Signal s = Finding("m");
  expectCrossing(gen_.WriteSignalDetectedEvent(log_, s));
  EXPECT_EQ(s.SignalID, "RULE-ID");
  EXPECT_EQ(fs::file_size(log_), cap - 100);
  // The bytes at either end are as they were: the records, and the zeros
  // the log ends with.
  std::ifstream in(log_, std::ios::binary);
  std::string start(head.size() + 1, 'x');
  std::string end(4096, 'x');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  in.seekg(-static_cast<std::streamoff>(end.size()), std::ios::end);
  in.read(end.data(), static_cast<std::streamsize>(end.size()));
  EXPECT_EQ(start, head + '\0');
  EXPECT_EQ(end.find_first_not_of('\0'), std::string::npos);

  // Room for one short record: the long finding after it is refused alone.
  fs::resize_file(log_, cap - 1000);
  std::vector<Signal> batch{Finding("short"), Finding(std::string(2000, 'x'))};
  std::vector<base::Status> results = gen_.WriteSignalDetectedEvents(log_, batch);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok()) << results[0].error().Text();
  EXPECT_NE(batch[0].SignalID, "RULE-ID");
  expectCrossing(results[1]);
  EXPECT_EQ(batch[1].SignalID, "RULE-ID");
  EXPECT_GT(fs::file_size(log_), cap - 1000);
  EXPECT_LE(fs::file_size(log_), cap);
}

// A read ends soon after its stop is requested, from the callback here as
// from another thread, with kErrCanceled: not at the end of a long log.
TEST_F(SignalLogTest, AStoppedReadEndsPartWay) {
  std::string log;
  for (int i = 0; i < 5000; ++i) {
    log += R"({"signalEventId":"E","signalId":"S)" + std::to_string(i) +
           R"(","eventType":"acknowledged","timestamp":"2026-01-02T10:00:00Z"})" + "\n";
  }
  WriteLog(log);
  std::stop_source stop;
  int seen = 0;
  base::Status read = ReadSignalLog(
      log_,
      [&](SignalEventRecord&) {
        stop.request_stop();
        ++seen;
        return true;
      },
      stop.get_token());
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().Is(&base::kErrCanceled)) << read.error().Text();
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, 5000);

  auto exists = SignalExists(log_, "S4999", stop.get_token());
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(exists.error().Is(&base::kErrCanceled)) << exists.error().Text();
}

TEST_F(SignalLogTest, ConcurrentProcessesLeaveOnlyWholeLinesAndOneDetection) {
  constexpr int kProcesses = 8;
  constexpr int kRecords = 40;
  // Notes long enough that a torn write would show.
  const std::string note(3000, 'n');
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SignalGenerator gen;
      bool ok = true;
      for (int i = 0; i < kRecords; ++i) {
        ok = ok && gen.WriteSignalEvent(log_, "P" + std::to_string(p), "acknowledged",
                                        note + std::to_string(i))
                       .ok();
        Signal s = Finding("shared finding " + std::to_string(i));
        ok = ok && gen.WriteSignalDetectedEvent(log_, s).ok();
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  auto lines = Lines();
  int lifecycle = 0;
  int detected = 0;
  std::set<std::string> eventIDs;
  std::set<std::string> findings;
  for (const auto& line : lines) {
    auto record = ParseSignalEventLine(line);
    ASSERT_TRUE(record.ok()) << line.substr(0, 80);
    EXPECT_TRUE(eventIDs.insert(record->SignalEventID).second);
    if (record->EventType == "detected") {
      // The figures differ from process to process: restatements follow the
      // one detection, all of the one signal.
      findings.insert(record->SignalID);
      if (!record->Restatement) ++detected;
    } else {
      ++lifecycle;
      EXPECT_EQ(record->Note.substr(0, note.size()), note);
    }
  }
  EXPECT_EQ(lifecycle, kProcesses * kRecords);
  // Every process found the same finding: the lock lets only one record it.
  EXPECT_EQ(detected, 1);
  EXPECT_EQ(findings.size(), 1u);
}

}  // namespace
}  // namespace vesk::signal
