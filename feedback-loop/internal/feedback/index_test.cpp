#include "internal/feedback/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sha.h"
#include "internal/project/limits.h"
#include "internal/signal/log.h"
#include "testing/files.h"

namespace vesk::feedback {
namespace {

namespace fs = std::filesystem;

// StatusOf: what a result says of its success.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  return r.ok() ? base::Status::Ok() : base::Status(r.error());
}

class FeedbackIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    log_ = root_ + "/metadata/signals.jsonl";
    index_ = root_ + "/indexes/feedback-state.json";
    fs::create_directories(root_ + "/metadata");
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteLog(const std::string& content) { std::ofstream(log_, std::ios::binary) << content; }
  // Stored: the index file decoded as it is, without the log folded in.
  FeedbackState Stored() const {
    auto parsed = base::json::Parse(Read(index_));
    FeedbackState state;
    EXPECT_TRUE(parsed.ok() && base::json::DecodeJSON(*parsed, state).ok());
    return state;
  }

  // One log line written by hand, with the time given as text.
  static std::string Line(const std::string& id, const std::string& type, const std::string& time,
                          const std::string& signal = "") {
    std::string line = R"({"signalEventId":"E","signalId":")" + id + R"(","eventType":")" + type +
                       R"(","timestamp":")" + time + "\"";
    if (!signal.empty()) line += R"(,"signal":)" + signal;
    return line + "}\n";
  }
  // A restatement of `id`'s detection at `time`, as the log's writer makes it.
  static std::string Restated(const std::string& id, const std::string& time,
                              const std::string& signal) {
    std::string line = Line(id, "detected", time, signal);
    return line.substr(0, line.size() - 2) + R"(,"restatement":true})" "\n";
  }
  static std::string Detected(const std::string& id, const std::string& severity,
                              const std::string& domain, const std::string& message) {
    return R"({"signalId":")" + id + R"(","severity":")" + severity + R"(","domain":")" + domain +
           R"(","scope":{"kind":"scene","targets":["S1"]},"message":")" + message +
           R"(","provenance":{}})";
  }

  testkit::TempDir tmp_;
  std::string root_;
  std::string log_;
  std::string index_;
  Builder builder_;
};

