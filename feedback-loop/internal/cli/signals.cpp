// The signals command: list, show, stats and rebuild-index over the feedback
// index of one project.
#include "internal/cli/signals.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/feedback/filter.h"
#include "internal/feedback/index.h"
#include "internal/project/layout.h"
#include "internal/project/loader.h"
#include "internal/signal/signal.h"

namespace vesk::cli {

namespace {

// joinTargets: the targets on one line, each shown as OneLine shows it.
std::string joinTargets(const std::vector<std::string>& targets) {
  // Each target goes through OneLine before the join, so a line feed inside one target shows as an
  // escape instead of breaking the comma-separated list; an empty vector gives an empty string,
  // though both callers get here only through hasTargets.
  std::vector<std::string> shown;
  shown.reserve(targets.size());
  for (const std::string& t : targets) shown.push_back(OneLine(t));
  return fmt::format("{}", fmt::join(shown, ", "));
}

// Targets is tested before it is dereferenced, and a set but empty list counts as no targets, so
// both reports leave the Scope line out instead of printing a kind with nothing after the colon.
bool hasTargets(const signal::Scope& scope) { return scope.Targets && !scope.Targets->empty(); }

// openSignalsProject: the project of a signals subcommand, located by its own
// -project flag, then the global one, then discovery; messages written.
std::optional<project::Loader> openSignalsProject(const Context& ctx,
                                                  const std::string& projectFlag) {
  // OpenProject writes its own message on failure, so callers only map an empty result to
  // kExitNotFound; rebuild-index calls this directly because it needs the loader itself.
  return OpenProject(ProjectPath(ctx, projectFlag));
}

// loadIndex: the steps list, show and stats share after their flags: the
// project, its metadata directory and the index of the log as it is now (the
// stored one brought up to the log, or one built in memory from the log). On failure the message is written
// and the exit status returned.
struct LoadedIndex {
  // Left default-constructed whenever Status is not kExitOK; every caller checks Status first and
  // reads State only on success.
  feedback::FeedbackState State;
  int Status = kExitOK;
};

LoadedIndex loadIndex(const Context& ctx, const std::string& projectFlag) {
  LoadedIndex out;
  auto loader = openSignalsProject(ctx, projectFlag);
  if (!loader) {
    out.Status = kExitNotFound;
    return out;
  }
  std::string metadataDir = loader->ResolveMetadataDir();
  // The readers do not create a missing metadata directory as rebuild-index does: with nothing to
  // read, it is reported as not found.
  if (metadataDir.empty()) {
    (void)WriteErr("Error: metadata directory not found\n");
    out.Status = kExitNotFound;
    return out;
  }
  const project::Layout layout(loader->GetProjectPath(), metadataDir);
  auto state = LoadFeedbackIndex(layout.FeedbackIndex(), layout.SignalLog());
  // A load failure exits kExitData, kept apart from the kExitNotFound of a missing project or
  // metadata directory.
  if (!state.ok()) {
    (void)Err("Error: failed to load index: {}\n", state.error().Text());
    out.Status = kExitData;
    return out;
  }
  out.State = std::move(state).value();
  return out;
}

int handleSignalsList(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("signals list", "List signals with optional filtering");
  std::string projectFlag;
  feedback::SignalFilter filter;
  fs->StringVar(&projectFlag, "project", "", "Path to VAZED project root");
  // Each flag writes straight into a field of the filter, so parsing fills it in place; a flag not
  // given leaves its field empty.
  fs->StringVar(&filter.State, "state", "",
                "Filter by state (detected, acknowledged, resolved, etc.)");
  fs->StringVar(&filter.Severity, "severity", "", "Filter by severity (low, medium, high)");
  fs->StringVar(&filter.Domain, "domain", "",
                "Filter by domain (structure, dialogue, character, etc.)");
  // Scope is not in the set check below, so a scope that matches nothing simply lists no signals.
  fs->StringVar(&filter.Scope, "scope", "", "Filter by scope (e.g., scene:scene-001)");
  // A set result is the exit status to stop with; an empty one lets the command go on.
  if (auto exit = ParseFlagsOrStop(*fs, args, kExitNotFound)) return *exit;
  // A value outside its set matches nothing, and "No signals found." would
  // read as a clean project.
  const std::pair<std::string_view, const std::string*> filters[] = {
      {"state", &filter.State}, {"severity", &filter.Severity}, {"domain", &filter.Domain}};
  // The field name is passed along with the value; the first value reported as unknown ends the
  // command with kExitNotFound.
  for (const auto& [field, value] : filters) {
    if (auto problem = signal::UnknownFilterValue(field, *value)) {
      (void)Err("Error: {}\n", *problem);
      return kExitNotFound;
    }
  }

  // Filters are checked before the project is opened, so a bad value fails the same way inside or
  // outside a project.
  LoadedIndex index = loadIndex(ctx, projectFlag);
  if (index.Status != kExitOK) return index.Status;

  // Listed in identifier order, which for identifiers made here is the order
  // in which the signals were first detected.
  std::vector<const feedback::SignalEntry*> matches;
  // Pointers into the loaded index are kept, not copies; they stay valid because index lives until
  // the function returns, past both outputs.
  for (const auto& [id, entry] : index.State.Signals) {
    if (filter.Accepts(entry)) matches.push_back(&entry);
  }

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("count").Int(static_cast<int64_t>(matches.size()));
    w.Key("signals").BeginArray();
    for (const feedback::SignalEntry* entry : matches) WriteJSON(w, *entry);
    w.EndArray();
    w.EndObject();
    (void)WriteEnvelope("signals list", w.str(), true, Layout::kCompact);
    return kExitOK;
  }
  (void)WriteOut(FormatSignalEntryList(matches));
  return kExitOK;
}

int handleSignalsShow(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("signals show", "Show details of a specific signal");
  std::string projectFlag;
  fs->StringVar(&projectFlag, "project", "", "Path to VAZED project root");
  if (auto exit = ParseFlagsOrStop(*fs, args, kExitNotFound)) return *exit;
  // The id is checked before the project is looked for.
  if (fs->Args().empty()) {
    (void)WriteErr(
        "Error: signal ID required\n"
        "Usage: tavik-vesk signals show <signalId> [flags]\n");
    return kExitNotFound;
  }
  // Only the first positional argument is used; any further ones are ignored.
  const std::string signalID = fs->Args().front();

  LoadedIndex index = loadIndex(ctx, projectFlag);
  if (index.Status != kExitOK) return index.Status;

  // Lookup is by exact id with no prefix matching, so a partial id is reported as not found.
  auto it = index.State.Signals.find(signalID);
  if (it == index.State.Signals.end()) {
    (void)Err("Error: signal '{}' not found\n", OneLine(signalID));
    return kExitNotFound;
  }
  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("signal");
    WriteJSON(w, it->second);
    w.EndObject();
    (void)WriteEnvelope("signals show", w.str(), true, Layout::kCompact);
    return kExitOK;
  }
  (void)WriteOut(FormatSignalEntry(it->second));
  return kExitOK;
}

