#include "internal/daemon/signals.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha.h"
#include "internal/feedback/index.h"
#include "internal/signal/log.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DaemonSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Path();
    log_ = dir_.Sub("metadata/signals.jsonl");
    index_ = dir_.Sub("indexes/feedback-state.json");
  }

  static std::string Read(const std::string& path) { return testkit::ReadFile(path); }
  void WriteLog(const std::string& content) { testkit::WriteFile(log_, content); }
  // StoredIndex: the index file as it is (readers fold what it lacks of the
  // log); none while it cannot be read whole.
  std::optional<feedback::FeedbackState> StoredIndex() const {
    auto parsed = base::json::Parse(testkit::ReadFile(index_));
    feedback::FeedbackState state;
    if (!parsed.ok() || !base::json::DecodeJSON(*parsed, state).ok()) return std::nullopt;
    return state;
  }
  // A "detected" record written by hand, with its time as text.
  static std::string Detected(const std::string& id, const std::string& time,
                              const std::string& kind = "scene",
                              const std::string& targets = R"(["s1"])",
                              const std::string& severity = "high") {
    return R"({"signalEventId":"E","signalId":")" + id +
           R"(","eventType":"detected","timestamp":")" + time + R"(","signal":{"signalId":")" + id +
           R"(","severity":")" + severity + R"(","domain":"pacing","scope":{"kind":")" + kind +
           R"(","targets":)" + targets + R"(},"message":"about )" + id + R"(","provenance":{}}})" +
           "\n";
  }
  static std::string Lifecycle(const std::string& id, const std::string& type,
                               const std::string& time) {
    return R"({"signalEventId":"E","signalId":")" + id + R"(","eventType":")" + type +
           R"(","timestamp":")" + time + "\"}\n";
  }

  // The output's result or error, as its protocol line would carry it.
  static std::string Encoded(const MethodOutput& out) {
    if (out.Error) {
      base::json::Writer w;
      out.Error->WriteJSON(w);
      return "error " + w.str();
    }
    return base::json::Encode(out.Result);
  }
  static std::vector<std::string> ListedIDs(const MethodOutput& out) {
    std::vector<std::string> ids;
    for (const auto& item : out.Result.at("signals")) ids.push_back(item.at("signalId"));
    return ids;
  }

  testkit::TempDir dir_;
  std::string root_;
  std::string log_;
  std::string index_;
};

TEST_F(DaemonSignalsTest, AnEmptyProjectListsNothingAndRebuildsAnEmptyIndex) {
  EXPECT_EQ(Encoded(daemonGetSignals(root_, json::object())),
            R"({"count":0,"nextCursor":"","offset":0,"ok":true,"signals":[],"total":0})");
  EXPECT_FALSE(fs::exists(root_ + "/metadata")) << "listing creates nothing";

  EXPECT_EQ(Encoded(daemonRebuildIndex(root_)),
            R"({"indexPath":")" + index_ + R"(","ok":true,"rebuilt":true,"signalCount":0})");
  EXPECT_TRUE(fs::is_directory(root_ + "/metadata"));
  auto stored = feedback::Builder().LoadIndex(index_, log_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Version, "1.0");
  EXPECT_TRUE(stored->Signals.empty());
  EXPECT_NE(Read(index_).find("\"signals\": {}"), std::string::npos);
}

