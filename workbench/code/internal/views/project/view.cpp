// The project view's screen: layout, header and boot screen.
#include <algorithm>
#include <array>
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

namespace {

// boxed: `content` in a box `width` columns wide and `height` lines high
// inside its border. The content is wrapped to the box's text width and cut
// to its height first, so the box never grows past what the layout gave it
// and its bottom border is always drawn.
std::string boxed(std::string_view content, int64_t width, int64_t height) {
  const tui::Style box = styles::BoxStyle.Width(static_cast<int>(width));
  // One column of padding on each side of the text.
  const int textWidth = std::max(1, static_cast<int>(width) - 2);
  return box.Height(static_cast<int>(height))
      .Render(clipLines(tui::Wrap(content, textWidth), height));
}

// paneHeight: the detail viewport's lines in a body `b` lines high. A tall
// body keeps two blank lines under the pane's text; a low one gives them to
// the text.
int64_t paneHeight(int64_t b) { return std::max(b - 2, std::min(b, kMinListRows)); }

}  // namespace

int64_t Model::screenWidth() const { return std::max(width, kMinScreenWidth); }

std::string Model::View() {
  // A frame's counts are kept for the frames after it.
  gateScope gates(*this, /*frame=*/true);
  const int64_t w = screenWidth();
  const int64_t h = std::max(height, kMinScreenHeight);
  const tui::Style wide = styles::BoxStyle.Width(static_cast<int>(w - 2));
  // The help wraps between its entries at what a narrow terminal shows of
  // it, so no key is cut off its end or split from what it does.
  const int64_t helpWidth = width > 0 ? std::min(w - 2, width) : w - 2;
  const std::string help =
      styles::HelpStyle.Render(contextHelpText(static_cast<int>(helpWidth)));
  const std::string header = wide.Render(viewProjectHeader(false));
  const std::string compactHeader = wide.Render(viewProjectHeader(true));
  const std::string dashboard = wide.Render(viewProjectDashboard());

  frameBlocks blocks;
  blocks.header = tui::Height(header);
  blocks.compactHeader = tui::Height(compactHeader);
  blocks.dashboard = tui::Height(dashboard);
  blocks.help = tui::Height(help);
  // The compact dashboard is drawn only when the full one leaves too little.
  std::string compactDashboard;
  blocks.compactDashboard = blocks.dashboard;
  if (computeFrameLayout(h, blocks).compactDashboard) {
    compactDashboard = wide.Render(viewCompactDashboard());
    blocks.compactDashboard = tui::Height(compactDashboard);
  }
  const frameLayout frame = computeFrameLayout(h, blocks);
  const int64_t b = frame.body;

  std::string body;
  if (packageGone) {
    body = boxed(viewPackageGone(w - 4), w - 2, b);
  } else if (bootLoading) {
    // The boot text is centred as in a box two lines lower while it fits
    // there, and given the whole box when it does not.
    const int64_t lines = tui::Height(viewBootLoading(0));
    body = boxed(viewBootLoading(lines <= b - 2 ? b - 2 : b), w - 2, b);
  } else if (detailOpen) {
    detailViewport.SetSize(static_cast<int>(w - 6), static_cast<int>(paneHeight(b)));
    body = boxed(detailViewport.View(), w - 2, b);
  } else {
    listLayout l = computeListLayout(w, b, 0);
    l = computeListLayout(w, b, listChromeLines(l.contentInnerWidth + 2));
    contentRows = l.contentRows;
    contentInnerWidth = l.contentInnerWidth;
    // The sidebar's entries are counted against the whole box: its title,
    // the blank and the focus line take three of its lines.
    const std::string sidebar = boxed(viewProjectSidebar(b), l.sidebar, b);
    const std::string content = boxed(viewSectionContent(b), l.content, b);
    body = tui::JoinHorizontal(tui::kTop, {sidebar, "  ", content});
  }
  const std::string screen = tui::JoinVertical(
      tui::kLeft, {frame.compactHeader ? compactHeader : header,
                   frame.compactDashboard ? compactDashboard : dashboard, body, help});
  return clipFrame(
      tui::Place(static_cast<int>(w), static_cast<int>(h), tui::kLeft, tui::kTop, screen), width,
      height);
}

std::string Model::viewProjectHeader(bool compact) const {
  const int64_t textWidth = screenWidth() - 4;
  auto block = [textWidth](const std::string& text, int64_t maxLines, const tui::Style* style) {
    std::string out;
    for (const std::string& line : wrapCapped(text, textWidth, maxLines)) {
      if (!out.empty()) out += "\n";
      out += style != nullptr ? style->Render(line) : line;
    }
    return out;
  };
  const tui::Style title = compact ? styles::TitleStyle.MarginBottom(0) : styles::TitleStyle;
  return title.Render("Project Dashboard") + "\n" +
         block("Title: " + clean(project.Title), 2, nullptr) + "\n" +
         block("Path: " + clean(project.Path), 2, &styles::MutedStyle) + "\n" +
         block("Modified: " + localDateTime(project.LastModified), 1, &styles::MutedStyle) + "\n" +
         block("AI: " + activeAIConfigLabel(), 1, &styles::MutedStyle);
}