int handleSignalsStats(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("signals stats", "Display signal statistics");
  std::string projectFlag;
  fs->StringVar(&projectFlag, "project", "", "Path to VAZED project root");
  if (auto exit = ParseFlagsOrStop(*fs, args, kExitNotFound)) return *exit;

  LoadedIndex index = loadIndex(ctx, projectFlag);
  if (index.Status != kExitOK) return index.Status;

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("statistics");
    WriteJSON(w, index.State.Statistics);
    w.EndObject();
    (void)WriteEnvelope("signals stats", w.str(), true, Layout::kCompact);
    return kExitOK;
  }
  (void)WriteOut(FormatStatistics(index.State.Statistics));
  return kExitOK;
}

int handleSignalsRebuildIndex(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("signals rebuild-index", "Rebuild feedback state index from signals.jsonl");
  std::string projectFlag;
  fs->StringVar(&projectFlag, "project", "", "Path to VAZED project root");
  if (auto exit = ParseFlagsOrStop(*fs, args, kExitNotFound)) return *exit;

  auto loader = openSignalsProject(ctx, projectFlag);
  if (!loader) return kExitNotFound;
  const std::string root = loader->GetProjectPath();
  if (root.empty()) {
    (void)WriteErr("Error: project path not set\n");
    return kExitNotFound;
  }
  std::string metadataDir = loader->ResolveMetadataDir();
  // Unlike the readers, a missing metadata directory is created at the layout's default place, so
  // a project without one can get its first index; failing to create it exits kExitData.
  if (metadataDir.empty()) {
    metadataDir = loader->GetLayout().MetadataDir();
    base::Status made = base::files::MkdirAllReal(metadataDir, 0755);
    if (!made.ok()) {
      (void)Err("Error: failed to create metadata directory: {}\n", made.error().Text());
      return kExitData;
    }
  }

  // Built and written under the signal log's lock, so a daemon or another
  // command rebuilding meanwhile can never put an older index over this one;
  // the index is replaced whole, so readers see the old index or the new one.
  const project::Layout layout(root, metadataDir);
  const std::string path = layout.FeedbackIndex();
  // RebuildIndex both builds from the log and writes the file at path, returning the state it
  // built; the counts reported below come from that state, not from rereading the file.
  auto state = feedback::Builder().RebuildIndex(layout.SignalLog(), path);
  if (!state.ok()) {
    // kErrIndexWrite separates a failure to write the index from one in reading or building from
    // the log; both exit kExitData and differ only in the message.
    if (state.error().Is(&feedback::kErrIndexWrite)) {
      (void)Err("Error: failed to write index: {}\n", state.error().Text());
    } else {
      (void)Err("Error: failed to build index: {}\n", state.error().Text());
    }
    return kExitData;
  }

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("indexPath").String(path);
    w.Key("rebuilt").Bool(true);
    // signalCount is the Total of the rebuilt statistics, the same number the text report prints.
    w.Key("signalCount").Int(state->Statistics.Total);
    w.EndObject();
    (void)WriteEnvelope("signals rebuild-index", w.str(), true, Layout::kCompact);
    return kExitOK;
  }
  (void)WriteOut(fmt::format("Index rebuilt successfully\n  Signals: {}\n  Index: {}\n",
                             state->Statistics.Total, path));
  return kExitOK;
}

