// A stand-in for the application model in the project view's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "internal/domain/analysis.h"
#include "internal/domain/summary.h"
#include "internal/views/project/app_model.h"

namespace workbench::views::project {

class FakeApp : public AppModel {
 public:
  std::shared_ptr<cli::Adapter> GetCLIAdapter() const override {
    ++asked_;
    return adapter;
  }
  std::shared_ptr<const domain::Config> GetConfig() const override { return config; }
  base::Result<bool> ReviveDaemon(std::chrono::milliseconds grace) override {
    graces.push_back(grace);
    return revive ? revive() : base::Result<bool>(false);
  }
  base::Result<bool> ReplaceDaemon(pid_t pid) override {
    replaced.push_back(pid);
    return replace ? replace() : base::Result<bool>(false);
  }
  base::Result<bool> RetryDaemon(const std::string&, bool last) override {
    lasts.push_back(last);
    return retry ? retry() : base::Result<bool>(false);
  }
  base::Result<bool> StartDaemon(const std::string&) override {
    ++starts;
    return start ? start() : base::Result<bool>(false);
  }
  // How often the adapter was asked for.
  int AdapterAsked() const { return asked_; }

  std::shared_ptr<cli::Adapter> adapter;  // none: the program runs without the tool
  std::shared_ptr<const domain::Config> config = std::make_shared<domain::Config>();
  // What ReviveDaemon answers (false when empty), and the graces it was
  // asked with, in order.
  std::function<base::Result<bool>()> revive;
  std::vector<std::chrono::milliseconds> graces;
  // What ReplaceDaemon answers (false when empty), and the pids it was
  // asked to replace, in order.
  std::function<base::Result<bool>()> replace;
  std::vector<pid_t> replaced;
  // What RetryDaemon and StartDaemon answer (false when empty); the `last`
  // of each retry, in order, and how many starts were asked for.
  std::function<base::Result<bool>()> retry;
  std::function<base::Result<bool>()> start;
  std::vector<bool> lasts;
  int starts = 0;

 private:
  mutable std::atomic<int> asked_{0};
};

// List entries with just what the view's bookkeeping reads.
inline domain::SceneSummary Scene(const std::string& id, int64_t index = 0,
                                  const std::string& slugline = "") {
  domain::SceneSummary s;
  s.ID = id;
  s.Index = index;
  s.Slugline = slugline;
  return s;
}
inline domain::CharacterSummary Character(const std::string& id) {
  domain::CharacterSummary c;
  c.ID = id;
  return c;
}
inline domain::LocationSummary Location(const std::string& id) {
  domain::LocationSummary l;
  l.ID = id;
  return l;
}

// Stored analyses holding just a summary ("" makes one without content).
inline domain::SceneAnalysis SceneText(const std::string& summary) {
  domain::SceneAnalysis a;
  a.Summary = summary;
  return a;
}
inline domain::CharacterAnalysis CharacterText(const std::string& summary) {
  domain::CharacterAnalysis a;
  a.Summary = summary;
  return a;
}
inline domain::LocationAnalysis LocationText(const std::string& summary) {
  domain::LocationAnalysis a;
  a.Summary = summary;
  return a;
}

// idleClock: a fake clock that is never destroyed, for timers nobody fires:
// their threads may still wait on it after a test has ended.
inline base::FakeClock& idleClock() {
  static auto* clock = new base::FakeClock();
  return *clock;
}

}  // namespace workbench::views::project
