// Frames of the project view, timed without a terminal (plain profile, an
// application model that has no tool and no configuration).
//
//   tavik-bench-project-view [scale] [frames]
//
// Builds a view of 2,000 x scale scenes, 500 x scale characters and 200 x
// scale locations, every one indexed and nine in ten with a stored analysis
// loaded, then draws `frames` frames (default 200) of each screen:
//   list    the scene list (the dashboard counts every entity)
//   detail  the detail pane of an analysed scene, its text rebuilt with the
//           Markdown of the analysis before the frame, as a spinner tick does
//   boot    the boot screen
// and prints one line per screen: "<screen> <p50 ms> <p99 ms> <max ms>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/views/project/model.h"

namespace project = workbench::views::project;
namespace domain = workbench::domain;

namespace {

class NoApp : public project::AppModel {
 public:
  std::shared_ptr<workbench::cli::Adapter> GetCLIAdapter() const override { return nullptr; }
  std::shared_ptr<const domain::Config> GetConfig() const override { return nullptr; }
};

domain::SceneAnalysis sceneAnalysis(int i) {
  domain::SceneAnalysis a;
  a.Title = "Scene " + std::to_string(i + 1);
  a.Summary =
      "Maya confronts Eli about the missing money while the storm knocks out the power, and "
      "the argument spills from the kitchen into the flooded street where the neighbours watch.";
  a.NarrativeRole = "Inciting incident";
  a.EmotionalTone = "Tense, then resigned";
  a.Stakes = "The family savings and the trust between the siblings";
  a.Themes = {"trust", "money", "family"};
  a.PlotBeats = {"Maya finds the empty jar", "Eli lies about the bank", "The lights go out",
                 "Ruth arrives with a candle"};
  a.Pacing = "Tight";
  a.EstimatedRuntime = "2m30s";
  a.SceneType = "Dialogue";
  a.TimeOfDay = "Night";
  a.SpeakingChars = {"MAYA", "ELI", "RUTH"};
  a.Strengths = {"Clear stakes", "Strong reversal"};
  a.DevelopmentAreas = {"Eli's motive stays vague"};
  a.VisualSymbols = {"the jar", "the candle"};
  return a;
}

domain::CharacterAnalysis characterAnalysis() {
  domain::CharacterAnalysis a;
  a.Summary = "A line cook who keeps the family afloat.";
  a.Arc = "From covering for her brother to naming the theft.";
  a.Traits = {"stubborn", "loyal", "funny under pressure"};
  a.Goals = {"keep the diner open"};
  return a;
}

std::unique_ptr<project::Model> buildModel(project::AppModel& app, int scale) {
  domain::Project p;
  p.Title = "Benchmark";
  p.Path = "/nonexistent/benchmark.zezi";
  auto m = project::New(app, p);
  m->width = 120;
  m->height = 40;
  m->parsedComplete = true;
  m->ingestedComplete = true;
  m->summaryLoading = m->scenesLoading = m->charactersLoading = m->locationsLoading = false;
  m->graphSummary = domain::GraphSummary{12000, 48000, {}, {}};
  m->analysisIndexReady = true;
  const int scenes = 2000 * scale, characters = 500 * scale, locations = 200 * scale;
  m->summary = domain::ProjectSummary{scenes, characters, locations, 0};
  for (int i = 0; i < scenes; ++i) {
    domain::SceneSummary s;
    s.ID = "scn_" + std::to_string(i + 1);
    s.Index = i;
    s.Slugline = (i % 2 ? "EXT. HARBOR ROAD - NIGHT " : "INT. KITCHEN - DAY ") + std::to_string(i);
    s.Duration = "2m";
    s.WordCount = 300;
    s.LineCount = 40;
    s.Characters = {"MAYA", "ELI"};
    m->scenes.push_back(s);
    m->sceneIndexedByID[s.ID] = true;
    if (i % 10 != 0) m->sceneAnalysisByID[s.ID] = sceneAnalysis(i);
  }
  for (int i = 0; i < characters; ++i) {
    domain::CharacterSummary c;
    c.ID = "chr_" + std::to_string(i + 1);
    c.Name = "CHARACTER " + std::to_string(i + 1);
    c.SceneCount = 4;
    m->characters.push_back(c);
    m->characterIndexedByID[c.ID] = true;
    if (i % 10 != 0) m->characterAnalysisByID[c.ID] = characterAnalysis();
  }
  for (int i = 0; i < locations; ++i) {
    domain::LocationSummary l;
    l.ID = "loc_" + std::to_string(i + 1);
    l.Name = "LOCATION " + std::to_string(i + 1);
    l.SceneCount = 10;
    m->locations.push_back(l);
    m->locationIndexedByID[l.ID] = true;
  }
  m->syncSceneProcessStates();
  m->syncCharacterProcessStates();
  m->syncLocationProcessStates();
  return m;
}

struct figures {
  double p50, p99, max;
};

figures timeFrames(int frames, const std::function<void()>& frame) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto start = std::chrono::steady_clock::now();
    frame();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.99), ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  NoApp app;
  std::unique_ptr<project::Model> m = buildModel(app, scale);
  size_t sink = 0;

  m->focus = project::kFocusContent;
  m->cursor = 5;
  figures list = timeFrames(frames, [&] { sink += m->View().size(); });

  m->cursor = 1;  // an analysed scene
  (void)m->openSelectedDetail();
  m->detailLoadPending = 0;
  figures detail = timeFrames(frames, [&] {
    m->detailContent.clear();  // as a changed state would: the text is handed over again
    m->refreshDetailContent();
    sink += m->View().size();
  });
  m->clearDetail();

  m->bootLoading = true;
  m->charactersLoading = m->locationsLoading = true;
  figures boot = timeFrames(frames, [&] { sink += m->View().size(); });

  std::printf("list %.3f %.3f %.3f\n", list.p50, list.p99, list.max);
  std::printf("detail %.3f %.3f %.3f\n", detail.p50, detail.p99, detail.max);
  std::printf("boot %.3f %.3f %.3f\n", boot.p50, boot.p99, boot.max);
  return sink == 0 ? 1 : 0;
}
