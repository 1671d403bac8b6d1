#include "internal/story/state.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/lines.h"
#include "base/paths.h"
#include "base/sha.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/project/limits.h"
#include "internal/story/fountain.h"

namespace vesk::story {

namespace {

using base::Status;

base::Result<StoryState> DecodeStoryState(std::string_view line) {
  auto parsed = base::json::Parse(line);
  if (!parsed.ok()) return parsed.error();
  StoryState state;
  if (Status st = base::json::DecodeJSON(*parsed, state); !st.ok()) return st.error();
  return state;
}

// ReadStates: calls fn with every decodable record of the log in file order.
// A missing file reads as empty. A line longer than the reader takes is passed
// over like any other line that does not decode: one damaged line must not
// hide the records after it (or make an analysis think it never ran). A log
// past its cap is refused unread: read through, a sparse one of terabytes
// would hold its reader for hours.
template <class Fn>
Status ReadStates(const std::string& path, Fn fn) {
  auto fd = base::files::OpenRegularUpTo(path, project::kMaxStoryStateLogBytes);
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return Status::Ok();
    const bool unreadable =
        fd.error().Is(&base::files::kErrNotRegular) || fd.error().Is(&base::files::kErrTooLarge);
    return base::Error::Wrap(
        unreadable ? "failed to read story-state.jsonl" : "failed to open story-state.jsonl",
        fd.error());
  }
  base::LineReader reader(fd->get());
  std::string raw;
  for (;;) {
    auto more = reader.Next(raw);
    if (!more.ok() && more.error().Is(&base::kErrTooLong)) {
      if (Status skipped = reader.SkipLongLine(); !skipped.ok()) {
        return base::Error::Wrap("failed to read story-state.jsonl", skipped.error());
      }
      continue;
    }
    if (!more.ok()) return base::Error::Wrap("failed to read story-state.jsonl", more.error());
    if (!*more) break;
    std::string_view line = base::text::TrimSpace(raw);
    if (line.empty()) continue;
    auto state = DecodeStoryState(line);
    if (!state.ok()) continue;  // a damaged line does not hide the others
    if (state->Type != kStoryStateType) continue;
    fn(std::move(state).value());
  }
  return Status::Ok();
}

Status MakeParentDir(const std::string& path, const char* message) {
  std::string dir = base::paths::Dir(path);
  if (dir.empty() || dir == ".") return Status::Ok();
  // The metadata directory is written only as a directory of its own: a link
  // in its place would carry the log and the cache out of the project.
  if (Status s = base::files::MkdirAllReal(dir, 0755); !s.ok()) {
    return base::Error::Wrap(message, s.error());
  }
  return Status::Ok();
}

// ById indexes records by id; when two share an id the later one counts.
template <class T>
std::unordered_map<std::string_view, const T*> ById(const std::optional<std::vector<T>>& list) {
  std::unordered_map<std::string_view, const T*> index;
  if (!list) return index;
  index.reserve(list->size());
  for (const T& item : *list) index[item.ID] = &item;
  return index;
}

// Changed: ids of the current records (once each, in list order) that are new
// or differ from the previous record with the same id.
template <class T, class Same>
std::vector<std::string> Changed(const std::optional<std::vector<T>>& current,
                                 const std::optional<std::vector<T>>& previous, Same same) {
  std::vector<std::string> changed;
  if (!current) return changed;
  auto currentById = ById(current);
  auto previousById = ById(previous);
  std::unordered_set<std::string_view> listed;
  for (const T& item : *current) {
    if (!listed.insert(item.ID).second) continue;
    const T* now = currentById[item.ID];
    auto before = previousById.find(item.ID);
    if (before == previousById.end() || !same(*now, *before->second)) changed.push_back(item.ID);
  }
  return changed;
}

}  // namespace

