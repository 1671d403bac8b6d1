// Helpers for end-to-end tests that run the built programs as a user would.
//
//   vesk::e2e::TempDir dir;
//   vesk::e2e::MakeProject(dir.Path());
//   vesk::e2e::RunOptions opts;
//   opts.Dir = dir.Path();
//   auto r = vesk::e2e::Run(vesk::e2e::Program("tavik-vesk"), {"doctor"}, opts);
//   EXPECT_EQ(r.Status, 0);
//   EXPECT_EQ(r.Stdout, "...");
//
// The general helpers come from the shared test scaffolding (testing/); this
// adds what only the command line's tests need: a minimal project.
#pragma once

#include <string>

#include "testing/files.h"
#include "testing/process.h"

namespace vesk::e2e {

using testkit::CopyTree;
using testkit::MakeDir;
using testkit::Program;
using testkit::ReadFile;
using testkit::Run;
using testkit::RunOptions;
using testkit::RunResult;
using testkit::TempDir;
using testkit::WriteFile;

// A minimal story graph and screenplay that make a directory a project.
inline constexpr const char* kMinimalStoryJSON = R"({"schemaVersion": "1.0.0"})";
inline constexpr const char* kMinimalFountain = "INT. ROOM - DAY\n\nA room.\n";

// MakeProject: the two marker files in `root`, with the given content.
inline void MakeProject(const std::string& root, const std::string& storyJSON = kMinimalStoryJSON,
                        const std::string& fountain = kMinimalFountain) {
  WriteFile(root + "/story/story.json", storyJSON);
  WriteFile(root + "/text.fountain", fountain);
}

}  // namespace vesk::e2e
