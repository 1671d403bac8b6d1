/*
 * Tests for the signal module. They cover message normalisation before hashing, the state hash
 * over four members written in key order, the exact JSON text of event records, and decoding a log
 * line by case-insensitive keys with strict type checks. Each check compares against literal
 * expected text, or against the SHA-256 of such text.
 */
#include "internal/signal/signal.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sha.h"
#include "internal/signal/log.h"

namespace vesk::signal {
namespace {

// Runs of ASCII digits, with one fractional part, become a single N. So "65.2" gives "N", and
// "1.2.3" gives "N.N" because ".3" is a second run. A trailing dot is absorbed ("3." gives "N"). A
// leading dot stays (".5" gives ".N"). Full-width digits are not matched.
TEST(NormalizeMessageTest, ReplacesEveryNumberWithN) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Dialogue share 65.2% is high", "Dialogue share N% is high"},
      {"speaks (15/23) lines", "speaks (N/N) lines"},
      {"ends with 3.", "ends with N"},
      {"version 1.2.3", "version N.N"},
      {"R2D2 never speaks", "RNDN never speaks"},
      {".5 and 0.", ".N and N"},
      {"12345678901234567890 digits", "N digits"},
      {"no digits here", "no digits here"},
      {"", ""},
      {"１２ full-width digits stay", "１２ full-width digits stay"},
      {"a1b22c333", "aNbNcN"},
  };
  for (const auto& c : cases) {
    // The input is streamed after the assertion so that a failure names its case.
    EXPECT_EQ(normalizeMessageForHashing(c.in), c.want) << c.in;
  }
}

TEST(SignalStateHashTest, HashesTheNormalisedFourMembersInKeyOrder) {
  Signal s;
  s.SignalID = "ignored-id";
  s.Severity = "high";
  s.Domain = "dialogue";
  s.Scope = Scope{"character", std::vector<std::string>{"ANNA", "<B&>"}};
  s.Message = "ANNA speaks 61.5% of lines";
  s.Provenance = Provenance{"engine", "prompt", "v1"};
  const std::string input =
      R"({"domain":"dialogue","message":"ANNA speaks N% of lines",)"
      R"("scope":{"kind":"character","targets":["ANNA","\u003cB\u0026\u003e"]},"severity":"high"})";
  auto h = SignalGenerator().ComputeSignalStateHash(s);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, base::Sha256Hex(input));
  // A SHA-256 digest is 32 bytes, which is 64 hex characters.
  EXPECT_EQ(h->size(), 64u);

  // Absent targets are hashed as null, not as [], so an absent list and an empty list give
  // different hashes.
  Signal absentTargets = s;
  absentTargets.Scope.Targets.reset();
  const std::string nullInput =
      R"({"domain":"dialogue","message":"ANNA speaks N% of lines",)"
      R"("scope":{"kind":"character","targets":null},"severity":"high"})";
  EXPECT_EQ(*SignalGenerator().ComputeSignalStateHash(absentTargets), base::Sha256Hex(nullInput));
}

TEST(SignalEventRecordTest, EncodesDetectedAndLifecycleRecordsExactly) {
  SignalEventRecord detected;
  detected.SignalEventID = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  detected.SignalID = "01JBBBBBBBBBBBBBBBBBBBBBBB";
  detected.EventType = "detected";
  detected.Timestamp = base::Time::FromUnix(1767323045, 500000000);
  detected.Signal.SignalID = detected.SignalID;
  detected.Signal.Severity = "medium";
  detected.Signal.Domain = "scene-purpose";
  // An empty but present target list is written as [], while the lifecycle record's unset list is
  // written as null.
  detected.Signal.Scope = Scope{"scene", std::vector<std::string>{}};
  detected.Signal.Message = "Scene <S1> has no goal & no conflict";
  EXPECT_EQ(EncodeSignalEventRecord(detected),
            R"({"signalEventId":"01JAAAAAAAAAAAAAAAAAAAAAAA","signalId":"01JBBBBBBBBBBBBBBBBBBBBBBB",)"
            R"("eventType":"detected","timestamp":"2026-01-02T03:04:05.5Z","signal":{)"
            R"("signalId":"01JBBBBBBBBBBBBBBBBBBBBBBB","severity":"medium","domain":"scene-purpose",)"
            R"("scope":{"kind":"scene","targets":[]},)"
            R"("message":"Scene \u003cS1\u003e has no goal \u0026 no conflict","provenance":{}}})");

  SignalEventRecord lifecycle;
  lifecycle.SignalEventID = "E";
  lifecycle.SignalID = "S";
  lifecycle.EventType = "resolved";
  lifecycle.Timestamp = base::Time::FromUnix(1767323045, 0);
  lifecycle.Note = "fixed in draft 2";
  EXPECT_EQ(EncodeSignalEventRecord(lifecycle),
            R"({"signalEventId":"E","signalId":"S","eventType":"resolved",)"
            R"("timestamp":"2026-01-02T03:04:05Z","signal":{"signalId":"","severity":"",)"
            R"("domain":"","scope":{"kind":"","targets":null},"message":"","provenance":{}},)"
            R"("note":"fixed in draft 2"})");

  lifecycle.Note.clear();
  // The empty second member is omitted, so provenance carries only the two non-empty keys.
  lifecycle.Signal.Provenance = Provenance{"llm", "", "2"};
  EXPECT_EQ(EncodeSignalEventRecord(lifecycle),
            R"({"signalEventId":"E","signalId":"S","eventType":"resolved",)"
            R"("timestamp":"2026-01-02T03:04:05Z","signal":{"signalId":"","severity":"",)"
            R"("domain":"","scope":{"kind":"","targets":null},"message":"",)"
            R"("provenance":{"engine":"llm","version":"2"}}})");
}

// Keys match without regard to case ("SIGNALID"), unknown keys are ignored, and null leaves
// provenance and note empty. A "+02:00" timestamp equals the same UTC instant with 0.25 s, while
// keeping its 7200-second offset.
TEST(SignalEventRecordTest, DecodesWithGoStructRules) {
  auto r = ParseSignalEventLine(
      R"({"SIGNALID":"S1","eventType":"detected","timestamp":"2026-01-02T05:04:05.25+02:00",)"
      R"("extra":1,"signal":{"signalId":"S1","scope":{"kind":"scene","targets":["a"]},)"
      R"("provenance":null,"message":"m"},"note":null})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->SignalID, "S1");
  EXPECT_EQ(r->EventType, "detected");
  EXPECT_EQ(r->Timestamp, base::Time::FromUnix(1767323045, 250000000));
  EXPECT_EQ(r->Timestamp.OffsetSeconds(), 7200);
  EXPECT_EQ(r->Signal.Scope.Targets, std::vector<std::string>{"a"});
  EXPECT_EQ(r->Signal.Message, "m");

  // Each line fails: not JSON, a top-level value that is not an object (null included), a member
  // of the wrong JSON type, an unparsable timestamp, a string where targets or signal need a list
  // or object, or text after the object.
  const char* bad[] = {
      "not json",
      "null",
      "[1,2]",
      R"("text")",
      R"({"signalId":5})",
      R"({"timestamp":"yesterday"})",
      R"({"timestamp":12})",
      R"({"signal":{"scope":{"targets":"a"}}})",
      R"({"signal":[]})",
      R"({"signalId":"S"} trailing)",
  };
  for (const char* line : bad) {
    EXPECT_FALSE(ParseSignalEventLine(line).ok()) << line;
  }
}

}  // namespace
}  // namespace vesk::signal