TEST_F(FeedbackIndexTest, NoLogGivesAnEmptyIndexWrittenWithEmptyObjects) {
  base::Time before = base::Time::NowUTC();
  auto state = builder_.BuildIndex(root_ + "/nowhere/signals.jsonl");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Version, "1.0");
  EXPECT_GE(state->GeneratedAt, before);
  EXPECT_TRUE(state->Signals.empty());
  EXPECT_EQ(state->Statistics.Total, 0);

  state->GeneratedAt = base::Time::FromUnix(1767323045, 120000000);
  ASSERT_TRUE(builder_.WriteIndex(index_, *state).ok());
  EXPECT_EQ(Read(index_),
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"generatedAt\": \"2026-01-02T03:04:05.12Z\",\n"
            "  \"signals\": {},\n"
            "  \"statistics\": {\n"
            "    \"total\": 0,\n"
            "    \"byState\": {},\n"
            "    \"bySeverity\": {},\n"
            "    \"byDomain\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(fs::status(root_ + "/indexes").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(index_).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(FeedbackIndexTest, FoldsTheLogIntoOneEntryPerSignal) {
  std::string log;
  // A: detected, acknowledged, resolved.
  log += Line("A", "detected", "2026-01-02T10:00:00Z", Detected("A", "high", "structure", "a"));
  log += Line("A", "acknowledged", "2026-01-02T11:00:00Z");
  log += Line("A", "resolved", "2026-01-02T12:00:00.5Z");
  // B: a lifecycle record earlier than its detection, later in the file; the
  // offset of each time is kept.
  log += Line("B", "detected", "2026-01-03T10:00:00+02:00", Detected("B", "low", "pacing", "b"));
  log += Line("B", "deferred", "2026-01-03T09:00:00+02:00");
  // C: lifecycle records only.
  log += Line("C", "ignored", "2026-01-04T10:00:00Z");
  log += Line("C", "archived", "2026-01-04T11:00:00Z");
  // D: a detected record whose embedded signal has no identifier.
  log += Line("D", "detected", "2026-01-05T10:00:00Z", Detected("", "high", "dialogue", "d"));
  // E: resolved, then acknowledged again: the newest record decides.
  log += Line("E", "detected", "2026-01-06T10:00:00Z", Detected("E", "medium", "dialogue", "e"));
  log += Line("E", "resolved", "2026-01-06T11:00:00Z");
  log += Line("E", "acknowledged", "2026-01-06T12:00:00Z");
  // F: two records at the same newest instant (written with different
  // offsets): the first in the file decides.
  log += Line("F", "detected", "2026-01-07T10:00:00Z", Detected("F", "low", "pacing", "f"));
  log += Line("F", "deferred", "2026-01-07T12:00:00Z");
  log += Line("F", "ignored", "2026-01-07T13:00:00+01:00");
  // G: a later detected record replaces the details of an earlier one.
  log += Line("G", "detected", "2026-01-08T10:00:00Z", Detected("G", "low", "pacing", "old"));
  log += Line("G", "detected", "2026-01-08T09:00:00Z", Detected("G", "high", "pacing", "new"));
  log += "garbage\n";
  WriteLog(log);

  auto state = builder_.BuildIndex(log_);
  ASSERT_TRUE(state.ok()) << state.error().Text();
  const auto& s = state->Signals;
  ASSERT_EQ(s.size(), 7u);

  struct Want {
    const char* id;
    const char* state;
    const char* severity;
    const char* message;
    const char* firstSeen;
    const char* lastEvent;
    int64_t count;
  };
  const Want wants[] = {
      {"A", "resolved", "high", "a", "2026-01-02T10:00:00Z", "2026-01-02T12:00:00.5Z", 3},
      {"B", "detected", "low", "b", "2026-01-03T09:00:00+02:00", "2026-01-03T10:00:00+02:00", 2},
      {"C", "archived", "", "", "2026-01-04T10:00:00Z", "2026-01-04T11:00:00Z", 2},
      {"D", "detected", "", "", "2026-01-05T10:00:00Z", "2026-01-05T10:00:00Z", 1},
      {"E", "acknowledged", "medium", "e", "2026-01-06T10:00:00Z", "2026-01-06T12:00:00Z", 3},
      {"F", "deferred", "low", "f", "2026-01-07T10:00:00Z", "2026-01-07T12:00:00Z", 3},
      {"G", "detected", "high", "new", "2026-01-08T09:00:00Z", "2026-01-08T10:00:00Z", 2},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    ASSERT_TRUE(s.count(w.id));
    const SignalEntry& e = s.at(w.id);
    EXPECT_EQ(e.SignalID, w.id);
    EXPECT_EQ(e.State, w.state);
    EXPECT_EQ(e.Severity, w.severity);
    EXPECT_EQ(e.Message, w.message);
    EXPECT_EQ(e.FirstSeen.FormatRFC3339Nano(), w.firstSeen);
    EXPECT_EQ(e.LastEvent.FormatRFC3339Nano(), w.lastEvent);
    EXPECT_EQ(e.EventCount, w.count);
  }
  EXPECT_FALSE(s.at("C").Scope.Targets.has_value());
  EXPECT_EQ(s.at("A").Scope.Targets, std::vector<std::string>{"S1"});

  const Statistics& st = state->Statistics;
  EXPECT_EQ(st.Total, 7);
  EXPECT_EQ(st.ByState, (std::map<std::string, int64_t>{{"acknowledged", 1},
                                                        {"archived", 1},
                                                        {"deferred", 1},
                                                        {"detected", 3},
                                                        {"resolved", 1}}));
  EXPECT_EQ(st.BySeverity,
            (std::map<std::string, int64_t>{{"", 2}, {"high", 2}, {"low", 2}, {"medium", 1}}));
  EXPECT_EQ(st.ByDomain, (std::map<std::string, int64_t>{
                             {"", 2}, {"dialogue", 1}, {"pacing", 3}, {"structure", 1}}));
}

TEST_F(FeedbackIndexTest, WritesTheDocumentLayoutExactly) {
  const std::string log = Line("01B", "detected", "2026-01-02T10:00:00Z",
                                Detected("01B", "high", "structure", "Scene <S1> & more")) +
                           Line("01A", "resolved", "2026-01-02T11:00:00+05:30");
  WriteLog(log);
  auto state = builder_.BuildIndex(log_);
  ASSERT_TRUE(state.ok());
  state->GeneratedAt = base::Time::FromUnix(1767323045, 0);
  ASSERT_FALSE(state->SignalLog) << "a build that is not written names no log";
  state->SignalLog = SignalLogMark{static_cast<int64_t>(log.size()), base::Sha256Hex(log)};
  ASSERT_TRUE(builder_.WriteIndex(index_, *state).ok());
  EXPECT_EQ(Read(index_), R"({
  "version": "1.0",
  "generatedAt": "2026-01-02T03:04:05Z",
  "signals": {
    "01A": {
      "signalId": "01A",
      "state": "resolved",
      "severity": "",
      "domain": "",
      "scope": {
        "kind": "",
        "targets": null
      },
      "message": "",
      "provenance": {},
      "firstSeen": "2026-01-02T11:00:00+05:30",
      "lastEvent": "2026-01-02T11:00:00+05:30",
      "eventCount": 1
    },
    "01B": {
      "signalId": "01B",
      "state": "detected",
      "severity": "high",
      "domain": "structure",
      "scope": {
        "kind": "scene",
        "targets": [
          "S1"
        ]
      },
      "message": "Scene \u003cS1\u003e \u0026 more",
      "provenance": {},
      "firstSeen": "2026-01-02T10:00:00Z",
      "lastEvent": "2026-01-02T10:00:00Z",
      "eventCount": 1
    }
  },
  "statistics": {
    "total": 2,
    "byState": {
      "detected": 1,
      "resolved": 1
    },
    "bySeverity": {
      "": 1,
      "high": 1
    },
    "byDomain": {
      "": 1,
      "structure": 1
    }
  },
  "signalLog": {
    "size": )" + std::to_string(log.size()) + R"(,
    "sha256": ")" + base::Sha256Hex(log) + R"("
  }
})");

  // What is written reads back as the same document.
  auto loaded = builder_.LoadIndex(index_, log_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(EncodeFeedbackState(*loaded), Read(index_));
}

