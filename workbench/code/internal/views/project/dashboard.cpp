// The dashboard box: pipeline badges, counts, running work, the daemon's
// active runs, the live-update badge, per-section summaries, errors and
// graph metrics.
#include <algorithm>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/text.h"
#include "internal/styles/styles.h"
#include "internal/views/project/layout.h"
#include "internal/views/project/model.h"
#include "internal/views/project/view_styles.h"

namespace workbench::views::project {

namespace {

// progressBar: "[###-----]" with done/total of `width` cells filled (width
// at least 8). Counts below 0 fill nothing, counts above total fill all.
std::string progressBar(int64_t done, int64_t total, int64_t width) {
  // Any width below 8, zero or negative included, becomes 8, so a call with width 4 or -5 draws
  // the same eight cells as width 8: done 1 of total 2 gives four '#' and four '-'.
  width = std::max<int64_t>(width, 8);
  int64_t filled = 0;
  // A total of zero or below, or a done count of zero or below, leaves filled at 0. That gives an
  // empty bar for negative counts and keeps the division below from ever dividing by zero.
  if (total > 0 && done > 0) {
    // done * width / total, without the product's overflow.
    __extension__ using wide = __int128;
    // The 128-bit product cannot overflow for any two int64 values, and the quotient truncates.
    // For example, done 2, total 5, width 26 gives 52 / 5 = 10 cells, and done max-1 of max at
    // width 8 gives 7. Capping at width makes done above total fill every cell.
    filled = static_cast<int64_t>(std::min<wide>(static_cast<wide>(done) * width / total, width));
  }
  // Because filled is never above width, width - filled is never negative, and the bar is always
  // width + 2 characters long.
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '-') + "]";
}

// errorLines: "<label><error>" in ErrorStyle, at most three lines of
// `width` columns; the whole text is in the activity log.
std::vector<std::string> errorLines(std::string_view label, const base::Error& err, int64_t width) {
  std::vector<std::string> out;
  // The label is joined to the cleaned error text before wrapping, so it takes room on the first
  // of the at most three lines. Only the error text goes through clean.
  for (const std::string& line : wrapCapped(std::string(label) + clean(err.Text()), width, 3)) {
    // Each wrapped line is rendered on its own, so every returned string carries its own
    // ErrorStyle.
    out.push_back(styles::ErrorStyle.Render(line));
  }
  return out;
}

// submissionErrors: the errors of the ingest and analyze-all submissions,
// and why the last runs ended without their daemon, that are set, with
// their labels, in the dashboard's order.
std::vector<std::pair<std::string_view, const base::Error*>> submissionErrors(const Model& m) {
  std::vector<std::pair<std::string_view, const base::Error*>> out;
  // This list's order sets both the order of error lines on the full dashboard and which error the
  // compact dashboard picks when it shows only one.
  for (const auto& [label, err] :
       {std::pair{std::string_view("Ingest error: "), &m.ingestErr},
        std::pair{std::string_view("Analyze-all-scenes error: "), &m.analyzeAllErr},
        std::pair{std::string_view("Analyze-all-characters error: "), &m.analyzeAllCharactersErr},
        std::pair{std::string_view("Analyze-all-locations error: "), &m.analyzeAllLocationsErr},
        std::pair{std::string_view("Analysis error: "), &m.runsEndedErr}}) {
    // Only set errors are kept. Each pointer points into m's own member, so the result must not
    // outlive m or a reset of that member.
    if (*err) out.emplace_back(label, &**err);
  }
  return out;
}

}  // namespace

