// Runs the built tavik-vesk as a user would and compares its exact output.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/cli/testing/e2e.h"
#include "internal/version/build_info.h"

namespace {

using vesk::e2e::MakeDir;
using vesk::e2e::MakeProject;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using vesk::e2e::WriteFile;
using Args = std::vector<std::string>;

// Exact stderr expected when no project is given and none is found from the working directory;
// DiscoveryFailure expects it for both text and JSON requests.
const std::string kDiscoveryFailure =
    "Error: no VAZED project found (looking for story/story.json and text.fountain)\n"
    "Hint: Use --project <path> to specify project location\n"
    "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
    "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n";

// Usage of doctor's own flag set, which defines only -json, so any other doctor flag, including a
// bare --project, is a flag error that prints this text.
const std::string kDoctorUsage =
    "Usage: tavik-vesk doctor [flags]\n\n"
    "Preflight checks for environment and project validity\n\n"
    "  -json\n"
    "    \tOutput results as JSON\n";

// The top-level usage is compared against a golden file in the source tree, so changing the
// program's usage text means updating usage.golden as well.
std::string usage() {
  return vesk::e2e::ReadFile(std::string(TAVIK_SOURCE_DIR) + "/feedback-loop/cmd/tavik-vesk/testdata/usage.golden");
}

// Runs the built tavik-vesk with dir as the working directory; the empty default is passed to Run
// unchanged.
RunResult runVesk(const Args& args, const std::string& dir = "") {
  vesk::e2e::RunOptions opts;
  opts.Dir = dir;
  return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
}

// Built from the same build info linked into the test, so the expected text follows the build
// stamps instead of fixed strings.
std::string versionText() {
  auto info = vesk::version::GetBuildInfo();
  return "tavik-vesk version " + info.Version + "\nCommit: " + info.Commit +
         "\nBuild date: " + info.BuildDate + "\nGCC version: " + info.ToolchainVersion +
         "\nSchema set version: " + info.SchemaSetVersion + "\n";
}

// Pretty-printed with two-space indents and keys in this order; schemaSetVersion is a literal
// "1.0", and the Version test pins the build value to match it.
std::string versionJSON() {
  auto info = vesk::version::GetBuildInfo();
  auto q = [](const std::string& s) { return base::json::Quote(s); };
  return "{\n"
         "  \"command\": \"version\",\n"
         "  \"data\": {\n"
         "    \"version\": " + q(info.Version) + ",\n"
         "    \"commit\": " + q(info.Commit) + ",\n"
         "    \"buildDate\": " + q(info.BuildDate) + ",\n"
         "    \"gccVersion\": " + q(info.ToolchainVersion) + ",\n"
         "    \"schemaSetVersion\": \"1.0\"\n"
         "  },\n"
         "  \"ok\": true\n"
         "}\n";
}

// With no command the usage goes to stderr, stdout stays empty and the status is 1.
TEST(EntryE2ETest, UsageText) {
  RunResult r = runVesk({});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, usage());
}

// Command names match exactly and case-sensitively, so "Version", "-help" and "" are unknown. A
// help word in first place prints only the top-level usage with status 0, whatever follows it.
TEST(EntryE2ETest, CommandNamesAndExitStatuses) {
  TempDir tmp;
  struct Case {
    Args args;
    int status;
    std::string stderrText;
  } cases[] = {
      {{"help"}, 0, usage()},
      {{"-h"}, 0, usage()},
      {{"--help", "doctor", "--format", "json"}, 0, usage()},
      {{"-help"}, 1, "Error: unknown command '-help'\n" + usage()},
      {{"Version"}, 1, "Error: unknown command 'Version'\n" + usage()},
      {{"nosuch", "x"}, 1, "Error: unknown command 'nosuch'\n" + usage()},
      {{""}, 1, "Error: unknown command ''\n" + usage()},
      // Global flags count only after the command name.
      {{"--format", "json", "version"}, 1, "Error: unknown command '--format'\n" + usage()},
      {{"--update-install", "version"}, 1, "Error: --update-install requires --update-check\n"},
      {{"version", "--update-install"}, 1, "Error: --update-install requires --update-check\n"},
      {{"--update-install"}, 1, "Error: --update-install requires --update-check\n"},
  };
  // Each case runs in the same empty temporary directory, so no command can find a project there.
  for (const auto& c : cases) {
    RunResult r = runVesk(c.args, tmp.Path());
    // The first argument labels failures; the guard keeps an empty argument list from indexing
    // past the end.
    std::string line = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.Status, c.status) << line;
    EXPECT_EQ(r.Stdout, "") << line;
    EXPECT_EQ(r.Stderr, c.stderrText) << line;
  }
}