TEST_F(FeedbackIndexTest, AnOverLongLineHidesNothingAfterIt) {
  std::string log = Line("A", "detected", "2026-01-02T10:00:00Z", Detected("A", "high", "x", "a"));
  log +=
      R"({"signalId":"A","eventType":"acknowledged","note":")" + std::string(80000, 'n') + "\"}\n";
  log += Line("A", "resolved", "2026-01-02T11:00:00Z");
  log += Line("B", "deferred", "2026-01-02T12:00:00Z");
  WriteLog(log);
  auto state = builder_.BuildIndex(log_);
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->Signals.size(), 2u);
  EXPECT_EQ(state->Signals.at("A").State, "resolved");
  EXPECT_EQ(state->Signals.at("A").EventCount, 2);
  EXPECT_EQ(state->Signals.at("B").State, "deferred");
}

// A stored index answers only for the log it was folded from: whatever
// happened to the log after the rebuild, loading gives what a build of the
// log as it is now gives, and takes the stored index as it is only while the
// log has not changed at all.
TEST_F(FeedbackIndexTest, LoadAnswersForTheLogAsItIsNow) {
  const std::string first = Line("A", "detected", "2026-01-02T10:00:00Z",
                                 Detected("A", "high", "structure", "a")) +
                            Line("B", "detected", "2026-01-02T10:05:00Z",
                                 Detected("B", "low", "pacing", "b")) +
                            Line("A", "acknowledged", "2026-01-02T10:30:00Z");
  auto append = [&](const std::string& text) { std::ofstream(log_, std::ios::app) << text; };
  struct Case {
    const char* name;
    std::string atRebuild;         // the log the index is built from
    std::function<void()> change;  // what happens to the log after
    bool storedAsItIs;             // the stored index is the answer
  };
  const std::string resolvedA = Line("A", "resolved", "2026-01-02T11:00:00Z");
  const Case cases[] = {
      {"unchanged", first, [] {}, true},
      {"a lifecycle record appended", first, [&] { append(resolvedA); }, false},
      {"a new finding appended", first,
       [&] { append(Line("C", "detected", "2026-01-03T09:00:00Z",
                         Detected("C", "medium", "dialogue", "c"))); },
       false},
      {"a restatement appended", first,
       [&] { append(Restated("A", "2026-01-02T10:00:00Z", Detected("A", "high", "structure", "a2"))); },
       false},
      {"cut short", first, [&] { WriteLog(first.substr(0, first.find('\n') + 1)); }, false},
      {"emptied", first, [&] { WriteLog(""); }, false},
      {"removed", first, [&] { fs::remove(log_); }, false},
      {"replaced by another file of the same length", first,
       [&] {
         std::string other = first;
         other.replace(other.find("10:30"), 5, "09:30");  // the ack before the detection
         std::ofstream(log_ + ".new", std::ios::binary) << other;
         fs::rename(log_ + ".new", log_);
       },
       false},
      {"rewritten in place at the same length", first,
       [&] {
         std::string other = first;
         other.replace(other.find("\"high\""), 6, "\"none\"");
         std::fstream f(log_, std::ios::in | std::ios::out | std::ios::binary);
         f << other;
       },
       false},
      {"rewritten before what was appended", first,
       [&] {
         std::string other = first;
         other.replace(other.find("acknowledged"), 12, "deferred1234");
         WriteLog(other + resolvedA);
       },
       false},
      {"a last line read before its line feed, then grown into another record",
       first + resolvedA.substr(0, resolvedA.size() - 2),
       [&] { append(R"(,"note":"x"})" "\n" + Line("B", "ignored", "2026-01-04T00:00:00Z")); },
       false},
      {"a last line read before its line feed, then given it", first + resolvedA.substr(0, resolvedA.size() - 1),
       [&] { append("\n"); }, false},
      {"no log at the rebuild, then one", "",
       [&] { WriteLog(first); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/indexes");
    fs::remove(log_);
    if (!c.atRebuild.empty()) WriteLog(c.atRebuild);
    auto stored = builder_.RebuildIndex(log_, index_);
    ASSERT_TRUE(stored.ok()) << stored.error().Text();
    c.change();

    auto loaded = builder_.LoadIndex(index_, log_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    auto want = builder_.BuildIndex(log_);
    ASSERT_TRUE(want.ok());
    if (c.storedAsItIs) {
      EXPECT_EQ(EncodeFeedbackState(*loaded), Read(index_));
      continue;
    }
    EXPECT_NE(loaded->GeneratedAt, stored->GeneratedAt) << "an old index was answered from";
    loaded->GeneratedAt = want->GeneratedAt;
    loaded->SignalLog.reset();
    EXPECT_EQ(EncodeFeedbackState(*loaded), EncodeFeedbackState(*want));
  }
}

// Indexes written before they named their log, or whose record of it was
// damaged, are read without error but never answered from: the log is.
TEST_F(FeedbackIndexTest, LoadFoldsTheLogForAnIndexThatDoesNotNameIt) {
  WriteLog(Line("A", "detected", "2026-01-02T10:00:00Z", Detected("A", "high", "x", "a")) +
           Line("A", "resolved", "2026-01-02T11:00:00Z"));
  fs::create_directories(root_ + "/indexes");
  const std::string old = R"({"version":"0.9","generatedAt":"2025-05-05T05:05:05+01:00",
    "signals":{"OLD":{"signalId":"OLD","STATE":"ignored","eventCount":4,"unknown":true}},
    "statistics":{"total":1,"byState":{"ignored":1}})";
  for (const std::string& mark :
       {std::string(), std::string(R"(,"signalLog":null)"), std::string(R"(,"signalLog":"x")"),
        std::string(R"(,"signalLog":{"size":"0","sha256":"x"})"),
        std::string(R"(,"signalLog":{"size":-1,"sha256":")" + std::string(64, '0') + "\"}"),
        std::string(R"(,"signalLog":{"size":0,"sha256":")" + std::string(64, 'G') + "\"}")}) {
    SCOPED_TRACE(mark);
    std::ofstream(index_, std::ios::trunc) << old + mark + "}";
    auto state = builder_.LoadIndex(index_, log_);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    EXPECT_EQ(state->Version, "1.0");
    ASSERT_EQ(state->Signals.size(), 1u);
    EXPECT_EQ(state->Signals.at("A").State, "resolved");
    EXPECT_EQ(state->Statistics.Total, 1);
  }
}

