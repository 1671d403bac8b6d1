// Steps and checks the workbench's terminal tests share: importing a
// screenplay through the wizard, the lists of a package as the stand-in wrote
// them, the stored analyses by run, and what a project may not leave behind.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {

// ImportScreenplay: from the welcome view, "c" (there is no native chooser
// here, and the wizard does not try it), the path and `title` pasted, up to
// the screen showing `next`.
inline void ImportScreenplay(testkit::Terminal& term, const std::string& screenplay,
                             const std::string& title, const std::string& next = "Confirm destination") {
  term.SendKeys({"c"});
  ASSERT_TRUE(term.WaitFor("Step 1 of 2: Select screenplay file"));
  EXPECT_EQ(term.Screen().find("file picker"), std::string::npos) << term.Screen();
  term.Paste(screenplay);
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor("Step 2 of 2: Name project"));
  term.Paste(title);
  term.SendKeys({"Enter"});
  ASSERT_TRUE(term.WaitFor(next));
}

// ScrollTo: pages down the open pane (or up, with `key` "PageUp") until it
// shows `text`, so text that comes late or is pushed down by content arriving
// above it is still found; false (with a test failure and the last screen)
// when it never shows. The next page is asked for only once the screen is
// new since the last key and the same on two reads in a row: a screen read
// while a page is being drawn would turn the next one before this one was
// seen. The console opens on its newest lines: a line logged before others
// is found paging up.
inline bool ScrollTo(testkit::Terminal& term, const std::string& text,
                     const std::string& key = "PageDown") {
  std::optional<std::string> paged;  // the screen the last key was sent on
  std::string last;                  // the screen of the read before
  return term
      .WaitForScreen(
          [&](const std::string& screen) {
            if (screen.find(text) != std::string::npos) return true;
            if (screen == last && screen != paged) {
              term.SendKeys({key});
              paged = screen;
            }
            last = screen;
            return false;
          },
          "\"" + text + "\"")
      .has_value();
}

// PaneText: every screen of the open pane, paged down to its end, joined.
inline std::string PaneText(testkit::Terminal& term) {
  std::string all, last;
  for (int page = 0; page < 50; ++page) {
    std::string screen = term.Screen();
    if (screen == last) break;
    all += screen;
    last = std::move(screen);
    term.SendKeys({"PageDown"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return all;
}

// PackageLists: the scenes, characters and locations of a package in the
// order its lists show them.
struct PackageLists {
  struct Item {
    std::string id;
    std::string label;                // the list's text: heading or name
    std::vector<std::string> scenes;  // related scene ids (characters, locations)
  };
  std::vector<Item> scenes, characters, locations;

  // Heading: the heading of scene `id`.
  std::string Heading(const std::string& id) const {
    for (const Item& s : scenes) {
      if (s.id == id) return s.label;
    }
    return "(no scene " + id + ")";
  }
};

inline PackageLists ReadPackageLists(const std::string& pkg) {
  using json = nlohmann::json;
  auto read = [&](const std::string& name, const char* label, const char* related) {
    std::vector<PackageLists::Item> out;
    json doc = json::parse(testkit::ReadFile(pkg + "/metadata/" + name + ".json"));
    for (const json& e : doc[name]) {
      PackageLists::Item item{e["id"], e[label], {}};
      if (related != nullptr) item.scenes = e[related].get<std::vector<std::string>>();
      out.push_back(std::move(item));
    }
    return out;
  };
  return {read("scenes", "slugline", nullptr), read("characters", "name", "scene_ids"),
          read("locations", "name", "scene_ids")};
}

// StoredAnalyses: run id -> the "<kind>/<id>" of each file below
// metadata/analysis/<run>/<kind>/.
inline std::map<std::string, std::set<std::string>> StoredAnalyses(const std::string& pkg) {
  namespace fs = std::filesystem;
  std::map<std::string, std::set<std::string>> out;
  const fs::path root = fs::path(pkg) / "metadata" / "analysis";
  if (!fs::is_directory(root)) return out;
  for (const auto& run : fs::directory_iterator(root)) {
    if (!run.is_directory()) continue;
    for (const auto& kind : fs::directory_iterator(run.path())) {
      if (!kind.is_directory()) continue;
      for (const auto& file : fs::directory_iterator(kind.path())) {
        out[run.path().filename().string()].insert(kind.path().filename().string() + "/" +
                                                   file.path().stem().string());
      }
    }
  }
  return out;
}

// DaemonRunning: a tavik-vesk daemon of `pkg` is alive.
inline bool DaemonRunning(const std::string& pkg) {
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find("tavik-vesk") != std::string::npos &&
        p.CommandLine.find(pkg) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// EndToolsOf: kills the tool processes still working on `pkg`. A workbench
// that quits does not wait for the queries it started; held ones (a long
// stand-in delay) would otherwise outlive the test.
inline void EndToolsOf(const std::string& pkg) {
  for (const base::testing::LiveProcess& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find("tavik-tools") != std::string::npos &&
        p.CommandLine.find(pkg) != std::string::npos) {
      (void)::kill(p.Pid, SIGKILL);
    }
  }
}

// ExpectNothingLeft: no daemon of `pkg`, no socket anywhere in the sandbox's
// TMPDIR (the workbench's socket directories included) and no project lock,
// within a few seconds of the workbench's end.
inline void ExpectNothingLeft(const Sandbox& box, const std::string& pkg) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(base::testing::Eventually([&] { return !DaemonRunning(pkg); }, std::chrono::seconds(120)))
      << "a daemon outlived the workbench";
  std::vector<std::string> sockets;
  for (const auto& e : fs::recursive_directory_iterator(box.TempDir())) {
    if (e.path().extension() == ".sock") sockets.push_back(e.path().string());
  }
  EXPECT_TRUE(sockets.empty()) << sockets.front();
  EXPECT_FALSE(fs::exists(pkg + "/metadata/.tavik-vesk.daemon.lock")) << "the project lock is left";
}

// RunTool: the tools' stand-in run with `args`; a failure fails the test.
inline void RunTool(const std::vector<std::string>& args) {
  testkit::RunOptions opts;
  opts.Timeout = std::chrono::seconds(120);
  testkit::RunResult r = testkit::Run(testkit::Program("tavik-tools"), args, opts);
  ASSERT_EQ(r.Status, 0) << r.Stdout << r.Stderr;
}

// SampleScreenplay: the bundled sample's screenplay.
inline std::string SampleScreenplay() {
  return std::string(TAVIK_SOURCE_DIR) + "/examples/sample/text.fountain";
}

// MakeToolPackage: `screenplay` parsed by the stand-in into the sandbox's
// projects directory as `name`, ingested when `ingested`, and every scene
// analysed as well when `analysed`.
inline std::string MakeToolPackage(const Sandbox& box, const std::string& name,
                                   const std::string& screenplay, bool ingested, bool analysed) {
  const std::string pkg = box.ProjectsDir() + "/" + name;
  RunTool({"parser", "parse", "--output", pkg, screenplay});
  if (ingested) RunTool({"graph", "ingest", pkg});
  if (analysed) RunTool({"bot", "analyze-all-scenes", "--json", pkg});
  return pkg;
}

}  // namespace workbench::e2e
