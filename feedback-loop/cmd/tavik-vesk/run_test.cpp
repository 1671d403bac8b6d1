/*
 * Table-driven tests for the pure parts of the entry procedure. They cover which update switches
 * are pulled out, how global flags split from a command's own arguments, that each flag lands in
 * the context, and that command lookup matches names exactly. Everything runs in-process, with no
 * project and no child process.
 */
#include "cmd/tavik-vesk/run.h"

#include <gtest/gtest.h>

#include "internal/cli/commands.h"

namespace vesk::cmd {
namespace {

using Args = std::vector<std::string>;

TEST(RunTest, ExtractGlobalUpdateFlags) {
  // Each case gives the input, the rest expected after the switches are removed, and the two
  // switch states.
  struct Case {
    Args in;
    Args rest;
    bool install, check;
  } cases[] = {
      {{}, {}, false, false},
      {{"analyze", "--update-check"}, {"analyze"}, false, true},
      {{"--update-install", "version"}, {"version"}, true, false},
      {{"a", "--update-install", "b", "--update-check", "c"}, {"a", "b", "c"}, true, true},
      // Only the exact words count.
      {{"--update-check=true", "-update-check", "--update-install=1"},
       {"--update-check=true", "-update-check", "--update-install=1"}, false, false},
  };
  for (const auto& c : cases) {
    updateFlags got = extractGlobalUpdateFlags(c.in);
    EXPECT_EQ(got.rest, c.rest);
    EXPECT_EQ(got.install, c.install);
    EXPECT_EQ(got.check, c.check);
  }
}

// The cases cover both value forms and a value taken even when it looks like a flag: `--project
// --format json` sets project to "--format" and leaves "json" for the command. They also cover the
// last value winning and single-dash or prefixed forms staying with the command. A "--" does not
// stop parsing, so `--format json` after it is still taken.
TEST(RunTest, ParseGlobalFlags) {
  struct Case {
    const char* name;
    Args in;
    std::string project, format;
    Args remaining;
  } cases[] = {
      {"none", {}, "", "text", {}},
      {"joined", {"--format=json"}, "", "json", {}},
      {"separate", {"--format", "json"}, "", "json", {}},
      {"case kept", {"--format", "JSON"}, "", "JSON", {}},
      {"empty value", {"--format="}, "", "", {}},
      {"last without value", {"--project"}, "", "text", {"--project"}},
      {"value looks like a flag", {"--project", "--format", "json"}, "--format", "text", {"json"}},
      {"later wins", {"--project", "a", "--project", "b"}, "b", "text", {}},
      {"empty project", {"--project", "a", "--project="}, "", "text", {}},
      {"anywhere", {"list", "--project", "/p", "-limit", "3", "--format=json", "x"}, "/p", "json",
       {"list", "-limit", "3", "x"}},
      {"single dash stays", {"-project", "p", "-format", "md"}, "", "text",
       {"-project", "p", "-format", "md"}},
      {"prefix is not the flag", {"--projects", "x", "--format-x=1"}, "", "text",
       {"--projects", "x", "--format-x=1"}},
      {"switch with value stays", {"--quiet=true", "--verbose=false"}, "", "text",
       {"--quiet=true", "--verbose=false"}},
      {"daemon line",
       {"--project", "/pkg", "-ipc", "uds", "-ipc-addr", "/s", "-watch=true", "-run-on-start=false"},
       "/pkg", "text", {"-ipc", "uds", "-ipc-addr", "/s", "-watch=true", "-run-on-start=false"}},
      {"empty argument", {"", "--format", ""}, "", "", {""}},
      {"double dash stays", {"--", "--format", "json"}, "", "json", {"--"}},
  };
  // The case name is streamed into each failure so a failing row can be told apart.
  for (const auto& c : cases) {
    globalFlags g = parseGlobalFlags(c.in);
    EXPECT_EQ(g.project, c.project) << c.name;
    EXPECT_EQ(g.format, c.format) << c.name;
    EXPECT_EQ(g.remainingArgs, c.remaining) << c.name;
  }
}

// Values are not checked at this stage: "xml" and a timeout of "abc" pass through unchanged.
// Checking happens in run, after the command is found.
TEST(RunTest, EveryGlobalFlagReachesTheContext) {
  globalFlags g = parseGlobalFlags({"--quiet", "--verbose", "--no-color", "--log-format", "json",
                                    "--log-level=debug", "--timeout", "abc", "--cache-dir=/c",
                                    "--project=/p", "--format", "xml"});
  EXPECT_EQ(g.remainingArgs, Args{});
  cli::Context ctx = g.ToContext();
  EXPECT_EQ(ctx.Project, "/p");
  EXPECT_EQ(ctx.Format, "xml");
  EXPECT_TRUE(ctx.Quiet);
  EXPECT_TRUE(ctx.Verbose);
  EXPECT_EQ(ctx.LogFormat, "json");
  EXPECT_EQ(ctx.LogLevel, "debug");
  EXPECT_TRUE(ctx.NoColor);
  EXPECT_EQ(ctx.Timeout, "abc");
  EXPECT_EQ(ctx.CacheDir, "/c");
  // IsJSON is false for the "xml" format.
  EXPECT_FALSE(ctx.IsJSON());

  // An empty argument list yields the struct defaults.
  cli::Context defaults = parseGlobalFlags({}).ToContext();
  EXPECT_EQ(defaults.Format, "text");
  EXPECT_EQ(defaults.LogFormat, "text");
  EXPECT_EQ(defaults.LogLevel, "info");
  EXPECT_FALSE(defaults.Quiet);
}

// Lookup is case-sensitive and whole-word. "help" is not a command, which is why run tests the
// help words before it calls FindCommand.
TEST(RunTest, CommandTableMatchesExactly) {
  EXPECT_NE(cli::FindCommand("version"), nullptr);
  EXPECT_NE(cli::FindCommand("doctor"), nullptr);
  EXPECT_EQ(cli::FindCommand("Version"), nullptr);
  EXPECT_EQ(cli::FindCommand("versio"), nullptr);
  EXPECT_EQ(cli::FindCommand("help"), nullptr);
  EXPECT_EQ(cli::FindCommand(""), nullptr);
}

}  // namespace
}  // namespace vesk::cmd
