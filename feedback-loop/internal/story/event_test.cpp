/*
 * Tests the story event log reader and scope computation. Files are written to a temporary
 * directory and read with EventParser. Decoded records are re-encoded with WriteJSON and compared
 * as text. The quick syntax check eventDecodes is checked against a full parse and DecodeEvent for
 * every case. EventScopeCollector::AddLine, fed the raw lines, must yield the same scope as
 * ComputeScopeFromEvents over the decoded records.
 */
#include "internal/story/event.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/story/test_util.h"

namespace vesk::story {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempDir;

// Encodes a record through a fresh writer so that expectations can be whole JSON strings.
std::string Encode(const Event& e) {
  base::json::Writer w;
  WriteJSON(w, e);
  return w.Take();
}

std::string Encode(const Scope& s) {
  base::json::Writer w;
  WriteJSON(w, s);
  return w.Take();
}

TEST(EventParserTest, EmptyAndBlankFiles) {
  TempDir dir;
  // Empty, newline-only and whitespace-only contents, including a no-break space, are all blank.
  // Each gives no records and the story scope.
  for (const char* content : {"", "\n\n", "  \n\t\n\u00a0\n"}) {
    auto events = EventParser().ParseEvents(dir.Write("events.jsonl", content));
    ASSERT_TRUE(events.ok()) << events.error().Text();
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(Encode(ComputeScopeFromEvents(*events)), R"({"kind":"story","targets":[]})");
  }
}

TEST(EventParserTest, ReadsRecordsInOrder) {
  TempDir dir;
  // The file holds a CRLF-ended line, a blank line, a literal null and an unterminated last line.
  // The blank line is skipped, so three records come back.
  std::string path = dir.Write(
      "events.jsonl",
      "{\"schemaVersion\":\"zezi.events.v1\",\"eventId\":\"e1\",\"ts\":\"2026-01-02T03:04:05Z\","
      "\"op\":\"bot.analyze.scene\",\"status\":\"completed\",\"producer\":{\"name\":\"t\"},"
      "\"target\":{\"kind\":\"scene\",\"id\":\"s1\"},\"run\":{\"runId\":\"r1\"},"
      "\"metrics\":{\"ms\":12.0},\"data\":{\"z\":1,\"a\":\"<b>\"},\"error\":{},\"other\":1}\r\n"
      "\n"
      "  null  \n"
      "{\"OP\":\"x\",\"EventId\":\"e3\",\"target\":null,\"data\":null}");
  auto events = EventParser().ParseEvents(path);
  ASSERT_TRUE(events.ok()) << events.error().Text();
  ASSERT_EQ(events->size(), 3u);
  // On writing, the empty "error" object and the unknown "other" key are gone. The data keys are
  // reordered ("a" before "z"), "<" is escaped, and 12.0 is written as 12.
  EXPECT_EQ(Encode((*events)[0]),
            R"({"schemaVersion":"zezi.events.v1","eventId":"e1","ts":"2026-01-02T03:04:05Z",)"
            R"("op":"bot.analyze.scene","status":"completed","producer":{"name":"t"},)"
            R"("target":{"kind":"scene","id":"s1"},"run":{"runId":"r1"},"metrics":{"ms":12},)"
            R"("data":{"a":"\u003cb\u003e","z":1}})");
  // null is a record with every field empty.
  EXPECT_EQ(Encode((*events)[1]), R"({"eventId":"","ts":"","op":""})");
  // Case variants fill fields; a null target stays absent.
  EXPECT_EQ((*events)[2].Op, "x");
  EXPECT_EQ((*events)[2].EventID, "e3");
  EXPECT_FALSE((*events)[2].Target.has_value());
}

TEST(EventParserTest, Failures) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"{\"op\":\"a\"}\n\nnot json\n{\"op\":\"b\"}\n", "failed to parse line 3: "},
      {"{\"op\":5}\n", "failed to parse line 1: "},
      {"{}\n{\"data\":\"x\"}\n", "failed to parse line 2: "},
      {"{\"data\":[1]}\n", "failed to parse line 1: "},
      {"{\"target\":\"scene\"}\n", "failed to parse line 1: "},
      {"{\"target\":{\"id\":7}}\n", "failed to parse line 1: "},
      {"[1]\n", "failed to parse line 1: "},
      {"\"text\"\n", "failed to parse line 1: "},
      // A record still being appended.
      {"{\"op\":\"a\"}\n{\"op\":\"b\",\"ts", "failed to parse line 2: "},
      {"{\"op\":\"a\"}\n" + std::string(70000, ' ') + "x\n", "failed to read events.jsonl: "},
  };
  for (const auto& c : cases) {
    auto events = EventParser().ParseEvents(dir.Write("events.jsonl", c.content));
    ASSERT_FALSE(events.ok()) << c.content.substr(0, 60);
    EXPECT_THAT(events.error().Text(), StartsWith(c.prefix)) << c.content.substr(0, 60);
  }
  std::string missing = dir.Join("none.jsonl");
  auto events = EventParser().ParseEvents(missing);
  ASSERT_FALSE(events.ok());
  // A missing file is an open error that carries the system's message after the path.
  EXPECT_EQ(events.error().Text(),
            "failed to open events.jsonl: open " + missing + ": no such file or directory");
}