TEST_F(DaemonSignalsTest, PagesThroughFiveMatches) {
  // E is the newest, A the oldest.
  WriteLog(Detected("A", "2026-01-01T00:00:01Z") + Detected("B", "2026-01-01T00:00:02Z") +
           Detected("C", "2026-01-01T00:00:03Z") + Detected("D", "2026-01-01T00:00:04Z") +
           Detected("E", "2026-01-01T00:00:05Z"));
  struct Case {
    json params;
    std::vector<std::string> ids;
    int64_t offset;
    std::string nextCursor;
  };
  const Case cases[] = {
      {{{"limit", 2}}, {"E", "D"}, 0, "2"},
      {{{"limit", 2}, {"cursor", "2"}}, {"C", "B"}, 2, "4"},
      {{{"limit", 2}, {"cursor", "4"}}, {"A"}, 4, ""},
      {{{"offset", 10}}, {}, 5, ""},
      {{{"offset", -3}}, {"E", "D", "C", "B", "A"}, 0, ""},
      {{{"cursor", "3"}, {"offset", 1}}, {"B", "A"}, 3, ""},
      {{{"cursor", "  "}, {"offset", 1}}, {"D", "C", "B", "A"}, 1, ""},
      {{{"limit", "2"}, {"offset", "1"}}, {"D", "C"}, 1, "3"},
      {{{"limit", 4}, {"offset", 1}}, {"D", "C", "B", "A"}, 1, ""},
      {{{"limit", -2}}, {"E", "D", "C", "B", "A"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    MethodOutput out = daemonGetSignals(root_, c.params);
    ASSERT_FALSE(out.Error) << Encoded(out);
    EXPECT_EQ(ListedIDs(out), c.ids);
    EXPECT_EQ(out.Result.at("count"), c.ids.size());
    EXPECT_EQ(out.Result.at("total"), 5);
    EXPECT_EQ(out.Result.at("offset"), c.offset);
    EXPECT_EQ(out.Result.at("nextCursor"), c.nextCursor);
  }
}

TEST_F(DaemonSignalsTest, SortsByInstantAndFiltersByScopeKindAndTarget) {
  // P's last event, 12:00 at +02:00, is the same instant as Q's 10:00Z: the
  // tie goes to the smaller id. As texts P would sort first of all.
  WriteLog(Detected("Q", "2026-01-01T10:00:00Z") + Detected("P", "2026-01-01T11:59:00.250+02:00") +
           Lifecycle("P", "deferred", "2026-01-01T12:00:00+02:00") +
           Detected("R", "2026-01-01T11:00:00Z", "character", R"(["s1"])", "low") +
           Lifecycle("X", "acknowledged", "2026-01-01T09:00:00Z"));

  MethodOutput all = daemonGetSignals(root_, json::object());
  ASSERT_FALSE(all.Error) << Encoded(all);
  EXPECT_EQ(ListedIDs(all), (std::vector<std::string>{"R", "P", "Q", "X"}));
  EXPECT_EQ(base::json::Encode(all.Result.at("signals").at(1)),
            R"({"domain":"pacing","eventCount":2,"firstSeen":"2026-01-01T11:59:00.25+02:00",)"
            R"("lastEvent":"2026-01-01T12:00:00+02:00","message":"about P",)"
            R"("scope":{"kind":"scene","targets":["s1"]},"severity":"high","signalId":"P",)"
            R"("state":"deferred"})");
  // A signal known only from a lifecycle record has no scope targets at all.
  EXPECT_EQ(base::json::Encode(all.Result.at("signals").at(3).at("scope")),
            R"({"kind":"","targets":null})");

  struct Case {
    json params;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{"scope", "scene:s1"}}, {"P", "Q"}},
      {{{"scope", "character:s1"}}, {"R"}},
      {{{"scope", "s1"}}, {"R", "P", "Q"}},
      {{{"scope", "scene:s2"}}, {}},
      {{{"scope", "  "}}, {}},
      {{{"state", ""}}, {"R", "P", "Q", "X"}},
      {{{"state", "deferred"}}, {"P"}},
      {{{"severity", "low"}}, {"R"}},
      {{{"domain", "pacing"}, {"severity", "high"}}, {"P", "Q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    MethodOutput out = daemonGetSignals(root_, c.params);
    ASSERT_FALSE(out.Error) << Encoded(out);
    EXPECT_EQ(ListedIDs(out), c.ids);
    EXPECT_EQ(out.Result.at("total"), c.ids.size());
  }
}

// A value that names no state, severity or domain, or an "until" that is no
// date, is refused naming the value: an empty page or a stored non-date would
// read as an answer. Nothing is read or written for it.
TEST_F(DaemonSignalsTest, ValuesThatNameNothingAreRefused) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  const std::string logBefore = Read(log_);
  const std::string indexBefore = Read(index_);
  const std::string states =
      "(states: detected, acknowledged, deferred, resolved, ignored, archived)";
  const std::string until =
      "': want an RFC 3339 date or date-time (for example 2025-06-01 or 2025-06-01T09:00:00Z)";
  struct Case {
    std::string eventType;  // empty: vesk.getSignals
    json params;
    std::string message;
    std::string param;
  };
  const Case cases[] = {
      {"", {{"state", "ack"}}, "unknown state 'ack' " + states, "state"},
      {"", {{"state", "Deferred"}}, "unknown state 'Deferred' " + states, "state"},
      {"", {{"state", " "}}, "unknown state ' ' " + states, "state"},
      {"", {{"severity", " high"}}, "unknown severity ' high' (severities: low, medium, high)",
       "severity"},
      {"", {{"state", "resolved"}, {"severity", "critical"}},
       "unknown severity 'critical' (severities: low, medium, high)", "severity"},
      {"", {{"domain", "plot"}},
       "unknown domain 'plot' (domains: structure, character, relationships, dialogue, "
       "scene-purpose, pacing)",
       "domain"},
      {"deferred", {{"signalId", "A"}, {"until", "tomorrow"}},
       "invalid until value 'tomorrow" + until, "until"},
      {"deferred", {{"signalId", "A"}, {"until", "2025-02-30"}},
       "invalid until value '2025-02-30" + until, "until"},
      {"deferred", {{"signalId", "A"}, {"note", "n"}, {"until", "2025-06-01T09:00:00"}},
       "invalid until value '2025-06-01T09:00:00" + until, "until"},
      {"deferred", {{"signalId", "A"}, {"until", " 2025-06-01 "}},
       "invalid until value ' 2025-06-01 " + until, "until"},
      {"deferred", {{"signalId", "A"}, {"until", " \t"}}, "invalid until value ' \t" + until,
       "until"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    MethodOutput out = c.eventType.empty() ? daemonGetSignals(root_, c.params)
                                           : daemonMutateSignal(root_, c.eventType, c.params);
    ASSERT_TRUE(out.Error) << Encoded(out);
    EXPECT_EQ(out.Error->Code, "INVALID_PARAMS");
    EXPECT_EQ(out.Error->Message, c.message);
    EXPECT_EQ(out.Error->Details, json({{"param", c.param}}));
    EXPECT_EQ(Read(log_), logBefore);
    EXPECT_EQ(Read(index_), indexBefore);
  }
  // The values of each set still filter, and a valid date is stored.
  EXPECT_EQ(ListedIDs(daemonGetSignals(
                root_, {{"state", "detected"}, {"severity", "high"}, {"domain", "pacing"}})),
            std::vector<std::string>{"A"});
  EXPECT_FALSE(daemonMutateSignal(root_, "deferred", {{"signalId", "A"}, {"until", "2025-06-01"}})
                   .Error);
}

// Whatever becomes of the log after the index was written (appends by the
// command line or the analysis, a log cut short or replaced), the listing is
// the one a project without an index file gets from the same log.
TEST_F(DaemonSignalsTest, ListsTheLogAsItIsNowAndAnswersItsFailures) {
  testkit::TempDir twinDir;
  const std::string twin = twinDir.Path();
  const std::string first = Detected("A", "2026-01-01T00:00:01Z") + Detected("B", "2026-01-01T00:00:02Z");
  WriteLog(first);
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  const std::string index = Read(index_);
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> all;  // the listing, newest last event first
  };
  auto append = [&](const std::string& text) { WriteLog(Read(log_) + text); };
  const Step steps[] = {
      {"unchanged", [] {}, {"B", "A"}},
      {"a lifecycle record appended",
       [&] {
         ASSERT_TRUE(signal::SignalGenerator().WriteSignalEvent(log_, "A", "resolved", "").ok());
       },
       {"A", "B"}},
      {"a new finding appended", [&] { append(Detected("C", "2030-01-01T00:00:00Z")); },
       {"C", "A", "B"}},
      {"cut short", [&] { WriteLog(Detected("B", "2026-01-01T00:00:02Z")); }, {"B"}},
      {"replaced at the same length",
       [&] {
         WriteLog(Detected("X", "2026-01-01T00:00:01Z") + Detected("Y", "2026-01-01T00:00:02Z"));
       },
       {"Y", "X"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    testkit::WriteFile(twin + "/metadata/signals.jsonl", Read(log_));
    for (const json& params : {json::object(), json{{"state", "resolved"}}, json{{"limit", 1}}}) {
      EXPECT_EQ(Encoded(daemonGetSignals(root_, params)), Encoded(daemonGetSignals(twin, params)))
          << params.dump();
    }
    EXPECT_EQ(ListedIDs(daemonGetSignals(root_, json::object())), step.all);
    EXPECT_EQ(Read(index_), index) << "listing must not write the index";
  }
  EXPECT_FALSE(fs::exists(twin + "/indexes"));

  const std::string gone = root_ + "/gone";
  for (const MethodOutput& failed :
       {daemonGetSignals(gone, json::object()), daemonRebuildIndex(gone),
        daemonMutateSignal(gone, "resolved", {{"signalId", "A"}})}) {
    EXPECT_EQ(
        Encoded(failed),
        R"(error {"code":"IO_ERROR","message":"project path does not exist: )" + gone + R"("})");
  }
}

// A stored index that cannot be read (damaged, a FIFO, past its cap) never
// hides the log: the listing is the log's, the daemon's log says so once for
// as long as it lasts, and the next rebuild replaces the index.
TEST_F(DaemonSignalsTest, ADamagedIndexIsSetAsideAndSaidOnce) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z") + Detected("B", "2026-01-01T00:00:02Z") +
           Lifecycle("A", "resolved", "2026-01-01T00:00:03Z"));
  std::vector<std::string> said;
  IndexNotices notices([&](std::string_view line) { said.emplace_back(line); });
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string cause;
  };
  const Case cases[] = {
      {"garbage", [&] { testkit::WriteFile(index_, "{ broken"); }, "invalid character 'b'"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(index_.c_str(), 0644), 0); },
       "not a regular file: " + index_},
      {"past its cap",
       [&] {
         testkit::WriteFile(index_, "{");
         fs::resize_file(index_, uintmax_t{3} << 30);
       },
       "too large: " + index_ + " (3221225472 bytes; limit 536870912)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(daemonRebuildIndex(root_).Error);
    fs::remove(index_);
    c.plant();
    said.clear();
    for (int i = 0; i < 2; ++i) {
      MethodOutput out = daemonGetSignals(root_, json::object(), {}, &notices);
      ASSERT_FALSE(out.Error) << Encoded(out);
      EXPECT_EQ(ListedIDs(out), (std::vector<std::string>{"A", "B"}));
      EXPECT_EQ(out.Result.at("signals").at(0).at("state"), "resolved");
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind("feedback index unreadable (" + c.cause, 0), 0u) << said[0];
    EXPECT_TRUE(said[0].ends_with("); read the signal log")) << said[0];

    MethodOutput rebuilt = daemonRebuildIndex(root_);
    ASSERT_FALSE(rebuilt.Error) << Encoded(rebuilt);
    ASSERT_TRUE(StoredIndex().has_value());
    EXPECT_EQ(ListedIDs(daemonGetSignals(root_, json::object(), {}, &notices)),
              (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(said.size(), 1u);
  }
}

// A log past its cap (a sparse one costs no disk) is refused unread by every
// method that reads it, with the error naming it, its size and the cap, and
// the lifecycle change is not made.
TEST_F(DaemonSignalsTest, ALogPastItsCapIsRefusedUnread) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  const std::string index = Read(index_);
  fs::resize_file(log_, uintmax_t{10} << 40);
  const std::string want =
      R"(error {"code":"IO_ERROR","message":"failed to read signals.jsonl: too large: )" + log_ +
      R"x( (10995116277760 bytes; limit 4294967296)"})x";
  feedback::LiveIndex live;
  EXPECT_EQ(Encoded(daemonGetSignals(root_, json::object())), want);
  EXPECT_EQ(Encoded(daemonMutateSignal(root_, "acknowledged", {{"signalId", "A"}}, &live)), want);
  EXPECT_EQ(Encoded(daemonMutateSignal(root_, "acknowledged", {{"signalId", "A"}})), want);
  EXPECT_EQ(Encoded(daemonRebuildIndex(root_, &live)), want);
  MethodOutput checked = daemonValidate(root_, {{"target", "signals"}});
  EXPECT_EQ(Encoded(checked),
            R"({"ok":false,"results":{"signals":{"valid":false,"errors":["Failed to read file: )"
            R"(too large: )" + log_ + R"x( (10995116277760 bytes; limit 4294967296)"]}},)x"
            R"("target":"signals"})");
  EXPECT_EQ(fs::file_size(log_), uintmax_t{10} << 40);
  EXPECT_EQ(Read(index_), index);
}

