/*
 * Reads tool answers into workbench records. Parser answers are read strictly, graph answers
 * loosely. Each decoder first runs base::tool::Decode with the caller's lease. It then checks the
 * top shape with expectObject or forEachElement, whose failures name the record type, and fills
 * fields one by one through bj::Field, returning the first error. Graph lists keep their objects
 * as generic JSON moved out of the decoded document. intFromAny, firstString and firstNonEmpty
 * read loosely typed values, and graphSummary and linkedSceneIDs build on them.
 */
#include "internal/cli/answers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/json.h"
#include "base/tool_limits.h"
#include "base/text.h"
#include "internal/cli/analysis.h"

namespace workbench::cli {

namespace bj = base::json;
using nlohmann::json;

namespace {

// Lets bj::Field read int64_t fields. The tests show it refuses both "5" and 5.0.
base::Status getInt64(const json& v, int64_t& out) { return bj::GetInt(v, out); }

// expectObject: Go's rule for a record target: an object fills it, null
// leaves it, anything else fails the read.
base::Status expectObject(const json& v, std::string_view goType) {
  // Null passes here, so each caller must test for null itself before reading fields.
  if (v.is_object() || v.is_null()) return base::Status::Ok();
  return bj::TypeMismatch(v, goType);
}

// forEachElement: Go's rule for a list target: null leaves it empty, a list is
// read element by element, anything else fails.
template <class F>
base::Status forEachElement(const json& v, std::string_view goType, F&& f) {
  // The first element whose reader fails stops the walk, and its status is returned.
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_array()) return bj::TypeMismatch(v, goType);
  for (const json& e : v) BASE_RETURN_IF_ERROR(f(e));
  return base::Status::Ok();
}

base::Status readScene(const json& v, domain::SceneSummary& s) {
  BASE_RETURN_IF_ERROR(expectObject(v, "cli.sceneJSON"));
  // A null scene keeps the caller's default record.
  if (v.is_null()) return base::Status::Ok();
  BASE_RETURN_IF_ERROR(bj::Field(v, "id", s.ID, bj::GetString));
  BASE_RETURN_IF_ERROR(bj::Field(v, "index", s.Index, getInt64));
  BASE_RETURN_IF_ERROR(bj::Field(v, "slugline", s.Slugline, bj::GetString));
  BASE_RETURN_IF_ERROR(bj::Field(v, "duration", s.Duration, bj::GetString));
  BASE_RETURN_IF_ERROR(bj::Field(v, "word_count", s.WordCount, getInt64));
  BASE_RETURN_IF_ERROR(bj::Field(v, "line_count", s.LineCount, getInt64));
  // The list is read through an optional, so Characters is only replaced when Field produced a
  // value.
  std::optional<std::vector<std::string>> chars;
  BASE_RETURN_IF_ERROR(bj::Field(v, "characters", chars, bj::GetStringList));
  if (chars) s.Characters = std::move(*chars);
  return base::Status::Ok();
}

// listUnder: reads the list under `key` of a top-level object with `read`.
template <class T, class Read>
base::Result<std::vector<T>> listUnder(base::answer::Lease& lease, std::string_view answer,
                                       std::string_view key, std::string_view goType, Read read) {
  // The top level may be an object or null. Null, or a missing key, gives an empty list rather
  // than an error.
  base::Result<json> doc = base::tool::Decode(answer, lease);
  if (!doc) return doc.error();
  if (base::Status s = expectObject(*doc, goType); !s.ok()) return s.error();
  std::vector<T> out;
  if (doc->is_null()) return out;
  const json* list = bj::Find(*doc, key);
  if (list == nullptr) return out;
  // The element type name gets a "[]" prefix for the mismatch error when the key holds something
  // other than a list.
  base::Status s = forEachElement(*list, std::string("[]") + std::string(goType), [&](const json& e) {
    // Each element starts from a default T. A reader that accepts null, as all three here do,
    // leaves it default and it is still appended.
    T item;
    BASE_RETURN_IF_ERROR(read(e, item));
    out.push_back(std::move(item));
    return base::Status::Ok();
  });
  if (!s.ok()) return s.error();
  return out;
}

}  // namespace