// The quick check never passes a line the decoder refuses, and passes the
// plain records a log is made of; what it cannot judge it leaves to the
// decoder. Records not asked for are only checked, with the same errors.
TEST(EventParserTest, TheQuickCheckAgreesWithTheDecoder) {
  // Nested arrays and objects, an extra member inside target, an explicit null and empty objects
  // all leave the quick check sure.
  const std::string full =
      R"({"schemaVersion":"1","eventId":"e1","ts":"t","op":"o","status":"s",)"
      R"("producer":{"a":[1,{"b":null}]},"project":{},"target":{"kind":"scene","id":"s1","x":2},)"
      R"("run":null,"metrics":{"ms":1.5},"data":{"op":5},"error":{},"other":[{"op":1}]})";
  struct Case {
    std::string line;
    bool quick;  // what the quick check says
  };
  // Each false case is one the scan leaves to the decoder: a wrong type, a key matched only by
  // case folding, an escaped key, a non-ASCII key, a duplicate key, a duplicate inside target, a
  // non-object, or truncated text.
  const std::vector<Case> cases = {
      {full, true},
      {"{}", true},
      {R"( {"op":null,"target":null,"unknown":"é"} )", true},
      {R"({"op":5})", false},
      {R"({"data":"x"})", false},
      {R"({"target":{"id":7}})", false},
      {R"({"target":"scene"})", false},
      {R"({"OP":"x"})", false},          // decodes, matched only by folding
      {R"({"OP":5})", false},            // refused through the folded match
      {"{\"\u006fp\":5}", false},       // an escaped key
      {"{\"o\xE2\x84\xAAp\":1}", false},  // a key with a non-ASCII byte
      {R"({"op":"a","op":5})", false},   // the last one counts
      {R"({"target":{"kind":"a","KIND":1}})", false},
      {"null", false},
      {"[1]", false},
      {R"({"op":"a")", false},
  };
  for (const Case& c : cases) {
    auto parsed = base::json::Parse(c.line);
    const bool decodes = parsed.ok() && DecodeEvent(*parsed).ok();
    EXPECT_EQ(eventDecodes(c.line), c.quick) << c.line;
    // The agreement runs one way only. A true answer implies the decoder succeeds, but false does
    // not imply failure: {"OP":"x"} decodes.
    if (eventDecodes(c.line)) {
      EXPECT_TRUE(decodes) << c.line;
    }
  }

  TempDir dir;
  // want returns true only on its second call, so only "b" reaches fn. The unwanted fourth line
  // still fails with a line-4 error, because the quick check refuses it and the line is then
  // decoded in full. want is asked once per non-blank line, four times.
  std::string path = dir.Write("events.jsonl", full + "\n{\"op\":\"b\"}\n{\"op\":\"c\"}\n{\"op\":7}\n");
  std::vector<std::string> ops;
  int asked = 0;
  base::Status st = EventParser().ForEachEvent(
      path, [&] { return ++asked == 2; }, [&](Event&& e) { ops.push_back(e.Op); });
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Text(), StartsWith("failed to parse line 4: "));
  EXPECT_EQ(asked, 4);
  EXPECT_THAT(ops, ElementsAre("b"));
}