// --update-check is handled before the command is dispatched: even the unknown command "nosuch"
// yields the update failure instead of the unknown-command error.
TEST(EntryE2ETest, UpdateCheckReplacesTheCommand) {
  TempDir tmp;
  MakeProject(tmp.Path());
  // No gh on PATH: the built program must never meet a real, signed-in gh
  // here, which could replace it with a downloaded release.
  MakeDir(tmp.Sub("no-gh"));
  vesk::e2e::RunOptions opts;
  opts.Dir = tmp.Path();
  // PATH names only the empty no-gh directory, so the lookup of gh fails the same way on every
  // machine.
  opts.Env = {"PATH=" + tmp.Sub("no-gh")};
  for (const Args& args : {Args{"version", "--update-check"}, Args{"--update-check", "doctor"},
                           Args{"nosuch", "--update-check", "--update-install"}}) {
    RunResult r = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "Error: update check failed: gh CLI not found in PATH\n");
  }
  // The check never touches the project.
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("indexes")));
}

// After "version", extra arguments and --help are ignored, both --format spellings select JSON,
// and --quiet and a nonexistent --project leave the output unchanged.
TEST(EntryE2ETest, Version) {
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"version"}, versionText()},
      {{"version", "extra", "--help"}, versionText()},
      {{"version", "--format=json"}, versionJSON()},
      {{"version", "--format", "json"}, versionJSON()},
      {{"version", "--quiet", "--format", "json", "--project", "/nowhere"}, versionJSON()},
  };
  for (const auto& c : cases) {
    RunResult r = runVesk(c.args);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Stdout, c.out) << c.args.back();
    EXPECT_EQ(r.Stderr, "");
  }
  // versionJSON writes the schema set version as a literal, so this keeps that expectation tied to
  // the real build value.
  EXPECT_EQ(vesk::version::GetBuildInfo().SchemaSetVersion, "1.0");
}

TEST(EntryE2ETest, DoctorOnValidProject) {
  TempDir tmp;
  MakeProject(tmp.Path());
  // An optional events file makes doctor add its "Optional file found" info line.
  WriteFile(tmp.Sub("metadata/events.jsonl"), "{}\n");
  const std::string info = "Metadata directory found: " + tmp.Sub("metadata") +
                           "\n  \u2139 Optional file found: " + tmp.Sub("metadata/events.jsonl") +
                           "\n  \u2139 story/story.json is valid JSON\n";
  // JSON output is a single compact line, and its info entries carry none of the text output's
  // symbol prefixes.
  const std::string json = R"({"command":"doctor","data":{"valid":true,"info":["Metadata directory found: )" +
                           tmp.Sub("metadata") + R"(","Optional file found: )" +
                           tmp.Sub("metadata/events.jsonl") +
                           R"(","story/story.json is valid JSON"]},"ok":true})" "\n";
  struct Case {
    Args args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"doctor", "--project", tmp.Path()}, "\u2713 Project is valid\n  \u2139 " + info, ""},
      {{"doctor", "--json", "--project", tmp.Path()}, json, ""},
      {{"doctor", "--format", "json", "--project=" + tmp.Path()}, json, ""},
      {{"doctor", "-json=false", "--format", "json", "--project", tmp.Path()}, json, ""},
      // A help request prints the usage only (the preflight creates
      // directories); an unknown flag is reported and stops it too (status 1).
      {{"doctor", "--help", "--project", tmp.Path()}, "", kDoctorUsage},
      {{"doctor", "--quiet=true", "--project", tmp.Path()}, "",
       "flag provided but not defined: -quiet\n" + kDoctorUsage},
      // The last --project wins; further arguments are ignored.
      {{"doctor", "--project", "/nowhere", "--project", tmp.Path(), "extra"},
       "\u2713 Project is valid\n  \u2139 " + info, ""},
  };
  for (const auto& c : cases) {
    RunResult r = runVesk(c.args);
    // Only the unknown-flag case fails; the help request exits 0.
    EXPECT_EQ(r.Status, c.args[1] == "--quiet=true" ? 1 : 0) << c.args[1];
    EXPECT_EQ(r.Stdout, c.out) << c.args[1];
    EXPECT_EQ(r.Stderr, c.err) << c.args[1];
  }
}

