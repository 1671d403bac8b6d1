// The detail pane: opening it on a list row, its two background loads and
// their step counter, the results that fill it, and its text.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "internal/render/markdown.h"
#include "internal/styles/styles.h"
#include "internal/views/project/commands.h"
#include "internal/views/project/layout.h"
#include "internal/views/project/model.h"
#include "internal/views/project/view_styles.h"
#include "tui/ansi.h"
#include "tui/style.h"

namespace workbench::views::project {

namespace {

bool blank(const std::string& s) { return base::text::TrimSpace(s).empty(); }

template <class T>
const T* lookup(const byID<T>& table, std::string_view id) {
  auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

std::string oneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// byteSize: "256 KiB", "2.0 MiB".
std::string byteSize(size_t n) {
  if (n < (size_t{1} << 20)) return std::to_string(n >> 10) + " KiB";
  return oneDecimal(static_cast<double>(n) / (1 << 20)) + " MiB";
}

}  // namespace

// ---- content tests ---------------------------------------------------------------

std::string fallback(const std::string& value, const std::string& def) {
  return blank(value) ? def : value;
}

bool hasSceneAnalysisContent(const std::optional<domain::SceneAnalysis>& a) {
  if (!a) return false;
  for (const std::string* s :
       {&a->Title, &a->SceneNumber, &a->Summary, &a->NarrativeRole, &a->EmotionalTone, &a->Stakes,
        &a->ThemeDetails, &a->Heading, &a->Pacing, &a->EstimatedRuntime, &a->LengthPages,
        &a->SceneType, &a->TimeOfDay, &a->GenreTone, &a->StyleNotes, &a->LocationSignificance}) {
    if (!blank(*s)) return true;
  }
  for (const std::vector<std::string>* v :
       {&a->Themes, &a->PlotBeats, &a->SpeakingChars, &a->NonSpeakingChars, &a->NonSpeakingDetails,
        &a->Callbacks, &a->ContinuesFrom, &a->SetsUp, &a->Strengths, &a->DevelopmentAreas,
        &a->VisualSymbols}) {
    if (!v->empty()) return true;
  }
  return false;
}

bool hasCharacterAnalysisContent(const std::optional<domain::CharacterAnalysis>& a) {
  return a &&
         (!blank(a->Summary) || !blank(a->Arc) || !blank(a->NarrativeRole) || !a->Traits.empty());
}

bool hasLocationAnalysisContent(const std::optional<domain::LocationAnalysis>& a) {
  return a && (!blank(a->Summary) || !blank(a->Atmosphere) || !blank(a->NarrativeRole) ||
               !a->Symbols.empty());
}

// ---- opening and closing ---------------------------------------------------------

tui::Cmd Model::openSelectedDetail() {
  // Everything left from an earlier pane is dropped before the row is checked, and `detailOpen`
  // goes false. So a cursor past either end of the list (or an empty list) returns no command and
  // leaves the pane closed and blank, not showing stale data. The load counter, viewport and
  // analysis flags are not reset here. `open()` resets the viewport, and `startDetailLoads` sets
  // the counter.
  applyUI(reduceUI(uiSnapshot(), uiSetDetailOpenAction{false}));
  detailTitle.clear();
  detailID.clear();
  detailType.clear();
  detailScene.reset();
  detailCharacter.reset();
  detailLocation.reset();
  detailScenes.clear();
  detailErr.reset();

  // The steps every opening shares once its row is copied.
  auto open = [this] {
    applyUI(reduceUI(uiSnapshot(), uiSetDetailOpenAction{true}));
    detailContent.clear();
    detailViewport.SetContent("");
    detailViewport.GotoTop();
  };
  // The sign check comes first: `row` below is cast from `cursor` before this test and is read
  // only after it passes. A cursor of -1 would otherwise become a huge unsigned index.
  auto inRange = [this](size_t size) { return cursor >= 0 && cursor < static_cast<int64_t>(size); };
  const size_t row = static_cast<size_t>(cursor);

  // Each branch copies the row by value, so a later change to the list does not alter what the
  // pane shows. Each branch also sets `detailType` to the section name, which every result handler
  // later compares against through `detailShows`.
  if (currentSection == kSectionScenes) {
    if (!inRange(scenes.size())) return {};
    const domain::SceneSummary scene = scenes[row];
    detailTitle = "Scene";
    detailID = scene.ID;
    detailType = std::string(kSectionScenes);
    detailScene = scene;
    analyzeErr.reset();
    analyzingScene = false;
    open();
    return startDetailLoads(false);
  }
  if (currentSection == kSectionCharacters) {
    if (!inRange(characters.size())) return {};
    const domain::CharacterSummary character = characters[row];
    detailTitle = "Character";
    detailID = character.ID;
    detailType = std::string(kSectionCharacters);
    detailCharacter = character;
    open();
    analyzingCharacter = false;
    characterAnalyzeErr.reset();
    // The blocked state is recorded before `startDetailLoads` builds the first text, so the first
    // drawing already shows the BLOCKED badge and the gate reason.
    if (!characterAnalysisGateReason().empty()) {
      setState(entityKind::character, character.ID, kStateBlocked);
    }
    return startDetailLoads(false);
  }
  if (currentSection == kSectionLocations) {
    if (!inRange(locations.size())) return {};
    const domain::LocationSummary location = locations[row];
    detailTitle = "Location";
    detailID = location.ID;
    detailType = std::string(kSectionLocations);
    detailLocation = location;
    open();
    analyzingLocation = false;
    locationAnalyzeErr.reset();
    if (!locationAnalysisGateReason().empty()) {
      setState(entityKind::location, location.ID, kStateBlocked);
    }
    return startDetailLoads(false);
  }
  return {};
}

tui::Cmd Model::startDetailLoads(bool reload) {
  // Called from an opening, or with `reload` true to read everything again. Each part that is
  // already cached by ID is copied into the pane and not loaded; the rest become commands. A scene
  // opened for the first time yields two loads (record and analysis); a second opening of it
  // yields none. A character or location yields a related-scenes load and an analysis load. The
  // three flags below say which parts are outstanding, for the "Loading:" line.
  if (!detailOpen) return {};
  std::vector<tui::Cmd> loads;
  std::string label;
  bool meta = false, analysis = false, related = false;
  if (detailType == kSectionScenes && detailScene) {
    // What an earlier opening loaded is drawn at once, without a tool run.
    if (const domain::SceneSummary* record = lookup(sceneRecordByID, detailID); !reload && record) {
      detailScene = *record;
    } else {
      meta = true;
      loads.push_back(loadSceneDetailCmd(detailID));
    }
    if (reload || !sceneAnalysisByID.contains(detailID)) {
      analysis = true;
      loads.push_back(loadSceneAnalysisCmd(detailID));
    }
    label = "Loading scene detail and analysis...";
  } else if (detailType == kSectionCharacters && detailCharacter) {
    const domain::CharacterSummary& c = *detailCharacter;
    if (const auto* scenes = lookup(characterRelatedByID, detailID); !reload && scenes) {
      detailScenes = *scenes;
    } else {
      related = true;
      loads.push_back(loadRelatedSceneIDsByCharacterCmd(c.ID, c.Name, c.SceneCount));
    }
    if (reload || !characterAnalysisByID.contains(detailID)) {
      analysis = true;
      loads.push_back(loadCharacterAnalysisCmd(c.ID));
    }
    label = "Loading character detail data...";
  } else if (detailType == kSectionLocations && detailLocation) {
    const domain::LocationSummary& l = *detailLocation;
    if (const auto* scenes = lookup(locationRelatedByID, detailID); !reload && scenes) {
      detailScenes = *scenes;
    } else {
      related = true;
      loads.push_back(loadRelatedSceneIDsByLocationCmd(l.ID, l.Name, l.SceneCount));
    }
    if (reload || !locationAnalysisByID.contains(detailID)) {
      analysis = true;
      loads.push_back(loadLocationAnalysisCmd(l.ID));
    }
    label = "Loading location detail data...";
  }
  detailMetaLoading = meta;
  detailAnalysisLoading = analysis;
  detailRelatedLoading = related;
  // The text is built before the counter is set: the spinner line comes
  // with the first tick.
  refreshDetailContent();
  // With nothing to load, no spinner tick is started and no command is returned: the pane is
  // already complete from the caches.
  if (loads.empty()) {
    detailLoadPending = 0;
    detailLoadLabel.clear();
    return {};
  }
  std::vector<tui::Cmd> cmds;
  // The spinner's tick goes first in the batch, followed by the loads. The counter starts at the
  // number of loads: 2 for a first scene opening, 1 when only the record is missing.
  cmds.push_back(startDetailLoading(static_cast<int64_t>(loads.size()), label));
  for (tui::Cmd& load : loads) cmds.push_back(std::move(load));
  return tui::Batch(std::move(cmds));
}

void Model::clearDetail() {
  // Unlike an opening, closing also drops the submission flags and errors of all three kinds,
  // empties the viewport and zeroes the counter. Answers that arrive later then fail `detailShows`
  // and change nothing.
  applyUI(reduceUI(uiSnapshot(), uiSetDetailOpenAction{false}));
  detailTitle.clear();
  detailID.clear();
  detailType.clear();
  detailScene.reset();
  detailCharacter.reset();
  detailLocation.reset();
  detailScenes.clear();
  detailErr.reset();
  analyzingScene = false;
  analyzeErr.reset();
  analyzingCharacter = false;
  characterAnalyzeErr.reset();
  analyzingLocation = false;
  locationAnalyzeErr.reset();
  detailContent.clear();
  detailViewport.SetContent("");
  detailViewport.GotoTop();
  detailLoadPending = 0;
  detailLoadLabel.clear();
  detailMetaLoading = false;
  detailAnalysisLoading = false;
  detailRelatedLoading = false;
}

// ---- load steps ------------------------------------------------------------------

tui::Cmd Model::startDetailLoading(int64_t steps, const std::string& label) {
  // Overwrites the counter rather than adding to it. Reopening the same item before its loads
  // answered therefore starts again at 2; answers from the earlier opening use up steps of the new
  // one.
  detailLoadPending = steps;
  detailLoadLabel = label;
  return detailSpinner.Tick();
}

void Model::finishDetailLoadStep() {
  // Decrements only while steps are outstanding and clamps at zero, so a duplicate or late answer
  // can never drive the counter negative. When the last step finishes, the label is cleared too.
  if (detailLoadPending > 0) --detailLoadPending;
  if (detailLoadPending <= 0) {
    detailLoadPending = 0;
    detailLoadLabel.clear();
  }
}

tui::Cmd Model::tickDetailSpinner(const tui::Msg& msg) {
  // Returning no command once the pane is closed or nothing is pending ends the spinner's tick
  // chain. Each tick rebuilds the text so the spinner frame and the pending count change on
  // screen.
  if (!detailOpen || detailLoadPending <= 0) return {};
  tui::Cmd next = detailSpinner.Update(msg);
  refreshDetailContent();
  return next;
}

bool Model::detailShows(std::string_view kind, std::string_view id) const {
  // Every result handler checks this first. A result for another item, for the same ID under
  // another kind, or one arriving after closing is ignored for the pane.
  return detailOpen && detailType == kind && detailID == id;
}

// ---- results -----------------------------------------------------------------------

void Model::applySceneDetailLoaded(const sceneDetailLoadedMsg& msg) {
  // The record is cached before the pane check, so a late answer still makes the next opening of
  // that scene immediate. A successful answer also clears an earlier `detailErr`, because the
  // message's empty error is copied in.
  if (!msg.err && msg.item) sceneRecordByID[msg.itemID] = *msg.item;
  if (!detailShows(kSectionScenes, msg.itemID)) return;
  finishDetailLoadStep();
  detailMetaLoading = false;
  detailErr = msg.err;
  if (!msg.err && msg.item) detailScene = *msg.item;
  refreshDetailContent();
}

namespace {

// The related-IDs answer of a character or a location: the matched scenes,
// or the name-based query when the IDs failed or matched none of the
// `expected` scenes (the step then stays open until that query answers).
template <class Msg, class Fallback>
tui::Cmd applyRelatedIDs(Model& m, std::string_view kind, const Msg& msg, const std::string& name,
                         byID<std::vector<domain::SceneSummary>>& loaded, Fallback fallbackCmd) {
  // The ID query's step is counted once: on failure, or when `expected` is above zero but no ID
  // matched a loaded scene (for example, the scene list failed to load), the name query is
  // returned and the counter and `detailRelatedLoading` stay as they are. Only a usable match
  // finishes the step and fills the cache. An expected count of 0 with no IDs counts as a result:
  // an empty list.
  if (!m.detailShows(kind, msg.itemID)) return {};
  if (msg.err) return fallbackCmd(msg.itemID, name);
  std::vector<domain::SceneSummary> matched = m.scenesByIDs(msg.sceneIDs);
  if (msg.expected > 0 && matched.empty()) return fallbackCmd(msg.itemID, name);
  m.finishDetailLoadStep();
  m.detailRelatedLoading = false;
  loaded[msg.itemID] = matched;
  m.detailScenes = std::move(matched);
  m.refreshDetailContent();
  return {};
}

}  // namespace

tui::Cmd Model::applyCharacterRelatedSceneIDsLoaded(const characterRelatedSceneIDsLoadedMsg& msg) {
  // The lambda binds this model, so the fallback name query is built for the same character ID and
  // name the ID query carried.
  return applyRelatedIDs(*this, kSectionCharacters, msg, msg.characterName, characterRelatedByID,
                         [this](const std::string& id, const std::string& name) {
                           return loadRelatedScenesByCharacterNameCmd(id, name);
                         });
}

tui::Cmd Model::applyLocationRelatedSceneIDsLoaded(const locationRelatedSceneIDsLoadedMsg& msg) {
  return applyRelatedIDs(*this, kSectionLocations, msg, msg.locationName, locationRelatedByID,
                         [this](const std::string& id, const std::string& name) {
                           return loadRelatedScenesByLocationNameCmd(id, name);
                         });
}

void Model::applyRelatedScenesLoaded(const relatedScenesLoadedMsg& msg) {
  // This answers the name-based fallback and finishes the related step that `applyRelatedIDs` left
  // open. On failure, the earlier `detailScenes` and the cache stay as they were and only the
  // error shows.
  if (!detailShows(msg.section, msg.itemID)) return;
  finishDetailLoadStep();
  detailRelatedLoading = false;
  detailErr = msg.err;
  if (!msg.err) {
    detailScenes = msg.items;
    (msg.section == kSectionCharacters ? characterRelatedByID : locationRelatedByID)[msg.itemID] =
        msg.items;
  }
  refreshDetailContent();
}

void Model::paneBeforeAnalysisResult(const sceneAnalysisLoadedMsg& msg) {
  // The before/after pair surrounds the analysis state transition. `Before` counts the step, and
  // `after` reads the error text that the transition stored in the per-ID error map.
  if (!detailShows(kSectionScenes, msg.sceneID)) return;
  finishDetailLoadStep();
  detailAnalysisLoading = false;
}

void Model::paneBeforeAnalysisResult(const characterAnalysisLoadedMsg& msg) {
  if (!detailShows(kSectionCharacters, msg.characterID)) return;
  finishDetailLoadStep();
  detailAnalysisLoading = false;
}

void Model::paneBeforeAnalysisResult(const locationAnalysisLoadedMsg& msg) {
  if (!detailShows(kSectionLocations, msg.locationID)) return;
  finishDetailLoadStep();
  detailAnalysisLoading = false;
}

void Model::paneAfterAnalysisResult(const sceneAnalysisLoadedMsg& msg) {
  if (!detailShows(kSectionScenes, msg.sceneID)) return;
  // A not-found answer leaves `detailErr` alone. A missing analysis is not a load failure, and an
  // earlier failure stays on screen until a success clears it.
  if (!msg.notFound) detailErr = msg.err;
  if (const std::string* text = lookup(sceneErrByID, msg.sceneID)) analyzeErr = base::Error(*text);
  refreshDetailContent();
}

void Model::paneAfterAnalysisResult(const characterAnalysisLoadedMsg& msg) {
  if (!detailShows(kSectionCharacters, msg.characterID)) return;
  if (const std::string* text = lookup(characterErrByID, msg.characterID)) {
    characterAnalyzeErr = base::Error(*text);
  }
  refreshDetailContent();
}

void Model::paneAfterAnalysisResult(const locationAnalysisLoadedMsg& msg) {
  if (!detailShows(kSectionLocations, msg.locationID)) return;
  if (const std::string* text = lookup(locationErrByID, msg.locationID)) {
    locationAnalyzeErr = base::Error(*text);
  }
  refreshDetailContent();
}

// ---- the pane's text --------------------------------------------------------------

void Model::refreshDetailContent() {
  // The viewport only gets new content when the text differs. Spinner ticks or refreshes that
  // leave the text the same therefore do not touch the viewport.
  if (!detailOpen) return;
  std::string text = viewDetail();
  if (text == detailContent) return;
  detailContent = std::move(text);
  detailViewport.SetContent(detailContent);
}

// For example, a screen 80 columns wide gives a pane of 74 columns.
int64_t Model::paneWidth() const { return screenWidth() - 6; }

std::string Model::renderDetailMarkdown(std::string_view content) const {
  // The width is capped at 1<<20 before the casts to int below. The cache is a fixed ring keyed on
  // width, renderer and the untrimmed source. Scrolling and refreshes at the same width reuse the
  // drawn lines, while a new width or renderer draws once more.
  const int64_t width = std::min<int64_t>(paneWidth(), 1 << 20);
  for (const drawnMarkdown& d : drawnMarkdowns) {
    if (d.width == width && d.renderer == markdownRenderer.get() && d.source == content) {
      return d.lines;
    }
  }
  std::string lines;
  const std::string_view trimmed = base::text::TrimSpace(content);
  if (!trimmed.empty()) {
    // `CutForRender` may shorten very large sources. With no renderer, the text is only cleaned
    // and given a trailing newline: "  **x**" comes out as "**x**\n".
    const std::string_view shown = render::CutForRender(trimmed);
    lines = markdownRenderer == nullptr
                ? clean(shown) + "\n"
                : markdownRenderer->Render(shown, static_cast<int>(width));
    // Drawn Markdown can be wider than the pane (a table of many columns):
    // it is wrapped here, once, and not again with the pane's other text.
    lines = tui::Wrap(lines, static_cast<int>(width));
    // The notice is added only when the source was cut. For example, 2,001,000 bytes cut to about
    // 256 KiB reads "Shown up to 256 KiB of 1.9 MiB".
    if (shown.size() < trimmed.size()) {
      const std::string notice = "Shown up to " + byteSize(shown.size()) + " of " +
                                 byteSize(trimmed.size()) +
                                 "; the whole analysis is stored in " +
                                 clean(base::paths::Join(project.Path, "metadata", "analysis"));
      lines += tui::Wrap(styles::MutedStyle.Render(notice), static_cast<int>(width)) + "\n";
    }
  }
  // Blank sources are cached too, with empty lines. The slot to overwrite moves round the ring, so
  // the oldest entry goes first.
  drawnMarkdowns[nextDrawnMarkdown] = {std::string(content), markdownRenderer.get(), width, lines};
  nextDrawnMarkdown = (nextDrawnMarkdown + 1) % drawnMarkdowns.size();
  return lines;
}

std::string Model::relatedScenesMarkdown(std::string_view title,
                                         const std::vector<domain::SceneSummary>& scenes) {
  // Numbering uses the scene's position in the screenplay (`Index + 1`), not its place in this
  // list. At most ten scenes are listed: with 14, ten lines are followed by "...and 4 more".
  std::string out = "### " + std::string(title) + " (" + std::to_string(scenes.size()) + ")\n\n";
  if (scenes.empty()) return out + "_No scenes found._\n";
  const size_t shown = std::min<size_t>(scenes.size(), 10);
  for (size_t i = 0; i < shown; ++i) {
    out += std::to_string(scenes[i].Index + 1) + ". " + scenes[i].Slugline + "\n";
  }
  if (scenes.size() > shown) out += "\n...and " + std::to_string(scenes.size() - shown) + " more\n";
  return out;
}

std::string Model::viewDetail() const {
  gateScope gates(*this);
  // The same pane width as `renderDetailMarkdown` is used, capped the same way, so wrapped text
  // and drawn Markdown break at one width.
  const int width = static_cast<int>(std::min<int64_t>(paneWidth(), 1 << 20));
  // Errors, headings, IDs and paths wrap rather than run past the pane's
  // edge, where the viewport would cut them. `out` collects text not yet
  // wrapped; `pane` the lines that fit. Markdown comes wrapped already.
  std::string pane;
  std::string out = styles::SubtitleStyle.Render(detailTitle) + "\n\n";
  // Flushes `out` into `pane` wrapped before appending the Markdown. Markdown arrives already
  // wrapped, and wrapping it again would break its lines a second time.
  auto markdown = [&](std::string_view text) {
    out += "\n";
    pane += tui::Wrap(out, width);
    out.clear();
    pane += renderDetailMarkdown(text);
  };
  // Shown only while steps are outstanding. With metadata and analysis both loading and related
  // scenes not loading, the second line reads "Loading: metadata, analysis".
  if (detailLoadPending > 0) {
    const std::string label = blank(detailLoadLabel) ? "Loading detail..." : detailLoadLabel;
    out += styles::MutedStyle.Render(detailSpinner.View() + " " + label + " (" +
                                     std::to_string(detailLoadPending) + " pending)") +
           "\n\n";
    std::string loading;
    for (const auto& [flag, name] :
         {std::pair{detailMetaLoading, "metadata"}, std::pair{detailAnalysisLoading, "analysis"},
          std::pair{detailRelatedLoading, "related scenes"}}) {
      if (flag) loading += (loading.empty() ? "" : ", ") + std::string(name);
    }
    if (!loading.empty()) out += styles::MutedStyle.Render("Loading: " + loading) + "\n\n";
  }
  if (detailErr) {
    out += styles::ErrorStyle.Render("Failed to load detail: " + clean(detailErr->Text())) + "\n\n";
  }

  auto muted = [&out](const std::string& text) { out += styles::MutedStyle.Render(text) + "\n"; };
  auto error = [&out](const std::string& text) { out += styles::ErrorStyle.Render(text) + "\n"; };
  auto analysisLine = [&out](const std::string& badge, bool running) {
    out += "Analysis: " + badge + (running ? "  " + runningBadge("RUNNING") : "") + "\n";
  };

  if (detailType == kSectionScenes) {
    if (!detailScene) {
      muted("No scene details available.");
    } else {
      const domain::SceneSummary& s = *detailScene;
      analysisLine(sceneStateBadge(detailID), analyzingScene);
      // Why it failed goes right under its state: a stored analysis below
      // can run for pages.
      if (const std::string* e = lookup(sceneErrByID, detailID)) {
        error("Scene state error: " + clean(*e));
      }
      out += "Heading: " + clean(s.Slugline) + "\n";
      out += "Scene Number: " + std::to_string(s.Index + 1) + "\n";
      out += "Duration: " + fallback(clean(s.Duration), "n/a") + "\n";
      out += "Word Count: " + std::to_string(s.WordCount) + "\n";
      out += "Line Count: " + std::to_string(s.LineCount) + "\n";
      if (s.Characters.empty()) {
        out += "Characters: n/a\n";
      } else {
        std::string names;
        for (const std::string& c : s.Characters) names += (names.empty() ? "" : ", ") + clean(c);
        out += "Characters: " + names + "\n";
      }
      if (const domain::SceneAnalysis* a = lookup(sceneAnalysisByID, detailID)) {
        markdown(sceneAnalysisMarkdown(s, *a));
        muted("Analysis source: tavik-tools bot query-analysis.");
      }
      // The ID is printed after the analysis, so it sits below a long stored analysis rather than
      // above it.
      out += "ID: " + clean(s.ID) + "\n";
      if (analyzeErr) error("Analyze error: " + clean(analyzeErr->Text()));
      // The hint depends on the process state: a running submission first, then a state query,
      // then the action verb for that state. Before ingestion finishes, none of these are offered.
      if (ingestedComplete) {
        const std::string state = sceneProcessState(detailID);
        if (analyzingScene) {
          muted("Running scene analysis with tavik-tools bot...");
        } else if (state == kStateQuerying) {
          muted("Fetching scene analysis state...");
        } else {
          muted("Press a to " + actionVerbForState(state) + " this scene.");
        }
      } else {
        muted("Ingest project before running scene analysis.");
      }
      if (detailMetaLoading || detailAnalysisLoading) {
        out += "\n";
        muted("Background fetch in progress...");
      }
    }
  } else if (detailType == kSectionCharacters || detailType == kSectionLocations) {
    const bool isCharacter = detailType == kSectionCharacters;
    const std::string kind = isCharacter ? "character" : "location";
    // Characters and locations share this branch. `kind` and the pointers chosen by `isCharacter`
    // select the fields, error maps and gate, while the record lines differ per type.
    const bool present = isCharacter ? detailCharacter.has_value() : detailLocation.has_value();
    if (!present) {
      muted("No " + kind + " details available.");
    } else {
      const bool running = isCharacter ? analyzingCharacter : analyzingLocation;
      const std::optional<base::Error>& submitErr =
          isCharacter ? characterAnalyzeErr : locationAnalyzeErr;
      const std::string* stateErr =
          lookup(isCharacter ? characterErrByID : locationErrByID, detailID);
      auto stateError = [&] {
        if (stateErr == nullptr) return;
        error(std::string(isCharacter ? "Character" : "Location") +
              " state error: " + clean(*stateErr));
      };
      std::string gate;
      std::string state;
      if (isCharacter) {
        const domain::CharacterSummary& c = *detailCharacter;
        analysisLine(characterStateBadge(detailID), running);
        stateError();
        out += "Name: " + clean(c.Name) + "\n";
        out += "Dialogue Lines: " + std::to_string(c.DialogueLines) + "\n";
        out += "Words: " + std::to_string(c.Words) + "\n";
        out += "Scene Count: " + std::to_string(c.SceneCount) + "\n";
        out += "Dialogue Share: " + oneDecimal(c.Percentage) + "%\n";
        out += "ID: " + clean(c.ID) + "\n";
        if (const domain::CharacterAnalysis* a = lookup(characterAnalysisByID, detailID)) {
          markdown(characterAnalysisMarkdown(c, *a));
        }
        gate = characterAnalysisGateReason();
        state = characterProcessState(detailID);
      } else {
        const domain::LocationSummary& l = *detailLocation;
        analysisLine(locationStateBadge(detailID), running);
        stateError();
        out += "Name: " + clean(l.Name) + "\n";
        out += "Scene Count: " + std::to_string(l.SceneCount) + "\n";
        out += "Page Count: " + std::to_string(l.PageCount) + "\n";
        out += "ID: " + clean(l.ID) + "\n";
        if (const domain::LocationAnalysis* a = lookup(locationAnalysisByID, detailID)) {
          markdown(locationAnalysisMarkdown(l, *a));
        }
        gate = locationAnalysisGateReason();
        state = locationProcessState(detailID);
      }
      if (submitErr) error("Analyze error: " + clean(submitErr->Text()));
      // The related-scenes list is drawn even while it is still loading. It then shows the cached
      // or empty `detailScenes`, with "Loading related scenes..." below it.
      markdown(relatedScenesMarkdown("Scenes", detailScenes));
      if (detailRelatedLoading) muted("Loading related scenes...");
      // Hint precedence: a running analysis, then a state query in progress, then a gate reason
      // such as an unfinished scene analysis, and only then the key to press.
      if (running) {
        muted("Running " + kind + " analysis with tavik-tools bot...");
      } else if (state == kStateQuerying) {
        muted("Fetching " + kind + " analysis state...");
      } else if (!gate.empty()) {
        muted(gate);
      } else {
        muted("Press a to " + actionVerbForState(state) + " this " + kind + ".");
      }
    }
  } else {
    muted("No detail available.");
  }

  out += "\n";
  muted("Press esc to close detail.");
  // `pane` holds text already wrapped or drawn. The remaining unwrapped lines of `out` are wrapped
  // once and appended.
  return pane + tui::Wrap(out, width);
}

}  // namespace workbench::views::project
