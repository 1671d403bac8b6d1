#include "internal/daemon/relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stop_token>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/files.h"
#include "base/text.h"
#include "internal/project/limits.h"
#include "testing/files.h"

namespace vesk::daemon {
namespace {

using testkit::TempDir;

std::string line(const std::string& id) { return R"({"eventId":")" + id + R"(","op":"x"})" + "\n"; }

std::vector<std::string> ids(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : events) out.push_back(e.value("eventId", std::string("<none>")));
  return out;
}

// drained: what one drain hands on, every slice in turn.
struct drained {
  base::Status status;
  std::vector<eventSlice> slices;
  // The events of every slice, in order.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> all;
    for (const eventSlice& s : slices) all.insert(all.end(), s.events.begin(), s.events.end());
    return all;
  }
  std::vector<uint64_t> passedOver() const {
    std::vector<uint64_t> all;
    for (const eventSlice& s : slices) {
      all.insert(all.end(), s.passedOver.begin(), s.passedOver.end());
    }
    return all;
  }
};

drained drain(daemonEventRelay& relay, const std::string& path) {
  drained d;
  d.status = relay.drainNew(path, [&](eventSlice&& s) { d.slices.push_back(std::move(s)); });
  return d;
}

std::vector<std::string> encoded(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const nlohmann::json& e : events) out.push_back(base::json::Encode(e));
  return out;
}

TEST(ReadEventsJSONLTest, Table) {
  const std::string tooLong = "{\"eventId\":\"" + std::string(70000, 'x') + "\"}\n";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::string extra;
    std::vector<std::string> events;
    std::string error;
  };
  const Case cases[] = {
      {"missing file", nullptr, "", {}, ""},
      {"empty file", "", "", {}, ""},
      {"skipped lines",
       "\n   \n[1,2]\n{\"eventId\":\n\"text\"\n42\n{\"eventId\":\"a\"}\n",
       "",
       {R"({"eventId":"a"})"},
       ""},
      {"null reads as an empty object", "null\n", "", {"{}"}, ""},
      {"white space and CRLF", "  {\"eventId\":\"a\"}\t\r\n{\"n\":1.0}", "", {R"({"eventId":"a"})", R"({"n":1})"}, ""},
      {"keys in byte order, numbers as doubles", "{\"b\":1e2,\"a\":{\"z\":1,\"Z\":2}}\n", "",
       {R"({"a":{"Z":2,"z":1},"b":100})"}, ""},
      {"an over-long line fails the whole read", "{\"eventId\":\"a\"}\n", tooLong, {},
       "bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Sub("events.jsonl");
    if (c.content != nullptr) testkit::WriteFile(dir.Sub("events.jsonl"), std::string(c.content) + c.extra);
    base::Result<std::vector<nlohmann::json>> got = readEventsJSONL(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(encoded(*got), c.events);
  }
}

TEST(ReadEventsJSONLTest, OnlyARegularFileIsRead) {
  TempDir dir;
  std::string path = dir.Sub("events.jsonl");
  std::filesystem::create_directories(path);
  base::Result<std::vector<nlohmann::json>> got = readEventsJSONL(path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "not a regular file: " + path);

  // A FIFO without a writer would block an ordinary open for good.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  daemonEventRelay relay;
  drained fromFifo = drain(relay, path);
  ASSERT_FALSE(fromFifo.status.ok());
  EXPECT_EQ(fromFifo.status.error().Text(), "not a regular file: " + path);
  EXPECT_TRUE(fromFifo.slices.empty());
}

class RelayTest : public ::testing::Test {
 protected:
  std::vector<std::string> Drain() {
    drained got = drain(relay_, path_);
    EXPECT_TRUE(got.status.ok()) << got.status.error().Text();
    return got.status.ok() ? ids(got.events()) : std::vector<std::string>{"<error>"};
  }

  TempDir dir_;
  std::string path_ = dir_.Sub("events.jsonl");
  daemonEventRelay relay_;
};

TEST_F(RelayTest, ExistingEventsAreNeverRelayed) {
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e1") + line("e2"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  EXPECT_TRUE(relay_.seen("e1"));
  EXPECT_TRUE(relay_.seen("e2"));
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  // Two new lines, one repeating an earlier id: one event.
  testkit::AppendFile(dir_.Sub("events.jsonl"), line("e3") + line("e1"));
  EXPECT_EQ(Drain(), std::vector<std::string>{"e3"});
  EXPECT_EQ(Drain(), std::vector<std::string>{});
}

TEST_F(RelayTest, IdsNeedATextThatIsNotBlank) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());  // no file yet: nothing seen
  testkit::WriteFile(dir_.Sub("events.jsonl"), std::string(R"({"eventId":"  "})") + "\n" + R"({"eventId":7})" + "\n" + R"({"op":"x"})" +
                 "\n" + R"({"eventId":" e1 "})" + "\n" + R"({"eventId":"e1"})" + "\n" +
                 R"({"eventId":"e1","op":"changed"})" + "\n");
  // Ids compare untrimmed, and the first of a repeated id wins.
  drained got = drain(relay_, path_);
  ASSERT_TRUE(got.status.ok());
  EXPECT_EQ(encoded(got.events()), (std::vector<std::string>{R"({"eventId":" e1 "})", R"({"eventId":"e1"})"}));
}