// A lifecycle record that would carry the log past its cap is refused as one
// to a log already past it, naming the size the log would have reached; the
// change is not made and the log and the index keep their bytes.
TEST_F(DaemonSignalsTest, ARecordThatWouldCrossTheLogsCapIsRefused) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  const std::string index = Read(index_);
  const auto cap = uintmax_t{4} << 30;
  fs::resize_file(log_, cap - 100);
  const std::string prefix =
      R"(error {"code":"IO_ERROR","message":"failed to read signals.jsonl: too large: )" + log_ +
      " (";
  const std::string suffix = R"x( bytes; limit 4294967296)"})x";
  feedback::LiveIndex live;
  for (feedback::LiveIndex* folded : {&live, static_cast<feedback::LiveIndex*>(nullptr)}) {
    SCOPED_TRACE(folded != nullptr ? "with the live index" : "reading the log");
    const std::string got =
        Encoded(daemonMutateSignal(root_, "acknowledged", {{"signalId", "A"}}, folded));
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
    ASSERT_TRUE(got.ends_with(suffix)) << got;
    const uintmax_t size =
        std::stoull(got.substr(prefix.size(), got.size() - prefix.size() - suffix.size()));
    EXPECT_GT(size, cap);
    EXPECT_LT(size, cap - 100 + 65536);
    EXPECT_EQ(fs::file_size(log_), cap - 100);
  }
  std::ifstream in(log_, std::ios::binary);
  const std::string head = Detected("A", "2026-01-01T00:00:01Z");
  std::string start(head.size() + 1, 'x');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  EXPECT_EQ(start, head + '\0');
  EXPECT_EQ(Read(index_), index);
}

