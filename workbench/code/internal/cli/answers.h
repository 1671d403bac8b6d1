// Reading tavik-tools' parser and graph answers into the workbench's records.
//
// Parser answers are one JSON document in a fixed shape, read with Go's
// record rules: a missing key leaves zero, unknown keys are ignored, keys
// match without regard to case, a value of another JSON type fails the whole
// read. Graph answers are read tolerantly from a generic object. Every answer
// is decoded within base::tool's budget of values (base::tool::Decode), so
// one of tiny values cannot take gigabytes once built: past it the read fails
// with "tool answer exceeds the 2,000,000-value limit". Each decode counts
// its value in the answer's lease (base::answer) before building it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/answer_budget.h"
#include "base/errors.h"
#include "internal/domain/summary.h"

namespace workbench::cli {

// ---- parser answers -------------------------------------------------------

struct StatisticsAnswer {
  int64_t Scenes = 0;
  int64_t Characters = 0;
  int64_t Locations = 0;
};
struct CompositionsAnswer {
  int64_t Total = 0;
  int64_t Count = 0;       // elements of `compositions`
  int64_t TotalCount = 0;  // metadata.total_count
};

base::Result<StatisticsAnswer> decodeStatistics(base::answer::Lease& lease,
                                                std::string_view answer);
base::Result<CompositionsAnswer> decodeCompositions(base::answer::Lease& lease,
                                                    std::string_view answer);
// compositionsCount: metadata.total_count when not 0, else total when above 0,
// else the number of listed compositions.
int64_t compositionsCount(const CompositionsAnswer& a);
// {"scenes": [scene, ...]}
base::Result<std::vector<domain::SceneSummary>> decodeScenes(base::answer::Lease& lease,
                                                             std::string_view answer);
// One scene object at the top level.
base::Result<domain::SceneSummary> decodeScene(base::answer::Lease& lease, std::string_view answer);
base::Result<std::vector<domain::CharacterSummary>> decodeCharacters(base::answer::Lease& lease,
                                                                     std::string_view answer);
base::Result<std::vector<domain::LocationSummary>> decodeLocations(base::answer::Lease& lease,
                                                                   std::string_view answer);

// sortCharacters: more dialogue lines first, equal counts by name in byte
// order; stable.
void sortCharacters(std::vector<domain::CharacterSummary>& list);

// ---- graph answers --------------------------------------------------------

struct GraphList {
  std::vector<nlohmann::json> Items;  // the objects listed under the key
  int64_t Total = 0;
};

// parseGraphQueryList: the answer as one JSON object; the objects of the list
// under `key` (other elements, or a value that is not a list, give none); the
// total from `total`, else metadata.total_count, else metadata.returned_count.
base::Result<GraphList> parseGraphQueryList(base::answer::Lease& lease, std::string_view answer,
                                            std::string_view key);

// intFromAny: a number's integer part (toward zero, clamped to 64 bits); a
// text's base-10 integer after trimming, 0 when it holds none; anything else 0.
int64_t intFromAny(const nlohmann::json* value);

// firstString: the first value under `keys` that is a non-blank text, as
// stored (untrimmed); "" when none.
std::string firstString(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// firstNonEmpty: the first text that is not blank, unchanged; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string> texts);

// graphSummary: entities and relationships counted per type name.
domain::GraphSummary graphSummary(const GraphList& entities, const GraphList& relationships);

// linkedSceneIDs: the distinct scene ids ("scn_" prefix, any case) at the
// other end of a relationship with `entityID`, sorted.
std::vector<std::string> linkedSceneIDs(const std::vector<nlohmann::json>& relationships,
                                        std::string_view entityID);

}  // namespace workbench::cli
