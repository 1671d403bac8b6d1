// The rule engine: five fixed, deterministic rules over the story graph and
// the screenplay, returning their findings as signals.
//
// The engine reads no file but the screenplay, writes nothing, prints nothing
// and returns no error: a rule that cannot get its input contributes no
// findings. A caller that must say why (analyze) reads the screenplay itself
// (story::FountainParser::Parse), hands the result to the rules and checks
// the scene pairing with PairScenes. Every finding gets a fresh signal
// identifier when it is made and an empty provenance.
//
// Where several findings of one step have no natural order (duplicate ids,
// shared names, speakers), they come in the order of first appearance, so two
// runs over the same input give the same findings in the same order and the
// signal log recognises them as the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/signal/log.h"
#include "internal/signal/signal.h"
#include "internal/story/event.h"
#include "internal/story/fountain.h"
#include "internal/story/graph.h"

namespace vesk::rule {

// Rule identifiers, compared exactly (case-sensitive).
inline constexpr std::string_view kStructuralChecks = "structural-checks";
inline constexpr std::string_view kCharacterConsistency = "character-consistency";
inline constexpr std::string_view kDialogueBalance = "dialogue-balance";
inline constexpr std::string_view kScenePurpose = "scene-purpose";
inline constexpr std::string_view kPacingAndDensity = "pacing-and-density";

// builtinRuleIDs: the five rule ids in the engine's fixed order.
const std::vector<std::string>& builtinRuleIDs();

// Scene purposes given by classifyScenePurpose.
inline constexpr std::string_view kPurposeAction = "action";
inline constexpr std::string_view kPurposeExposition = "exposition";
inline constexpr std::string_view kPurposeCharacterDevelopment = "character-development";
inline constexpr std::string_view kPurposeMixed = "mixed";
inline constexpr std::string_view kPurposeUnclear = "unclear";

// RulesetConfig: the rule selection (in memory only).
struct RulesetConfig {
  std::string Ruleset;                // recorded by the caller; the engine ignores it
  std::vector<std::string> Included;  // when non-empty, only these rules may run
  std::vector<std::string> Excluded;  // never run; exclusion wins over inclusion
};

// toLower: ASCII capitals A-Z lowered, every other character unchanged; a byte
// sequence that is not valid UTF-8 becomes U+FFFD.
std::string toLower(std::string_view s);

// normalizeCharacterName: the speaker key of a graph character's name, the
// same key the screenplay reader gives its cue ("MARY JANE" -> "Mary jane";
// the name "Cyber Boss" and the cue "CYBER BOSS (V.O.)" -> "Cyber boss").
using story::normalizeCharacterName;

// ScenePairing: the scene-purpose and pacing-and-density rules pair the
// graph's scenes with the screenplay's by position, which holds only when the
// screenplay has as many scenes as the graph's whole scene list. Otherwise
// the screenplay and the graph have parted ways (a scene added to one, not the
// other), every pair would carry another scene's figures, and those two rules
// make no finding at all. A graph that lists no scene, or a screenplay that
// has no scene heading yet (an empty file, a title page alone, action alone),
// has none to pair and gives the two rules nothing to say: that is never a
// mismatch, and nothing is wrong with such a project.
struct ScenePairing {
  size_t GraphScenes = 0;
  size_t ScreenplayScenes = 0;
  bool Paired() const {
    return GraphScenes == 0 || ScreenplayScenes == 0 || GraphScenes == ScreenplayScenes;
  }
};
ScenePairing PairScenes(const story::StoryGraph& graph, const story::Screenplay& screenplay);

// Engine runs the rules. One caller at a time; apart from its selection it
// holds no state, and each call reads the screenplay afresh.
//
// The optional scope narrows rules only when its kind is exactly "scene" or
// "character" and it has at least one target; any other scope, or none, means
// the whole story.
class Engine {
 public:
  Engine() = default;

  // SetConfig: attaches the selection (a copy); nullopt removes it. Later
  // calls replace earlier ones. Without a selection every rule is enabled.
  void SetConfig(std::optional<RulesetConfig> config) { config_ = std::move(config); }

