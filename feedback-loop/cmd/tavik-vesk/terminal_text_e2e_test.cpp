// Runs the built tavik-vesk on a project whose titles, ids and types carry
// terminal control sequences, as a hostile package would, and checks that the
// text meant for a terminal shows them as visible escapes while JSON and
// files written with --out keep their bytes.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "internal/cli/testing/e2e.h"

namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using Args = std::vector<std::string>;

// Window title (OSC 0), clipboard (OSC 52), clear screen and cursor home
// (CSI), a C1 CSI, a carriage return, DEL, and the right-to-left override and
// an isolate: written as JSON escapes, so the story graph holds the
// characters themselves.
constexpr const char* kHostileJSON =
    R"(\u001b]0;owned\u0007\u001b]52;c;aGk=\u0007\u001b[2J\u001b[H\u009b31m\r\u007f\u202eevil\u2066)";
// The same text as the terminal filter shows it.
constexpr const char* kVisible =
    R"(\x1b]0;owned\x07\x1b]52;c;aGk=\x07\x1b[2J\x1b[H\u009b31m\x0d\x7f\u202eevil\u2066)";

// A story whose title, one scene's id, title and type, and a character's
// name carry the hostile text. The type gives a finding whose message and
// scope quote it.
std::string storyJSON() {
  const std::string h = kHostileJSON;
  return R"({"schemaVersion":"1.0.0","story":{"id":"evil","title":"Title )" + h +
         R"(","scenes":[{"id":"s1)" + h + R"(","title":"Scene )" + h + R"(","type":"odd)" + h +
         R"("}],"characters":[{"id":"c1","name":"Name )" + h + R"("}]}})";
}

// controlsIn: the control characters of `text` that a terminal would act on
// (everything the filter escapes), as quoted text; empty when there is none.
std::string controlsIn(const std::string& text) {
  std::string found;
  for (size_t i = 0; i < text.size();) {
    base::text::Rune r = base::text::DecodeRune(std::string_view(text).substr(i));
    bool control = (r.r < 0x20 && r.r != '\t' && r.r != '\n') || (r.r >= 0x7F && r.r < 0xA0) ||
                   (r.r >= 0x202A && r.r <= 0x202E) || (r.r >= 0x2066 && r.r <= 0x2069) ||
                   (r.r == 0xFFFD && r.size == 1);
    if (control) found += base::text::Quote(text.substr(i, r.size)) + " ";
    i += r.size;
  }
  return found;
}

class TerminalTextTest : public testing::Test {
 protected:
  void SetUp() override {
    vesk::e2e::MakeProject(dir_.Path(), storyJSON());
    vesk::e2e::MakeDir(dir_.Sub("metadata"));
  }
  RunResult run(Args args) {
    args.insert(args.end(), {"--project", dir_.Path()});
    return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args);
  }
  // The identifier of the finding about the hostile scene type.
  std::string oddTypeSignal() {
    RunResult list = run({"signals", "list", "--format", "json"});
    const json doc = json::parse(list.Stdout);
    for (const auto& s : doc["data"]["signals"]) {
      if (s["message"].get<std::string>().starts_with("Scene has invalid type: odd")) {
        return s["signalId"];
      }
    }
    ADD_FAILURE() << "no finding about the scene type: " << list.Stdout;
    return "";
  }
  TempDir dir_;
};