std::string CanonicalStateText(const StoryGraph& graph) {
  const Story& story = graph.Story;
  base::json::Writer w;
  auto item = [](base::json::Writer& lw, const auto& record) { WriteJSON(lw, record); };
  w.BeginObject();
  w.Key("characters").List(story.Characters, item);
  w.Key("locations").List(story.Locations, item);
  w.Key("scenes").List(story.Scenes, item);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> StateHashComputer::ComputeStateHash(const StoryGraph& graph) const {
  return base::Sha256Hex(CanonicalStateText(graph));
}

base::Result<std::string> StateHashComputer::LoadPreviousStateHash(const std::string& path) const {
  auto state = LoadPreviousAnalysedState(path);
  if (!state.ok()) return state.error();
  return std::move(state->StateHash);
}

base::Result<StoryState> StateHashComputer::LoadPreviousAnalysedState(
    const std::string& path) const {
  StoryState last;
  Status st = ReadStates(path, [&](StoryState&& state) {
    // Only analyses record "this state was analysed": a named snapshot taken
    // after an edit must not make the next analysis skip that edit.
    if (state.StateHash.empty() || !state.SnapshotID.empty()) return;
    last = std::move(state);
  });
  if (!st.ok()) return st.error();
  return last;
}

base::Result<std::optional<StoryGraph>> StateHashComputer::LoadPreviousStoryGraph(
    const std::string& path) const {
  auto data = base::files::ReadRegularFileUpTo(path, project::kMaxGraphCacheBytes);
  if (!data.ok()) {
    if (data.error().IsNotExist()) return std::optional<StoryGraph>();
    return base::Error::Wrap("failed to read story graph cache", data.error());
  }
  auto graph = DecodeStoryGraph(*data);
  if (!graph.ok()) return base::Error::Wrap("failed to parse story graph cache", graph.error());
  return std::optional<StoryGraph>(std::move(graph).value());
}

Status StateHashComputer::SaveStoryGraphCache(const std::string& path,
                                              const StoryGraph& graph) const {
  if (Status s = MakeParentDir(path, "failed to create cache directory"); !s.ok()) return s;
  if (Status s = base::files::WriteFileAtomic(path, EncodeStoryGraphIndented(graph), 0644);
      !s.ok()) {
    return base::Error::Wrap("failed to write story graph cache", s.error());
  }
  return Status::Ok();
}

Status StateHashComputer::SaveStoryStateSnapshot(const std::string& path,
                                                 const std::string& stateHash,
                                                 const std::string& snapshotID,
                                                 const std::string& note) const {
  return appendState(path,
                     StoryState{std::string(kStoryStateType), base::Time::NowUTC().FormatRFC3339(),
                                stateHash, snapshotID, note, ""});
}

Status StateHashComputer::SaveStoryState(const std::string& path, const std::string& stateHash,
                                         const std::string& screenplayDigest) const {
  return appendState(path,
                     StoryState{std::string(kStoryStateType), base::Time::NowUTC().FormatRFC3339(),
                                stateHash, "", "", screenplayDigest});
}

Status StateHashComputer::appendState(const std::string& path, const StoryState& state) const {
  if (Status s = MakeParentDir(path, "failed to create metadata directory"); !s.ok()) return s;
  base::json::Writer w;
  WriteJSON(w, state);
  if (Status s = base::files::AppendLineUpTo(path, w.str(), project::kMaxStoryStateLogBytes);
      !s.ok()) {
    const bool openFailed = s.error().Message().starts_with("open ");
    return base::Error::Wrap(
        openFailed ? "failed to open story-state.jsonl" : "failed to write story state", s.error());
  }
  return Status::Ok();
}

base::Result<std::string> ScreenplayDigest(const std::string& path) {
  if (path.empty()) return std::string(kNoScreenplay);
  auto fd = OpenScreenplay(path);
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return std::string(kNoScreenplay);
    return fd.error();
  }
  base::Sha256 digest;
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = base::fd::Read(fd->get(), buf, path);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    digest.Update(std::string_view(buf.data(), *n));
  }
  return digest.HexDigest();
}

base::Result<std::vector<StoryState>> StoryStateParser::ParseStoryStates(
    const std::string& path) const {
  std::vector<StoryState> states;
  Status st = ReadStates(path, [&](StoryState&& state) { states.push_back(std::move(state)); });
  if (!st.ok()) return st.error();
  return states;
}

Scope ComputeScopeFromHashDelta(const StoryGraph& current, const StoryGraph* previous) {
  if (previous == nullptr) return Scope::StoryScope();
  const Story& now = current.Story;
  const Story& before = previous->Story;

  std::vector<std::string> scenes =
      Changed(now.Scenes, before.Scenes, [](const Scene& a, const Scene& b) {
        return a.Title == b.Title && a.Type == b.Type;
      });
  // A removed scene may have carried anything: analyse the whole story.
  if (before.Scenes) {
    auto currentScenes = ById(now.Scenes);
    for (const Scene& scene : *before.Scenes) {
      if (!currentScenes.contains(scene.ID)) return Scope::StoryScope();
    }
  }
  if (!scenes.empty()) return Scope{"scene", std::move(scenes)};

  std::vector<std::string> characters =
      Changed(now.Characters, before.Characters,
              [](const Character& a, const Character& b) { return a.Name == b.Name; });
  if (!characters.empty()) return Scope{"character", std::move(characters)};

  std::vector<std::string> locations =
      Changed(now.Locations, before.Locations,
              [](const Location& a, const Location& b) { return a.Name == b.Name; });
  if (!locations.empty()) return Scope{"location", std::move(locations)};
  return Scope::StoryScope();
}

}  // namespace vesk::story