// A method whose request is stopped (its client gone, the daemon stopping)
// ends its read of the logs, answers CANCELED, and changes no file.
TEST_F(DaemonSignalsTest, AStoppedMethodAnswersCanceledAndChangesNothing) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  WriteLog(Read(log_) + Detected("B", "2026-01-01T00:00:02Z"));
  const std::string log = Read(log_);
  const std::string index = Read(index_);
  std::stop_source stop;
  stop.request_stop();
  const std::string canceled = R"(error {"code":"CANCELED","message":"operation canceled"})";
  feedback::LiveIndex live;
  EXPECT_EQ(Encoded(daemonGetSignals(root_, json::object(), stop.get_token())), canceled);
  for (feedback::LiveIndex* kept : {&live, static_cast<feedback::LiveIndex*>(nullptr)}) {
    EXPECT_EQ(Encoded(daemonMutateSignal(root_, "resolved", {{"signalId", "A"}}, kept,
                                         stop.get_token())),
              canceled);
    EXPECT_EQ(Encoded(daemonRebuildIndex(root_, kept, stop.get_token())), canceled);
  }
  EXPECT_EQ(Encoded(daemonValidate(root_, json::object(), stop.get_token())), canceled);
  EXPECT_EQ(Read(log_), log);
  EXPECT_EQ(Read(index_), index);
}

