// The project view's analysis index and its analysis schedulers, measured.
//
//   tavik-bench-analysis-index scan <package-dir>
//       one scan of <package>/metadata/analysis; prints
//       "<wall seconds> <scenes> <characters> <locations>"
//   tavik-bench-analysis-index progress [scenes] [events]
//       tool runs the view starts when `events` daemon progress events (default
//       20) arrive before any load answers, on a project of `scenes` scenes
//       (default 2,000; a tenth as many characters and locations) whose
//       analyses are all stored but none loaded yet; prints
//       "<runs with the in-flight rule> <runs without it>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/views/project/analysis_index.h"
#include "internal/views/project/model.h"

namespace project = workbench::views::project;

namespace {

class NoApp : public project::AppModel {
 public:
  std::shared_ptr<workbench::cli::Adapter> GetCLIAdapter() const override { return nullptr; }
  std::shared_ptr<const workbench::domain::Config> GetConfig() const override { return nullptr; }
};

int64_t outstanding(const project::byID<int64_t>& loads) {
  int64_t n = 0;
  for (const auto& [id, count] : loads) n += count;
  return n;
}

// Runs the three schedulers once per event, as the view does for each
// progress event; without the rule every load is forgotten at once, as if
// none had been counted.
int64_t progressRuns(int scenes, int events, bool inFlightRule) {
  NoApp app;
  project::Model m(app, workbench::domain::Project{});
  m.ingestedComplete = true;
  m.scenesLoading = false;
  for (int i = 0; i < scenes; ++i) {
    workbench::domain::SceneSummary s;
    s.ID = "scn_" + std::to_string(i);
    m.scenes.push_back(s);
    m.sceneIndexedByID[s.ID] = true;
  }
  for (int i = 0; i < scenes / 10; ++i) {
    workbench::domain::CharacterSummary c;
    c.ID = "chr_" + std::to_string(i);
    m.characters.push_back(c);
    m.characterIndexedByID[c.ID] = true;
    workbench::domain::LocationSummary l;
    l.ID = "loc_" + std::to_string(i);
    m.locations.push_back(l);
    m.locationIndexedByID[l.ID] = true;
  }
  m.syncSceneProcessStates();
  m.syncCharacterProcessStates();
  m.syncLocationProcessStates();
  int64_t runs = 0;
  for (int e = 0; e < events; ++e) {
    (void)m.refreshSceneAnalysisStatesCmd();
    (void)m.refreshCharacterAnalysisStatesCmd();
    (void)m.refreshLocationAnalysisStatesCmd();
    runs = outstanding(m.sceneLoadsInFlight) + outstanding(m.characterLoadsInFlight) +
           outstanding(m.locationLoadsInFlight) + (inFlightRule ? 0 : runs);
    if (!inFlightRule) {
      m.sceneLoadsInFlight.clear();
      m.characterLoadsInFlight.clear();
      m.locationLoadsInFlight.clear();
    }
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "scan" && argc == 3) {
    auto start = std::chrono::steady_clock::now();
    project::analysisIndex index = project::loadAnalysisIndex(argv[2]);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (index.err) {
      std::fprintf(stderr, "bench: %s\n", index.err->Text().c_str());
      return 1;
    }
    std::printf("%.3f %zu %zu %zu\n", secs, index.sceneIDs.size(), index.characterIDs.size(),
                index.locationIDs.size());
    return 0;
  }
  if (mode == "progress") {
    int scenes = argc > 2 ? std::atoi(argv[2]) : 2000;
    int events = argc > 3 ? std::atoi(argv[3]) : 20;
    std::printf("%lld %lld\n", static_cast<long long>(progressRuns(scenes, events, true)),
                static_cast<long long>(progressRuns(scenes, events, false)));
    return 0;
  }
  std::fprintf(stderr,
               "usage: tavik-bench-analysis-index scan <package-dir>\n"
               "       tavik-bench-analysis-index progress [scenes] [events]\n");
  return 2;
}
