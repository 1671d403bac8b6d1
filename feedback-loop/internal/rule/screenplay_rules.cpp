// The rules that compare the graph with the screenplay: dialogue balance,
// scene purpose, and pacing and density.

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/rule/engine.h"
#include "internal/rule/scope.h"

namespace vesk::rule {

namespace {

constexpr std::string_view kHigh = "high";
constexpr std::string_view kMedium = "medium";
constexpr std::string_view kLow = "low";

// Each keyword counts once if it occurs anywhere in the lowercased title, even inside a longer
// word. For example, "information" scores 2 for exposition, through both info and information.
constexpr std::string_view kActionKeywords[] = {"fight",  "battle",   "chase",  "attack",
                                                "escape", "confront", "combat", "action",
                                                "struggle", "conflict"};
constexpr std::string_view kExpositionKeywords[] = {"explain", "reveal", "discover",
                                                    "learn",   "find",   "exposition",
                                                    "info",    "information", "backstory"};
constexpr std::string_view kCharacterKeywords[] = {"character", "development", "growth",
                                                   "relationship", "bond", "connection",
                                                   "emotion", "feel", "personal"};

// Counts how many distinct keywords occur in the title; a keyword that appears twice still adds
// only 1.
template <size_t N>
int keywordScore(std::string_view title, const std::string_view (&keywords)[N]) {
  int score = 0;
  for (std::string_view k : keywords) {
    if (title.find(k) != std::string_view::npos) ++score;
  }
  return score;
}

// percent: a share with one digit after the point, rounded as printf rounds
// the exact binary value.
std::string percent(double share) {
  char buf[64];
  // For example, a share of 200/3 prints as 66.7.
  std::snprintf(buf, sizeof buf, "%.1f", share);
  return buf;
}

// share: count as a percentage of total, computed in this order so that
// exact boundaries (60.0, 80.0) stay exact.
double share(int64_t count, int64_t total) {
  // Multiplying before dividing gives 3 of 5 as exactly 60.0, so a strict greater-than-60 test
  // does not fire for it.
  return static_cast<double>(count) * 100.0 / static_cast<double>(total);
}

const std::vector<story::Scene>& graphScenes(const story::StoryGraph& graph) {
  // A static empty list gives a valid reference when the graph has no scene list.
  static const std::vector<story::Scene> kNoScenes;
  return graph.Story.Scenes ? *graph.Story.Scenes : kNoScenes;
}

// forEachPairedScene: the scoped graph scenes with the screenplay scene at
// their position in the whole scene list; none when the screenplay has no
// scene, or has not as many scenes as that list (PairScenes).
template <class Fn>
void forEachPairedScene(const story::StoryGraph& graph, const std::optional<story::Scope>& scope,
                        const story::Screenplay& screenplay, Fn&& fn) {
  // When there is no screenplay scene or Paired reports false, no scene is checked at all.
  if (screenplay.Scenes.empty() || !PairScenes(graph, screenplay).Paired()) return;
  const std::vector<story::SceneContent>& contents = screenplay.Scenes;
  forEachScopedScene(graphScenes(graph), scope, [&](size_t pos, const story::Scene& scene) {
    // pos is the scene's index in the full graph list, not among scoped scenes, so the third graph
    // scene is matched with the third screenplay scene even when the scope selects only that
    // scene.
    fn(scene, contents[pos]);
  });
}

// withScreenplay: the findings of `check` over the screenplay at `path`, none
// when it cannot be read.
template <class Check>
std::vector<signal::Signal> withScreenplay(const std::string& path, Check&& check) {
  // A failed parse, such as from an unreadable or empty path, yields no findings rather than an
  // error.
  auto screenplay = story::FountainParser().Parse(path);
  if (!screenplay.ok()) return {};
  return check(*screenplay);
}

}  // namespace

ScenePairing PairScenes(const story::StoryGraph& graph, const story::Screenplay& screenplay) {
  // Records the two scene counts; ScenePairing decides whether they count as paired.
  return ScenePairing{graphScenes(graph).size(), screenplay.Scenes.size()};
}

std::vector<signal::Signal> Engine::CheckDialogueBalance(const story::StoryGraph& graph,
                                                         const std::optional<story::Scope>& scope,
                                                         const std::string& screenplayPath) const {
  return withScreenplay(screenplayPath, [&](const story::Screenplay& screenplay) {
    return CheckDialogueBalance(graph, scope, screenplay);
  });
}

std::vector<signal::Signal> Engine::CheckScenePurpose(const story::StoryGraph& graph,
                                                      const std::optional<story::Scope>& scope,
                                                      const std::string& screenplayPath) const {
  return withScreenplay(screenplayPath, [&](const story::Screenplay& screenplay) {
    return CheckScenePurpose(graph, scope, screenplay);
  });
}

std::vector<signal::Signal> Engine::CheckPacingAndDensity(const story::StoryGraph& graph,
                                                          const std::optional<story::Scope>& scope,
                                                          const std::string& screenplayPath) const {
  return withScreenplay(screenplayPath, [&](const story::Screenplay& screenplay) {
    return CheckPacingAndDensity(graph, scope, screenplay);
  });
}

std::vector<signal::Signal> Engine::CheckDialogueBalance(
    const story::StoryGraph& graph, const std::optional<story::Scope>&,
    const story::Screenplay& screenplay) const {
  std::vector<signal::Signal> out;
  const std::vector<story::DialogueLine>& lines = screenplay.Dialogue;
  // No dialogue at all gives no findings, not even for silent characters, and this also avoids
  // dividing by zero below.
  if (lines.empty()) return out;

  // Speakers in the order of their first line.
  std::unordered_map<std::string_view, int64_t> count;
  std::vector<std::string_view> speakers;
  for (const story::DialogueLine& l : lines) {
    // count starts at zero for a new speaker, so the post-increment test is true exactly on that
    // speaker's first line. The string_view keys point into the dialogue lines, which outlive both
    // maps.
    if (count[l.Character]++ == 0) speakers.push_back(l.Character);
  }
  const auto total = static_cast<int64_t>(lines.size());

  static const std::vector<story::Character> kNoCharacters;
  const std::vector<story::Character>& chars =
      graph.Story.Characters ? *graph.Story.Characters : kNoCharacters;
  // Graph characters are keyed by normalized name; only named characters enter, and each entry
  // points at that character's id.
  std::unordered_map<std::string, const std::string*> idOfKey;
  for (const story::Character& c : chars) {
    if (c.Name.empty()) continue;
    idOfKey[normalizeCharacterName(c.Name)] = &c.ID;  // a later character replaces
  }

  constexpr std::string_view kDomain = "dialogue";
  constexpr std::string_view kKind = "character";
  for (std::string_view speaker : speakers) {
    auto it = idOfKey.find(std::string(speaker));
    // A speaker gets no finding when no named graph character matches it or that character's id is
    // empty. The lookup uses the speaker text as written against normalized graph names.
    if (it == idOfKey.end() || it->second->empty()) continue;
    const std::string& id = *it->second;
    const int64_t n = count[speaker];
    const double s = share(n, total);
    const std::string name(speaker);
    // Over 60 percent is medium and over 80 is high. For example, 7 of 10 lines gives 70.0 and
    // medium, and 9 of 10 gives 90.0 and high, while exactly 6 of 10 gives nothing.
    if (s > 60) {
      out.push_back(makeSignal(s > 80 ? kHigh : kMedium, kDomain, kKind, {id},
                               "Character '" + name + "' dominates dialogue with " + percent(s) +
                                   "% of all dialogue lines (" + std::to_string(n) + "/" +
                                   std::to_string(total) +
                                   ") - consider balancing dialogue across characters"));
    }
    // Under 5 percent is low; for example, 1 of 25 lines is 4.0. With 20 lines or fewer in total,
    // a single line is already at least 5 percent, so this cannot fire.
    if (s < 5) {
      out.push_back(makeSignal(kLow, kDomain, kKind, {id},
                               "Character '" + name + "' has minimal dialogue (" + percent(s) +
                                   "% of all dialogue, " + std::to_string(n) +
                                   " lines) - consider giving this character more voice"));
    }
  }

  // Named characters whose normalized name never speaks get a low finding, in graph order, after
  // all speaker findings. Like the rest of this rule, this step ignores the scope.
  for (const story::Character& c : chars) {
    if (c.Name.empty()) continue;
    if (count.count(normalizeCharacterName(c.Name))) continue;
    out.push_back(makeSignal(kLow, kDomain, kKind, {c.ID},
                             "Character '" + c.Name +
                                 "' has no dialogue lines - consider giving this character a "
                                 "voice"));
  }
  return out;
}

std::string_view Engine::classifyScenePurpose(const story::Scene& scene,
                                              const story::SceneContent& content) const {
  // Title keywords are matched after lowering ASCII capitals, so "The CHASE" scores one action
  // keyword.
  const std::string title = toLower(scene.Title);
  const int scoreAction = keywordScore(title, kActionKeywords);
  const int scoreExposition = keywordScore(title, kExpositionKeywords);
  const int scoreCharacter = keywordScore(title, kCharacterKeywords);

  const int64_t d = content.DialogueLines;
  const int64_t a = content.ActionLines;
  const int64_t n = d + a;
  std::string_view byContent;
  // Content decides first. Fewer than 3 dialogue-plus-action lines is unclear. Otherwise, an
  // action share above 0.7 means action, a dialogue share above 0.7 means character development,
  // and anything else is mixed. For d=1 and a=3 the action share is 0.75, giving action. For d=3
  // and a=7 neither share exceeds 0.7, giving mixed.
  if (n < 3) {
    byContent = kPurposeUnclear;
  } else if (static_cast<double>(a) / static_cast<double>(n) > 0.7) {
    byContent = kPurposeAction;
  } else if (static_cast<double>(d) / static_cast<double>(n) > 0.7) {
    byContent = kPurposeCharacterDevelopment;
  } else {
    byContent = kPurposeMixed;
  }

  // The title's winner: the strictly highest non-zero score.
  std::string_view winner;  // empty: no winner
  // A tie for the top score, including all zeros, leaves no winner; for example, a title with one
  // action keyword and one character keyword has none.
  if (scoreAction > scoreExposition && scoreAction > scoreCharacter) {
    winner = kPurposeAction;
  } else if (scoreExposition > scoreAction && scoreExposition > scoreCharacter) {
    winner = kPurposeExposition;
  } else if (scoreCharacter > scoreAction && scoreCharacter > scoreExposition) {
    winner = kPurposeCharacterDevelopment;
  }

  // Without a title winner, content alone can give only mixed or unclear, never a named purpose.
  if (winner.empty()) return byContent == kPurposeMixed ? kPurposeMixed : kPurposeUnclear;
  if (byContent == kPurposeMixed) return kPurposeMixed;
  // Too few lines to tell: a purpose named by the title alone is mixed only
  // when the scene holds both dialogue and action.
  if (byContent == kPurposeUnclear) return d > 0 && a > 0 ? kPurposeMixed : kPurposeUnclear;
  // The title and the content name the same purpose when the content matches
  // the winner's own kind of scene; otherwise they contradict each other.
  if (winner == kPurposeAction) {
    // An action title is confirmed only by action-heavy content. "The Chase" with 1 dialogue and 9
    // action lines stays action, while with 9 dialogue and 1 action line it becomes unclear.
    return byContent == kPurposeAction ? kPurposeAction : kPurposeUnclear;
  }
  if (winner == kPurposeExposition) {
    // An exposition title is confirmed by dialogue-heavy content, which the content step labels
    // character development.
    return byContent == kPurposeCharacterDevelopment ? kPurposeExposition : kPurposeUnclear;
  }
  // A character-development title is confirmed by the same dialogue-heavy content; action-heavy
  // content contradicts it.
  return byContent == kPurposeCharacterDevelopment ? kPurposeCharacterDevelopment
                                                   : kPurposeUnclear;
}

std::string Engine::buildScenePurposeMessage(const story::Scene& scene,
                                             const story::SceneContent& content,
                                             std::string_view purpose) const {
  const int64_t d = content.DialogueLines;
  const int64_t a = content.ActionLines;
  // CheckScenePurpose passes only unclear or mixed, and every purpose other than unclear gets the
  // mixed wording. An unclear scene with no lines at all gets the empty-scene wording.
  if (purpose == kPurposeUnclear) {
    if (d + a == 0) {
      return "Scene '" + scene.Title +
             "' has no clear purpose - scene appears empty or lacks content";
    }
    return "Scene '" + scene.Title +
           "' has unclear purpose - consider clarifying whether this scene serves action, "
           "exposition, or character development (dialogue: " +
           std::to_string(d) + " lines, action: " + std::to_string(a) + " lines)";
  }
  return "Scene '" + scene.Title + "' has mixed purpose - scene contains both action (" +
         std::to_string(a) + " lines) and dialogue (" + std::to_string(d) +
         " lines), which may dilute its effectiveness. Consider focusing the scene on a single "
         "primary purpose";
}

std::vector<signal::Signal> Engine::CheckScenePurpose(
    const story::StoryGraph& graph, const std::optional<story::Scope>& scope,
    const story::Screenplay& screenplay) const {
  std::vector<signal::Signal> out;
  forEachPairedScene(graph, scope, screenplay,
                     [&](const story::Scene& scene, const story::SceneContent& content) {
                       std::string_view purpose = classifyScenePurpose(scene, content);
                       // Only unclear and mixed scenes are reported, unclear as low and mixed as
                       // medium; a confirmed purpose produces nothing.
                       if (purpose != kPurposeUnclear && purpose != kPurposeMixed) return;
                       out.push_back(makeSignal(purpose == kPurposeUnclear ? kLow : kMedium,
                                                "scene-purpose", "scene", {scene.ID},
                                                buildScenePurposeMessage(scene, content, purpose)));
                     });
  return out;
}

std::vector<signal::Signal> Engine::CheckPacingAndDensity(
    const story::StoryGraph& graph, const std::optional<story::Scope>& scope,
    const story::Screenplay& screenplay) const {
  std::vector<signal::Signal> out;
  constexpr std::string_view kDomain = "pacing";
  forEachPairedScene(
      graph, scope, screenplay, [&](const story::Scene& scene, const story::SceneContent& content) {
        // t is the screenplay's total line count for the scene, kept apart from the dialogue and
        // action counts used for density.
        const int64_t t = content.TotalLines;
        const int64_t d = content.DialogueLines;
        const int64_t n = d + content.ActionLines;
        // Over 100 total lines is high and 1 to 4 is low; a scene with 0 total lines gets neither
        // length finding.
        if (t > 100) {
          out.push_back(makeSignal(kHigh, kDomain, "scene", {scene.ID},
                                   "Scene '" + scene.Title + "' is very long (" +
                                       std::to_string(t) +
                                       " total lines) - consider breaking into multiple scenes "
                                       "or tightening pacing to maintain reader engagement"));
        }
        if (t >= 1 && t <= 4) {
          out.push_back(makeSignal(kLow, kDomain, "scene", {scene.ID},
                                   "Scene '" + scene.Title + "' is very short (" +
                                       std::to_string(t) +
                                       " total lines) - consider expanding to provide more "
                                       "context or combining with adjacent scenes"));
        }
        // Without dialogue or action lines, the density share would divide by zero, so density is
        // skipped.
        if (n < 1) return;
        const double s = share(d, n);
        // Above 80 percent dialogue is medium: 9 dialogue lines of 10 gives 90.0, while 4 of 5
        // gives exactly 80.0 and no finding.
        if (s > 80) {
          out.push_back(makeSignal(kMedium, kDomain, "scene", {scene.ID},
                                   "Scene '" + scene.Title + "' has high dialogue density (" +
                                       percent(s) + "% dialogue, " + std::to_string(d) +
                                       " dialogue lines / " + std::to_string(n) +
                                       " total content lines) - consider adding more action or "
                                       "visual elements to balance pacing"));
        }
        // Below 20 percent is low only when some dialogue exists: 1 of 10 gives 10.0 and a
        // finding, while 0 dialogue lines gives none. A long or short scene can also receive a
        // density finding.
        if (s < 20 && d >= 1) {
          out.push_back(makeSignal(kLow, kDomain, "scene", {scene.ID},
                                   "Scene '" + scene.Title + "' has low dialogue density (" +
                                       percent(s) + "% dialogue, " + std::to_string(d) +
                                       " dialogue lines / " + std::to_string(n) +
                                       " total content lines) - consider adding more dialogue "
                                       "to enhance character voice and interaction"));
        }
      });
  return out;
}

}  // namespace vesk::rule