// The index is read a signal at a time, yet reads as the whole document
// decodes: the same state for every shape, the same error for every fault.
TEST_F(FeedbackIndexTest, LoadReadsTheIndexAsTheWholeDocumentDecodes) {
  fs::create_directories(root_ + "/indexes");
  const std::string entry = R"({"signalId":"A","state":"ignored","eventCount":4})";
  const std::string stats = R"("statistics":{"total":1,"byState":{"ignored":1}})";
  const std::string cases[] = {
      "{\n  \"version\": \"1.0\",\n  \"signals\": {\n    \"A\": " + entry +
          ",\n    \"B\": {}\n  },\n  " + stats + "\n}",
      R"({"signals":{"A":)" + entry + R"(,"A":{"state":"later"}},"x":[1,{"signals":2}]})",
      R"({"Signals":{"A":)" + entry + "}}",
      R"({"signals":{"A":1},"signals":{"B":)" + entry + "}}",
      R"({"signals":null,"version":"2"})",
      R"({"signals":{},)" + stats + "}",
      R"({"signals":{"\u0041":)" + entry + R"(,"x\"y":{"state":"s"}}} )",
      R"({"signals":{"A":{"state":"a\ud800"}}})",
      "{}",
      "null",
      R"({"signals":{"A":)" + entry + "}} x",
      R"({"signals":{"A":)" + entry + ",}}",
      R"({"signals":{"A":{"eventCount":1e400}}})",
      R"({"signals":[]})",
      R"({"signals":{"A":)" + entry,
      R"({"signals":{"A":)" + std::string(600, '[') + std::string(600, ']') + "}}",
  };
  // Each document names the log it was built from, the missing one, so that
  // it is what loading answers with.
  const std::string mark =
      R"("signalLog":{"size":0,"sha256":")" + base::Sha256Hex("") + "\"}";
  for (std::string content : cases) {
    if (content.rfind("{}", 0) == 0) {
      content.insert(1, mark);
    } else if (content.rfind("{", 0) == 0) {
      content.insert(1, mark + ",");
    }
    std::ofstream(index_, std::ios::trunc) << content;
    auto parsed = base::json::Parse(content);
    FeedbackState want;
    base::Status decoded = parsed.ok() ? base::json::DecodeJSON(*parsed, want)
                                       : base::Status(parsed.error());
    if (decoded.ok() && !want.SignalLog) {
      // Nothing names the log ("null"): the log is folded instead.
      auto built = builder_.BuildIndex(log_);
      ASSERT_TRUE(built.ok());
      want = std::move(built).value();
    }
    std::optional<base::Error> setAside;
    auto got = builder_.LoadIndex(index_, log_, {}, &setAside);
    ASSERT_TRUE(got.ok()) << content;
    // One that does not decode is set aside for the log, with the fault the
    // whole-document read finds.
    ASSERT_EQ(setAside.has_value(), !decoded.ok()) << content;
    if (!decoded.ok()) {
      EXPECT_EQ(setAside->Text(), decoded.error().Text()) << content;
      auto built = builder_.BuildIndex(log_);
      ASSERT_TRUE(built.ok());
      want = std::move(built).value();
    }
    if (!want.SignalLog) got->GeneratedAt = want.GeneratedAt;
    EXPECT_EQ(base::json::Encode(*got), base::json::Encode(want)) << content;
  }
}