std::string Model::viewPackageGone(int64_t textWidth) const {
  const int wrapAt = static_cast<int>(std::max<int64_t>(textWidth, 1));
  auto styled = [wrapAt](const std::string& text, const tui::Style& style) {
    // Wrapped before it is styled, so each line carries its own colour.
    const std::string wrapped = tui::Wrap(text, wrapAt);
    std::string out;
    for (std::string_view line : tui::SplitLines(wrapped)) {
      if (!out.empty()) out += "\n";
      out += style.Render(std::string(line));
    }
    return out;
  };
  return styled("This package was moved or deleted: " + clean(project.Path), styles::ErrorStyle) +
         "\n\n" +
         styled("Press esc or b to go back to the project list.", styles::MutedStyle);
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
  const int64_t textWidth = screenWidth() - 4;
  const bootSteps steps = bootProgress();
  const int64_t percent = steps.total > 0 ? steps.done * 100 / steps.total : 0;
  const int64_t barWidth = std::clamp<int64_t>(width / 3, 16, 30);
  const std::string progress = bootProgressBar(steps.done, steps.total, barWidth) + " " +
                               std::to_string(percent) + "%  (" + std::to_string(steps.done) + "/" +
                               std::to_string(steps.total) + ")";
  const std::string goBack = styles::MutedStyle.Render("Press b to go back while load continues.");

  // The pipeline rows, each detail wrapped under itself in at most
  // `detailLines` lines.
  const std::vector<bootOperationRow> rows = bootOperationRows();
  auto rowLines = [&](int64_t detailLines) {
    std::vector<std::string> out;
    for (const bootOperationRow& row : rows) {
      std::string name = row.name;
      if (name.size() < 20) name.append(20 - name.size(), ' ');
      const std::string head = name + " " + bootStateBadge(row.state);
      if (row.detail.empty()) {
        out.push_back(head);
        continue;
      }
      const int64_t indent = tui::Width(head) + 2;
      const std::vector<std::string> detail =
          wrapCapped(row.detail, textWidth - indent, detailLines);
      for (size_t i = 0; i < detail.size(); ++i) {
        out.push_back((i == 0 ? head + "  " : std::string(static_cast<size_t>(indent), ' ')) +
                      styles::MutedStyle.Render(detail[i]));
      }
    }
    return out;
  };
  auto centred = [height](std::vector<std::string> lines) {
    std::string text = joinLines(lines);
    const int64_t n = tui::Height(text);
    if (height > 0 && n < height)
      text = std::string(static_cast<size_t>((height - n) / 2), '\n') + text;
    return text;
  };

  std::vector<std::string> lines;
  lines.push_back(styles::TitleStyle.Render("Opening Project"));
  lines.push_back(bootSpinner.View() + " " +
                  styles::MutedStyle.Render("Hydrating project state and analysis status"));
  lines.push_back(progress + "\n");
  lines.push_back(styles::SubtitleStyle.Render("Load Pipeline"));
  for (std::string& line : rowLines(3)) lines.push_back(std::move(line));
  const std::vector<std::string> pending = bootPendingOperations();
  if (!pending.empty()) {
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) joined += (i > 0 ? ", " : "") + pending[i];
    lines.push_back("");
    for (const std::string& line : wrapCapped("Pending: " + joined, textWidth, 3)) {
      lines.push_back(styles::MutedStyle.Render(line));
    }
  }
  lines.push_back("");
  lines.push_back(goBack);
  if (height <= 0 || tui::Height(joinLines(lines)) <= height) return centred(std::move(lines));

  // Too low for the whole screen: one line for title, spinner and
  // progress, the rows, and the way back; then details of one line; then
  // the rows alone, as many as fit above the way back.
  const std::string head =
      fitLine(bootSpinner.View() + " " +
                  styles::TitleStyle.MarginBottom(0).Render("Opening Project") + "  " + progress,
              textWidth);
  for (int64_t detailLines : {3, 1}) {
    lines = {head};
    for (std::string& line : rowLines(detailLines)) lines.push_back(std::move(line));
    lines.push_back(goBack);
    if (static_cast<int64_t>(lines.size()) <= height) return centred(std::move(lines));
  }
  lines = rowLines(1);
  if (height >= 2) {
    lines.resize(
        static_cast<size_t>(std::min<int64_t>(height - 1, static_cast<int64_t>(lines.size()))));
    lines.push_back(goBack);
  }
  return clipLines(joinLines(lines), height);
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
  std::array<int64_t, 3> n{};
  if (countsScoped_ && indexedCounts_) {
    n = *indexedCounts_;
  } else {
    n = {countFlagged(sceneIndexedByID), countFlagged(characterIndexedByID),
         countFlagged(locationIndexedByID)};
    if (countsScoped_) indexedCounts_ = n;
  }
  return std::to_string(n[0]) + " scenes, " + std::to_string(n[1]) + " chars, " +
         std::to_string(n[2]) + " locs";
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