TEST(EventScopeTest, NormalizeTargetKind) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scene", "scene"},   {" Scene ", "scene"}, {"CHARACTER", "character"},
      {"location", "location"}, {"Node", "node"}, {"\tentity\u00a0", "entity"},
      {"story", ""},        {"project", ""},      {"analysis", ""},
      {"scenes", ""},       {"", ""},
  };
  // Trimming covers tabs and the no-break space, case is folded, and a plural such as "scenes" is
  // refused.
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeTargetKind(in), want) << in;
}

// On a parse or decode failure the test is marked failed and an empty record is returned, so the
// table goes on.
Event EventFrom(const std::string& json) {
  auto parsed = base::json::Parse(json);
  EXPECT_TRUE(parsed.ok()) << json;
  if (!parsed.ok()) return Event{};
  auto event = DecodeEvent(*parsed);
  EXPECT_TRUE(event.ok()) << json;
  return event.ok() ? *event : Event{};
}

TEST(EventScopeTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::string want;
  };
  const std::string sceneS1 = R"({"op":"bot.analyze.scene","target":{"kind":"scene","id":"s1"}})";
  const std::vector<Case> cases = {
      {"no events", {}, R"({"kind":"story","targets":[]})"},
      {"target kind and id are trimmed",
       {R"({"op":"x","target":{"kind":" Scene ","id":" s1 "}})"},
       R"({"kind":"scene","targets":["s1"]})"},
      {"data: first string id wins, numbers are passed over",
       {R"({"op":"x","data":{"sceneId":5,"characterId":"c1","locationId":"l1"}})"},
       R"({"kind":"character","targets":["c1"]})"},
      {"data ids are taken untrimmed",
       {R"({"op":"x","data":{"sceneId":" s2 "}})"},
       R"({"kind":"scene","targets":[" s2 "]})"},
      {"data id replaces the kind of a target without id",
       {R"({"op":"x","target":{"kind":"character","id":" "},"data":{"sceneId":"s3"}})"},
       R"({"kind":"scene","targets":["s3"]})"},
      {"a target id keeps the data out",
       {R"({"op":"x","target":{"kind":"location","id":"l1"},"data":{"sceneId":"s3"}})"},
       R"({"kind":"location","targets":["l1"]})"},
      {"other target kinds contribute nothing and do not force the story",
       {R"({"op":"bot.analyze.scene","target":{"kind":"story","id":"st"}})",
        R"({"op":"x","target":{"kind":"project","id":"p"}})",
        R"({"op":"x","target":{"kind":"analysis","id":"a"}})",
        R"({"op":"x","target":{"kind":"chapter","id":"k"}})", sceneS1},
       R"({"kind":"scene","targets":["s1"]})"},
      {"only other kinds",
       {R"({"op":"x","target":{"kind":"story","id":"st"}})"},
       R"({"kind":"story","targets":[]})"},
      {"a scene event without a scene id forces the story",
       {sceneS1, R"({"op":"bot.analyze.scene","data":{"sceneId":7}})",
        R"({"op":"x","target":{"kind":"scene","id":"s9"}})"},
       R"({"kind":"story","targets":[]})"},
      {"an empty data id counts as no id",
       {sceneS1, R"({"op":"bot.analyze.scene","data":{"sceneId":"","characterId":"c1"}})"},
       R"({"kind":"story","targets":[]})"},
      {"the same event with another op is skipped",
       {sceneS1, R"({"op":"bot.analyze.character","data":{"sceneId":7}})"},
       R"({"kind":"scene","targets":["s1"]})"},
      {"the op test is case-sensitive",
       {sceneS1, R"({"op":"bot.analyze.SCENE"})"},
       R"({"kind":"scene","targets":["s1"]})"},
      {"empty or blank op is skipped whatever its target",
       {R"({"op":"","target":{"kind":"scene","id":"s1"}})",
        R"({"op":" \t","target":{"kind":"scene","id":"s2"}})", R"({"target":{"kind":"scene"}})"},
       R"({"kind":"story","targets":[]})"},
      {"ids once each, in the order first seen, lower kinds dropped",
       {R"({"op":"x","target":{"kind":"scene","id":"s2"}})",
        R"({"op":"x","target":{"kind":"character","id":"c1"}})", sceneS1, sceneS1,
        R"({"op":"x","data":{"sceneId":"s2"}})"},
       R"({"kind":"scene","targets":["s2","s1"]})"},
      {"locations over nodes",
       {R"({"op":"x","target":{"kind":"node","id":"n1"}})",
        R"({"op":"x","data":{"locationId":"l1"}})"},
       R"({"kind":"location","targets":["l1"]})"},
      {"nodes over entities",
       {R"({"op":"x","data":{"entityId":"e1"}})",
        R"({"op":"x","target":{"kind":"NODE","id":"n1"}})"},
       R"({"kind":"node","targets":["n1"]})"},
      {"entities",
       {R"({"op":"x","data":{"entityId":"e1","nodeId":3}})"},
       R"({"kind":"entity","targets":["e1"]})"},
  };
  for (const auto& c : cases) {
    std::vector<Event> events;
    for (const auto& line : c.events) events.push_back(EventFrom(line));
    EXPECT_EQ(Encode(ComputeScopeFromEvents(events)), c.want) << c.name;
    // The same lines read straight from their text, and once more in a form
    // the quick reading leaves to the decoder (a key matching only by case):
    // the same scope.
    for (bool spelledOtherwise : {false, true}) {
      EventScopeCollector collector;
      for (std::string line : c.events) {
        // Prefixing a key that matches "op" only by case makes the quick scan unsure, so AddLine
        // takes the full decoder path. The scope stays the same only because the line's own op,
        // coming later, is the one kept. Lines without an op get "y", which names no scene.
        if (spelledOtherwise) line = R"({"OP":"y",)" + line.substr(1);
        EventScopeCollector::LineResult r = collector.AddLine(line);
        EXPECT_TRUE(r.Valid && r.Decodes) << line;
      }
      EXPECT_EQ(Encode(collector.Result()), c.want) << c.name << " " << spelledOtherwise;
    }
  }
  // Escapes and invalid text in the values read as the decoder reads them.
  EventScopeCollector collector;
  // The escaped "s" decodes as written. The lone surrogate and the invalid byte \xFF each come out
  // as the replacement character, and the escaped kind still reads as "scene".
  EXPECT_TRUE(collector.AddLine(R"({"op":"x","data":{"sceneId":"\u0073\ud800"}})").Decodes);
  EXPECT_TRUE(collector.AddLine("{\"op\":\"x\",\"target\":{\"kind\":\"sc\\u0065ne\",\"id\":\"a\xFF\"}}").Decodes);
  EXPECT_EQ(Encode(collector.Result()),
            "{\"kind\":\"scene\",\"targets\":[\"s\xEF\xBF\xBD\",\"a\xEF\xBF\xBD\"]}");
  struct Refused {
    std::string line;
    bool valid;
  };
  // Only the truncated text is invalid JSON. The others parse but are refused by the decoder
  // (wrong types, a top-level array), so Valid is true while Decodes is false.
  for (const Refused& r : std::vector<Refused>{{R"({"op":)", false},
                                               {R"({"op":5})", true},
                                               {R"({"OP":5})", true},
                                               {R"({"target":{"id":7}})", true},
                                               {"[1]", true}}) {
    EventScopeCollector::LineResult got = EventScopeCollector().AddLine(r.line);
    EXPECT_EQ(got.Valid, r.valid) << r.line;
    EXPECT_FALSE(got.Decodes) << r.line;
  }
}

}  // namespace
}  // namespace vesk::story