TEST_F(DaemonSignalsTest, LifecycleMethodsStoreTheirNoteAndRebuild) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  struct Case {
    std::string eventType;
    json params;
    std::string note;
  };
  const Case cases[] = {
      {"deferred",
       {{"signalId", "A"}, {"note", "waiting"}, {"until", "2025-06-01"}},
       "waiting (until: 2025-06-01)"},
      {"deferred", {{"signalId", "A"}, {"until", "2025-06-01"}}, "until: 2025-06-01"},
      {"deferred", {{"signalId", "A"}, {"until", "2025-06-01T09:00:00+02:00"}},
       "until: 2025-06-01T09:00:00+02:00"},
      {"deferred", {{"signalId", "A"}, {"note", "n"}, {"until", ""}}, "n"},
      {"acknowledged", {{"signalId", "A"}, {"until", "2025-06-01"}}, ""},
      {"archived", {{"signalId", "A"}, {"note", "a <b> & c"}}, "a <b> & c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    MethodOutput out = daemonMutateSignal(root_, c.eventType, c.params);
    json want = {
        {"eventType", c.eventType},
        {"index", {{"indexPath", index_}, {"ok", true}, {"rebuilt", true}, {"signalCount", 1}}},
        {"indexPath", index_},
        {"note", c.note},
        {"ok", true},
        {"signalId", "A"}};
    EXPECT_EQ(Encoded(out), base::json::Encode(want));

    std::string log = Read(log_);
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    auto record = signal::ParseSignalEventLine(last.substr(0, last.size() - 1));
    ASSERT_TRUE(record.ok()) << last;
    EXPECT_EQ(record->EventType, c.eventType);
    EXPECT_EQ(record->Note, c.note);
    auto stored = feedback::Builder().LoadIndex(index_, log_);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Signals.at("A").State, c.eventType);
  }
}

