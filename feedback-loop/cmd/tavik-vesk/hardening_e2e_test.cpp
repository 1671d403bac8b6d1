// Runs the built tavik-vesk on projects damaged the way a crash or a hostile
// user leaves them, and checks that what is already stored stays readable.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/cli/testing/e2e.h"

namespace {

using vesk::e2e::ReadFile;
using vesk::e2e::RunResult;
using vesk::e2e::TempDir;
using Args = std::vector<std::string>;

RunResult runVesk(const Args& args, const std::string& dir) {
  vesk::e2e::RunOptions opts;
  opts.Dir = dir;
  return vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), args, opts);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool decodes(const std::string& line) { return nlohmann::json::accept(line); }

// A writer killed mid-append leaves a last line without its line feed. The
// next append must start a line of its own: the new record decodes, every
// earlier record still does, and the torn line is left as it was.
TEST(HardeningE2ETest, AppendsAfterATornLastLineStartANewLine) {
  TempDir dir;
  vesk::e2e::CopyTree(TAVIK_SOURCE_DIR "/examples/sample", dir.Path());
  RunResult analyze = runVesk({"analyze", "--project", dir.Path()}, dir.Path());
  ASSERT_EQ(analyze.Status, 0) << analyze.Stderr;
  ASSERT_EQ(runVesk({"snapshot", "create"}, dir.Path()).Status, 0);

  RunResult list = runVesk({"signals", "list", "--format", "json"}, dir.Path());
  ASSERT_EQ(list.Status, 0) << list.Stderr;
  auto signals = nlohmann::json::parse(list.Stdout)["data"]["signals"];
  ASSERT_FALSE(signals.empty());
  const std::string id = signals[0]["signalId"];

  struct Case {
    std::string log;
    Args args;
  };
  const std::vector<Case> cases = {
      {"metadata/signals.jsonl", {"signal", "ack", id}},
      {"metadata/story-state.jsonl", {"snapshot", "create"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string path = dir.Sub(c.log);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) - 1)),
              0);
    const std::string torn = ReadFile(path);
    ASSERT_NE(torn.back(), '\n');

    RunResult r = runVesk(c.args, dir.Path());
    ASSERT_EQ(r.Status, 0) << r.Stderr;

    const std::string after = ReadFile(path);
    ASSERT_EQ(after.substr(0, torn.size() + 1), torn + "\n");
    const std::vector<std::string> added = splitLines(after.substr(torn.size() + 1));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(decodes(added[0])) << added[0];
    EXPECT_EQ(after.back(), '\n');
    const std::vector<std::string> before = splitLines(torn);
    // Only the line feed was cut, so every earlier record, the unterminated
    // one included, must still decode.
    for (const std::string& line : before) EXPECT_TRUE(decodes(line)) << line;
  }

  RunResult show = runVesk({"signals", "show", id, "--format", "json"}, dir.Path());
  ASSERT_EQ(show.Status, 0) << show.Stderr;
  EXPECT_EQ(nlohmann::json::parse(show.Stdout)["data"]["signal"]["state"], "acknowledged");
  RunResult snapshots = runVesk({"snapshot", "list", "--format", "json"}, dir.Path());
  ASSERT_EQ(snapshots.Status, 0) << snapshots.Stderr;
  EXPECT_EQ(nlohmann::json::parse(snapshots.Stdout)["data"]["count"],
            splitLines(ReadFile(dir.Sub("metadata/story-state.jsonl"))).size());
}

// A project path the system refuses for its length is reported with that
// cause, not as a path that does not exist: one name longer than a directory
// entry may be, and a whole path longer than the system takes.
TEST(HardeningE2ETest, AProjectPathTooLongSaysSo) {
  TempDir dir;
  std::string deep = dir.Path();
  while (deep.size() <= 5000) deep += "/" + std::string(200, 'd');
  for (const std::string& path : {dir.Sub(std::string(300, 'n')), deep}) {
    SCOPED_TRACE(path.size());
    const std::string cause = "stat " + path + ": file name too long";
    RunResult list = runVesk({"signals", "list", "--project", path}, dir.Path());
    EXPECT_EQ(list.Status, 2);
    EXPECT_EQ(list.Stdout, "");
    EXPECT_EQ(list.Stderr, "Error: failed to load project: invalid project path: " + cause + "\n");
    RunResult doctor = runVesk({"doctor", "--project", path}, dir.Path());
    EXPECT_EQ(doctor.Status, 2);
    EXPECT_EQ(doctor.Stdout,
              "\u2717 Project validation failed\n  \u2717 Invalid project path: " + cause + "\n");
  }
}

}  // namespace