base::Result<StatisticsAnswer> decodeStatistics(base::answer::Lease& lease,
                                                std::string_view answer) {
  base::Result<json> doc = base::tool::Decode(answer, lease);
  if (!doc) return doc.error();
  StatisticsAnswer out;
  if (base::Status s = expectObject(*doc, "cli.statisticsResponse"); !s.ok()) return s.error();
  if (doc->is_null()) return out;
  // Find matches keys without regard to case: the tests read "STATISTICS" and "Scenes".
  const json* stats = bj::Find(*doc, "statistics");
  // A missing or null `statistics` leaves all three counts at 0.
  if (stats == nullptr || stats->is_null()) return out;
  if (base::Status s = expectObject(*stats, "cli.statistics"); !s.ok()) return s.error();
  // The loop stops at the first field of the wrong type, so later fields stay 0.
  for (auto [key, field] : {std::pair{"scenes", &out.Scenes}, std::pair{"characters", &out.Characters},
                            std::pair{"locations", &out.Locations}}) {
    if (base::Status s = bj::Field(*stats, key, *field, getInt64); !s.ok()) return s.error();
  }
  return out;
}

base::Result<CompositionsAnswer> decodeCompositions(base::answer::Lease& lease,
                                                    std::string_view answer) {
  base::Result<json> doc = base::tool::Decode(answer, lease);
  if (!doc) return doc.error();
  CompositionsAnswer out;
  if (base::Status s = expectObject(*doc, "cli.compositionsResponse"); !s.ok()) return s.error();
  if (doc->is_null()) return out;
  if (base::Status s = bj::Field(*doc, "total", out.Total, getInt64); !s.ok()) return s.error();
  if (const json* list = bj::Find(*doc, "compositions"); list != nullptr) {
    // Elements of any type are counted, not read: [{},7] counts 2.
    base::Status s = forEachElement(*list, "[]interface {}", [&](const json&) {
      ++out.Count;
      return base::Status::Ok();
    });
    if (!s.ok()) return s.error();
  }
  // A null `metadata` is skipped. Any other non-object fails the decode.
  if (const json* meta = bj::Find(*doc, "metadata"); meta != nullptr && !meta->is_null()) {
    if (base::Status s = expectObject(*meta, "cli.compositionsMetadata"); !s.ok()) return s.error();
    base::Status s = bj::Field(*meta, "total_count", out.TotalCount, getInt64);
    if (!s.ok()) return s.error();
  }
  return out;
}

int64_t compositionsCount(const CompositionsAnswer& a) {
  // total_count wins whenever it is non-zero, even when negative. total is used only when
  // positive. Example: total -1 with one listed composition gives 1.
  if (a.TotalCount != 0) return a.TotalCount;
  if (a.Total > 0) return a.Total;
  return a.Count;
}

base::Result<std::vector<domain::SceneSummary>> decodeScenes(base::answer::Lease& lease,
                                                             std::string_view answer) {
  return listUnder<domain::SceneSummary>(lease, answer, "scenes", "cli.scenesResponse", readScene);
}

base::Result<domain::SceneSummary> decodeScene(base::answer::Lease& lease,
                                               std::string_view answer) {
  base::Result<json> doc = base::tool::Decode(answer, lease);
  if (!doc) return doc.error();
  domain::SceneSummary out;
  // readScene accepts null, so the answer "null" gives an empty scene.
  if (base::Status s = readScene(*doc, out); !s.ok()) return s.error();
  return out;
}

