// The event log (metadata/events.jsonl, appended by the external tool) and the
// scope of a list of events: which scenes, characters, locations, nodes or
// entities they name.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk::story {

struct EventTarget {
  std::string Kind;  // "kind"
  std::string ID;    // "id"

  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<EventTarget>("story.EventTarget", Member("kind", &EventTarget::Kind),
                                           Member("id", &EventTarget::ID));
  }
};

// Event: one record of the log. The reader checks no value domains (the
// validator does). Free-form members hold a JSON object, or JSON null when the
// key was absent or null; an empty object is written like an absent one.
struct Event {
  std::string SchemaVersion;          // "schemaVersion", omitted when empty
  std::string EventID;                // "eventId"
  std::string TS;                     // "ts", RFC 3339
  std::string Op;                     // "op", e.g. "bot.analyze.scene"
  std::string Status;                 // "status", omitted when empty
  nlohmann::json Producer;            // "producer", omitted when empty
  nlohmann::json Project;             // "project", omitted when empty
  std::optional<EventTarget> Target;  // "target", omitted when absent
  nlohmann::json Run;                 // "run", omitted when empty
  nlohmann::json Metrics;             // "metrics", omitted when empty
  nlohmann::json Data;                // "data", omitted when empty
  nlohmann::json Error;               // "error", omitted when empty
};

// Scope: what an analysis covers. Kind "story" means the whole story; other
// kinds name their targets. The scopes made here always carry a target list.
struct Scope {
  std::string Kind;                                 // "kind"
  std::optional<std::vector<std::string>> Targets;  // "targets" (null when absent)

  // StoryScope: {"story", []}.
  static Scope StoryScope() { return Scope{"story", std::vector<std::string>{}}; }
  static constexpr auto JSONRecord() {
    using base::json::Member;
    return base::json::Record<Scope>("story.Scope", Member("kind", &Scope::Kind),
                                     Member("targets", &Scope::Targets));
  }
  friend bool operator==(const Scope&, const Scope&) = default;
};

// DecodeEvent: one parsed line into a record (null gives an all-empty record;
// a non-object or a member of the wrong JSON type fails). The free-form
// members are moved out of v.
base::Result<Event> DecodeEvent(nlohmann::json v);

// WriteJSON: the record as this system writes it back (keys in the order
// above). EventTarget and Scope are written by base::json::WriteJSON.
void WriteJSON(base::json::Writer& w, const Event& e);

// EventParser reads the event log. It has no state.
class EventParser {
 public:
  // ForEachEvent: ParseEvents without keeping the records: fn gets each one in
  // file order as it is read. On error fn may already have seen the records
  // before the failing line; the error texts are those of ParseEvents.
  base::Status ForEachEvent(const std::string& path, const std::function<void(Event&&)>& fn) const;

  // ForEachEvent with `want`: asked once before each record (every non-blank
  // line), it says whether fn needs that record. A record not wanted is only
  // checked to decode, without being built, which makes passing over a long
  // log several times cheaper; the errors are the same as ParseEvents'.
  base::Status ForEachEvent(const std::string& path, const std::function<bool()>& want,
                            const std::function<void(Event&&)>& fn) const;

  // ParseEvents: every record in file order; blank lines skipped; lines of at
  // most 65,535 bytes; a log larger than project::kMaxEventLogBytes is
  // refused unread. Errors: "failed to open events.jsonl: <cause>",
  // "failed to parse line <n>: <cause>" (n counts every physical line from 1),
  // "failed to read events.jsonl: <cause>" (not a regular file, "too large:
  // <path> (<size> bytes; limit <cap>)", a read error). On error no records
  // are returned.
  base::Result<std::vector<Event>> ParseEvents(const std::string& path) const;
};

// eventDecodes: true when DecodeEvent of the line's value would succeed, found
// with one syntax pass and without building the value. False also when that
// pass cannot tell (an escaped key, a key equal to a field's name only
// without regard to case, a field named twice, a wrong type): the caller then
// decodes the line in full for the verdict and its error.
bool eventDecodes(std::string_view line);

// normalizeTargetKind: the kind trimmed and lower-cased when it is one of
// "scene", "character", "location", "node", "entity"; "" otherwise.
std::string normalizeTargetKind(std::string_view kind);

// EventScopeCollector: ComputeScopeFromEvents one event at a time, so a long
// log need not be held in memory. Result() after Add of every event equals
// ComputeScopeFromEvents of the list.
class EventScopeCollector {
 public:
  void Add(const Event& event);
  // AddLine: Add of the record on one log line, read with one syntax pass
  // that builds only what Add looks at. Valid: the line holds a JSON value
  // (json::Valid); Decodes: DecodeEvent takes it, and only then was it added.
  struct LineResult {
    bool Valid = false;
    bool Decodes = false;
  };
  LineResult AddLine(std::string_view line);
  Scope Result() const;

 private:
  struct OrderedSet {
    std::unordered_set<std::string> Seen;
    std::vector<std::string> Order;
  };
  std::array<OrderedSet, 5> sets_;  // scene, character, location, node, entity
  bool wholeStory_ = false;
};

// ComputeScopeFromEvents: the scope the events name. Precedence scene,
// character, location, node, entity, else {"story", []}; an event about a
// scene that names no scene forces {"story", []}. Targets are listed once
// each, in the order first seen. Never fails.
Scope ComputeScopeFromEvents(const std::vector<Event>& events);

}  // namespace vesk::story
