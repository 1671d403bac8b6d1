// The snapshot command: record the current story state hash as a named
// snapshot in metadata/story-state.jsonl, and list or show the records of
// that log (named snapshots and the automatic ones of analyze alike).
#include <string>
#include <vector>

#include "base/json.h"
#include "base/ulid.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/project/layout.h"
#include "internal/story/graph.h"
#include "internal/story/state.h"

namespace vesk::cli {

namespace {

// The longest line the log readers accept, line feed excluded.
constexpr size_t kMaxStateLine = 65535;

// The log path comes from the loader's own layout; unlike the signals commands, no metadata
// directory is resolved first.
std::string stateLogPath(const project::Loader& loader) {
  return loader.GetLayout().StoryStateLog();
}

// recordTooLong: whether a record with this note would exceed what the log
// readers can read back. Such a line would make every later read of the log
// fail (list, show and the analyze command's change detection alike), so it is
// refused before anything is written.
bool recordTooLong(const std::string& note) {
  // Every field but the note has a fixed length (64, 26 and 20 characters), so the measured size
  // changes only with the note, which is measured after JSON escaping, where a control character
  // takes several bytes.
  story::StoryState probe;
  probe.Type = std::string(story::kStoryStateType);
  probe.Timestamp = "2006-01-02T15:04:05Z";
  probe.StateHash = std::string(64, '0');
  probe.SnapshotID = std::string(26, '0');
  probe.Note = note;
  base::json::Writer w;
  WriteJSON(w, probe);
  // Strictly greater: a line of exactly 65535 bytes, line feed not counted, is still accepted.
  return w.str().size() > kMaxStateLine;
}

// readStates: the records of the project's log; prints the error and returns
// false when it cannot be read.
bool readStates(const project::Loader& loader, std::vector<story::StoryState>& out) {
  // Every caller turns a false return into kExitData; the message is already written here.
  auto states = story::StoryStateParser().ParseStoryStates(stateLogPath(loader));
  if (!states.ok()) {
    (void)Err("Error: failed to parse story states: {}\n", states.error().Text());
    return false;
  }
  out = std::move(states).value();
  return true;
}

// Keys are written in byte order; list and show share this shape, while create reports its hash
// under storyStateHash instead.
void writeSnapshotJSON(base::json::Writer& w, const story::StoryState& s) {
  w.BeginObject();
  w.Key("note").String(s.Note);
  w.Key("snapshotId").String(s.SnapshotID);
  w.Key("stateHash").String(s.StateHash);
  w.Key("timestamp").String(s.Timestamp);
  w.EndObject();
}

int handleSnapshotCreate(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("snapshot create", "Create a story state snapshot");
  std::string note;
  fs->StringVar(&note, "note", "", "Optional note for the snapshot");
  // The flag set parses what StripProjectFormatFlags leaves, and ctx.Project is read only after
  // that call.
  if (auto exit = ParseFlagsOrExit(*fs, StripProjectFormatFlags(ctx, args), kExitUsage)) {
    return *exit;
  }
  // Checked before the project is opened or the story parsed, so an oversized note exits
  // kExitUsage without reading or writing anything.
  if (recordTooLong(note)) {
    (void)Err(
        "Error: note is too long: the record would exceed the {} bytes a story-state log line "
        "may hold\n",
        kMaxStateLine);
    return kExitUsage;
  }

  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;

  // A story that does not parse exits kExitNotFound, while a hash or save failure exits kExitData.
  auto graph = story::Parser().Parse(StoryGraphToRead(*loader, loader->ResolveStoryJSON()));
  if (!graph.ok()) {
    (void)Err("Error: failed to parse story: {}\n", graph.error().Text());
    return kExitNotFound;
  }
  story::StateHashComputer hasher;
  auto hash = hasher.ComputeStateHash(*graph);
  if (!hash.ok()) {
    (void)Err("Error: failed to compute state hash: {}\n", hash.error().Text());
    return kExitData;
  }
  // A fresh ULID for every create; it is not compared with the ids already in the log.
  std::string id = base::NewULID();
  base::Status saved = hasher.SaveStoryStateSnapshot(stateLogPath(*loader), *hash, id, note);
  if (!saved.ok()) {
    (void)Err("Error: failed to save snapshot: {}\n", saved.error().Text());
    return kExitData;
  }

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("note").String(note);
    w.Key("snapshotId").String(id);
    w.Key("storyStateHash").String(*hash);
    w.EndObject();
    (void)WriteEnvelope("snapshot create", w.str(), true, Layout::kIndented);
    return kExitOK;
  }
  // The id and the hash are produced by the program and printed as they are; only the note, which
  // the user typed, goes through OneLine.
  std::string text = "Snapshot created: " + id + "\nState hash: " + *hash + "\n";
  if (!note.empty()) text += "Note: " + OneLine(note) + "\n";
  (void)WriteOut(text);
  return kExitOK;
}

int handleSnapshotList(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("snapshot list", "List story state snapshots");
  int limit = 0;
  fs->IntVar(&limit, "limit", 0, "Limit number of snapshots to display (0 = all)");
  if (auto exit = ParseFlagsOrExit(*fs, StripProjectFormatFlags(ctx, args), kExitUsage)) {
    return *exit;
  }

  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  std::vector<story::StoryState> states;
  if (!readStates(*loader, states)) return kExitData;
  // The oldest records are kept: the log is in the order it was written.
  if (limit > 0 && states.size() > static_cast<size_t>(limit)) states.resize(limit);

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("count").Int(static_cast<int64_t>(states.size()));
    w.Key("snapshots").BeginArray();
    for (const auto& s : states) writeSnapshotJSON(w, s);
    w.EndArray();
    w.EndObject();
    (void)WriteEnvelope("snapshot list", w.str(), true, Layout::kIndented);
    return kExitOK;
  }
  if (states.empty()) {
    (void)WriteOut("No snapshots found\n");
    return kExitOK;
  }
  std::string text = fmt::format("Snapshots ({}):\n", states.size());
  for (const auto& s : states) {
    // An empty SnapshotID prints as <no-id>, so the line still starts with a marker before the
    // separator.
    text += fmt::format("  {} - {}\n", s.SnapshotID.empty() ? "<no-id>" : OneLine(s.SnapshotID),
                        OneLine(s.Timestamp));
    if (!s.Note.empty()) text += "    Note: " + OneLine(s.Note) + "\n";
    text += "    Hash: " + OneLine(s.StateHash) + "\n";
  }
  (void)WriteOut(text);
  return kExitOK;
}