base::Result<std::vector<domain::CharacterSummary>> decodeCharacters(base::answer::Lease& lease,
                                                                     std::string_view answer) {
  return listUnder<domain::CharacterSummary>(
      lease, answer, "characters", "cli.charactersResponse",
      [](const json& v, domain::CharacterSummary& c) -> base::Status {
        BASE_RETURN_IF_ERROR(expectObject(v, "cli.characterJSON"));
        if (v.is_null()) return base::Status::Ok();
        BASE_RETURN_IF_ERROR(bj::Field(v, "id", c.ID, bj::GetString));
        BASE_RETURN_IF_ERROR(bj::Field(v, "name", c.Name, bj::GetString));
        BASE_RETURN_IF_ERROR(bj::Field(v, "dialogue_lines", c.DialogueLines, getInt64));
        BASE_RETURN_IF_ERROR(bj::Field(v, "words", c.Words, getInt64));
        BASE_RETURN_IF_ERROR(bj::Field(v, "scene_count", c.SceneCount, getInt64));
        // Percentage is the only field read as a floating-point number.
        return bj::Field(v, "percentage", c.Percentage, bj::GetFloat);
      });
}

base::Result<std::vector<domain::LocationSummary>> decodeLocations(base::answer::Lease& lease,
                                                                   std::string_view answer) {
  return listUnder<domain::LocationSummary>(
      lease, answer, "locations", "cli.locationsResponse",
      [](const json& v, domain::LocationSummary& l) -> base::Status {
        BASE_RETURN_IF_ERROR(expectObject(v, "cli.locationJSON"));
        if (v.is_null()) return base::Status::Ok();
        BASE_RETURN_IF_ERROR(bj::Field(v, "id", l.ID, bj::GetString));
        BASE_RETURN_IF_ERROR(bj::Field(v, "name", l.Name, bj::GetString));
        BASE_RETURN_IF_ERROR(bj::Field(v, "scene_count", l.SceneCount, getInt64));
        return bj::Field(v, "page_count", l.PageCount, getInt64);
      });
}

void sortCharacters(std::vector<domain::CharacterSummary>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const domain::CharacterSummary& a, const domain::CharacterSummary& b) {
                     if (a.DialogueLines != b.DialogueLines) return a.DialogueLines > b.DialogueLines;
                     return a.Name < b.Name;
                   });
}

// ---- graph answers --------------------------------------------------------