// An index that cannot be read as one (damaged, a FIFO, a directory, one
// past its cap) is derived data gone bad: it never hides the log. Loading
// sets it aside, says why, and answers the log, without waiting on a FIFO;
// the next rebuild replaces it, except a directory, which no rename can
// replace and is reported.
TEST_F(FeedbackIndexTest, ADamagedIndexIsSetAsideForTheLogAndReplacedByARebuild) {
  WriteLog(Line("A", "detected", "2026-01-02T10:00:00Z", Detected("A", "high", "x", "a")) +
           Line("A", "acknowledged", "2026-01-02T11:00:00Z"));
  fs::create_directories(root_ + "/indexes");
  const std::string notRegular = "not a regular file: " + index_;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string cause;  // a prefix of the reason given
    bool replaced;      // by the next rebuild
  };
  auto write = [&](const std::string& content) {
    return [this, content] { std::ofstream(index_, std::ios::trunc) << content; };
  };
  const Case cases[] = {
      {"cut short", write(R"({"version":"1.0","signals":{)"), "unexpected end of JSON input", true},
      {"empty", write(""), "unexpected end of JSON input", true},
      {"garbage", write("\x01garbage"), "invalid character", true},
      {"a wrong type", write(R"({"version":1})"), "json: cannot unmarshal number", true},
      {"not an object", write("[]"), "json: cannot unmarshal array", true},
      {"a fraction for a count", write(R"({"signals":{"A":{"eventCount":1.0}}})"),
       "json: cannot unmarshal number 1.0", true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(index_.c_str(), 0644), 0); }, notRegular, true},
      {"past its cap",
       [&] {
         write("{\"")();
         fs::resize_file(index_, static_cast<uintmax_t>(project::kMaxFeedbackIndexBytes) + 1);
       },
       "too large: " + index_ + " (536870913 bytes; limit 536870912)", true},
      {"a directory", [&] { fs::create_directories(index_ + "/x"); }, notRegular, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(index_);
    c.plant();
    std::optional<base::Error> setAside;
    auto state = builder_.LoadIndex(index_, log_, {}, &setAside);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    EXPECT_EQ(state->Signals.size(), 1u);
    EXPECT_EQ(state->Signals.at("A").State, "acknowledged");
    ASSERT_TRUE(setAside.has_value());
    EXPECT_EQ(setAside->Text().rfind(c.cause, 0), 0u) << setAside->Text();
    EXPECT_EQ(SetAsideNotice(*setAside),
              "feedback index unreadable (" + setAside->Text() + "); read the signal log");
    // Asked without a place for the reason, it still answers.
    EXPECT_TRUE(builder_.LoadIndex(index_, log_).ok());

    auto rebuilt = builder_.RebuildIndex(log_, index_);
    if (!c.replaced) {
      ASSERT_FALSE(rebuilt.ok());
      EXPECT_TRUE(rebuilt.error().Is(&kErrIndexWrite)) << rebuilt.error().Text();
      EXPECT_NE(rebuilt.error().Text().find("is a directory"), std::string::npos)
          << rebuilt.error().Text();
      continue;
    }
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().Text();
    ASSERT_TRUE(fs::is_regular_file(index_));
    EXPECT_EQ(Stored().Signals.at("A").State, "acknowledged");
    setAside.reset();
    ASSERT_TRUE(builder_.LoadIndex(index_, log_, {}, &setAside).ok());
    EXPECT_FALSE(setAside.has_value()) << setAside->Text();
  }
}

// A log that claims more than its cap (a sparse one costs no disk) is refused
// by its size, unread, by every reader and rebuild; no index is written.
TEST_F(FeedbackIndexTest, ALogPastItsCapIsRefusedUnreadByEveryReader) {
  WriteLog(Line("A", "detected", "2026-01-02T10:00:00Z"));
  LiveIndex live;
  ASSERT_TRUE(live.Rebuild(log_, index_).ok());
  const std::string before = Read(index_);
  fs::resize_file(log_, static_cast<uintmax_t>(project::kMaxSignalLogBytes) + 1);
  const std::string want =
      "failed to read signals.jsonl: too large: " + log_ + " (4294967297 bytes; limit 4294967296)";

  const std::pair<const char*, std::function<base::Status()>> readers[] = {
      {"build", [&] { return StatusOf(builder_.BuildIndex(log_)); }},
      {"load", [&] { return StatusOf(builder_.LoadIndex(index_, log_)); }},
      {"rebuild", [&] { return StatusOf(builder_.RebuildIndex(log_, index_)); }},
      {"live rebuild", [&] { return StatusOf(live.Rebuild(log_, index_)); }},
      {"live exists", [&] { return StatusOf(live.Exists(log_, "A")); }},
      {"exists", [&] { return StatusOf(signal::SignalExists(log_, "A")); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    base::Status s = read();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), want);
  }
  EXPECT_EQ(Read(index_), before);
}