// Every validation failure here exits 2 with the report on stdout and nothing on stderr, in both
// text and JSON.
TEST(EntryE2ETest, DoctorFindings) {
  TempDir tmp;
  // The first run creates the metadata directory; having it from the start
  // keeps every run's findings the same.
  MakeDir(tmp.Sub("bare/metadata"));
  WriteFile(tmp.Sub("file"), "x");
  // A project whose story.json declares schemaVersion "1.0" is rejected, since the message lists
  // only 1.0.0 as supported.
  MakeProject(tmp.Sub("old"), R"({"schemaVersion":"1.0"})");
  MakeDir(tmp.Sub("old/metadata"));
  // Both missing required files are reported, story.json first, so the check does not stop at the
  // first missing file.
  const std::string bareErrors[] = {"Required file missing: " + tmp.Sub("bare/story/story.json"),
                                    "Required file missing: " + tmp.Sub("bare/text.fountain")};
  const std::string schema =
      "incompatible schema version '1.0' in story.json. Supported versions: 1.0.0";
  struct Case {
    Args args;
    std::string out;
  } cases[] = {
      {{"doctor", "--project", tmp.Sub("bare")},
       "\u2717 Project validation failed\n  \u2717 " + bareErrors[0] + "\n  \u2717 " +
           bareErrors[1] + "\n"},
      {{"doctor", "--json", "--project", tmp.Sub("bare")},
       R"({"command":"doctor","data":{"valid":false,"projectInvalid":true,"errors":[")" +
           bareErrors[0] + R"(",")" + bareErrors[1] + R"("],"info":["Metadata directory found: )" +
           tmp.Sub("bare/metadata") + R"("]},"ok":false})" "\n"},
      {{"doctor", "--project", tmp.Sub("file")},
       "\u2717 Project validation failed\n  \u2717 Project path is not a directory: " +
           tmp.Sub("file") + "\n"},
      {{"doctor", "--format", "json", "--project", tmp.Sub("file")},
       R"({"command":"doctor","data":{"valid":false,"projectInvalid":true,"errors":["Project path is not a directory: )" +
           tmp.Sub("file") + R"("]},"ok":false})" "\n"},
      {{"doctor", "--project", tmp.Sub("old")},
       "\u2717 Project validation failed\n  \u2717 " + schema + "\n"},
      {{"doctor", "--json", "--project", tmp.Sub("old")},
       R"({"command":"doctor","data":{"valid":false,"projectInvalid":true,"errors":[")" + schema +
           R"("],"info":["Metadata directory found: )" + tmp.Sub("old/metadata") +
           R"("]},"ok":false})" "\n"},
      // "--project" followed by "--format": the project is "--format", relative
      // to the working directory, and the format stays text.
      {{"doctor", "--project", "--format", "json"},
       "\u2717 Project validation failed\n  \u2717 Project path does not exist: " +
           tmp.Sub("--format") + "\n"},
  };
  for (const auto& c : cases) {
    RunResult r = runVesk(c.args, tmp.Path());
    EXPECT_EQ(r.Status, 2) << c.args.back();
    EXPECT_EQ(r.Stdout, c.out) << c.args.back();
    EXPECT_EQ(r.Stderr, "") << c.args.back();
  }
}

// A file named indexes stands where doctor wants an output directory: the project stays valid with
// status 0, text output omits the warning, and only the JSON carries it.
TEST(EntryE2ETest, DoctorWarningsShowOnlyInJSON) {
  TempDir tmp;
  MakeProject(tmp.Path());
  WriteFile(tmp.Sub("indexes"), "a file where a directory belongs");
  RunResult text = runVesk({"doctor"}, tmp.Path());
  EXPECT_EQ(text.Status, 0);
  EXPECT_EQ(text.Stdout, "\u2713 Project is valid\n  \u2139 story/story.json is valid JSON\n");
  RunResult json = runVesk({"doctor", "--json"}, tmp.Path());
  EXPECT_EQ(json.Status, 0);
  // Only the prefix up to " (" is compared, so the reason text that follows it may vary.
  EXPECT_NE(json.Stdout.find(R"("warnings":["Cannot create output directory: )" +
                             tmp.Sub("indexes") + " ("),
            std::string::npos)
      << json.Stdout;
}

// Discovery walks up from a subdirectory to the project root and reports paths in the spelling of
// the working directory, so running through the symlink shows the link path, not the resolved one.
TEST(EntryE2ETest, DiscoveryFromSubdirectoryKeepsTheUsersSpelling) {
  TempDir tmp;
  MakeProject(tmp.Sub("real"));
  MakeDir(tmp.Sub("real/scenes/act1"));
  MakeDir(tmp.Sub("real/metadata"));
  std::filesystem::create_directory_symlink(tmp.Sub("real"), tmp.Sub("link"));
  for (const std::string& root : {tmp.Sub("real"), tmp.Sub("link")}) {
    // An empty --project= value leaves the project to discovery, as if the flag were absent.
    RunResult r = runVesk({"doctor", "--project="}, root + "/scenes/act1");
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stdout, "\u2713 Project is valid\n  \u2139 Metadata directory found: " + root +
                            "/metadata\n  \u2139 story/story.json is valid JSON\n");
    EXPECT_EQ(r.Stderr, "");
  }
}

// A screenplay alone is not a project: discovery fails with status 2 and its message goes to
// stderr, in text even when JSON was requested.
TEST(EntryE2ETest, DiscoveryFailure) {
  TempDir tmp;
  // A directory with only the screenplay is not a project.
  WriteFile(tmp.Sub("draft/text.fountain"), "x");
  for (const Args& args : {Args{"doctor"}, Args{"doctor", "--json"}, Args{"doctor", "--project"},
                           Args{"doctor", "--format", "json", "--project="}}) {
    RunResult r = runVesk(args, tmp.Sub("draft"));
    // "--project" with no value is left to doctor's flags, which have none.
    const bool flagError = args.back() == "--project";
    EXPECT_EQ(r.Status, flagError ? 1 : 2);
    EXPECT_EQ(r.Stdout, "");
    std::string want = kDiscoveryFailure;
    if (flagError) want = "flag provided but not defined: -project\n" + kDoctorUsage;
    EXPECT_EQ(r.Stderr, want) << args.back();
  }
  // A failed discovery creates nothing in the directory it searched.
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("draft/indexes")));
}

}  // namespace
