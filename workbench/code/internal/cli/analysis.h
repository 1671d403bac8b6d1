// Decoding stored AI analyses (the answers of `bot query-analysis ... --json`)
// into the workbench's records.
//
// The same value may sit at the top level of the answer, under `analysis` or
// under `full_analysis_json`, sometimes under one of several key names. Every
// record field has a row of candidate key paths, tried in order; the first
// that yields something wins. Once the answer reads as a JSON object nothing
// fails: whatever is missing or of another type stays empty.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/answer_budget.h"
#include "base/errors.h"
#include "internal/domain/analysis.h"

namespace workbench::cli {

// ---- decoders -------------------------------------------------------------

base::Result<domain::SceneAnalysis> parseSceneAnalysis(base::answer::Lease& lease,
                                                       std::string_view answer);
base::Result<domain::CharacterAnalysis> parseCharacterAnalysis(base::answer::Lease& lease,
                                                               std::string_view answer);
base::Result<domain::LocationAnalysis> parseLocationAnalysis(base::answer::Lease& lease,
                                                             std::string_view answer);

// ---- field rows -----------------------------------------------------------

// How a row chooses among its candidate paths:
//   kText   the first non-blank nestedString
//   kList   the first non-empty nestedStringList; a path marked " (split)" is
//           splitDelimitedString(nestedString(path))
//   kNames  the first non-empty nestedNameList
//   kPairs  the first non-empty nestedObjectPairList(Key, Key2, Separator)
//   kField  the first non-empty nestedObjectFieldList(Key)
enum class FieldKind { kText, kList, kNames, kPairs, kField };

template <class R>
struct FieldRow {
  std::string_view Name;
  FieldKind Kind;
  std::variant<std::string R::*, std::vector<std::string> R::*> Member;
  // Candidate paths in order, "; " between paths, "." between keys.
  std::string_view Paths;
  std::string_view Key = {};        // kPairs: the left key; kField: the field
  std::string_view Key2 = {};       // kPairs: the right key
  std::string_view Separator = {};  // kPairs
};

const std::vector<FieldRow<domain::SceneAnalysis>>& sceneAnalysisRows();
const std::vector<FieldRow<domain::CharacterAnalysis>>& characterAnalysisRows();
const std::vector<FieldRow<domain::LocationAnalysis>>& locationAnalysisRows();

// ---- readers --------------------------------------------------------------

using Path = std::vector<std::string>;

// extractJSONPayload: the trimmed answer from its first "{" on (the whole
// trimmed answer without one; the answer itself when it is blank). Text after
// the value is kept, so it fails the decode.
std::string_view extractJSONPayload(std::string_view answer);

// nestedString: the text at `path`, trimmed; "" for a missing path or a value
// that is not a text.
std::string nestedString(const nlohmann::json& object, const Path& path);
// nestedStringList: the trimmed, non-blank texts of the list at `path`.
std::vector<std::string> nestedStringList(const nlohmann::json& object, const Path& path);
// nestedNameList: the trimmed, non-blank `name` texts of the list's objects.
std::vector<std::string> nestedNameList(const nlohmann::json& object, const Path& path);
// nestedObjectList: the objects of the list at `path`, in order.
std::vector<const nlohmann::json*> nestedObjectList(const nlohmann::json& object, const Path& path);
// nestedObjectFieldList: the trimmed, non-blank texts under `field` of the
// list's objects.
std::vector<std::string> nestedObjectFieldList(const nlohmann::json& object, const Path& path,
                                               std::string_view field);
// nestedObjectPairList: per object of the list, left + separator + right when
// both texts are non-blank, else the non-blank one, else nothing.
std::vector<std::string> nestedObjectPairList(const nlohmann::json& object, const Path& path,
                                              std::string_view left, std::string_view right,
                                              std::string_view separator);
// splitDelimitedString: the trimmed, non-blank pieces between ";" and ",".
std::vector<std::string> splitDelimitedString(std::string_view text);

// firstNonEmptyStrings: the first list with an entry; empty when none.
std::vector<std::string> firstNonEmptyStrings(std::initializer_list<std::vector<std::string>> lists);

}  // namespace workbench::cli