  // shouldRunRule: whether the selection enables the rule id.
  bool shouldRunRule(std::string_view ruleID) const;
  // GetExecutedRules: the enabled rule ids in the fixed order; nullopt when
  // none is enabled. Says nothing about whether the rules actually ran.
  std::optional<std::vector<std::string>> GetExecutedRules() const;

  // AnalyzeStory: findings of the enabled graph rules (structural-checks,
  // then character-consistency).
  std::vector<signal::Signal> AnalyzeStory(const story::StoryGraph& graph,
                                           const std::optional<story::Scope>& scope) const;
  // AnalyzeStoryWithDialogue: AnalyzeStory, then, when screenplayPath is
  // non-empty, the enabled screenplay rules (dialogue-balance, scene-purpose,
  // pacing-and-density) in that order, over one read of the screenplay; one
  // that cannot be read gives them nothing.
  std::vector<signal::Signal> AnalyzeStoryWithDialogue(const story::StoryGraph& graph,
                                                       const std::optional<story::Scope>& scope,
                                                       const std::string& screenplayPath) const;
  // AnalyzeStoryWithScreenplay: the same over a screenplay already read;
  // nullptr runs the graph rules alone.
  std::vector<signal::Signal> AnalyzeStoryWithScreenplay(const story::StoryGraph& graph,
                                                         const std::optional<story::Scope>& scope,
                                                         const story::Screenplay* screenplay) const;

  // The five rules, each regardless of the selection.
  std::vector<signal::Signal> CheckStructure(const story::StoryGraph& graph,
                                             const std::optional<story::Scope>& scope) const;
  std::vector<signal::Signal> CheckCharacterConsistency(
      const story::StoryGraph& graph, const std::optional<story::Scope>& scope) const;
  // The screenplay rules take the screenplay's path (read once per call; one
  // that cannot be read gives no finding) or the screenplay already read.
  // The dialogue balance counts every line of the screenplay and examines
  // every character of the graph whatever the scope.
  std::vector<signal::Signal> CheckDialogueBalance(const story::StoryGraph& graph,
                                                   const std::optional<story::Scope>& scope,
                                                   const std::string& screenplayPath) const;
  std::vector<signal::Signal> CheckDialogueBalance(const story::StoryGraph& graph,
                                                   const std::optional<story::Scope>& scope,
                                                   const story::Screenplay& screenplay) const;
  // Graph scenes are paired with screenplay scenes by position in the graph's
  // whole scene list, and only when the counts agree (PairScenes): otherwise
  // these two rules make no finding.
  std::vector<signal::Signal> CheckScenePurpose(const story::StoryGraph& graph,
                                                const std::optional<story::Scope>& scope,
                                                const std::string& screenplayPath) const;
  std::vector<signal::Signal> CheckScenePurpose(const story::StoryGraph& graph,
                                                const std::optional<story::Scope>& scope,
                                                const story::Screenplay& screenplay) const;
  std::vector<signal::Signal> CheckPacingAndDensity(const story::StoryGraph& graph,
                                                    const std::optional<story::Scope>& scope,
                                                    const std::string& screenplayPath) const;
  std::vector<signal::Signal> CheckPacingAndDensity(const story::StoryGraph& graph,
                                                    const std::optional<story::Scope>& scope,
                                                    const story::Screenplay& screenplay) const;

  // classifyScenePurpose: one of the kPurpose* values for a graph scene and
  // the line counts of its screenplay scene. A scene is mixed only when it
  // holds at least one dialogue and one action line.
  std::string_view classifyScenePurpose(const story::Scene& scene,
                                        const story::SceneContent& content) const;
  // buildScenePurposeMessage: the message of a scene-purpose finding.
  std::string buildScenePurposeMessage(const story::Scene& scene,
                                       const story::SceneContent& content,
                                       std::string_view purpose) const;

 private:
  signal::Signal makeSignal(std::string_view severity, std::string_view domain,
                            std::string_view scopeKind, std::vector<std::string> targets,
                            std::string message) const;

  signal::SignalGenerator generator_;
  std::optional<RulesetConfig> config_;
};

// NewEngine: an engine with its own signal generator and no selection.
inline Engine NewEngine() { return Engine(); }

}  // namespace vesk::rule