int handleSnapshotShow(Context& ctx, const std::vector<std::string>& args) {
  constexpr std::string_view kUsage = "Usage: tavik-vesk snapshot show <snapshotId>\n";
  // This subcommand has no flag set: its arguments are read by position, and the id must come
  // first.
  if (args.empty()) {
    (void)WriteErr("Error: snapshot show requires a snapshot ID\n" + std::string(kUsage));
    return kExitUsage;
  }
  // Only the first argument is checked for help, so a help word after the id is not taken as a
  // request for the usage.
  if (IsHelpWord(args[0])) return PrintHelp(std::string(kUsage) + "\nShow a story state snapshot\n");
  const std::string& id = args[0];
  (void)StripProjectFormatFlags(ctx, std::vector<std::string>(args.begin() + 1, args.end()));

  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  std::vector<story::StoryState> states;
  if (!readStates(*loader, states)) return kExitData;
  const story::StoryState* found = nullptr;
  // The first record with the id wins and a later duplicate is never shown; an empty id argument
  // matches the first record whose SnapshotID is empty.
  for (const auto& s : states) {
    if (s.SnapshotID == id) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) {
    (void)Err("Error: snapshot not found: {}\n", OneLine(id));
    return kExitNotFound;
  }

  if (ctx.IsJSON()) {
    base::json::Writer w;
    // The data is the snapshot object itself, not nested under a key as signals show nests its
    // entry.
    writeSnapshotJSON(w, *found);
    (void)WriteEnvelope("snapshot show", w.str(), true, Layout::kIndented);
    return kExitOK;
  }
  std::string text = "Snapshot: " + OneLine(found->SnapshotID) +
                     "\nTimestamp: " + OneLine(found->Timestamp) +
                     "\nState hash: " + OneLine(found->StateHash) + "\n";
  if (!found->Note.empty()) text += "Note: " + OneLine(found->Note) + "\n";
  (void)WriteOut(text);
  return kExitOK;
}

}  // namespace

int HandleSnapshot(Context& ctx, const std::vector<std::string>& args) {
  constexpr std::string_view kUsage = "Usage: tavik-vesk snapshot <create|list|show> [flags]\n";
  // Every usage error of this command, missing or unknown subcommand, exits kExitUsage, where the
  // signals command uses kExitNotFound.
  if (args.empty()) {
    (void)WriteErr("Error: snapshot command requires a subcommand\n" + std::string(kUsage));
    return kExitUsage;
  }
  if (IsHelpWord(args[0])) {
    return PrintHelp(std::string(kUsage) + "\nManage story-state snapshots\n");
  }
  // The subcommand word is dropped before the handler runs; each handler receives only the words
  // after it.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "create") return handleSnapshotCreate(ctx, rest);
  if (args[0] == "list") return handleSnapshotList(ctx, rest);
  if (args[0] == "show") return handleSnapshotShow(ctx, rest);
  (void)Err("Error: unknown subcommand '{}'\nValid subcommands: create, list, show\n", args[0]);
  return kExitUsage;
}

}  // namespace vesk::cli