TEST_F(TerminalTextTest, TextOutputShowsControlsAsVisibleEscapes) {
  RunResult analyze = run({"analyze"});
  ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
  const std::string id = oddTypeSignal();
  ASSERT_FALSE(id.empty());

  struct Case {
    Args args;
    std::vector<std::string> want;  // visible forms expected in standard output
  };
  const std::string v = kVisible;
  const Case cases[] = {
      {{"analyze", "--full"},
       {"  Title: Title " + v + "\n", "    - s1" + v + ": Scene " + v + " (type: odd" + v + ")\n",
        "    - c1: Name " + v + "\n", "Scene has invalid type: odd" + v}},
      {{"signals", "list"},
       {"     Scope: scene: s1" + v + "\n", "     Message: Scene has invalid type: odd" + v + "\n"}},
      {{"signals", "show", id}, {"  Message: Scene has invalid type: odd" + v + "\n"}},
      {{"export", "report"}, {"- **Message**: Scene has invalid type: odd" + v + "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = run(c.args);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(controlsIn(r.Stdout), "");
    EXPECT_EQ(controlsIn(r.Stderr), "");
    for (const std::string& w : c.want) EXPECT_THAT(r.Stdout, HasSubstr(w));
  }

  // Messages on standard error that quote what they were given.
  RunResult missing = run({"signals", "show", "\x1b[2J\xe2\x80\xae"});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_EQ(missing.Stderr, "Error: signal '\\x1b[2J\\u202e' not found\n");
}

// A line feed (or a carriage return) in package text shown in a field of
// one line is an escape like any other control character: it never starts a
// line that reads as the program's own. The program's own lines are kept.
TEST_F(TerminalTextTest, LineFeedsInPackageTextStayOnTheirLine) {
  RunResult analyze = run({"analyze"});
  ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
  const std::string id = oddTypeSignal();
  ASSERT_FALSE(id.empty());
  vesk::e2e::WriteFile(
      dir_.Sub("metadata/story-state.jsonl"),
      R"({"type":"story-state","timestamp":"2026-01-02T03:04:05Z","stateHash":"abc",)"
      R"("snapshotId":"snap\nStatus: forged","note":"kept\r\n    Hash: forged"})" "\n");
  vesk::e2e::WriteFile(dir_.Sub("metadata/events.jsonl"),
                       R"({"schemaVersion":"zezi.events.v1","eventId":"e1\n  Op: forged",)"
                       R"("ts":"2026-01-02T03:04:05Z","op":"bot.analyze.scene"})" "\n");
  const std::string log = dir_.Sub("metadata/signals.jsonl");
  vesk::e2e::WriteFile(
      log, ReadFile(log) +
               R"({"signalEventId":"E-x","signalId":"01X\nSignal: forged","eventType":"detected",)"
               R"("timestamp":"2030-01-01T00:00:00Z","signal":{"signalId":"01X\nSignal: forged",)"
               R"("severity":"high","domain":"structure",)"
               R"("scope":{"kind":"scene","targets":["s\n1"]},)"
               R"("message":"m\n     Message: forged","provenance":{}}})" "\n");

  struct Case {
    Args args;
    std::string want;  // in standard output
  };
  const Case cases[] = {
      {{"signal", "ack", id, "--note", "first\nSignal " + id + ": resolved"},
       "Signal " + id + ": acknowledged\nNote: first\\x0aSignal " + id + ": resolved\n"},
      {{"snapshot", "list"},
       "  snap\\x0aStatus: forged - 2026-01-02T03:04:05Z\n"
       "    Note: kept\\x0d\\x0a    Hash: forged\n    Hash: abc\n"},
      {{"snapshot", "show", "snap\nStatus: forged"},
       "Snapshot: snap\\x0aStatus: forged\nTimestamp: 2026-01-02T03:04:05Z\nState hash: abc\n"
       "Note: kept\\x0d\\x0a    Hash: forged\n"},
      {{"events", "list"}, "  Event ID: e1\\x0a  Op: forged\n  Timestamp: "},
      {{"signals", "list"},
       "] 01X\\x0aSignal: forged\n     State: detected | Severity: high | Domain: structure\n"
       "     Scope: scene: s\\x0a1\n     Message: m\\x0a     Message: forged\n"},
      {{"signals", "show", "01X\nSignal: forged"},
       "Signal: 01X\\x0aSignal: forged\n  State: detected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = run(c.args);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr(c.want));
    EXPECT_THAT(r.Stdout, Not(HasSubstr("\nStatus: forged")));
    EXPECT_THAT(r.Stdout, Not(HasSubstr("\nSignal: forged")));
  }
  RunResult missing = run({"snapshot", "show", "none\nSnapshot: forged"});
  EXPECT_EQ(missing.Status, 2);
  EXPECT_EQ(missing.Stderr, "Error: snapshot not found: none\\x0aSnapshot: forged\n");
}

TEST_F(TerminalTextTest, JSONAndFilesKeepTheirBytes) {
  RunResult analyze = run({"analyze", "--format", "json"});
  ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
  const std::string id = oddTypeSignal();
  ASSERT_FALSE(id.empty());

  // JSON escapes the C0 controls its own way and writes C1 and bidirectional
  // characters as they are; the filter must not have touched either.
  const std::string jsonForm = R"(odd\u001b]0;owned\u0007\u001b]52;c;aGk=\u0007\u001b[2J\u001b[H)"
                               "\xc2\x9b" R"(31m\r)" "\x7f" "\xe2\x80\xae" "evil" "\xe2\x81\xa6";
  const std::vector<Args> jsonRuns = {
      {"analyze", "--full", "--format", "json"},
      {"signals", "list", "--format", "json"},
      {"signals", "show", id, "--format=json"},
      {"export", "signals", "--format", "json"},
  };
  for (const Args& args : jsonRuns) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = run(args);
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_THAT(r.Stdout, HasSubstr(jsonForm));
    EXPECT_THAT(r.Stdout, Not(HasSubstr(R"(\x1b)")));
    EXPECT_TRUE(json::accept(r.Stdout));
  }

  // A report written to a file is the document itself.
  const std::string out = dir_.Sub("report.md");
  RunResult report = run({"export", "report", "--out", out});
  ASSERT_EQ(report.Status, 0) << report.Stderr;
  EXPECT_THAT(ReadFile(out), HasSubstr("Scene has invalid type: odd\x1b]0;owned\x07"));
  EXPECT_THAT(ReadFile(out), HasSubstr("\xe2\x80\xae" "evil"));
}

// The daemon's start-up errors name project paths: a project directory whose
// name holds a control sequence is shown escaped.
TEST(TerminalTextDaemonTest, StartUpErrorsShowControlsEscaped) {
  TempDir dir;
  const std::string root = dir.Sub("pkg\x1b]0;owned\x07");
  vesk::e2e::MakeProject(root);
  vesk::e2e::WriteFile(root + "/metadata", "a file where the metadata directory belongs");
  vesk::e2e::RunOptions opts;
  opts.Timeout = std::chrono::seconds(120);
  RunResult r = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"),
                               {"daemon", "-run-on-start=false", "--project", root}, opts);
  EXPECT_EQ(r.Status, 3);
  EXPECT_EQ(controlsIn(r.Stderr), "");
  EXPECT_THAT(r.Stderr, HasSubstr("pkg\\x1b]0;owned\\x07/metadata"));
}

}  // namespace