TEST_F(DaemonSignalsTest, AResolvedSignalIsListedAsResolvedAtOnce) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z") + Detected("B", "2026-01-01T00:00:02Z"));
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  ASSERT_FALSE(daemonMutateSignal(root_, "resolved", {{"signalId", "A"}}).Error);
  MethodOutput out = daemonGetSignals(root_, {{"state", "resolved"}});
  EXPECT_EQ(ListedIDs(out), std::vector<std::string>{"A"});
}

TEST_F(DaemonSignalsTest, RefusedLifecycleChangesWriteNothing) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  const std::string logBefore = Read(log_);
  const std::string indexBefore = Read(index_);
  // Escaped, each '<' takes six bytes: short as sent, too long as a record.
  const std::string longNote(12000, '<');

  struct Case {
    json params;
    std::string want;
  };
  const Case cases[] = {
      {{{"signalId", "Z"}}, R"(error {"code":"NOT_FOUND","message":"signal 'Z' not found"})"},
      {{{"signalId", " A"}}, R"(error {"code":"NOT_FOUND","message":"signal ' A' not found"})"},
      {{{"signalId", "Z"}, {"note", longNote}},
       R"(error {"code":"NOT_FOUND","message":"signal 'Z' not found"})"},
      {{{"signalId", "  "}},
       R"(error {"code":"INVALID_PARAMS","message":"missing required param 'signalId'"})"},
      {json::object(),
       R"(error {"code":"INVALID_PARAMS","message":"missing required param 'signalId'"})"},
      {{{"signalId", "A"}, {"note", longNote}},
       R"(error {"code":"INVALID_PARAMS","message":"param 'note' is too long: the record would )"
       R"(exceed the 65535 bytes a signal log line may hold","details":{"param":"note"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump().substr(0, 80));
    EXPECT_EQ(Encoded(daemonMutateSignal(root_, "deferred", c.params)), c.want);
    EXPECT_EQ(Read(log_), logBefore);
    EXPECT_EQ(Read(index_), indexBefore);
  }
}