TEST_F(RelayTest, LastLineCompletedLater) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e1") + R"({"eventId":"e2"})");
  EXPECT_EQ(Drain(), (std::vector<std::string>{"e1", "e2"}));
  // The cut line is read again once its line feed comes, but not relayed twice.
  testkit::AppendFile(dir_.Sub("events.jsonl"), "\n" + line("e3"));
  EXPECT_EQ(Drain(), std::vector<std::string>{"e3"});
  // A line still being written is not JSON yet; it comes once it is complete.
  testkit::AppendFile(dir_.Sub("events.jsonl"), R"({"eventId":"e4","op")");
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  testkit::AppendFile(dir_.Sub("events.jsonl"), ":\"x\"}\n");
  EXPECT_EQ(Drain(), std::vector<std::string>{"e4"});
}

// A line longer than the reader's limit holds no event the relay can read:
// it is passed over, told of once (where it starts), and what follows it is
// relayed, now and at every later drain.
TEST_F(RelayTest, OverLongLineIsPassedOverAndToldOfOnce) {
  const std::string longLine = "{\"eventId\":\"" + std::string(70000, 'x') + "\"}\n";
  testkit::WriteFile(path_, line("e1"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  auto drainOnce = [&](std::vector<uint64_t>& passed) {
    drained got = drain(relay_, path_);
    EXPECT_TRUE(got.status.ok()) << got.status.error().Text();
    passed = got.passedOver();
    return got.status.ok() ? ids(got.events()) : std::vector<std::string>{"<error>"};
  };
  const uint64_t longAt = line("e1").size() + line("e2").size();
  testkit::AppendFile(path_, line("e2") + longLine);
  std::vector<uint64_t> passed;
  EXPECT_EQ(drainOnce(passed), std::vector<std::string>{"e2"});
  EXPECT_EQ(passed, std::vector<uint64_t>{longAt});
  // The long line is the last one read: the next drain resumes after it.
  testkit::AppendFile(path_, line("e3"));
  EXPECT_EQ(drainOnce(passed), std::vector<std::string>{"e3"});
  EXPECT_EQ(passed, std::vector<uint64_t>{}) << "told once";
  // Another one later is told of in its turn.
  const uint64_t secondAt = testkit::ReadFile(path_).size();
  testkit::AppendFile(path_, std::string(65536, ' ') + "\n" + line("e4"));
  EXPECT_EQ(drainOnce(passed), std::vector<std::string>{"e4"});
  EXPECT_EQ(passed, std::vector<uint64_t>{secondAt});
}

// Where the last line read was one passed over, the next drain goes on after
// it only while a line that long still ends there; otherwise the file was
// rewritten and is read from its start.
TEST_F(RelayTest, APassedOverLineRewrittenIsReadAgain) {
  testkit::WriteFile(path_, line("e1"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::AppendFile(path_, line("e2") + "{\"eventId\":\"" + std::string(70000, 'x') + "\"}\n");
  drained got = drain(relay_, path_);
  ASSERT_TRUE(got.status.ok());
  EXPECT_EQ(ids(got.events()), std::vector<std::string>{"e2"});
  EXPECT_EQ(got.passedOver().size(), 1u);
  // The same size, short lines where the long one was.
  const size_t size = testkit::ReadFile(path_).size();
  std::string rewritten = line("e1") + line("e2") + line("e5");
  while (rewritten.size() + 101 <= size) rewritten += std::string(100, ' ') + "\n";
  rewritten += std::string(size - rewritten.size() - 1, ' ') + "\n";
  ASSERT_EQ(rewritten.size(), size);
  testkit::WriteFile(path_, rewritten);
  EXPECT_EQ(Drain(), std::vector<std::string>{"e5"});
}

// Existing over-long lines are passed over silently at start-up: the events
// around them are marked, and none of them is relayed later.
TEST_F(RelayTest, MarkingPassesOverLongLines) {
  testkit::WriteFile(path_, line("e1") + std::string(70000, ' ') + "\n" + line("e2"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  EXPECT_TRUE(relay_.seen("e1"));
  EXPECT_TRUE(relay_.seen("e2"));
  testkit::AppendFile(path_, line("e2") + line("e3"));
  drained got = drain(relay_, path_);
  ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
  EXPECT_EQ(ids(got.events()), std::vector<std::string>{"e3"});
  EXPECT_EQ(got.passedOver(), std::vector<uint64_t>{});
}

TEST_F(RelayTest, FailedMarkLeavesEverythingToTheNextDrain) {
  std::filesystem::create_directories(path_);
  base::Status marked = relay_.markExisting(path_);
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().Text(), "not a regular file: " + path_);
  std::filesystem::remove(path_);
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e1") + line("e2"));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(RelayTest, TruncatedAndRewritten) {
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e1") + line("e2") + line("e3"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  // Shorter: read from the start; old ids stay relayed once.
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e4"));
  EXPECT_EQ(Drain(), std::vector<std::string>{"e4"});
  // Same length in place, other lines: the last line read no longer matches.
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e5"));
  EXPECT_EQ(Drain(), std::vector<std::string>{"e5"});
  // Longer than before, starting with old ids.
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e1") + line("e6") + line("e5") + line("e7"));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"e6", "e7"}));
}

TEST_F(RelayTest, ReplacedByRenameOrRemoved) {
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e1") + line("e2"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  // Another file of the same content and then some, moved into place.
  testkit::WriteFile(dir_.Sub("next.jsonl"), line("e1") + line("e2") + line("e8"));
  ASSERT_EQ(::rename(dir_.Sub("next.jsonl").c_str(), path_.c_str()), 0);
  EXPECT_EQ(Drain(), std::vector<std::string>{"e8"});
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  EXPECT_EQ(Drain(), std::vector<std::string>{});
  testkit::WriteFile(dir_.Sub("events.jsonl"), line("e9") + line("e2"));
  EXPECT_EQ(Drain(), std::vector<std::string>{"e9"});
}

// A relay with slices of 64 bytes, so a few short lines fill one: line(eN)
// is 26 bytes, and the third line of a slice is the one that crosses its
// 64th byte.
class SlicedRelayTest : public ::testing::Test {
 protected:
  // Drain: the ids of each slice one drain hands on.
  std::vector<std::vector<std::string>> Drain() {
    std::vector<std::vector<std::string>> slices;
    base::Status st =
        relay_.drainNew(path_, [&](eventSlice&& s) { slices.push_back(ids(s.events)); });
    EXPECT_TRUE(st.ok()) << st.error().Text();
    return slices;
  }
  static std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += line("e" + std::to_string(i));
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_.Sub("events.jsonl");
  daemonEventRelay relay_{64};
};

using Slices = std::vector<std::vector<std::string>>;

// A slice ends with the whole line that crosses its size, and goes out before
// the next is decoded: when it is handed on its ids are taken in, and those of
// the next slice are not yet.
TEST_F(SlicedRelayTest, ASliceEndsWithTheLineThatCrossesItsSizeAndGoesOutFirst) {
  ASSERT_EQ(line("e1").size(), 26u);
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::WriteFile(path_, lines(1, 7));
  Slices slices;
  std::vector<std::string> seenThen;
  base::Status st = relay_.drainNew(path_, [&](eventSlice&& s) {
    slices.push_back(ids(s.events));
    std::string seen;
    for (const char* id : {"e3", "e4", "e6", "e7"}) seen += relay_.seen(id) ? "+" : "-";
    seenThen.push_back(seen);
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(slices, (Slices{{"e1", "e2", "e3"}, {"e4", "e5", "e6"}, {"e7"}}));
  EXPECT_EQ(seenThen, (std::vector<std::string>{"+---", "+++-", "++++"}));
  EXPECT_EQ(Drain(), Slices{});

  // The next drain resumes after the last slice, and a repeated id in a
  // later slice is still relayed once.
  testkit::AppendFile(path_, lines(8, 10) + line("e2") + line("e11"));
  EXPECT_EQ(Drain(), (Slices{{"e8", "e9", "e10"}, {"e11"}}));
}

// A stop ends a drain after the slice it is handing on: the relay stands at
// that slice's end, and the next drain goes on from there with nothing lost
// or handed on twice.
TEST_F(SlicedRelayTest, AStopEndsTheDrainBetweenTwoSlices) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::WriteFile(path_, lines(1, 7));
  std::stop_source stop;
  Slices slices;
  base::Status st = relay_.drainNew(
      path_,
      [&](eventSlice&& s) {
        slices.push_back(ids(s.events));
        stop.request_stop();
      },
      stop.get_token());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(slices, (Slices{{"e1", "e2", "e3"}}));
  EXPECT_FALSE(relay_.seen("e4"));
  EXPECT_EQ(Drain(), (Slices{{"e4", "e5", "e6"}, {"e7"}}));
}

// A last line without its line feed is read as today: relayed once it is a
// whole event, not again when its line feed comes, and what follows it goes
// on in slices.
TEST_F(SlicedRelayTest, AFinalLineWithoutALineFeedWaitsForItsEnd) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::WriteFile(path_, lines(1, 4) + R"({"eventId":"e5","op")");
  EXPECT_EQ(Drain(), (Slices{{"e1", "e2", "e3"}, {"e4"}}));
  EXPECT_EQ(Drain(), Slices{}) << "still not an event";
  testkit::AppendFile(path_, R"(:"x"})");
  EXPECT_EQ(Drain(), (Slices{{"e5"}}));
  // The completed line is read again (and counts for the slice's size), not
  // relayed again.
  testkit::AppendFile(path_, "\n" + lines(6, 9));
  EXPECT_EQ(Drain(), (Slices{{"e6", "e7"}, {"e8", "e9"}}));
}

// A line longer than a line may be is passed over wherever it falls: it
// counts for no slice's size, the slice it falls in tells of it once, and
// the events around it go out.
TEST_F(SlicedRelayTest, AnOverLongLineIsPassedOverInTheSliceItFallsIn) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  const std::string longLine = "{\"eventId\":\"" + std::string(70000, 'x') + "\"}\n";
  testkit::WriteFile(path_, lines(1, 4) + longLine + lines(5, 7));
  struct handed {
    std::vector<std::string> ids;
    std::vector<uint64_t> passedOver;
    bool operator==(const handed&) const = default;
  };
  std::vector<handed> got;
  auto drainAll = [&] {
    got.clear();
    base::Status st = relay_.drainNew(path_, [&](eventSlice&& s) {
      got.push_back({ids(s.events), s.passedOver});
    });
    EXPECT_TRUE(st.ok()) << st.error().Text();
  };
  drainAll();
  const uint64_t longAt = lines(1, 4).size();
  EXPECT_EQ(got, (std::vector<handed>{{{"e1", "e2", "e3"}, {}},
                                      {{"e4", "e5", "e6"}, {longAt}},
                                      {{"e7"}, {}}}));
  // Another one still being written, at the end: told of once.
  const uint64_t growingAt = testkit::ReadFile(path_).size();
  testkit::AppendFile(path_, longLine.substr(0, 69000));
  drainAll();
  EXPECT_EQ(got, (std::vector<handed>{{{}, {growingAt}}}));
  testkit::AppendFile(path_, std::string(5000, 'y'));
  drainAll();
  EXPECT_EQ(got, std::vector<handed>{});
  testkit::AppendFile(path_, "\n" + lines(8, 8));
  drainAll();
  EXPECT_EQ(got, (std::vector<handed>{{{"e8"}, {}}}));
}

// What is appended while a drain reads waits for the next drain, so a log
// that keeps growing cannot hold one drain for good; none of it is lost.
TEST_F(SlicedRelayTest, WhatIsAppendedDuringADrainGoesOutWithTheNext) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::WriteFile(path_, lines(1, 6));
  Slices slices;
  int appended = 0;
  base::Status st = relay_.drainNew(path_, [&](eventSlice&& s) {
    slices.push_back(ids(s.events));
    // At every slice another comes in.
    testkit::AppendFile(path_, lines(10 + appended, 10 + appended));
    ++appended;
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(slices, (Slices{{"e1", "e2", "e3"}, {"e4", "e5", "e6"}}));
  EXPECT_EQ(Drain(), (Slices{{"e10", "e11"}}));
}

// A log cut shorter after a drain of several slices is read again from its
// start; the ids relayed before stay relayed once.
TEST_F(SlicedRelayTest, ATruncatedLogIsReadFromItsStart) {
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::WriteFile(path_, lines(1, 7));
  EXPECT_EQ(Drain().size(), 3u);
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  testkit::AppendFile(path_, lines(5, 9));
  EXPECT_EQ(Drain(), (Slices{{"e8", "e9"}}));
  testkit::AppendFile(path_, lines(10, 10));
  EXPECT_EQ(Drain(), (Slices{{"e10"}}));
}

// A log past its cap (sparse: it costs no disk) is refused unread by its
// size, at start-up and at every drain, with nothing handed on and the
// relay's place kept: once the log is back under the cap the relay goes on
// where it stood.
TEST_F(RelayTest, ALogPastItsCapIsRefusedUnread) {
  const off_t past = project::kMaxEventLogBytes + 1;
  const std::string refused = "too large: " + path_ + " (" + std::to_string(past) +
                              " bytes; limit " + std::to_string(project::kMaxEventLogBytes) + ")";
  testkit::WriteFile(path_, line("e1"));
  ASSERT_EQ(::truncate(path_.c_str(), past), 0);
  daemonEventRelay fresh;
  base::Status marked = fresh.markExisting(path_);
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().Text(), refused);
  EXPECT_TRUE(marked.error().Is(&base::files::kErrTooLarge));
  EXPECT_FALSE(fresh.seen("e1"));

  testkit::WriteFile(path_, line("e1"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::AppendFile(path_, line("e2"));
  ASSERT_EQ(::truncate(path_.c_str(), past), 0);
  drained got = drain(relay_, path_);
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().Text(), refused);
  EXPECT_TRUE(got.slices.empty());
  EXPECT_FALSE(relay_.seen("e2"));

  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>((line("e1") + line("e2")).size())), 0);
  testkit::AppendFile(path_, line("e3"));
  EXPECT_EQ(Drain(), (std::vector<std::string>{"e2", "e3"}));
}

// The start-up scan reads the same id as decoding the line would, for every
// shape a line can take; the lines it cannot settle alone are decoded.
TEST(EventIDScanTest, AgreesWithDecoding) {
  const std::string deep = "{\"eventId\":\"d\",\"x\":" + std::string(10001, '[') +
                           std::string(10001, ']') + "}";
  struct Case {
    const char* name;
    std::string line;
    const char* id;  // nullptr: none
  };
  const Case cases[] = {
      {"plain", R"({"eventId":"e1","op":"x"})", "e1"},
      {"white space, last member", " \t{ \"op\" : \"x\" , \"eventId\" : \"e1\" }\r", "e1"},
      {"Unicode space around the line", "\u00a0{\"eventId\":\"e1\"}\u2003", "e1"},
      {"kept untrimmed", R"({"eventId":" e1 "})", " e1 "},
      {"escape in the id", R"({"eventId":"e\u0031\n"})", "e1\n"},
      {"escape in a key", R"({"event\u0049d":"e2"})", "e2"},
      {"repeated id", R"({"eventId":"a","eventId":"b"})", "b"},
      {"non-ASCII id", "{\"eventId\":\"caf\xc3\xa9\"}", "caf\xc3\xa9"},
      {"invalid UTF-8 in the id", "{\"eventId\":\"e\xff\"}", "e\xef\xbf\xbd"},
      {"invalid UTF-8 elsewhere", "{\"eventId\":\"e1\",\"t\":\"\xff\"}", "e1"},
      {"blank id", R"({"eventId":"  "})", nullptr},
      {"empty id", R"({"eventId":""})", nullptr},
      {"number", R"({"eventId":7})", nullptr},
      {"null id", R"({"eventId":null})", nullptr},
      {"other case", R"({"EventId":"e1"})", nullptr},
      {"nested", R"({"n":{"eventId":"e1"},"a":[{"eventId":"e2"}]})", nullptr},
      {"cut short", R"({"eventId":"e1")", nullptr},
      {"trailing text", R"({"eventId":"e1"} x)", nullptr},
      {"number out of range", R"({"eventId":"e1","n":1e999})", nullptr},
      {"control character in a text", "{\"eventId\":\"e1\",\"t\":\"\x01\"}", nullptr},
      {"too deep", deep, nullptr},
      {"null", "null", nullptr},
      {"array", R"(["eventId","e1"])", nullptr},
      {"blank", "  ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "<untouched>";
    const bool found = eventIDScan(c.line, id);
    EXPECT_EQ(found ? std::optional<std::string>(id) : std::nullopt,
              c.id ? std::optional<std::string>(c.id) : std::nullopt);

    // The relay's own reading of the line, for comparison.
    TempDir dir;
    testkit::WriteFile(dir.Sub("events.jsonl"), c.line + "\n");
    base::Result<std::vector<nlohmann::json>> decoded = readEventsJSONL(dir.Sub("events.jsonl"));
    ASSERT_TRUE(decoded.ok());
    std::optional<std::string> want;
    if (decoded->size() == 1 && (*decoded)[0].contains("eventId") &&
        (*decoded)[0]["eventId"].is_string() &&
        !base::text::TrimSpace((*decoded)[0]["eventId"].get<std::string>()).empty()) {
      want = (*decoded)[0]["eventId"].get<std::string>();
    }
    EXPECT_EQ(found ? std::optional<std::string>(id) : std::nullopt, want);

    // What the scan finds at start-up counts as seen and is never relayed.
    daemonEventRelay relay;
    ASSERT_TRUE(relay.markExisting(dir.Sub("events.jsonl")).ok());
    if (c.id != nullptr) {
      EXPECT_TRUE(relay.seen(c.id));
    }
    testkit::AppendFile(dir.Sub("events.jsonl"), c.line + "\n");
    drained again = drain(relay, dir.Sub("events.jsonl"));
    ASSERT_TRUE(again.status.ok());
    EXPECT_EQ(again.events().size(), 0u);
  }
}

TEST(SeenEventIDsTest, HashedAndWholeIdsTogether) {
  seenEventIDs seen;
  seen.AddHashes({seenEventIDs::Hash("b"), seenEventIDs::Hash("a"), seenEventIDs::Hash("b")});
  seen.AddHashes({seenEventIDs::Hash("c")});
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(seen.Contains(id)) << id;
    EXPECT_FALSE(seen.Insert(id)) << id;
  }
  EXPECT_FALSE(seen.Contains("d"));
  EXPECT_TRUE(seen.Insert("d"));
  EXPECT_TRUE(seen.Contains("d"));
  EXPECT_FALSE(seen.Insert("d"));

  // Enough taken in one at a time that they are folded in with the others,
  // several times over: each stays seen, once.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(seen.Insert("r" + std::to_string(i))) << i;
    ASSERT_FALSE(seen.Insert("r" + std::to_string(i / 2))) << i;
  }
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(seen.Contains("r" + std::to_string(i))) << i;
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(seen.Contains(id)) << id;
  EXPECT_FALSE(seen.Contains("r20000"));
  seen.AddHashes({seenEventIDs::Hash("r20000")});
  EXPECT_FALSE(seen.Insert("r20000"));
  EXPECT_FALSE(seen.Insert("r19999"));
}

TEST(ZeziEventPayloadTest, Table) {
  struct Case {
    const char* name;
    const char* event;
    const char* payload;
  };
  const Case cases[] = {
      {"all members",
       R"({"eventId":"e1","op":"bot.analyze.scene","status":"completed","target":{"kind":"scene","id":"s1"},"run":{"runId":"r1"},"n":2})",
       R"({"event":{"eventId":"e1","n":2,"op":"bot.analyze.scene","run":{"runId":"r1"},"status":"completed","target":{"id":"s1","kind":"scene"}},"op":"bot.analyze.scene","run":{"runId":"r1"},"source":"events.jsonl","status":"completed","target":{"id":"s1","kind":"scene"}})"},
      {"blank op, numeric status, text target",
       R"({"eventId":"e1","op":"  ","status":3,"target":"scene","run":null})",
       R"({"event":{"eventId":"e1","op":"  ","run":null,"status":3,"target":"scene"},"source":"events.jsonl"})"},
      {"op and status kept untrimmed", R"({"op":" a ","status":"\tb"})",
       R"({"event":{"op":" a ","status":"\tb"},"op":" a ","source":"events.jsonl","status":"\tb"})"},
      {"empty event", "{}", R"({"event":{},"source":"events.jsonl"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<nlohmann::json> event = base::json::Parse(c.event);
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(base::json::Encode(zeziEventPayload(*event)), c.payload);
  }
}

}  // namespace
}  // namespace vesk::daemon
