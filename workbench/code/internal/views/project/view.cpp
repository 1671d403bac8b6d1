// The project view's screen: layout, header and boot screen.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/styles/styles.h"
#include "internal/views/project/layout.h"
#include "internal/views/project/model.h"
#include "internal/views/project/view_styles.h"
#include "tui/ansi.h"
#include "tui/style.h"

namespace workbench::views::project {

namespace {

// "2006-01-02 15:04:05" of `t` in the local zone.
std::string localDateTime(const base::Time& t) {
  const time_t sec = static_cast<time_t>(t.UnixSeconds());
  struct tm local {};
  if (localtime_r(&sec, &local) == nullptr) return "";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

listLayout computeListLayout(int64_t w, int64_t b) {
  listLayout l;
  l.sidebar = std::clamp<int64_t>((w - 2) / 3, 26, 38);
  l.content = w - l.sidebar - 6;
  if (l.content < 32) {
    l.content = 32;
    l.sidebar = w - 38;
  }
  l.contentRows = std::max<int64_t>(b - 5, 6);
  l.contentInnerWidth = std::max<int64_t>(l.content - 4, 24);
  return l;
}

int64_t bodyHeight(int64_t h, int64_t header, int64_t dashboard, int64_t help) {
  return std::max(h - header - dashboard - help - 2, kMinBodyHeight);
}

std::string Model::View() {
  gateScope gates(*this);
  const int64_t w = std::max(width, kMinScreenWidth);
  const int64_t h = std::max(height, kMinScreenHeight);
  const tui::Style wide = styles::BoxStyle.Width(static_cast<int>(w - 2));
  const std::string header = wide.Render(viewProjectHeader());
  const std::string dashboard = wide.Render(viewProjectDashboard());
  const std::string help =
      styles::HelpStyle.Width(static_cast<int>(w - 2)).Render(contextHelpText());
  const int64_t b = bodyHeight(h, tui::Height(header), tui::Height(dashboard), tui::Height(help));

  std::string body;
  if (bootLoading) {
    body = wide.Height(static_cast<int>(b)).Render(viewBootLoading(b - 2));
  } else if (detailOpen) {
    detailViewport.SetSize(static_cast<int>(w - 6), static_cast<int>(b - 2));
    body = wide.Height(static_cast<int>(b)).Render(detailViewport.View());
  } else {
    const listLayout l = computeListLayout(w, b);
    contentRows = l.contentRows;
    contentInnerWidth = l.contentInnerWidth;
    const std::string sidebar = styles::BoxStyle.Width(static_cast<int>(l.sidebar))
                                    .Height(static_cast<int>(b))
                                    .Render(viewProjectSidebar(b - 2));
    const std::string content = styles::BoxStyle.Width(static_cast<int>(l.content))
                                    .Height(static_cast<int>(b))
                                    .Render(viewSectionContent());
    body = tui::JoinHorizontal(tui::kTop, {sidebar, "  ", content});
  }
  const std::string screen = tui::JoinVertical(tui::kLeft, {header, dashboard, body, help});
  return tui::Place(static_cast<int>(w), static_cast<int>(h), tui::kLeft, tui::kTop, screen);
}

std::string Model::viewProjectHeader() const {
  return styles::TitleStyle.Render("Project Dashboard") + "\n" + "Title: " + clean(project.Title) +
         "\n" + styles::MutedStyle.Render("Path: " + clean(project.Path)) + "\n" +
         styles::MutedStyle.Render("Modified: " + localDateTime(project.LastModified)) + "\n" +
         styles::MutedStyle.Render("AI: " + activeAIConfigLabel());
}

std::string Model::activeAIConfigLabel() const {
  return clean(config::ActiveAIConfigLabel(appModel->GetConfig().get()));
}

std::string Model::viewProjectSidebar(int64_t height) const {
  return styles::SubtitleStyle.Render("Sections") + "\n" + viewNav(height);
}

// ---- boot screen --------------------------------------------------------------

namespace {

std::string bootState(bool loading, const std::optional<base::Error>& err) {
  if (err) return "error";
  return loading ? "running" : "done";
}

std::string bootErrDetail(const std::optional<base::Error>& err) {
  return err ? clean(err->Text()) : "";
}

int64_t countFlagged(const byID<bool>& table) {
  return std::count_if(table.begin(), table.end(), [](const auto& e) { return e.second; });
}

}  // namespace

std::string Model::viewBootLoading(int64_t height) const {
  const bootSteps steps = bootProgress();
  const int64_t percent = steps.total > 0 ? steps.done * 100 / steps.total : 0;
  const int64_t barWidth = std::clamp<int64_t>(width / 3, 16, 30);

  std::vector<std::string> lines;
  lines.push_back(styles::TitleStyle.Render("Opening Project"));
  lines.push_back(bootSpinner.View() + " " +
                  styles::MutedStyle.Render("Hydrating project state and analysis status"));
  lines.push_back(bootProgressBar(steps.done, steps.total, barWidth) + " " +
                  std::to_string(percent) + "%  (" + std::to_string(steps.done) + "/" +
                  std::to_string(steps.total) + ")\n");
  lines.push_back(styles::SubtitleStyle.Render("Load Pipeline"));
  for (const bootOperationRow& row : bootOperationRows()) {
    std::string name = row.name;
    if (name.size() < 20) name.append(20 - name.size(), ' ');
    std::string line = name + " " + bootStateBadge(row.state);
    if (!row.detail.empty()) line += "  " + styles::MutedStyle.Render(row.detail);
    lines.push_back(line);
  }
  const std::vector<std::string> pending = bootPendingOperations();
  if (!pending.empty()) {
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) joined += (i > 0 ? ", " : "") + pending[i];
    lines.push_back("");
    lines.push_back(styles::MutedStyle.Render("Pending: " + joined));
  }
  lines.push_back("");
  lines.push_back(styles::MutedStyle.Render("Press b to go back while load continues."));

  std::string text = joinLines(lines);
  const int64_t n = tui::Height(text);
  if (height > 0 && n < height)
    text = std::string(static_cast<size_t>((height - n) / 2), '\n') + text;
  return text;
}

std::vector<Model::bootOperationRow> Model::bootOperationRows() const {
  std::vector<bootOperationRow> rows = {
      {"Project Summary", bootState(summaryLoading, summaryErr), bootErrDetail(summaryErr)},
      {"Scenes", bootState(scenesLoading, scenesErr), bootErrDetail(scenesErr)},
      {"Characters", bootState(charactersLoading, charactersErr), bootErrDetail(charactersErr)},
      {"Locations", bootState(locationsLoading, locationsErr), bootErrDetail(locationsErr)},
      {"Analysis Index", analysisIndexReady ? "done" : "running", bootAnalysisIndexDetail()},
  };
  if (ingestedComplete) {
    rows.push_back({"Graph Metrics", bootState(graphSummaryLoading, graphSummaryErr),
                    bootErrDetail(graphSummaryErr)});
  } else {
    rows.push_back({"Graph Metrics", "blocked", "available after ingest"});
  }
  return rows;
}

std::string Model::bootAnalysisIndexDetail() const {
  if (!analysisIndexReady) return "";
  return std::to_string(countFlagged(sceneIndexedByID)) + " scenes, " +
         std::to_string(countFlagged(characterIndexedByID)) + " chars, " +
         std::to_string(countFlagged(locationIndexedByID)) + " locs";
}

Model::bootSteps Model::bootProgress() const {
  bootSteps s;
  s.total = ingestedComplete ? 6 : 5;
  for (bool loading : {summaryLoading, scenesLoading, charactersLoading, locationsLoading}) {
    if (!loading) ++s.done;
  }
  if (analysisIndexReady) ++s.done;
  if (ingestedComplete && !graphSummaryLoading) ++s.done;
  return s;
}

std::vector<std::string> Model::bootPendingOperations() const {
  std::vector<std::string> out;
  if (summaryLoading) out.push_back("summary");
  if (scenesLoading) out.push_back("scenes");
  if (charactersLoading) out.push_back("characters");
  if (locationsLoading) out.push_back("locations");
  if (ingestedComplete && graphSummaryLoading) out.push_back("graph metrics");
  if (!analysisIndexReady) out.push_back("analysis index");
  return out;
}

std::string Model::bootStateBadge(std::string_view state) {
  if (state == "done") return badge("DONE", styles::ColorSuccess);
  if (state == "error") return badge("ERROR", styles::ColorError);
  if (state == "blocked") return badge("BLOCKED", styles::ColorMuted);
  return badge("RUNNING", styles::ColorPrimary);
}

}  // namespace workbench::views::project
