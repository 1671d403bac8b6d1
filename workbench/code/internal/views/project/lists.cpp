// The body's navigation and lists: sidebar entries, the three lists with
// their state dots and labels, the entity and pipeline badges, and the help
// line.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "internal/styles/styles.h"
#include "internal/views/project/layout.h"
#include "internal/views/project/model.h"
#include "internal/views/project/view_styles.h"
#include "tui/help.h"

namespace workbench::views::project {

namespace {

// Sidebar names in display order; viewNav indexes this array from 0 up to the number of entries it
// shows, never past three.
constexpr std::array<std::string_view, 3> kNavItems = {"Scenes", "Characters", "Locations"};

// How one process state is drawn: dot colour (also the badge's background),
// list word, badge text.
struct stateLook {
  tui::AdaptiveColor color;
  std::string_view word;
  std::string_view badgeText;
};

// Blocked and failed share the error colour and differ only in word and badge. "analyzed" lists as
// "analyzed" but badges as "COMPLETE", and the legend calls it "complete". Anything unmatched,
// including an empty state, falls through to the muted pending look.
stateLook lookOf(std::string_view state) {
  if (state == kStateBlocked) return {styles::ColorError, "blocked", "BLOCKED"};
  if (state == kStateQuerying) return {kQueryingColor, "querying", "QUERYING"};
  if (state == kStateAnalyzing) return {kAnalyzingColor, "analyzing", "ANALYZING"};
  if (state == kStateAnalyzed) return {styles::ColorSuccess, "analyzed", "COMPLETE"};
  if (state == kStateFailed) return {styles::ColorError, "failed", "FAILED"};
  // "pending", and any value no transition sets.
  return {styles::ColorMuted, "pending", "PENDING"};
}

// Returns a pointer into the table, or nullptr when the id is absent. The pointer stays valid only
// while the table is not changed.
template <class T>
const T* lookup(const byID<T>& table, std::string_view id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

// One list: its rows, load flag and error, and how to read a row.
template <class Item>
struct listSpec {
  // items and err are references into the Model, so a listSpec must not outlive the list it was
  // built from; the view methods build it as a temporary for one viewList call.
  const std::vector<Item>& items;
  bool loading;
  const std::optional<base::Error>& err;
  // Also passed to stateWithLabel as the section name, so it must equal the section constant that
  // selects the progress and retry tables.
  std::string_view plural;  // "scenes"
  // Floor for the name column: viewList uses max(contentInnerWidth - 20, this), so narrow panes
  // still show this many name runes.
  int64_t minNameWidth;
  // Returns the state by value; label returns a reference, so its lambda must return a field of
  // the item, never a temporary.
  std::function<std::string(const Item&)> state;
  std::function<const std::string&(const Item&)> label;
  std::string_view gateTitle;  // "Scene", "Character" or "Location"
  // Empty while the gate is open; gateLines then yields no lines.
  std::string gateReason;
};

// The legend in the first of its forms that fits `width` columns: with
// its words, without its title, the dots alone, cut.
std::string legendLine(int64_t width) {
  const std::string full = Model::stateLegend();
  for (const std::string& form : {"Legend: " + full, full}) {
    if (tui::Width(form) <= width) return styles::MutedStyle.Render(form);
  }
  std::string dots;
  for (std::string_view state : {kStateBlocked, kStatePending, kStateQuerying, kStateAnalyzing,
                                 kStateAnalyzed, kStateFailed}) {
    // Same six states in the same order as stateLegend, without their words.
    dots += (dots.empty() ? "" : " ") + Model::stateDot(state);
  }
  return fitLine(styles::MutedStyle.Render("Legend: ") + dots, width);
}

// sectionGate: the reason the list of `sectionName` gives for its closed
// analysis gate, "" while it is open. Nothing but the ingest blocks a scene;
// the blocked rows say so.
std::string sectionGate(const Model& m, std::string_view sectionName) {
  // Characters and locations take their reason from the Model; scenes are gated only by the ingest
  // flag.
  if (sectionName == kSectionCharacters) return m.characterAnalysisGateReason();
  if (sectionName == kSectionLocations) return m.locationAnalysisGateReason();
  return m.ingestedComplete ? "" : "Ingest project before running scene analysis.";
}

// Yields nothing when either the title or the reason is empty; otherwise the sentence is wrapped
// to `width` and capped at three lines.
std::vector<std::string> gateLines(std::string_view title, const std::string& reason,
                                   int64_t width) {
  if (title.empty() || reason.empty()) return {};
  return wrapCapped(std::string(title) + " analysis gate: " + reason, width, 3);
}

// viewList: one list in a box `height` lines high (no limit when 0). Rows
// come first; when the box is low the legend gives way, then the gate
// reason, then the footer. The window follows the cursor, so the selected
// row is drawn even before a key has moved the offset to a smaller window.
template <class Item>
std::string viewList(const Model& m, const listSpec<Item>& spec, int64_t height) {
  const std::string plural(spec.plural);
  const int64_t textWidth = m.listTextWidth();
  // Checked in order: loading wins over an error, and an error wins over an empty list, so a stale
  // error never hides the loading line.
  if (spec.loading) return styles::MutedStyle.Render("Loading " + plural + "...") + "\n";
  if (spec.err) {
    // Keeps one line of the box for the retry hint. Height 2 gives clamp(1, 1, 3) = 1 error line;
    // height 0 (unlimited) or height 4 and up gives 3.
    const int64_t errLines = height > 0 ? std::clamp<int64_t>(height - 1, 1, 3) : 3;
    std::string out;
    for (const std::string& line : wrapCapped(
             "Failed to load " + plural + ": " + clean(spec.err->Text()), textWidth, errLines)) {
      out += styles::ErrorStyle.Render(line) + "\n";
    }
    return out + styles::MutedStyle.Render("Press r to retry.") + "\n";
  }
  if (spec.items.empty()) return styles::MutedStyle.Render("No " + plural + " found.") + "\n";

  const int64_t length = static_cast<int64_t>(spec.items.size());
  bool legend = true;
  bool footer = true;
  std::vector<std::string> gate = gateLines(spec.gateTitle, spec.gateReason, textWidth);
  // Without a height limit the window is visibleRows rows and every piece of chrome is kept.
  int64_t rows = m.visibleRows();
  if (height > 0) {
    // Recomputed after each drop, so each test sees the room left by the previous decision.
    auto room = [&] {
      return height - (legend ? 1 : 0) - static_cast<int64_t>(gate.size()) - (footer ? 1 : 0);
    };
    // Chrome yields only when the rows that would be shown (at most three for the legend, two for
    // the gate) do not fit. Example with 10 scenes and no gate: height 4 gives room 4-1-1 = 2 < 3,
    // so the legend goes; room becomes 3, the footer stays, and 3 rows show. Height 1 drops
    // everything and shows 1 row.
    const int64_t wanted = std::min(rows, length);
    if (room() < std::min<int64_t>(wanted, 3)) legend = false;
    if (room() < std::min<int64_t>(wanted, 2)) gate.clear();
    if (room() < 1) footer = false;
    // At least one row is drawn even when the room has gone to zero or below.
    rows = std::clamp<int64_t>(room(), 1, rows);
  }
  // The offset is clamped into the list; a valid cursor then pulls the window. With 6 rows, offset
  // 0 and cursor 8 give start 3 (rows 4-9); offset 7 and cursor 1 give start 1 (rows 2-7). With
  // the cursor off the list, the offset alone decides.
  int64_t start = std::clamp<int64_t>(m.offset, 0, length);
  if (m.cursor >= 0 && m.cursor < length) {
    if (m.cursor < start) start = m.cursor;
    if (m.cursor >= start + rows) start = m.cursor - rows + 1;
  }
  const int64_t end = std::min(length, start + rows);

  // Worked: contentInnerWidth 25 gives 5, raised to 12 for scenes, so "INT. KITCHEN - NIGHT"
  // becomes "INT. KITC...".
  const int64_t nameWidth = std::max(m.contentInnerWidth - 20, spec.minNameWidth);
  std::string out;
  for (int64_t i = start; i < end; ++i) {
    const Item& item = spec.items[static_cast<size_t>(i)];
    // The name is cleaned and cut by runes first; fitLabelAndName then fits the state label and
    // that name together into listRowWidth.
    const std::string line =
        fitLabelAndName(m.stateWithLabel(spec.state(item), item.ID, spec.plural),
                        fitText(clean(spec.label(item)), nameWidth), m.listRowWidth());
    out += m.renderListRow(i == m.cursor, line) + "\n";
  }
  if (legend) out += legendLine(textWidth) + "\n";
  for (const std::string& line : gate) out += styles::MutedStyle.Render(line) + "\n";
  if (footer) {
    out +=
        styles::MutedStyle.Render(fitLine("Showing " + std::to_string(start + 1) + "-" +
                                              std::to_string(end) + " of " + std::to_string(length),
                                          textWidth)) +
        "\n";
  }
  return out;
}

std::string joinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Counts runes, not terminal columns: seven CJK runes fit a width of 7. Longer text keeps width -
// 3 runes and adds "...". Below width 3 nothing is kept, so the result is "..." and is longer than
// the width.
std::string fitText(std::string_view text, int64_t width) {
  if (static_cast<int64_t>(base::text::RuneCount(text)) <= width) return std::string(text);
  int64_t keep = std::max<int64_t>(width - 3, 0);
  size_t pos = 0;
  while (keep > 0 && pos < text.size()) {
    // Advances at least one byte, so a decode that reports size zero cannot stall the loop.
    pos += std::max<size_t>(base::text::DecodeRune(text.substr(pos)).size, 1);
    --keep;
  }
  return std::string(text.substr(0, pos)) + "...";
}

std::string Model::viewNav(int64_t height) const {
  // Three lines are kept for the "Sections" heading, the blank line and the focus line. Height 5
  // shows two entries, height 4 one, and height 3 or less none (the count goes to zero or below).
  // Height 0 means no limit.
  int64_t shown = 3;
  if (height > 0 && height - 3 < 3) shown = height - 3;
  std::string out;
  for (int64_t i = 0; i < shown; ++i) {
    const std::string name(kNavItems[static_cast<size_t>(i)]);
    // The cursor entry is marked with a highlighted arrow while the sidebar has focus and with a
    // plain bullet otherwise; a navCursor outside the shown entries marks nothing.
    if (i == navCursor) {
      out += focus == kFocusSidebar ? "▶ " + styles::HighlightStyle.Render(name) : "• " + name;
    } else {
      out += "  " + name;
    }
    out += "\n";
  }
  out += "\n";
  out += styles::MutedStyle.Render(focus == kFocusSidebar ? "Focus: navigation" : "Focus: content");
  return out;
}

std::string Model::viewSectionContent(int64_t height) const {
  if (currentSection == kSectionCharacters) return viewCharacters(height);
  if (currentSection == kSectionLocations) return viewLocations(height);
  // Any section other than characters or locations, including an unknown one, renders the scene
  // list.
  return viewScenes(height);
}

std::string Model::viewScenes(int64_t height) const {
  return viewList<domain::SceneSummary>(
      *this,
      {scenes, scenesLoading, scenesErr, kSectionScenes, 12,
       [this](const domain::SceneSummary& s) { return sceneProcessState(s.ID); },
       [](const domain::SceneSummary& s) -> const std::string& { return s.Slugline; }, "Scene",
       sectionGate(*this, kSectionScenes)},
      height);
}

std::string Model::viewCharacters(int64_t height) const {
  gateScope gates(*this);
  return viewList<domain::CharacterSummary>(
      *this,
      {characters, charactersLoading, charactersErr, kSectionCharacters, 10,
       [this](const domain::CharacterSummary& c) { return characterProcessState(c.ID); },
       [](const domain::CharacterSummary& c) -> const std::string& { return c.Name; }, "Character",
       sectionGate(*this, kSectionCharacters)},
      height);
}

std::string Model::viewLocations(int64_t height) const {
  gateScope gates(*this);
  return viewList<domain::LocationSummary>(
      *this,
      {locations, locationsLoading, locationsErr, kSectionLocations, 10,
       [this](const domain::LocationSummary& l) { return locationProcessState(l.ID); },
       [](const domain::LocationSummary& l) -> const std::string& { return l.Name; }, "Location",
       sectionGate(*this, kSectionLocations)},
      height);
}

// Wrapped text (error, gate, legend, footer) gets two columns more than the content's inner width;
// rows get two fewer, leaving room for the two-column marker renderListRow prefixes.
int64_t Model::listTextWidth() const { return contentInnerWidth + 2; }

int64_t Model::listRowWidth() const { return contentInnerWidth - 2; }

// Counts the legend and footer lines plus the gate lines viewList would draw at full height. The
// titles here must stay in step with those the three view methods pass, or the count differs from
// what is drawn.
int64_t Model::listChromeLines(int64_t textWidth) const {
  gateScope gates(*this);
  const std::string_view title = currentSection == kSectionCharacters  ? "Character"
                                 : currentSection == kSectionLocations ? "Location"
                                                                       : "Scene";
  return 2 + static_cast<int64_t>(
                 gateLines(title, sectionGate(*this, currentSection), textWidth).size());
}

std::string Model::stateDot(std::string_view state) {
  return tui::Style().Bold().Foreground(lookOf(state).color).Render("●");
}

std::string Model::stateLabel(std::string_view state, std::string_view id,
                              std::string_view sectionName) const {
  const std::string word(lookOf(state).word);
  const byID<int64_t>* progress = nullptr;
  const byID<int64_t>* retries = nullptr;
  const byID<base::Time>* lastErrors = nullptr;
  // An unknown section leaves all three tables null; the analyzing branch runs only for scenes and
  // the failed branch checks retries, so such a section yields the bare word. lastErrors is set
  // together with retries, which makes its later dereference depend on that check.
  if (sectionName == kSectionScenes) {
    progress = &sceneProgressByID;
    retries = &sceneRetryCountByID;
    lastErrors = &sceneLastErrorByID;
  } else if (sectionName == kSectionCharacters) {
    progress = &characterProgressByID;
    retries = &characterRetryCountByID;
    lastErrors = &characterLastErrorByID;
  } else if (sectionName == kSectionLocations) {
    progress = &locationProgressByID;
    retries = &locationRetryCountByID;
    lastErrors = &locationLastErrorByID;
  }
  // Only a run over scenes has a figure that moves (the daemon counts
  // completed scenes): characters and locations show the bare word. A scene
  // waiting in an all-scenes run shows that run's progress.
  if (state == kStateAnalyzing && sectionName == kSectionScenes) {
    // The live run percentage wins; the stored progress is used only when the run reports zero or
    // less. A stored 40 gives "analyzing (40%)", and 0 gives the bare word.
    int64_t p = runPercent(id);
    if (p <= 0) {
      const int64_t* stored = lookup(*progress, id);
      p = stored != nullptr ? *stored : 0;
    }
    if (p > 0) return word + " (" + std::to_string(p) + "%)";
  }
  // A retry count of zero or less, or an unknown id, leaves the bare word. Elapsed time is added
  // only when a non-zero error time is stored: 90 s before the model's clock gives "failed (retry
  // 2, 1m ago)".
  if (state == kStateFailed && retries != nullptr) {
    const int64_t* count = lookup(*retries, id);
    if (count != nullptr && *count > 0) {
      const base::Time* at = lookup(*lastErrors, id);
      if (at != nullptr && !at->IsZero()) {
        return word + " (retry " + std::to_string(*count) + ", " +
               formatElapsed(clock->Now().Sub(*at)) + " ago)";
      }
      return word + " (retry " + std::to_string(*count) + ")";
    }
  }
  return word;
}

std::string Model::stateWithLabel(std::string_view state, std::string_view id,
                                  std::string_view sectionName) const {
  return stateDot(state) + " " + stateLabel(state, id, sectionName);
}

std::string Model::stateLegend() {
  // The legend word for the analyzed state is "complete", matching the badge rather than the list
  // word.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kLegend = {{
      {kStateBlocked, "blocked"},
      {kStatePending, "pending"},
      {kStateQuerying, "querying"},
      {kStateAnalyzing, "analyzing"},
      {kStateAnalyzed, "complete"},
      {kStateFailed, "failed"},
  }};
  std::vector<std::string> parts;
  for (const auto& [state, word] : kLegend)
    parts.push_back(stateDot(state) + " " + std::string(word));
  return joinWith(parts, "  ");
}

std::string Model::formatElapsed(base::Duration d) {
  // Divides the count by 1,000,000,000, reading it as nanoseconds. Each unit is truncated: 90 s
  // gives "1m", 7,199 s gives "1h", and 25 hours stays "25h" because no larger unit exists.
  const int64_t seconds = d.Count() / 1000000000;
  if (seconds < 60) return std::to_string(seconds) + "s";
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + "m";
  return std::to_string(minutes / 60) + "h";
}

std::string Model::renderListRow(bool selected, std::string_view line) const {
  // The arrow and badge appear only when the row is selected and the content pane has focus;
  // otherwise two spaces keep the row aligned with a marked one.
  if (selected && focus == kFocusContent) {
    return "▶ " + badgeStyle(styles::ColorPrimary).Render(line);
  }
  return "  " + std::string(line);
}

std::string Model::processStateLabel(std::string_view state) {
  return std::string(lookOf(state).badgeText);
}

// Shared by the scene, character and location badges, so all three colour a state the same way.
tui::Style Model::sceneStateStyle(std::string_view state) {
  return badgeStyle(lookOf(state).color);
}

std::string Model::sceneStateBadge(std::string_view id) const {
  const std::string state = sceneProcessState(id);
  return sceneStateStyle(state).Render(processStateLabel(state));
}

std::string Model::characterStateBadge(std::string_view id) const {
  const std::string state = characterProcessState(id);
  return sceneStateStyle(state).Render(processStateLabel(state));
}

std::string Model::locationStateBadge(std::string_view id) const {
  const std::string state = locationProcessState(id);
  return sceneStateStyle(state).Render(processStateLabel(state));
}

std::string Model::statusBadge(bool complete) {
  return complete ? badge("COMPLETE", styles::ColorSuccess) : badge("PENDING", styles::ColorMuted);
}

std::string Model::analyzedProjectBadge() const {
  // The ingest check comes first, so an un-ingested project shows BLOCKED whatever analysis is
  // stored.
  if (!ingestedComplete) return badge("BLOCKED", styles::ColorError);
  gateScope gates(*this);
  if (allAnalysisCompleteFromState()) return badge("COMPLETE", styles::ColorSuccess);
  // Any stored analysis, or any submission still in flight, counts as partial progress even before
  // a result is stored.
  if (hasAnyAnalysisFromState() || analyzingScene || analyzingCharacter || analyzingLocation ||
      analyzingAll || analyzingAllCharacters || analyzingAllLocations) {
    return badge("PARTIAL", styles::ColorPrimary);
  }
  return badge("PENDING", styles::ColorMuted);
}

std::string Model::runningBadge(std::string_view label) {
  return badge(label, styles::ColorPrimary);
}

std::string Model::actionVerbForState(std::string_view state) {
  // Only the analyzed state offers re-analysis; every other value, including an empty one, gets
  // "analyze".
  return state == kStateAnalyzed ? "re-analyze" : "analyze";
}

std::string Model::contextHelpText(int width) const {
  gateScope gates(*this);
  std::vector<std::string> parts;
  // A gone package leaves only the keys to leave or quit.
  if (packageGone) {
    return tui::HelpLines({"esc/b back to projects", "ctrl+l console", "q quit"}, width);
  }
  if (detailOpen) {
    parts = {"esc/b close detail", "j/k scroll", "pgup/pgdown page"};
    if (detailType == kSectionScenes) {
      // Scene analysis in the detail pane needs a completed ingest; character and location
      // analysis do not. An empty detailID offers no action.
      if (ingestedComplete && !analyzingScene && !detailID.empty()) {
        parts.push_back("a " + actionVerbForState(sceneProcessState(detailID)) + " scene");
      }
    } else if (detailType == kSectionCharacters) {
      if (!analyzingCharacter && !detailID.empty()) {
        parts.push_back("a " + actionVerbForState(characterProcessState(detailID)) + " character");
      }
    } else if (detailType == kSectionLocations) {
      if (!analyzingLocation && !detailID.empty()) {
        parts.push_back("a " + actionVerbForState(locationProcessState(detailID)) + " location");
      }
    }
    parts.insert(parts.end(), {"r refresh", "ctrl+l console", "q quit"});
    return tui::HelpLines(parts, width);
  }

  // Enter on the sidebar opens its section, not a row: until the list has
  // the focus, the way there is what helps.
  parts = {focus == kFocusSidebar ? "tab move to list" : "enter open detail", "s/c/l sections"};
  // The verb of the row under the cursor; "analyze" when the cursor is off
  // the list.
  auto verbAt = [this](const auto& items, auto stateOf) {
    if (cursor < 0 || cursor >= static_cast<int64_t>(items.size())) return std::string("analyze");
    return actionVerbForState(stateOf(items[static_cast<size_t>(cursor)].ID));
  };
  if (currentSection == kSectionScenes) {
    if (ingestedComplete && !analyzingScene && !scenes.empty()) {
      parts.push_back(
          "a " + verbAt(scenes, [this](const std::string& id) { return sceneProcessState(id); }) +
          " selected scene");
    }
    // Every "analyze all" entry depends only on its can-analyze check, independent of whether the
    // row entry above was added.
    if (canAnalyzeAllScenes()) parts.push_back("A analyze all scenes");
  } else if (currentSection == kSectionCharacters) {
    if (!analyzingCharacter && !characters.empty()) {
      parts.push_back(
          "a " +
          verbAt(characters, [this](const std::string& id) { return characterProcessState(id); }) +
          " selected character");
    }
    if (canAnalyzeAllCharacters()) parts.push_back("C analyze all characters");
  } else if (currentSection == kSectionLocations) {
    if (!analyzingLocation && !locations.empty()) {
      parts.push_back(
          "a " +
          verbAt(locations, [this](const std::string& id) { return locationProcessState(id); }) +
          " selected location");
    }
    if (canAnalyzeAllLocations()) parts.push_back("L analyze all locations");
  }
  // Offered only while ingest is neither complete nor running.
  if (!ingestedComplete && !ingesting) parts.push_back("i ingest");
  // The list view ends with "b back"; the detail pane uses "esc/b close detail" instead.
  parts.insert(parts.end(), {"r refresh", "ctrl+l console", "b back", "q quit"});
  return tui::HelpLines(parts, width);
}

}  // namespace workbench::views::project