// One entry of the dispatch table: a name as typed and the handler that gets the arguments after
// it.
struct Subcommand {
  std::string_view Name;
  Handler Run;
};

// Searched in order by exact name and the first match runs; the "Valid subcommands" text printed
// for an unknown name is written out separately and does not follow this table.
constexpr Subcommand kSignalsSubcommands[] = {
    {"list", &handleSignalsList},
    {"show", &handleSignalsShow},
    {"stats", &handleSignalsStats},
    {"rebuild-index", &handleSignalsRebuildIndex},
};

}  // namespace

std::string FormatSignalEntryList(const std::vector<const feedback::SignalEntry*>& entries) {
  if (entries.empty()) return "No signals found.\n";
  std::string out = fmt::format("Found {} signal(s):\n\n", entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const feedback::SignalEntry& e = *entries[i];
    // Added before each block but the first, so the report ends with the last Message line and no
    // trailing blank line.
    if (i > 0) out += "\n";
    out += fmt::format("[{}] {}\n", i + 1, OneLine(e.SignalID));
    out += fmt::format("     State: {} | Severity: {} | Domain: {}\n", OneLine(e.State),
                       OneLine(e.Severity), OneLine(e.Domain));
    if (hasTargets(e.Scope)) {
      out += fmt::format("     Scope: {}: {}\n", OneLine(e.Scope.Kind),
                         joinTargets(*e.Scope.Targets));
    }
    out += fmt::format("     Message: {}\n", OneLine(e.Message));
  }
  return out;
}

std::string FormatSignalEntry(const feedback::SignalEntry& e) {
  std::string out = fmt::format("Signal: {}\n", OneLine(e.SignalID));
  out += fmt::format("  State: {}\n  Severity: {}\n  Domain: {}\n", OneLine(e.State),
                     OneLine(e.Severity), OneLine(e.Domain));
  if (hasTargets(e.Scope)) {
    out += fmt::format("  Scope: {}: {}\n", OneLine(e.Scope.Kind), joinTargets(*e.Scope.Targets));
  }
  out += fmt::format("  Message: {}\n", OneLine(e.Message));
  // The times are formatted by the program and not passed through OneLine; every other field here
  // is project text and is.
  out += fmt::format("  First seen: {}\n  Last event: {}\n  Event count: {}\n",
                     e.FirstSeen.FormatRFC3339(), e.LastEvent.FormatRFC3339(), e.EventCount);
  // The provenance line appears only when an engine is recorded; a version without an engine is
  // never shown.
  if (!e.Provenance.Engine.empty()) {
    out += fmt::format("  Provenance: {}", OneLine(e.Provenance.Engine));
    if (!e.Provenance.Version.empty()) {
      out += fmt::format(" (version: {})", OneLine(e.Provenance.Version));
    }
    out += "\n";
  }
  return out;
}

std::string FormatStatistics(const feedback::Statistics& statistics) {
  std::string out = fmt::format("Signal Statistics:\n  Total signals: {}\n", statistics.Total);
  // Appends to out through the capture; a map with no keys adds neither its heading nor a blank
  // line.
  auto section = [&out](std::string_view heading, const std::map<std::string, int64_t>& counts) {
    if (counts.empty()) return;
    out += fmt::format("\n  {}:\n", heading);
    for (const auto& [key, n] : counts) out += fmt::format("    {}: {}\n", OneLine(key), n);
  };
  // The sections always come in this order, state, severity, domain, whatever keys they hold.
  section("By state", statistics.ByState);
  section("By severity", statistics.BySeverity);
  section("By domain", statistics.ByDomain);
  return out;
}

int HandleSignals(Context& ctx, const std::vector<std::string>& args) {
  constexpr std::string_view kUsage =
      "Usage: tavik-vesk signals <list|show|stats|rebuild-index> [flags] [arguments]\n";
  // No arguments and an unknown subcommand both exit kExitNotFound here, like the subcommands' own
  // flag errors.
  if (args.empty()) {
    (void)WriteErr("Error: signals command requires subcommand\n" + std::string(kUsage));
    return kExitNotFound;
  }
  // Only the first word is checked for help; a help word after a subcommand is left to that
  // subcommand's parsing.
  if (IsHelpWord(args.front())) {
    return PrintHelp(std::string(kUsage) + "\nInspect and query signals\n");
  }
  for (const Subcommand& sub : kSignalsSubcommands) {
    if (sub.Name == args.front()) {
      // The subcommand name is dropped, so each handler parses only its own flags and arguments.
      return sub.Run(ctx, std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  (void)Err("Error: unknown subcommand '{}'\nValid subcommands: list, show, stats, rebuild-index\n",
            args.front());
  return kExitNotFound;
}

}  // namespace vesk::cli
