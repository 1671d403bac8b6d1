/*
 * Implements the project view's navigation reducer, the model's construction and disk checks, and
 * the wrappers around the reducer. Each wrapper copies the six mirrored fields into a uiState with
 * uiSnapshot and builds an action from the current list length and visible rows. It passes both to
 * the pure reduceUI and writes the result back with applyUI, so the reducer never touches the
 * Model. scenesByIDs filters the loaded scene list by a set of IDs.
 */
#include "internal/views/project/model.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "internal/styles/styles.h"

namespace workbench::views::project {

namespace {

// Both spinners of the model are built here, so they share the primary colour and differ only in
// their frames.
tui::Spinner primarySpinner(tui::SpinnerFrames frames) {
  tui::Spinner s(std::move(frames));
  s.FrameStyle = tui::Style().Foreground(styles::ColorPrimary);
  return s;
}

}  // namespace

// ---- reducer ----------------------------------------------------------------

uiState clampAndAdjust(uiState state, int64_t length, int64_t visible) {
  if (length <= 0) {
    state.Cursor = 0;
    state.Offset = 0;
    return state;
  }
  if (state.Cursor >= length) state.Cursor = length - 1;
  if (state.Cursor < 0) state.Cursor = 0;
  // A window of zero or fewer rows counts as one, so the next steps keep the cursor as the only
  // visible row instead of pushing the offset past it.
  if (visible <= 0) visible = 1;
  if (state.Offset > state.Cursor) state.Offset = state.Cursor;
  // Example: Cursor 12, Offset 0, length 20, visible 10 gives Offset 3, so rows 3 to 12 show with
  // the cursor on the last.
  if (state.Cursor >= state.Offset + visible) state.Offset = state.Cursor - visible + 1;
  if (state.Offset < 0) state.Offset = 0;
  return state;
}

uiState reduceUI(uiState state, const uiAction& action) {
  if (const auto* a = std::get_if<uiMoveNavAction>(&action)) {
    state.NavCursor += a->Delta;
    if (state.NavCursor < 0) state.NavCursor = 0;
    if (a->Max > 0 && state.NavCursor >= a->Max) state.NavCursor = a->Max - 1;
  } else if (const auto* a = std::get_if<uiSetFocusAction>(&action)) {
    state.Focus = a->Focus;
  } else if (const auto* a = std::get_if<uiSetSectionAction>(&action)) {
    state.Section = a->Section;
  } else if (const auto* a = std::get_if<uiSetNavCursorAction>(&action)) {
    state.NavCursor = std::max<int64_t>(a->NavCursor, 0);
  } else if (std::holds_alternative<uiResetSelectionAction>(action)) {
    state.Cursor = 0;
    state.Offset = 0;
  } else if (const auto* a = std::get_if<uiMoveSelectionAction>(&action)) {
    if (a->Length <= 0) {
      state.Cursor = 0;
      state.Offset = 0;
      return state;
    }
    // Example: Cursor 3 with Delta -5 stops at 0, and Cursor 8 with Delta 5 in a list of 10 stops
    // at 9.
    state.Cursor += a->Delta;
    if (state.Cursor < 0) state.Cursor = 0;
    if (state.Cursor >= a->Length) state.Cursor = a->Length - 1;
    state = clampAndAdjust(state, a->Length, a->Visible);
  } else if (const auto* a = std::get_if<uiClampSelectionAction>(&action)) {
    state = clampAndAdjust(state, a->Length, a->Visible);
  } else if (const auto* a = std::get_if<uiSetDetailOpenAction>(&action)) {
    state.DetailOpen = a->Open;
  }
  return state;
}

// ---- construction -------------------------------------------------------------

Model::Model(AppModel& app, const domain::Project& proj)
    : appModel(&app),
      project(proj),
      parsedComplete(isParsedProject(proj.Path)),
      ingestedComplete(hasIngestedDB(proj.Path)),
      markdownRenderer(render::NewMarkdownRenderer()),
      detailSpinner(primarySpinner(tui::DotSpinner())),
      bootSpinner(primarySpinner(tui::MiniDotSpinner())) {}

std::unique_ptr<Model> New(AppModel& app, const domain::Project& proj) {
  return std::make_unique<Model>(app, proj);
}

bool isParsedProject(const std::string& path) {
  if (path.empty()) return false;
  base::Result<base::files::FileInfo> info = base::files::Stat(path);
  // A failed Stat, such as for a missing path, counts as not parsed.
  return info.ok() && info->isDir;
}

bool hasIngestedDB(const std::string& path) {
  if (path.empty()) return false;
  base::Result<base::files::FileInfo> info =
      base::files::Stat(base::paths::Join(path, "metadata", "artifacts", "story-storage.db"));
  return info.ok() && !info->isDir;
}

// ---- wrappers ---------------------------------------------------------------

uiState Model::uiSnapshot() const {
  // The aggregate order must match uiState's declaration order: Section, Focus, NavCursor, Cursor,
  // Offset, DetailOpen.
  return uiState{currentSection, focus, navCursor, cursor, offset, detailOpen};
}

void Model::applyUI(const uiState& state) {
  currentSection = state.Section;
  focus = state.Focus;
  navCursor = state.NavCursor;
  cursor = state.Cursor;
  offset = state.Offset;
  detailOpen = state.DetailOpen;
}

void Model::resetSelection() { applyUI(reduceUI(uiSnapshot(), uiResetSelectionAction{})); }

void Model::moveSelection(int64_t delta) {
  applyUI(reduceUI(uiSnapshot(), uiMoveSelectionAction{delta, currentListLength(), visibleRows()}));
}

void Model::clampSelection() {
  applyUI(reduceUI(uiSnapshot(), uiClampSelectionAction{currentListLength(), visibleRows()}));
}

// Max 3 keeps NavCursor within 0 to 2, one position per section.
void Model::moveNav(int64_t delta) { applyUI(reduceUI(uiSnapshot(), uiMoveNavAction{delta, 3})); }

int64_t Model::currentListLength() const {
  if (currentSection == kSectionScenes) return static_cast<int64_t>(scenes.size());
  if (currentSection == kSectionCharacters) return static_cast<int64_t>(characters.size());
  if (currentSection == kSectionLocations) return static_cast<int64_t>(locations.size());
  return 0;
}

// Example: a layout reporting 2 content rows still scrolls as if 6 were visible.
int64_t Model::visibleRows() const { return std::max<int64_t>(contentRows, 6); }

std::vector<domain::SceneSummary> Model::scenesByIDs(const std::vector<std::string>& ids) const {
  std::vector<domain::SceneSummary> out;
  if (ids.empty() || scenes.empty()) return out;
  std::set<std::string, std::less<>> wanted;
  for (const std::string& id : ids) {
    // The ID is stored as given, and only the blank test trims it, so " s1" never matches a scene
    // whose ID is "s1".
    if (!base::text::TrimSpace(id).empty()) wanted.insert(id);
  }
  if (wanted.empty()) return out;
  for (const domain::SceneSummary& s : scenes) {
    if (wanted.contains(s.ID)) out.push_back(s);
  }
  // A stable sort keeps scenes with equal Index in the order the loaded list holds them.
  std::stable_sort(out.begin(), out.end(),
                   [](const domain::SceneSummary& a, const domain::SceneSummary& b) {
                     return a.Index < b.Index;
                   });
  return out;
}

}  // namespace workbench::views::project
