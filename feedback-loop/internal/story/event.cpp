#include "internal/story/event.h"

#include <array>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/lines.h"
#include "base/text.h"
#include "internal/project/limits.h"
#include "internal/story/decode.h"

namespace vesk::story {

namespace {

using base::Status;
using base::json::Field;
using base::json::GetString;

bool HasMembers(const nlohmann::json& v) { return v.is_object() && !v.empty(); }

void WriteFree(base::json::Writer& w, std::string_view key, const nlohmann::json& v) {
  if (HasMembers(v)) w.Key(key).Value(v);
}

// The five target kinds in order of precedence, with the data key that names
// each when an event has no target id.
struct KindInfo {
  std::string_view kind;
  std::string_view dataKey;
};
constexpr std::array<KindInfo, 5> kKinds{{
    {"scene", "sceneId"},
    {"character", "characterId"},
    {"location", "locationId"},
    {"node", "nodeId"},
    {"entity", "entityId"},
}};

static_assert(kKinds.size() == 5, "EventScopeCollector keeps one set per kind");

int KindIndex(std::string_view kind) {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].kind == kind) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

base::Result<Event> DecodeEvent(nlohmann::json v) {
  Event e;
  // v is ours: free-form members are moved into the record, not copied, which
  // matters for logs of hundreds of thousands of lines.
  auto take = [&](const nlohmann::json& o, std::string_view key, nlohmann::json& out) -> Status {
    const nlohmann::json* member = base::json::Find(o, key);
    if (member == nullptr) return Status::Ok();
    return detail::TakeFreeObject(const_cast<nlohmann::json&>(*member), out);
  };
  Status st = detail::DecodeRecord(v, "story.Event", [&](const nlohmann::json& o) -> Status {
    BASE_RETURN_IF_ERROR(Field(o, "schemaVersion", e.SchemaVersion, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "eventId", e.EventID, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "ts", e.TS, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "op", e.Op, GetString));
    BASE_RETURN_IF_ERROR(Field(o, "status", e.Status, GetString));
    BASE_RETURN_IF_ERROR(take(o, "producer", e.Producer));
    BASE_RETURN_IF_ERROR(take(o, "project", e.Project));
    if (const nlohmann::json* target = base::json::Find(o, "target")) {
      BASE_RETURN_IF_ERROR(base::json::DecodeValue(*target, e.Target));
    }
    BASE_RETURN_IF_ERROR(take(o, "run", e.Run));
    BASE_RETURN_IF_ERROR(take(o, "metrics", e.Metrics));
    BASE_RETURN_IF_ERROR(take(o, "data", e.Data));
    BASE_RETURN_IF_ERROR(take(o, "error", e.Error));
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return e;
}

void WriteJSON(base::json::Writer& w, const Event& e) {
  w.BeginObject();
  if (!e.SchemaVersion.empty()) w.Key("schemaVersion").String(e.SchemaVersion);
  w.Key("eventId").String(e.EventID);
  w.Key("ts").String(e.TS);
  w.Key("op").String(e.Op);
  if (!e.Status.empty()) w.Key("status").String(e.Status);
  WriteFree(w, "producer", e.Producer);
  WriteFree(w, "project", e.Project);
  if (e.Target) {
    w.Key("target");
    WriteJSON(w, *e.Target);
  }
  WriteFree(w, "run", e.Run);
  WriteFree(w, "metrics", e.Metrics);
  WriteFree(w, "data", e.Data);
  WriteFree(w, "error", e.Error);
  w.EndObject();
}

namespace {

// The fields of Event and EventTarget by the JSON types they accept besides
// null: a string ('"') or an object ('{'); the target is a record.
struct FieldKind {
  std::string_view key;
  char kind;
};
constexpr std::array<FieldKind, 12> kEventFields{{
    {"schemaVersion", '"'},
    {"eventId", '"'},
    {"ts", '"'},
    {"op", '"'},
    {"status", '"'},
    {"producer", '{'},
    {"project", '{'},
    {"target", 't'},
    {"run", '{'},
    {"metrics", '{'},
    {"data", '{'},
    {"error", '{'},
}};
constexpr std::array<FieldKind, 2> kTargetFields{{{"kind", '"'}, {"id", '"'}}};

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ObjectScan: one syntax pass over an object's text that judges whether its
// members, matched to `fields` the way the decoder matches them, each have
// a type the decoder takes (Sure), and keeps the text of the members named
// exactly `keep` (the last one of a name counts, as for the decoder).
template <size_t N>
struct ObjectScan {
  bool Valid = false;  // Parse would succeed
  bool Sure = true;    // the decoder takes it; false also when unsure
  std::array<std::optional<base::json::RawMember>, N> Kept;
};

template <size_t N, size_t K = 0>
ObjectScan<K> scanObject(std::string_view text, const std::array<FieldKind, N>& fields,
                         const std::array<std::string_view, K>& keep = {}) {
  ObjectScan<K> out;
  uint32_t seen = 0;
  base::Status st = base::json::ScanMembers(text, [&](const base::json::RawMember& m) {
    if (m.KeyEscaped) {
      out.Sure = false;
      return;
    }
    for (size_t k = 0; k < K; ++k) {
      if (m.Key == keep[k]) out.Kept[k] = m;
    }
    if (!out.Sure) return;
    for (size_t i = 0; i < N; ++i) {
      const FieldKind& f = fields[i];
      if (m.Key != f.key) {
        // A key that only case folding could match (non-ASCII bytes fold
        // too: the Kelvin sign is a k) is left to the decoder.
        if (asciiEqualFold(m.Key, f.key)) out.Sure = false;
        continue;
      }
      if ((seen & (1u << i)) != 0) out.Sure = false;
      seen |= 1u << i;
      if (m.Kind == 'n') return;
      if (f.kind == 't') {
        if (m.Kind != '{' || !scanObject(m.Value, kTargetFields).Sure) out.Sure = false;
      } else if (m.Kind != f.kind) {
        out.Sure = false;
      }
      return;
    }
    for (unsigned char c : m.Key) {
      if (c >= 0x80) out.Sure = false;
    }
  });
  out.Valid = st.ok();
  out.Sure = out.Sure && out.Valid;
  return out;
}

// stringValue: the text of a JSON string literal the syntax pass accepted.
std::string stringValue(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos && base::text::ValidUTF8(literal)) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  auto v = base::json::Parse(literal);
  return v.ok() && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

bool eventDecodes(std::string_view line) {
  std::string_view v = base::text::TrimSpace(line);
  return !v.empty() && v.front() == '{' && scanObject(v, kEventFields).Sure;
}

EventScopeCollector::LineResult EventScopeCollector::AddLine(std::string_view line) {
  std::string_view v = base::text::TrimSpace(line);
  constexpr std::array<std::string_view, 3> kKeep{"op", "target", "data"};
  auto scan = scanObject(v, kEventFields, kKeep);
  if (!scan.Valid) return {false, false};
  if (v.front() != '{' || !scan.Sure) {
    // Left to the decoder: rare lines, so building them costs nothing much.
    auto parsed = base::json::Parse(v);
    auto event = parsed.ok() ? DecodeEvent(std::move(parsed).value())
                             : base::Result<Event>(parsed.error());
    if (!event.ok()) return {true, false};
    Add(*event);
    return {true, true};
  }
  if (wholeStory_) return {true, true};
  // Only what Add looks at: the operation, the target and, when the target
  // names nothing, the data.
  Event e;
  const auto& [op, target, data] = scan.Kept;
  if (op && op->Kind == '"') e.Op = stringValue(op->Value);
  if (base::text::TrimSpace(e.Op).empty()) return {true, true};
  if (target && target->Kind == '{') {
    constexpr std::array<std::string_view, 2> kKindID{"kind", "id"};
    auto t = scanObject(target->Value, kTargetFields, kKindID);
    e.Target.emplace();
    if (t.Kept[0] && t.Kept[0]->Kind == '"') e.Target->Kind = stringValue(t.Kept[0]->Value);
    if (t.Kept[1] && t.Kept[1]->Kind == '"') e.Target->ID = stringValue(t.Kept[1]->Value);
  }
  if ((!e.Target || base::text::TrimSpace(e.Target->ID).empty()) && data && data->Kind == '{') {
    auto d = base::json::Parse(data->Value);
    if (d.ok()) e.Data = std::move(d).value();
  }
  Add(e);
  return {true, true};
}

base::Status EventParser::ForEachEvent(const std::string& path,
                                       const std::function<void(Event&&)>& fn) const {
  return ForEachEvent(path, [] { return true; }, fn);
}

base::Status EventParser::ForEachEvent(const std::string& path, const std::function<bool()>& want,
                                       const std::function<void(Event&&)>& fn) const {
  // Past its cap the log is refused unread: read through, a sparse one of
  // terabytes would hold its reader for hours.
  auto fd = base::files::OpenRegularUpTo(path, project::kMaxEventLogBytes);
  if (!fd.ok()) {
    const bool unreadable =
        fd.error().Is(&base::files::kErrNotRegular) || fd.error().Is(&base::files::kErrTooLarge);
    return base::Error::Wrap(
        unreadable ? "failed to read events.jsonl" : "failed to open events.jsonl", fd.error());
  }
  base::LineReader reader(fd->get());
  std::string raw;
  for (;;) {
    auto more = reader.Next(raw);
    if (!more.ok()) return base::Error::Wrap("failed to read events.jsonl", more.error());
    if (!*more) break;
    std::string_view line = base::text::TrimSpace(raw);
    if (line.empty()) continue;
    const bool wanted = want();
    if (!wanted && eventDecodes(line)) continue;
    auto parsed = base::json::Parse(line);
    base::Result<Event> event =
        parsed.ok() ? DecodeEvent(std::move(parsed).value()) : base::Result<Event>(parsed.error());
    if (!event.ok()) {
      return base::Error::Wrap("failed to parse line " + std::to_string(reader.LineNumber()),
                               event.error());
    }
    if (wanted) fn(std::move(event).value());
  }
  return base::Status::Ok();
}

base::Result<std::vector<Event>> EventParser::ParseEvents(const std::string& path) const {
  std::vector<Event> events;
  base::Status st = ForEachEvent(path, [&](Event&& e) { events.push_back(std::move(e)); });
  if (!st.ok()) return st.error();
  return events;
}

std::string normalizeTargetKind(std::string_view kind) {
  std::string lower = base::text::ToLower(base::text::TrimSpace(kind));
  return KindIndex(lower) >= 0 ? lower : std::string();
}

void EventScopeCollector::Add(const Event& event) {
  // Once an event has forced the whole story, nothing later can narrow it.
  if (wholeStory_) return;
  std::string_view op = base::text::TrimSpace(event.Op);
  if (op.empty()) return;
  std::string kind;
  std::string id;
  if (event.Target) {
    kind = normalizeTargetKind(event.Target->Kind);
    id = std::string(base::text::TrimSpace(event.Target->ID));
  }
  if (id.empty() && event.Data.is_object()) {
    for (const KindInfo& info : kKinds) {
      auto it = event.Data.find(std::string(info.dataKey));
      if (it != event.Data.end() && it->is_string()) {
        kind = std::string(info.kind);
        id = it->get<std::string>();  // taken as written, not trimmed
        break;
      }
    }
  }
  if (id.empty()) {
    // An event about a scene that cannot say which one may have touched any
    // scene: only the whole story is safe.
    if (op.find("scene") != std::string_view::npos) wholeStory_ = true;
    return;
  }
  int index = KindIndex(kind);
  if (index < 0) return;
  OrderedSet& set = sets_[static_cast<size_t>(index)];
  if (set.Seen.insert(id).second) set.Order.push_back(std::move(id));
}

Scope EventScopeCollector::Result() const {
  if (wholeStory_) return Scope::StoryScope();
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (!sets_[i].Order.empty()) return Scope{std::string(kKinds[i].kind), sets_[i].Order};
  }
  return Scope::StoryScope();
}

Scope ComputeScopeFromEvents(const std::vector<Event>& events) {
  EventScopeCollector collector;
  for (const Event& event : events) collector.Add(event);
  return collector.Result();
}

}  // namespace vesk::story