// Once its record is in the log a lifecycle change is made, whatever becomes
// of the index: the method answers success with a warning, so a client never
// sends the change again, and the log holds the record once. Readers fold
// the log until an index is written again. The index's write fails as on a
// full disk (a small file system filled up, where mounting one is allowed),
// and where a directory stands in the index file's place.
TEST_F(DaemonSignalsTest, AChangeWhoseIndexCannotBeWrittenIsMadeOnce) {
  struct Case {
    const char* name;
    std::function<bool()> breakIndex;  // false: not possible here
    std::function<void()> mend;
    std::string cause;
  };
  const std::string indexDir = root_ + "/indexes";
  const Case cases[] = {
      {"a full disk",
       [&] {
         fs::remove_all(indexDir);
         fs::create_directories(indexDir);
         if (::mount("tmpfs", indexDir.c_str(), "tmpfs", 0, "size=4k") != 0) return false;
         // Fill it: a page, the file system's whole size.
         testkit::WriteFile(indexDir + "/filler", std::string(4096, 'f'));
         return true;
       },
       [&] { ASSERT_EQ(::umount2(indexDir.c_str(), MNT_DETACH), 0); },
       "no space left on device"},
      {"a directory in the index file's place",
       [&] {
         fs::remove_all(index_);
         fs::create_directories(index_ + "/x");
         return true;
       },
       [&] { fs::remove_all(index_); }, "failed to write feedback state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLog(Detected("A", "2026-01-01T00:00:01Z") + Detected("B", "2026-01-01T00:00:02Z"));
    ASSERT_FALSE(daemonRebuildIndex(root_).Error);
    if (!c.breakIndex()) {
      std::cerr << "skipped: " << c.name << " cannot be made here (no mount)\n";
      continue;
    }
    feedback::LiveIndex live;
    MethodOutput out = daemonMutateSignal(root_, "resolved", {{"signalId", "A"}}, &live);
    c.mend();
    ASSERT_FALSE(out.Error) << Encoded(out);
    EXPECT_EQ(out.Result.at("ok"), true);
    EXPECT_EQ(base::json::Encode(out.Result.at("index")),
              R"({"indexPath":")" + index_ + R"(","ok":false,"rebuilt":false,"signalCount":2})");
    const std::string warning = out.Result.value("warning", "");
    EXPECT_EQ(warning.rfind("the resolved record was written, but the index was not: ", 0), 0u)
        << warning;
    EXPECT_NE(warning.find(c.cause), std::string::npos) << warning;
    // One record, however the index fared.
    std::string log = Read(log_);
    size_t resolved = 0;
    for (size_t at = log.find(R"("eventType":"resolved")"); at != std::string::npos;
         at = log.find(R"("eventType":"resolved")", at + 1)) {
      ++resolved;
    }
    EXPECT_EQ(resolved, 1u);
    // The readers see the change at once, and the next change writes the
    // index again.
    EXPECT_EQ(ListedIDs(daemonGetSignals(root_, {{"state", "resolved"}})),
              std::vector<std::string>{"A"});
    MethodOutput next = daemonMutateSignal(root_, "acknowledged", {{"signalId", "B"}}, &live);
    EXPECT_FALSE(next.Error) << Encoded(next);
    EXPECT_FALSE(next.Result.contains("warning")) << Encoded(next);
    ASSERT_TRUE(StoredIndex().has_value());
    EXPECT_EQ(StoredIndex()->Signals.at("A").State, "resolved");
  }
}

TEST_F(DaemonSignalsTest, ValidatesTheNamedTargetOrAll) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z") + "not json\n");

  MethodOutput one = daemonValidate(root_, {{"target", " events "}});
  EXPECT_EQ(Encoded(one), R"({"ok":false,"results":{"events":{"valid":false,"errors":["File )"
                          R"(does not exist: )" +
                              root_ + R"(/metadata/events.jsonl"]}},"target":"events"})");

  EXPECT_EQ(Encoded(daemonValidate(root_, {{"target", "EVENTS"}})),
            R"(error {"code":"INVALID_PARAMS","message":"unsupported validate target 'EVENTS'"})");
  EXPECT_EQ(Encoded(daemonValidate(root_, {{"target", " nope "}})),
            R"(error {"code":"INVALID_PARAMS","message":"unsupported validate target 'nope'"})");

  for (const json& params : {json::object(), json{{"target", "  "}}, json{{"target", "all"}}}) {
    MethodOutput all = daemonValidate(root_, params);
    ASSERT_FALSE(all.Error) << Encoded(all);
    EXPECT_EQ(all.Result.at("target"), "all");
    EXPECT_EQ(all.Result.at("ok"), false);
    std::vector<std::string> names;
    for (const auto& [name, r] : all.Result.at("results").items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"analysis", "events", "feedback-index", "signals",
                                               "story-state"}));
  }

  MethodOutput signals = daemonValidate(root_, {{"target", "signals"}});
  ASSERT_FALSE(signals.Error);
  EXPECT_EQ(signals.Result.at("ok"), false);
  EXPECT_EQ(base::json::Encode(signals.Result.at("results")),
            R"x({"signals":{"valid":false,"errors":["Line 2: Invalid JSON: invalid character )x"
            R"x('o' in literal null (expecting 'u')"],"lineCount":1}})x");

  WriteLog(Detected("A", "2026-01-01T00:00:01Z"));
  MethodOutput valid = daemonValidate(root_, {{"target", "signals"}});
  EXPECT_EQ(Encoded(valid), R"({"ok":true,"results":{"signals":{"valid":true,"lineCount":1}},)"
                            R"("target":"signals"})");
}

