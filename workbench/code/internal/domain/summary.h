// What the workbench reads back from tavik-tools' parser and graph queries:
// plain values, filled by the tool adapter and shown by the project view.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace workbench::domain {

// ProjectSummary: the package's headline counts.
struct ProjectSummary {
  int64_t Scenes = 0;
  int64_t Characters = 0;
  int64_t Locations = 0;
  int64_t Compositions = 0;

  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

struct SceneSummary {
  std::string ID;
  int64_t Index = 0;
  std::string Slugline;
  std::string Duration;
  int64_t WordCount = 0;
  int64_t LineCount = 0;
  std::vector<std::string> Characters;  // the tool's list, as given

  friend bool operator==(const SceneSummary&, const SceneSummary&) = default;
};

struct CharacterSummary {
  std::string ID;
  std::string Name;
  int64_t DialogueLines = 0;
  int64_t Words = 0;
  int64_t SceneCount = 0;
  double Percentage = 0;

  friend bool operator==(const CharacterSummary&, const CharacterSummary&) = default;
};

struct LocationSummary {
  std::string ID;
  std::string Name;
  int64_t SceneCount = 0;
  int64_t PageCount = 0;

  friend bool operator==(const LocationSummary&, const LocationSummary&) = default;
};

// GraphSummary: the story graph's size and the number of items per type name.
struct GraphSummary {
  int64_t TotalEntities = 0;
  int64_t TotalRelationships = 0;
  std::map<std::string, int64_t> EntityTypes;
  std::map<std::string, int64_t> RelationshipTypes;

  friend bool operator==(const GraphSummary&, const GraphSummary&) = default;
};

}  // namespace workbench::domain