// A read whose stop is requested ends there: no answer, and no index is
// written or kept, whatever it had read.
TEST_F(FeedbackIndexTest, AStoppedReadAnswersNothingAndWritesNothing) {
  WriteLog(Line("A", "detected", "2026-01-02T10:00:00Z"));
  std::stop_source stop;
  stop.request_stop();
  LiveIndex live;
  const std::pair<const char*, std::function<base::Status()>> readers[] = {
      {"build", [&] { return StatusOf(builder_.BuildIndex(log_, stop.get_token())); }},
      {"load", [&] { return StatusOf(builder_.LoadIndex(index_, log_, stop.get_token())); }},
      {"rebuild", [&] { return StatusOf(builder_.RebuildIndex(log_, index_, stop.get_token())); }},
      {"live rebuild",
       [&] { return StatusOf(live.Rebuild(log_, index_, false, stop.get_token())); }},
      {"live exists", [&] { return StatusOf(live.Exists(log_, "A", stop.get_token())); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    base::Status s = read();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(&base::kErrCanceled)) << s.error().Text();
    EXPECT_FALSE(fs::exists(index_));
  }
  // Nothing was kept either: the next rebuild reads the log and writes it.
  ASSERT_TRUE(live.Rebuild(log_, index_).ok());
  EXPECT_EQ(Stored().Statistics.Total, 1);
}

TEST_F(FeedbackIndexTest, LoadBuildsInMemoryWhenNoIndexExists) {
  WriteLog(Line("A", "detected", "2026-01-02T10:00:00Z", Detected("A", "high", "x", "a")) +
           Line("A", "acknowledged", "2026-01-02T10:30:00Z"));
  auto state = builder_.LoadIndex(index_, log_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Version, "1.0");
  EXPECT_EQ(state->Signals.at("A").State, "acknowledged");
  EXPECT_FALSE(fs::exists(index_));
  EXPECT_FALSE(fs::exists(root_ + "/indexes"));
}

TEST_F(FeedbackIndexTest, WriteReplacesTheWholeFileAndReportsItsStep) {
  FeedbackState state;
  state.Version = "1.0";
  fs::create_directories(root_ + "/indexes");
  std::ofstream(index_) << std::string(10000, ' ') << "old and long";
  ASSERT_TRUE(builder_.WriteIndex(index_, state).ok());
  EXPECT_EQ(Read(index_).back(), '}');
  EXPECT_EQ(Read(index_).find("old"), std::string::npos);

  std::ofstream(root_ + "/file") << "x";
  base::Status s = builder_.WriteIndex(root_ + "/file/indexes/feedback-state.json", state);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("failed to create indexes directory: ", 0), 0u)
      << s.error().Text();

  fs::create_directories(root_ + "/dir-index/feedback-state.json");
  s = builder_.WriteIndex(root_ + "/dir-index/feedback-state.json", state);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("failed to write feedback state: ", 0), 0u) << s.error().Text();
}

// A restatement gives its signal the finding as found last and changes
// nothing else: not the state, the first or last event, the count of events
// or the statistics. A reader that does not know the member (the same log
// without it) shows the same message and state, and counts one event more.
TEST_F(FeedbackIndexTest, ARestatementBringsTheMessageUpToDateAndNothingElse) {
  const std::string two = "Scene 'Dock' is very short (2 total lines)";
  const std::string three = "Scene 'Dock' is very short (3 total lines)";
  std::string log;
  log += Line("A", "detected", "2026-01-02T10:00:00Z", Detected("A", "low", "pacing", two));
  log += Line("A", "acknowledged", "2026-01-02T11:00:00Z");
  log += Restated("A", "2026-01-02T10:00:00Z", Detected("A", "low", "pacing", three));
  // A signal detected after the restatement of A, unaffected by it.
  log += Line("B", "detected", "2026-01-02T12:00:00Z", Detected("B", "high", "dialogue", "b"));
  // A restatement whose finding names no signal gives no details.
  log += Line("C", "detected", "2026-01-03T10:00:00Z", Detected("C", "low", "pacing", "c"));
  log += Restated("C", "2026-01-03T10:00:00Z", Detected("", "low", "pacing", "not shown"));
  // A restatement of a signal the log holds no record of counts as its detection.
  log += Restated("D", "2026-01-04T10:00:00Z", Detected("D", "medium", "pacing", "d"));

  struct Want {
    const char* id;
    const char* state;
    std::string message;
    const char* firstSeen;
    const char* lastEvent;
    int64_t count;
    int64_t countWithoutTheMember;
  };
  const Want wants[] = {
      {"A", "acknowledged", three, "2026-01-02T10:00:00Z", "2026-01-02T11:00:00Z", 2, 3},
      {"B", "detected", "b", "2026-01-02T12:00:00Z", "2026-01-02T12:00:00Z", 1, 1},
      {"C", "detected", "c", "2026-01-03T10:00:00Z", "2026-01-03T10:00:00Z", 1, 2},
      {"D", "detected", "d", "2026-01-04T10:00:00Z", "2026-01-04T10:00:00Z", 1, 1},
  };
  std::string without = log;
  for (size_t at; (at = without.find(R"(,"restatement":true)")) != std::string::npos;) {
    without.erase(at, std::string_view(R"(,"restatement":true)").size());
  }
  for (bool member : {true, false}) {
    SCOPED_TRACE(member ? "read with the member" : "read without it");
    WriteLog(member ? log : without);
    auto state = builder_.BuildIndex(log_);
    ASSERT_TRUE(state.ok()) << state.error().Text();
    ASSERT_EQ(state->Signals.size(), std::size(wants));
    for (const Want& w : wants) {
      SCOPED_TRACE(w.id);
      const SignalEntry& e = state->Signals.at(w.id);
      EXPECT_EQ(e.State, w.state);
      EXPECT_EQ(e.Message, w.message);
      EXPECT_EQ(e.FirstSeen.FormatRFC3339Nano(), w.firstSeen);
      EXPECT_EQ(e.LastEvent.FormatRFC3339Nano(), w.lastEvent);
      EXPECT_EQ(e.EventCount, member ? w.count : w.countWithoutTheMember);
    }
    EXPECT_EQ(state->Statistics.Total, 4);
    EXPECT_EQ(state->Statistics.ByState,
              (std::map<std::string, int64_t>{{"acknowledged", 1}, {"detected", 3}}));
  }
}

