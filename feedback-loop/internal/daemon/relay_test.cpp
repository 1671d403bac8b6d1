#include "internal/daemon/relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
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
  base::Result<std::vector<nlohmann::json>> drained = relay.drainNew(path);
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(drained.error().Text(), "not a regular file: " + path);
}

class RelayTest : public ::testing::Test {
 protected:
  std::vector<std::string> Drain() {
    base::Result<std::vector<nlohmann::json>> got = relay_.drainNew(path_);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? ids(*got) : std::vector<std::string>{"<error>"};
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
  base::Result<std::vector<nlohmann::json>> got = relay_.drainNew(path_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(encoded(*got), (std::vector<std::string>{R"({"eventId":" e1 "})", R"({"eventId":"e1"})"}));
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
  auto drain = [&](std::vector<uint64_t>& passed) {
    base::Result<std::vector<nlohmann::json>> got = relay_.drainNew(path_, &passed);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? ids(*got) : std::vector<std::string>{"<error>"};
  };
  const uint64_t longAt = line("e1").size() + line("e2").size();
  testkit::AppendFile(path_, line("e2") + longLine);
  std::vector<uint64_t> passed;
  EXPECT_EQ(drain(passed), std::vector<std::string>{"e2"});
  EXPECT_EQ(passed, std::vector<uint64_t>{longAt});
  // The long line is the last one read: the next drain resumes after it.
  testkit::AppendFile(path_, line("e3"));
  passed.clear();
  EXPECT_EQ(drain(passed), std::vector<std::string>{"e3"});
  EXPECT_EQ(passed, std::vector<uint64_t>{}) << "told once";
  // Another one later is told of in its turn.
  const uint64_t secondAt = testkit::ReadFile(path_).size();
  testkit::AppendFile(path_, std::string(65536, ' ') + "\n" + line("e4"));
  EXPECT_EQ(drain(passed), std::vector<std::string>{"e4"});
  EXPECT_EQ(passed, std::vector<uint64_t>{secondAt});
}

// Where the last line read was one passed over, the next drain goes on after
// it only while a line that long still ends there; otherwise the file was
// rewritten and is read from its start.
TEST_F(RelayTest, APassedOverLineRewrittenIsReadAgain) {
  testkit::WriteFile(path_, line("e1"));
  ASSERT_TRUE(relay_.markExisting(path_).ok());
  testkit::AppendFile(path_, line("e2") + "{\"eventId\":\"" + std::string(70000, 'x') + "\"}\n");
  std::vector<uint64_t> passed;
  base::Result<std::vector<nlohmann::json>> got = relay_.drainNew(path_, &passed);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids(*got), std::vector<std::string>{"e2"});
  EXPECT_EQ(passed.size(), 1u);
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
  std::vector<uint64_t> passed;
  base::Result<std::vector<nlohmann::json>> got = relay_.drainNew(path_, &passed);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"e3"});
  EXPECT_EQ(passed, std::vector<uint64_t>{});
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
    base::Result<std::vector<nlohmann::json>> drained = relay.drainNew(dir.Sub("events.jsonl"));
    ASSERT_TRUE(drained.ok());
    EXPECT_EQ(drained->size(), 0u);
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