base::Result<GraphList> parseGraphQueryList(base::answer::Lease& lease, std::string_view answer,
                                            std::string_view key) {
  base::Result<json> doc = base::tool::Decode(answer, lease);
  if (!doc) return doc.error();
  // The whole answer must be an object or null. A list or any scalar fails with the generic map
  // type name.
  if (!doc->is_object() && !doc->is_null()) {
    return bj::TypeMismatch(*doc, "map[string]interface {}");
  }
  GraphList out;
  if (doc->is_null()) return out;
  // This lookup is exact and case-sensitive, unlike bj::Find. A key holding an object or scalar
  // gives no items.
  if (auto it = doc->find(std::string(key)); it != doc->end() && it->is_array()) {
    // Moved out of the document rather than copied: a graph's list is most
    // of its answer.
    for (json& e : *it) {
      // Elements are moved out of the decoded document, leaving it in a moved-from state. Nothing
      // below reads the list again, only `total` and `metadata`.
      if (e.is_object()) out.Items.push_back(std::move(e));
    }
  }
  auto member = [](const json& obj, const char* name) -> const json* {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  // intFromAny accepts "7" as well as 7, so graph totals may be text.
  out.Total = intFromAny(member(*doc, "total"));
  // `metadata` is consulted only when `total` gave 0. A non-object `metadata`, such as a list, is
  // ignored. Example: total 0, total_count 0 and returned_count "3" give 3.
  if (const json* meta = member(*doc, "metadata"); out.Total == 0 && meta != nullptr && meta->is_object()) {
    out.Total = intFromAny(member(*meta, "total_count"));
    if (out.Total == 0) out.Total = intFromAny(member(*meta, "returned_count"));
  }
  return out;
}

int64_t intFromAny(const json* value) {
  if (value == nullptr) return 0;
  // Signed integers are returned as they are. Unsigned ones are clamped below, so
  // 18446744073709551615 gives INT64_MAX.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (value->is_number_float()) {
    // trunc rounds toward zero: 3.9 gives 3 and -2.5 gives -2. The out-of-range tests below are
    // written negated so that only in-range values reach the cast. 1e300 gives INT64_MAX and
    // -1e300 gives INT64_MIN.
    double d = std::trunc(value->get<double>());
    // Clamp first: converting a double outside the range is undefined.
    if (!(d > -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    if (!(d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  if (value->is_string()) {
    // After trimming, one sign is allowed and then only digits. "1e3", "3.5" and "+" alone all
    // give 0.
    std::string_view s = base::text::TrimSpace(value->get_ref<const std::string&>());
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Out of range holds no integer, as strconv.Atoi reports it.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) return 0;
    }
    // Magnitude 2^63 is mapped to INT64_MIN directly, because negating it as int64_t would
    // overflow.
    if (neg) return n == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                        ? std::numeric_limits<int64_t>::min()
                        : -static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }
  return 0;
}

std::string firstString(const json& object, std::initializer_list<std::string_view> keys) {
  // A non-object, such as a list element that is a plain text, gives "".
  if (!object.is_object()) return "";
  for (std::string_view k : keys) {
    auto it = object.find(std::string(k));
    if (it == object.end() || !it->is_string()) continue;
    const std::string& s = it->get_ref<const std::string&>();
    // Blankness is judged on the trimmed text, but the stored text is returned. " Person"
    // therefore stays distinct from "Person" downstream.
    if (!base::text::TrimSpace(s).empty()) return s;
  }
  return "";
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    if (!base::text::TrimSpace(t).empty()) return t;
  }
  return "";
}

domain::GraphSummary graphSummary(const GraphList& entities, const GraphList& relationships) {
  domain::GraphSummary g;
  for (const json& e : entities.Items) {
    std::string type = firstString(e, {"type", "entity_type", "label", "node_type"});
    // The first non-blank of the four keys names the type. {"type":"","label":"Person"} counts as
    // Person, and an object with none counts as Unknown.
    ++g.EntityTypes[type.empty() ? "Unknown" : type];
  }
  for (const json& r : relationships.Items) {
    std::string type = firstString(r, {"type", "relationship_type", "edge_type", "label"});
    ++g.RelationshipTypes[type.empty() ? "Unknown" : type];
  }
  // A reported total, even a negative one, beats the number of items actually listed.
  g.TotalEntities = entities.Total != 0 ? entities.Total : static_cast<int64_t>(entities.Items.size());
  g.TotalRelationships =
      relationships.Total != 0 ? relationships.Total : static_cast<int64_t>(relationships.Items.size());
  return g;
}

std::vector<std::string> linkedSceneIDs(const std::vector<json>& relationships,
                                        std::string_view entityID) {
  auto isScene = [](const std::string& id) {
    // The test is on the trimmed, lowercased id, so " SCN_3" counts as a scene.
    return base::text::ToLower(base::text::TrimSpace(id)).starts_with("scn_");
  };
  std::set<std::string> found;
  for (const json& r : relationships) {
    // Flat keys are tried first, then an `id` inside an object. firstString skips a key whose
    // value is an object, so {"source":{"id":...}} falls through to the nested read.
    std::string source = firstNonEmpty({
        firstString(r, {"source", "source_id", "from", "from_id", "start", "start_id"}),
        nestedString(r, {"source", "id"}), nestedString(r, {"from", "id"}),
        nestedString(r, {"start", "id"})});
    std::string target = firstNonEmpty({
        firstString(r, {"target", "target_id", "to", "to_id", "end", "end_id"}),
        nestedString(r, {"target", "id"}), nestedString(r, {"to", "id"}),
        nestedString(r, {"end", "id"})});
    // When both ends equal entityID, only the first branch runs, and it takes the target only if
    // it is a scene.
    if (base::text::EqualFold(source, entityID) && isScene(target)) {
      // Ids are stored trimmed, so " scn_2 " and "scn_2" collapse to one entry. Ids differing only
      // in case stay distinct.
      found.insert(std::string(base::text::TrimSpace(target)));
    } else if (base::text::EqualFold(target, entityID) && isScene(source)) {
      found.insert(std::string(base::text::TrimSpace(source)));
    }
  }
  // The set yields byte order, so "SCN_3" sorts before "scn_1".
  return {found.begin(), found.end()};
}

}  // namespace workbench::cli
