// The signal command: appends one lifecycle record (ack, defer, resolve,
// ignore, archive) for a signal the log already holds.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/project/layout.h"
#include "internal/signal/lifecycle.h"
#include "internal/signal/log.h"
#include "internal/signal/signal.h"

namespace vesk::cli {

int HandleSignal(Context& ctx, const std::vector<std::string>& args) {
  constexpr std::string_view kDescription = "Mutate signal lifecycle";
  auto fs = NewFlagSet("signal", std::string(kDescription));
  std::string note;
  std::string until;
  fs->StringVar(&note, "note", "", "Optional note for the lifecycle event");
  fs->StringVar(&until, "until", "", "Defer until date-time (for defer subcommand)");
  // A help word in place of the subcommand or the signal id asks for the
  // usage; it is not a signal to look for.
  for (size_t i = 0; i < args.size() && i < 2; ++i) {
    if (IsHelpWord(args[i])) {
      return PrintHelp(CommandUsageText(*fs, kDescription));
    }
  }
  if (args.size() < 2) {
    (void)WriteErr(
        "Error: signal command requires subcommand and signalId\n"
        "Usage: tavik-vesk signal <ack|defer|resolve|ignore|archive> <signalId> "
        "[--note \"<text>\"]\n");
    return kExitNotFound;
  }
  const std::string& subcommand = args[0];
  const std::string eventType(signal::LifecycleEventType(subcommand));
  if (eventType.empty()) {
    (void)Err(
        "Error: unknown subcommand '{}'\nValid subcommands: ack, defer, resolve, ignore, archive\n",
        subcommand);
    return kExitNotFound;
  }
  const std::string& signalID = args[1];

  if (auto exit = ParseFlagsOrExit(*fs, std::vector<std::string>(args.begin() + 2, args.end()),
                                   kExitNotFound)) {
    return *exit;
  }
  // The date is stored as text for people and tools to act on: one that is
  // no date would be recorded as if it were.
  if (eventType == signal::kEventDeferred) {
    if (auto problem = signal::InvalidUntil("--until", until)) {
      (void)Err("Error: {}\n", *problem);
      return kExitNotFound;
    }
  }

  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  std::string metadataDir = loader->ResolveMetadataDir();
  if (metadataDir.empty()) {
    (void)WriteErr("Error: metadata directory not found\n");
    return kExitNotFound;
  }
  const std::string logPath = project::Layout(loader->GetProjectPath(), metadataDir).SignalLog();

  auto exists = signal::SignalExists(logPath, signalID);
  if (!exists.ok()) {
    (void)Err("Error: failed to check signal existence: {}\n", exists.error().Text());
    return kExitData;
  }
  if (!*exists) {
    (void)Err("Error: signal '{}' not found\n", OneLine(signalID));
    return kExitNotFound;
  }

  const std::string storedNote = signal::LifecycleNote(eventType, note, until);
  base::Status written =
      signal::SignalGenerator().WriteSignalEvent(logPath, signalID, eventType, storedNote);
  if (!written.ok()) {
    // A record the log's readers could not read back is refused before
    // anything is written; that is the caller's input, not a failing disk.
    if (written.error().Is(&signal::kErrRecordTooLong)) {
      (void)Err(
          "Error: note is too long: the record would exceed the {} bytes a signal log "
          "line may hold\n",
          signal::kMaxLineBytes);
      return kExitNotFound;
    }
    // The log's own text may already start with the same words; say them once.
    constexpr std::string_view kPrefix = "failed to write signal event: ";
    std::string cause = written.error().Text();
    if (cause.starts_with(kPrefix)) cause.erase(0, kPrefix.size());
    (void)Err("Error: failed to write signal event: {}\n", cause);
    return kExitData;
  }

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("eventType").String(eventType);
    w.Key("note").String(storedNote);
    w.Key("signalId").String(signalID);
    w.Key("subcommand").String(subcommand);
    w.EndObject();
    (void)WriteEnvelope("signal", w.str(), true, Layout::kCompact);
    return kExitOK;
  }
  std::string out = fmt::format("Signal {}: {}\n", OneLine(signalID), eventType);
  if (!storedNote.empty()) out += fmt::format("Note: {}\n", OneLine(storedNote));
  (void)WriteOut(out);
  return kExitOK;
}

}  // namespace vesk::cli