TEST_F(FeedbackIndexTest, BuildsFromRecordsTheSignalLogWriterMade) {
  signal::SignalGenerator gen;
  signal::Signal s;
  s.Severity = "medium";
  s.Domain = "dialogue";
  s.Scope = signal::Scope{"character", std::vector<std::string>{"ANNA"}};
  s.Message = "ANNA speaks 4 lines";
  ASSERT_TRUE(gen.WriteSignalDetectedEvent(log_, s).ok());
  ASSERT_TRUE(gen.WriteSignalEvent(log_, s.SignalID, "resolved", "done").ok());
  auto state = builder_.BuildIndex(log_);
  ASSERT_TRUE(state.ok());
  const SignalEntry& e = state->Signals.at(s.SignalID);
  EXPECT_EQ(e.State, "resolved");
  EXPECT_EQ(e.Message, s.Message);
  EXPECT_EQ(e.Scope, s.Scope);
  EXPECT_LE(e.FirstSeen, e.LastEvent);
  EXPECT_EQ(e.EventCount, 2);
}

// Holds an exclusive flock on `path` while a rebuild is started, then adds a
// record through the held descriptor and lets go: a rebuild that waits for the
// lock sees the record, one that did not wait would have read the log without
// it.
TEST_F(FeedbackIndexTest, RebuildWaitsForTheLogsLockAndSeesWhatItsHolderWrote) {
  WriteLog(Line("A", "detected", "2026-01-01T00:00:00Z"));
  auto held = base::files::OpenLocked(log_, O_WRONLY | O_APPEND, 0, base::files::LockMode::kWait);
  ASSERT_TRUE(held.ok());
  std::thread rebuild([&] { ASSERT_TRUE(builder_.RebuildIndex(log_, index_).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(
      base::fd::WriteAll(held->get(), Line("B", "detected", "2026-01-01T00:00:01Z"), log_).ok());
  held->Close();
  rebuild.join();
  FeedbackState stored = Stored();
  EXPECT_EQ(stored.Signals.size(), 2u);
  EXPECT_EQ(stored.Statistics.Total, 2);
}

// Without a log there is no log lock; rebuilds still take turns on the index
// directory, so one that starts while another holds it writes after it.
TEST_F(FeedbackIndexTest, RebuildWithoutALogWaitsForTheIndexDirectory) {
  fs::create_directories(root_ + "/indexes");
  auto held = base::files::OpenLocked(root_ + "/indexes", O_RDONLY | O_DIRECTORY, 0,
                                      base::files::LockMode::kWait);
  ASSERT_TRUE(held.ok());
  std::thread rebuild([&] { ASSERT_TRUE(builder_.RebuildIndex(log_, index_).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(index_));
  WriteLog(Line("A", "detected", "2026-01-01T00:00:00Z"));
  held->Close();
  rebuild.join();
  EXPECT_EQ(Stored().Statistics.Total, 1);
}

TEST_F(FeedbackIndexTest, RebuildWritesWhatItBuiltAndTellsWriteFailuresApart) {
  WriteLog(Line("A", "detected", "2026-01-01T00:00:00Z") +
           Line("A", "resolved", "2026-01-02T00:00:00Z"));
  auto state = builder_.RebuildIndex(log_, index_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->Signals.at("A").State, "resolved");
  EXPECT_EQ(Read(index_), EncodeFeedbackState(*state));
  EXPECT_FALSE(fs::exists(root_ + "/nolog/signals.jsonl"));
  ASSERT_TRUE(builder_.RebuildIndex(root_ + "/nolog/signals.jsonl", index_).ok());
  EXPECT_FALSE(fs::exists(root_ + "/nolog")) << "a rebuild creates no log";

  // The index directory is a file: a write failure, marked as one.
  std::ofstream(root_ + "/file") << "x";
  auto bad = builder_.RebuildIndex(log_, root_ + "/file/feedback-state.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(&kErrIndexWrite));
  EXPECT_EQ(bad.error().Text().rfind("failed to create indexes directory: ", 0), 0u)
      << bad.error().Text();

  // The log cannot be read either: that is reported first, and not as a write.
  fs::create_directories(root_ + "/dirlog/signals.jsonl");
  bad = builder_.RebuildIndex(root_ + "/dirlog/signals.jsonl", root_ + "/file/feedback-state.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Is(&kErrIndexWrite));
  EXPECT_EQ(bad.error().Text().rfind("failed to read signals.jsonl: ", 0), 0u)
      << bad.error().Text();
}

// A kept index follows the log through every way it can change: each
// rebuild writes what a full rebuild of the log writes, fails as one fails,
// and the existence check answers as a read of the log does.
TEST_F(FeedbackIndexTest, LiveIndexWritesWhatAFullRebuildWrites) {
  const std::string detA = Detected("A", "high", "pacing", "first words");
  const std::string sameLengthLog = Line("Z", "detected", "2026-01-01T00:00:00Z", detA);
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  auto append = [&](const std::string& text) { std::ofstream(log_, std::ios::app) << text; };
  const Step steps[] = {
      {"no log yet", [] {}},
      {"the first records",
       [&] {
         WriteLog(Line("A", "detected", "2026-01-01T00:00:00Z", detA) +
                  Line("B", "detected", "2026-01-01T00:00:01Z",
                       Detected("B", "low", "dialogue", "b")) +
                  Line("A", "acknowledged", "2026-01-02T00:00:00Z"));
       }},
      {"newer, tied and older records appended",
       [&] {
         append(Line("A", "resolved", "2026-01-03T00:00:00Z") +
                Line("A", "ignored", "2026-01-03T00:00:00Z") +
                Line("B", "deferred", "2025-12-31T00:00:00+02:00") +
                Line("C", "archived", "2026-01-04T00:00:00Z"));
       }},
      {"restatements of a known signal and of an unknown one",
       [&] {
         append(Restated("A", "2026-01-01T00:00:00Z", Detected("A", "high", "pacing", "restated")) +
                Restated("G", "2026-01-04T12:00:00Z", Detected("G", "low", "pacing", "g")));
       }},
      {"a later detection replaces the details",
       [&] {
         append(Line("A", "detected", "2026-01-05T00:00:00Z",
                     Detected("A", "low", "structure", "second words")) +
                Line("D", "detected", "2026-01-05T00:00:00Z",
                     R"({"signalId":"","severity":"high"})"));
       }},
      {"lines that do not decode, an over-long one",
       [&] {
         append("not json\n\n   \n" + std::string(70000, 'x') + "\n" +
                Line("B", "resolved", "2026-01-06T00:00:00Z"));
       }},
      {"a last line without its line feed",
       [&] {
         std::string cut = Line("C", "resolved", "2026-01-07T00:00:00Z");
         append(cut.substr(0, cut.size() - 1));
       }},
      {"its line feed and one more record", [&] { append("\n" + Line("C", "acknowledged", "2026-01-08T00:00:00Z")); }},
      {"replaced by a file that starts the same", [&] {
         std::string now = Read(log_);
         std::ofstream(log_ + ".new", std::ios::binary) << now + Line("E", "detected", "2026-01-09T00:00:00Z");
         fs::rename(log_ + ".new", log_);
       }},
      {"cut short", [&] {
         std::string now = Read(log_);
         WriteLog(now.substr(0, now.find('\n') + 1));
       }},
      {"rewritten in place, same length", [&] { WriteLog(sameLengthLog); }},
      {"removed", [&] { fs::remove(log_); }},
      {"a directory in its place", [&] { fs::create_directories(log_); }},
      {"a file again", [&] {
         fs::remove(log_);
         WriteLog(Line("F", "detected", "2026-01-10T00:00:00Z"));
       }},
  };
  ASSERT_EQ(Line("A", "detected", "2026-01-01T00:00:00Z", detA).size(), sameLengthLog.size());

  LiveIndex live;
  const std::string fullIndex = root_ + "/indexes/full.json";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto kept = live.Rebuild(log_, index_);
    auto full = builder_.RebuildIndex(log_, fullIndex);
    ASSERT_EQ(kept.ok(), full.ok());
    if (!full.ok()) {
      EXPECT_EQ(kept.error().Text(), full.error().Text());
      continue;
    }
    EXPECT_EQ(kept->Total, full->Statistics.Total);
    auto written = builder_.LoadIndex(index_, log_);
    ASSERT_TRUE(written.ok());
    written->GeneratedAt = full->GeneratedAt;
    EXPECT_EQ(EncodeFeedbackState(*written), EncodeFeedbackState(*full));
    for (const char* id : {"A", "B", "C", "D", "E", "F", "Z", "", "none"}) {
      auto exists = live.Exists(log_, id);
      auto read = signal::SignalExists(log_, id);
      ASSERT_TRUE(read.ok());
      ASSERT_TRUE(exists.ok());
      EXPECT_EQ(*exists, *read) << id;
    }
  }
}

}  // namespace
}  // namespace vesk::feedback