// Eight clients change lifecycles at once, as eight connections would: every
// record lands whole in the log, and the index left behind is the one a fresh
// rebuild of the final log gives.
TEST_F(DaemonSignalsTest, ConcurrentLifecycleChangesLeaveAnIndexEqualToAFreshRebuild) {
  WriteLog(Detected("A", "2026-01-01T00:00:01Z") + Detected("B", "2026-01-01T00:00:02Z") +
           Detected("C", "2026-01-01T00:00:03Z"));
  constexpr int kClients = 8;
  constexpr int kChanges = 6;
  const std::string types[] = {"acknowledged", "deferred", "resolved", "ignored", "archived"};
  const std::string ids[] = {"A", "B", "C"};
  // With an index file in place from the start, the watcher below only ever
  // loads stored indexes (never one built in memory from the live log).
  ASSERT_FALSE(daemonRebuildIndex(root_).Error);
  std::vector<std::thread> clients;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kChanges; ++i) {
        const std::string& type = types[(c + i) % 5];
        json params = {{"signalId", ids[(c * kChanges + i) % 3]},
                       {"note", "client " + std::to_string(c)}};
        MethodOutput out = daemonMutateSignal(root_, type, params);
        if (out.Error) failures[c] = out.Error->Message;
        if (i % 3 == 2 && daemonRebuildIndex(root_).Error) failures[c] = "rebuild failed";
      }
    });
  }
  // Every rebuild reads the log as it is then, so the indexes that replace
  // one another can only ever hold more events, never fewer: an older index
  // written over a newer one would show as a drop.
  std::atomic<bool> done = false;
  int64_t drops = 0;
  std::thread watcher([&] {
    int64_t seen = 0;
    while (!done) {
      auto stored = StoredIndex();
      if (!stored) continue;
      int64_t events = 0;
      for (const auto& [id, entry] : stored->Signals) events += entry.EventCount;
      if (events < seen) ++drops;
      seen = std::max(seen, events);
    }
  });
  for (std::thread& t : clients) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(drops, 0);
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  int records = 0;
  ASSERT_TRUE(signal::ReadSignalLog(log_, [&](signal::SignalEventRecord&) {
                ++records;
                return true;
              }).ok());
  EXPECT_EQ(records, 3 + kClients * kChanges);
  std::string log = Read(log_);
  EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), records);

  auto fresh = feedback::Builder().BuildIndex(log_);
  auto stored = StoredIndex();
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->SignalLog);
  EXPECT_EQ(stored->SignalLog->Size, static_cast<int64_t>(log.size()));
  EXPECT_EQ(stored->SignalLog->SHA256, base::Sha256Hex(log));
  stored->GeneratedAt = fresh->GeneratedAt;
  stored->SignalLog.reset();
  EXPECT_EQ(feedback::EncodeFeedbackState(*stored), feedback::EncodeFeedbackState(*fresh));
  EXPECT_EQ(stored->Statistics.Total, 3);
}

}  // namespace
}  // namespace vesk::daemon