std::string Model::viewProjectDashboard() const {
  // The gateScope lives until the method returns, so every tally and summary read below is taken
  // inside the same scope.
  gateScope gates(*this);
  // Four columns narrower than the screen: at 80 columns every wrapped or fitted line gets 76.
  const int64_t textWidth = screenWidth() - 4;
  std::string out;
  // Each line ends in a newline, and the trailing newlines are stripped just before returning.
  auto line = [&out](const std::string& text) { out += text + "\n"; };

  line("Parsed " + statusBadge(parsedComplete) + "  Ingested " + statusBadge(ingestedComplete) +
       "  Analyzed " + analyzedProjectBadge());

  // Loading is checked first, so "loading..." replaces counts that are already held while a reload
  // runs.
  if (summaryLoading) {
    line(styles::MutedStyle.Render("Counts: loading..."));
  } else if (!summary) {
    line(styles::MutedStyle.Render("Counts: unavailable"));
  } else {
    line("Counts: scenes " + std::to_string(summary->Scenes) + "  characters " +
         std::to_string(summary->Characters) + "  locations " + std::to_string(summary->Locations) +
         "  compositions " + std::to_string(summary->Compositions));
  }

  // When nothing runs, runningActivityLine gives an empty string and no line is added.
  if (const std::string running = runningActivityLine(); !running.empty()) line(running);
  for (const std::string& l : wrapCapped(clean(notice), textWidth, 3)) {
    line(styles::HighlightStyle.Render(l));
  }

  // The daemon section is drawn only while the socket variable is set. veskActiveLines(5) gives at
  // most five run lines, plus one "+N more" line.
  if (usesVESK()) {
    const std::vector<std::string> runs = veskActiveLines(5);
    if (runs.empty()) {
      if (const std::optional<daemonJobInfo> job = daemonJob()) {
        // The daemon still holds the job (its tool has not exited) though
        // no run of it reports as active: it must not read as idle.
        line(fitLine(styles::HighlightStyle.Render(
                         std::string("VESK active runs: 1 (") +
                         (job->finishing ? "finishing" : "running") + ")") +
                         " " + job->what + " " +
                         styles::MutedStyle.Render(formatElapsed(job->elapsed)),
                     textWidth));
      } else {
        line(styles::MutedStyle.Render("VESK active runs: none"));
      }
    } else {
      // The header counts every entry in veskActive, not just the lines shown: seven runs give
      // "(7)", five run lines and "+2 more (total: 7)".
      line(styles::HighlightStyle.Render("VESK Active Runs (" + std::to_string(veskActive.size()) +
                                         ")"));
      // Each run line is fitted to textWidth on its own.
      for (const std::string& r : runs) line(fitLine(r, textWidth));
    }
  }

  line("Watch: " + watchStatusBadge());
  // Why the watch is off, and what to press, until a daemon runs again;
  // once only while a key's notice says the same.
  if (const std::string missing = lacksDaemon() ? daemonMissingText(false) : "";
      !missing.empty() && missing != notice) {
    for (const std::string& l : wrapCapped(clean(missing), textWidth, 3)) {
      line(styles::ErrorStyle.Render(l));
    }
  }
  // The three sections always appear, in this fixed order, even when their counts are all zero.
  line(styles::MutedStyle.Render("Scenes: " + sectionStateSummary(kSectionScenes)));
  line(styles::MutedStyle.Render("Characters: " + sectionStateSummary(kSectionCharacters)));
  line(styles::MutedStyle.Render("Locations: " + sectionStateSummary(kSectionLocations)));

  // Each set error gives up to three lines, in the order submissionErrors returns them.
  for (const auto& [label, err] : submissionErrors(*this)) {
    for (const std::string& l : errorLines(label, *err, textWidth)) line(l);
  }

  // Not-ingested is checked before loading and errors, so neither shows before ingest. When ingest
  // is done and none of the later three holds, no graph line is written at all.
  if (!ingestedComplete) {
    line(styles::MutedStyle.Render("Graph: available after ingest"));
  } else if (graphSummaryLoading) {
    line(styles::MutedStyle.Render("Graph: loading metrics..."));
  } else if (graphSummaryErr) {
    for (const std::string& l : errorLines("Graph: ", *graphSummaryErr, textWidth)) line(l);
  } else if (graphSummary) {
    line("Graph: entities " + std::to_string(graphSummary->TotalEntities) + "  relationships " +
         std::to_string(graphSummary->TotalRelationships));
  }

  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Model::viewCompactDashboard() const {
  gateScope gates(*this);
  // Same width rule as the full dashboard: screen width minus 4.
  const int64_t textWidth = screenWidth() - 4;
  std::vector<std::string> lines;

  const std::string pipeline = "Parsed " + statusBadge(parsedComplete) + "  Ingested " +
                               statusBadge(ingestedComplete) + "  Analyzed " +
                               analyzedProjectBadge();
  const std::string watch = "Watch: " + watchStatusBadge();
  // Shows analyzed over listed for one kind, for example "2/5" for two analyzed scenes out of five
  // listed.
  auto complete = [this](entityKind kind) {
    const stateCounts& c = *stateTally(kind);
    return std::to_string(c.of(kStateAnalyzed)) + "/" + std::to_string(c.listed);
  };
  const std::string counts = "Complete: scenes " + complete(entityKind::scene) + "  characters " +
                             complete(entityKind::character) + "  locations " +
                             complete(entityKind::location);
  // The pipeline badges and the watch badge share the first line only if both fit, with two spaces
  // between them, in textWidth display columns. Otherwise the watch badge starts the second line,
  // ahead of the counts.
  if (tui::Width(pipeline) + 2 + tui::Width(watch) <= textWidth) {
    lines.push_back(pipeline + "  " + watch);
    lines.push_back(styles::MutedStyle.Render(counts));
  } else {
    lines.push_back(pipeline);
    lines.push_back(watch + "  " + styles::MutedStyle.Render(counts));
  }

  // One line of running work: a notice while it is up (it says why a key
  // did nothing), the first daemon run with its progress, else what this
  // view runs; when nothing runs, the first error.
  std::string running;
  // The notice wins over everything else. Its short form noticeCompact is used when it is set, and
  // either one is cut to a single wrapped line.
  if (!notice.empty()) {
    const std::string& shown = noticeCompact.empty() ? notice : noticeCompact;
    running = styles::HighlightStyle.Render(wrapCapped(clean(shown), textWidth, 1).front());
  } else if (const std::vector<std::string> runs = veskActiveLines(1); !runs.empty()) {
    // Drops the two-space indent that veskActiveLines puts on every run line. veskActive.size()
    // then counts the runs not shown, for example "+2 more" for three runs.
    running = runs.front().substr(2);
    if (veskActive.size() > 1) {
      running += styles::MutedStyle.Render("  +" + std::to_string(veskActive.size() - 1) + " more");
    }
  } else {
    // With no notice and no daemon run, the same running line as the full view is used. It may be
    // empty.
    running = runningActivityLine();
  }
  // The short daemon-missing text fills the line only when nothing above produced one.
  if (running.empty() && lacksDaemon()) {
    running =
        styles::ErrorStyle.Render(wrapCapped(clean(daemonMissingText(true)), textWidth, 1).front());
  }
  // Errors are considered only when nothing runs.
  if (running.empty()) {
    std::vector<std::pair<std::string_view, const base::Error*>> errors = submissionErrors(*this);
    // The graph error goes after the submission errors, so it shows only when no submission error
    // is set. It counts under the same rule as the full view: after ingest, and not while loading.
    if (ingestedComplete && !graphSummaryLoading && graphSummaryErr) {
      errors.emplace_back("Graph: ", &*graphSummaryErr);
    }
    if (!errors.empty()) {
      running = styles::ErrorStyle.Render(
          wrapCapped(std::string(errors.front().first) + clean(errors.front().second->Text()),
                     textWidth, 1)
              .front());
    }
  }
  if (!running.empty()) lines.push_back(running);

  std::string out;
  // Lines are joined with newlines but not ended by one, and each line is passed through fitLine
  // with textWidth.
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + fitLine(l, textWidth);
  return out;
}

Model::analysisCounts Model::activeAnalysisCounts() const {
  // Inside a counts scope, the first call stores its result and later calls in that scope return
  // it without counting again.
  if (countsScoped_ && activeCounts_) return *activeCounts_;
  analysisCounts c;
  // Counts the entries whose state equals kStateAnalyzing: one analyzing scene and one analyzing
  // location give scenes 1, characters 0, locations 1.
  auto count = [](const byID<project::sceneProcessState>& states) {
    return static_cast<int64_t>(std::count_if(
        states.begin(), states.end(), [](const auto& e) { return e.second == kStateAnalyzing; }));
  };
  c.scenes = count(sceneStateByID);
  c.characters = count(characterStateByID);
  c.locations = count(locationStateByID);
  // The result is stored only while scoped. Outside a scope, every call counts the three maps
  // afresh.
  if (countsScoped_) activeCounts_ = c;
  return c;
}

std::string Model::runningActivityLine() const {
  // The parts keep a fixed order: ingest, the three analyze-all runs, active analyses, then daemon
  // runs. They are joined by " | " after a RUNNING badge.
  std::vector<std::string> parts;
  if (ingesting) parts.emplace_back("ingest");
  if (analyzingAll) parts.emplace_back("analyze-all-scenes");
  if (analyzingAllCharacters) parts.emplace_back("analyze-all-characters");
  if (analyzingAllLocations) parts.emplace_back("analyze-all-locations");
  const analysisCounts active = activeAnalysisCounts();
  // The active-analyses part appears only when at least one of the three counts is above zero, and
  // then it shows all three.
  if (active.scenes + active.characters + active.locations > 0) {
    parts.push_back("active analyses: scenes " + std::to_string(active.scenes) + "  chars " +
                    std::to_string(active.characters) + "  locs " +
                    std::to_string(active.locations));
  }
  // The daemon part does not depend on usesVESK. Any entry in veskActive counts, and a job the
  // daemon still holds counts as one run when the map is empty.
  if (!veskActive.empty()) {
    parts.push_back("daemon runs: " + std::to_string(veskActive.size()));
  } else if (const std::optional<daemonJobInfo> job = daemonJob()) {
    parts.push_back(std::string("daemon runs: 1 (") + (job->finishing ? "finishing" : "running") +
                    ")");
  }
  // An empty string tells both dashboards that nothing runs.
  if (parts.empty()) return "";
  std::string out = runningBadge("RUNNING") + " ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? " | " : "") + parts[i];
  return out;
}

std::string Model::sectionStateSummary(std::string_view sectionName) const {
  gateScope gates(*this);
  // Any section name other than the three known ones reads this empty tally, which yields
  // "complete 0  pending 0".
  static const stateCounts none;
  const stateCounts& counts = sectionName == kSectionScenes ? *stateTally(entityKind::scene)
                              : sectionName == kSectionCharacters
                                  ? *stateTally(entityKind::character)
                              : sectionName == kSectionLocations ? *stateTally(entityKind::location)
                                                                 : none;
  auto countOf = [&counts](std::string_view state) { return counts.of(state); };
  // Complete and pending are always shown, even at zero.
  std::string out = "complete " + std::to_string(countOf(kStateAnalyzed)) + "  pending " +
                    std::to_string(countOf(kStatePending));
  // The other four states show only when their count is above zero, always in this order. For
  // example, scenes with 2 analyzed, 1 pending, 1 analyzing and 1 failed give "complete 2  pending
  // 1  analyzing 1  failed 1".
  for (std::string_view state : {kStateAnalyzing, kStateQuerying, kStateBlocked, kStateFailed}) {
    if (const int64_t n = countOf(state); n > 0) {
      out += "  " + std::string(state) + " " + std::to_string(n);
    }
  }
  return out;
}

std::vector<std::string> Model::veskActiveLines(int64_t limit) const {
  // The pointers point into veskActive, so they are valid only while the map is not changed during
  // this call.
  std::vector<const veskActiveRun*> runs;
  runs.reserve(veskActive.size());
  for (const auto& [id, run] : veskActive) runs.push_back(&run);
  // Sorting by op and then by run ID gives a stable order whatever the map's order. An empty op
  // sorts before every other op.
  std::sort(runs.begin(), runs.end(), [](const veskActiveRun* a, const veskActiveRun* b) {
    if (a->op != b->op) return a->op < b->op;
    return a->runID < b->runID;
  });
  // A limit of zero or below, or one at least the number of runs, shows them all without a "+N
  // more" line.
  const size_t shown = limit <= 0 || static_cast<size_t>(limit) >= runs.size()
                           ? runs.size()
                           : static_cast<size_t>(limit);
  std::vector<std::string> lines;
  for (size_t i = 0; i < shown; ++i) {
    const veskActiveRun& r = *runs[i];
    std::vector<std::string> parts;
    if (!r.op.empty()) parts.push_back(styles::HighlightStyle.Render(clean(r.op)));
    if (!r.status.empty()) parts.push_back(veskStatusBadge(r.status));
    // Only scene runs, or runs with no target kind, can show a bar and counts, and then only when
    // total is above zero. Completed is printed raw, so 9 of 5 shows "(9/5)" beside a full bar.
    const bool moves = countCanMove(r);
    if (moves && r.total > 0) {
      parts.push_back(veskProgressBar(r.completed, r.total, 8));
      parts.push_back(styles::MutedStyle.Render("(" + std::to_string(r.completed) + "/" +
                                                std::to_string(r.total) + ")"));
    }
    if (const std::string target = veskTargetBadge(r.targetKind, r.targetID); !target.empty()) {
      parts.push_back(target);
    }
    // A count of completed scenes stands still for a character or a
    // location: how long it has run says more.
    if (auto seen = veskRunSeenAt.find(r.runID); !moves && seen != veskRunSeenAt.end()) {
      // The elapsed time runs from when the run was first recorded in veskRunSeenAt to the clock's
      // current time. It shows only for runs whose count cannot move and that have such a record.
      parts.push_back(styles::MutedStyle.Render(formatElapsed(clock->Now().Sub(seen->second))));
    }
    std::string line = "  ";
    // A run with no op, status, bar, target or elapsed time falls back to its cleaned run ID.
    if (parts.empty()) {
      line += clean(r.runID);
    } else {
      // Parts are joined by single spaces. Badges carry their own padding, which is why "parse"
      // followed by a QUEUED badge reads "parse  QUEUED ".
      for (size_t j = 0; j < parts.size(); ++j) line += (j > 0 ? " " : "") + parts[j];
    }
    lines.push_back(line);
  }
  if (shown < runs.size()) {
    // Followed by a line counting the runs left out and the total, for example "  +2 more (total:
    // 7)" when five of seven are shown.
    lines.push_back(styles::MutedStyle.Render("  +" + std::to_string(runs.size() - shown) +
                                              " more (total: " + std::to_string(runs.size()) +
                                              ")"));
  }
  return lines;
}

bool countCanMove(const veskActiveRun& run) {
  // The kind must be exactly "scene": it is not trimmed or lowercased here, so " scene" counts as
  // another kind.
  return run.targetKind.empty() || run.targetKind == "scene";
}

std::string Model::veskStatusBadge(std::string_view status) {
  // Matching ignores case and surrounding space, so "Analyzing " and " completed" both match.
  const std::string s = base::text::ToLower(base::text::TrimSpace(status));
  if (s == "queued" || s == "pending") return badge("QUEUED", styles::ColorMuted);
  if (s == "progress" || s == "analyzing") return badge("ANALYZING", kAnalyzingColor);
  if (s == "error" || s == "failed" || s == "canceled" || s == "cancelled") {
    return badge("FAILED", styles::ColorError);
  }
  if (s == "done" || s == "completed") return badge("COMPLETED", styles::ColorSuccess);
  // Any other status, including an empty one, reads as RUNNING.
  return badge("RUNNING", styles::ColorPrimary);
}

std::string Model::veskTargetBadge(std::string_view kind, std::string_view id) {
  const std::string_view k = base::text::TrimSpace(kind);
  const std::string_view i = base::text::TrimSpace(id);
  // An empty or blank kind or ID gives no badge at all, rather than a half-filled "kind:" or
  // ":id".
  if (k.empty() || i.empty()) return "";
  return styles::MutedStyle.Render(clean(kind) + ":" + clean(id));
}

std::string Model::veskProgressBar(int64_t completed, int64_t total, int64_t width) {
  // Same cells as the boot bar, rendered with the primary color as the foreground.
  return tui::Style().Foreground(styles::ColorPrimary).Render(progressBar(completed, total, width));
}

std::string Model::bootProgressBar(int64_t done, int64_t total, int64_t width) {
  return progressBar(done, total, width);
}

bool Model::usesVESK() const {
  // The environment is read on every call. A value made only of whitespace counts as unset.
  return !base::text::TrimSpace(base::env::Get("TAVIK_VESK_SOCKET")).empty();
}

std::string Model::watchStatusBadge() const {
  // In daemon mode only the event channel has to exist. Otherwise both the watcher and its event
  // channel are needed.
  const bool running =
      usesVESK() ? veskEvents != nullptr : watcher != nullptr && watchEvents != nullptr;
  // The stopped state is checked before the last error, so a stopped watch shows OFF even while
  // watchLastErr is still set.
  if (!running) return badge("OFF", styles::ColorMuted);
  if (watchLastErr) return badge("ERROR", styles::ColorError);
  return badge("ACTIVE", styles::ColorSuccess);
}

}  // namespace workbench::views::project
