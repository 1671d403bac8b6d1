/*
 * Tests of the shared command helpers, with standard error (and, for ordering, standard output)
 * captured: the JSON envelope, the usage text and both parse-error policies, opening a project,
 * output order, and the --project/--format pre-scan.
 */
#include "internal/cli/command.h"

#include <gtest/gtest.h>

#include "internal/cli/output.h"
#include "internal/cli/testing/e2e.h"
#include "testing/capture.h"

namespace vesk::cli {
namespace {

using Captured = testkit::Capture;

TEST(CommandTest, Envelope) {
  EXPECT_EQ(Envelope("signals list", R"({"a":[1,2],"b":{}})", true, Layout::kCompact),
            R"({"command":"signals list","data":{"a":[1,2],"b":{}},"ok":true})");
  EXPECT_EQ(Envelope("validate", "null", false, Layout::kIndented),
            "{\n  \"command\": \"validate\",\n  \"data\": null,\n  \"ok\": false\n}");
  EXPECT_EQ(Envelope("x<&>", "[]", true, Layout::kCompact),
            R"({"command":"x\u003c\u0026\u003e","data":[],"ok":true})");
}

TEST(CommandTest, FlagSetUsageAndPolicies) {
  auto fs = NewFlagSet("signals list", "List signals with optional filtering");
  std::string status;
  int limit = 0;
  bool json = false;
  fs->StringVar(&status, "status", "open", "Filter by status");
  fs->IntVar(&limit, "limit", 20, "Maximum results");
  fs->BoolVar(&json, "json", false, "Output results as JSON");
  // Flags are listed alphabetically by name; a bool shows no type and omits its false default,
  // while a string's default is quoted.
  const std::string usage =
      "Usage: tavik-vesk signals list [flags]\n\n"
      "List signals with optional filtering\n\n"
      "  -json\n    \tOutput results as JSON\n"
      "  -limit int\n    \tMaximum results (default 20)\n"
      "  -status string\n    \tFilter by status (default \"open\")\n";
  EXPECT_EQ(CommandUsageText(*fs, "List signals with optional filtering"), usage);

  {
    // Stopped with the given status, said only by the flag set.
    Captured err(2);
    // Parsing stops at -bogus after taking -limit 5; the given status comes back unchanged, and
    // standard error holds only the flag set's message and the usage.
    EXPECT_EQ(ParseFlagsOrStop(*fs, {"-limit", "5", "-bogus", "-json"}, kExitNotFound),
              kExitNotFound);
    EXPECT_EQ(err.Text(), "flag provided but not defined: -bogus\n" + usage);
  }
  {
    Captured err(2);
    EXPECT_EQ(ParseFlagsOrStop(*fs, {"-json", "-help"}, kExitNotFound), kExitOK);
    EXPECT_EQ(err.Text(), usage);
  }
  // Parsing stops at the first non-flag word, so "-bogus" after "x" is an argument, not an error;
  // json is still true from the earlier parses through the same bound variable.
  EXPECT_EQ(ParseFlagsOrStop(*fs, {"-limit=7", "x", "-bogus"}, kExitUsage), std::nullopt);
  EXPECT_EQ(limit, 7);
  EXPECT_TRUE(json);

  auto strict = NewFlagSet("snapshot list", "List story state snapshots");
  {
    // A help request is the usage alone, and status 0.
    Captured err(2);
    EXPECT_EQ(ParseFlagsOrExit(*strict, {"--help"}, kExitUsage), kExitOK);
    // A set with no flags ends its usage at the blank line after the description.
    EXPECT_EQ(err.Text(), "Usage: tavik-vesk snapshot list [flags]\n\nList story state snapshots\n\n");
  }
  {
    Captured err(2);
    EXPECT_EQ(ParseFlagsOrExit(*strict, {"-bogus"}, kExitNotFound), kExitNotFound);
    // Three pieces in order: the flag set's error, its usage, then the policy's own Error line.
    EXPECT_EQ(err.Text(),
              "flag provided but not defined: -bogus\n"
              "Usage: tavik-vesk snapshot list [flags]\n\nList story state snapshots\n\n"
              "Error: failed to parse flags: flag provided but not defined: -bogus\n");
  }
  EXPECT_EQ(ParseFlagsOrExit(*strict, {"a", "-b"}, kExitUsage), std::nullopt);
  EXPECT_EQ(strict->Args(), (std::vector<std::string>{"a", "-b"}));
}

TEST(CommandTest, OpenProject) {
  e2e::TempDir tmp;
  e2e::MakeProject(tmp.Sub("proj"));
  e2e::WriteFile(tmp.Sub("file"), "x");
  {
    Captured err(2);
    // The trailing slash is dropped from the project path, the story graph resolves to
    // story/story.json under it, and success writes nothing.
    auto loader = OpenProject(tmp.Sub("proj") + "/");
    ASSERT_TRUE(loader.has_value());
    EXPECT_EQ(loader->GetProjectPath(), tmp.Sub("proj"));
    EXPECT_EQ(loader->ResolveStoryJSON(), tmp.Sub("proj/story/story.json"));
    EXPECT_EQ(err.Text(), "");
  }
  {
    Captured err(2);
    EXPECT_FALSE(OpenProject(tmp.Sub("file")).has_value());
    EXPECT_EQ(err.Text(),
              "Error: failed to load project: project path is not a directory: " + tmp.Sub("file") +
                  "\n");
  }
  Context ctx;
  ctx.Project = "/global";
  EXPECT_EQ(ProjectPath(ctx, ""), "/global");
  EXPECT_EQ(ProjectPath(ctx, "/own"), "/own");
}

TEST(CommandTest, OutputKeepsStreamOrder) {
  // Capturing both streams together shows text in call order, including what fputs left in the
  // stdio buffer before Out and Err.
  Captured both({1, 2});
  std::fputs("buffered ", stdout);
  (void)Out("{} ", "out");
  (void)Err("{}\n", "err");
  EXPECT_EQ(both.Text(), "buffered out err\n");
}

TEST(StripProjectFormatFlagsTest, TakesProjectAndFormatWords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wantRest;
    std::string wantProject;
    std::string wantFormat;
  } cases[] = {
      {{"--project", "/p", "-limit", "2"}, {"-limit", "2"}, "/p", "text"},
      {{"a", "--project=/q", "--format=json", "b"}, {"a", "b"}, "/q", "json"},
      {{"--format", "json", "x"}, {"x"}, "", "json"},
      // An empty format word keeps the global one.
      {{"--format="}, {}, "", "text"},
      {{"--format", ""}, {}, "", "text"},
      // A value is taken whatever it looks like; a flag without one stays.
      {{"--project", "--format", "json"}, {"json"}, "--format", "text"},
      {{"-limit", "1", "--project"}, {"-limit", "1", "--project"}, "", "text"},
      {{"-project", "/p", "-format", "json"}, {"-project", "/p", "-format", "json"}, "", "text"},
  };
  // A fresh Context per case makes an empty project and "text" the baseline, which the cases
  // expect back when no word is taken.
  for (const auto& c : cases) {
    Context ctx;
    std::vector<std::string> rest = StripProjectFormatFlags(ctx, c.args);
    EXPECT_EQ(rest, c.wantRest) << c.args.size();
    EXPECT_EQ(ctx.Project, c.wantProject);
    EXPECT_EQ(ctx.Format, c.wantFormat);
  }
}

}  // namespace
}  // namespace vesk::cli
