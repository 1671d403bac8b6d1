// The events command: lists the semantic events of metadata/events.jsonl with
// optional filters, or validates that log. It only reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/project/layout.h"
#include "internal/story/event.h"
#include "internal/validate/validate.h"

namespace vesk::cli {

namespace {

// EventsPath: the event log's path when the project has one, else "".
std::string EventsPath(project::Loader& loader) {
  auto files = loader.ResolveOptionalMetadataFiles();
  auto it = files.find(std::string(project::kEventLogName));
  return it == files.end() ? std::string() : it->second;
}

// MatchesTarget: `filter` is "<kind>:<id>", split at its first colon (an id
// may hold colons). Without a colon there is nothing to match and every event
// passes. The kind matches without regard to case, the id exactly.
bool MatchesTarget(const story::Event& e, std::string_view filter) {
  size_t colon = filter.find(':');
  if (colon == std::string_view::npos) return true;
  if (!e.Target) return false;
  return base::text::EqualFold(e.Target->Kind, filter.substr(0, colon)) &&
         e.Target->ID == filter.substr(colon + 1);
}

// checkEventFilters: an op filter must have the shape of an op and a target
// filter must name a kind and an id: a value that can match nothing would
// list nothing, and one without its colon would list every event, either way
// as if the log had been searched for it. Prints the error and returns false.
bool checkEventFilters(std::string_view op, std::string_view target) {
  if (!op.empty() && !validate::IsValidOp(op)) {
    (void)Err("Error: invalid op '{}' (expected dotted lower-case tokens, such as "
              "bot.analyze.scene)\n",
              op);
    return false;
  }
  if (target.empty()) return true;
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) {
    (void)Err("Error: invalid target '{}' (expected <kind>:<id>, such as scene:scene-001)\n",
              target);
    return false;
  }
  return validate::IsAllowedTargetKind(target.substr(0, colon)) ||
         CheckOneOf("target kind", "kinds", target.substr(0, colon), validate::TargetKinds());
}

std::string EventsText(const std::vector<story::Event>& shown, size_t total) {
  std::string out = fmt::format("Events: {} (showing {})\n", total, shown.size());
  size_t n = 0;
  for (const story::Event& e : shown) {
    out += fmt::format("\nEvent {}:\n", ++n);
    out += fmt::format("  Schema: {}\n", OneLine(e.SchemaVersion));
    out += fmt::format("  Event ID: {}\n", OneLine(e.EventID));
    out += fmt::format("  Timestamp: {}\n", OneLine(e.TS));
    out += fmt::format("  Op: {}\n", OneLine(e.Op));
    if (!e.Status.empty()) out += fmt::format("  Status: {}\n", OneLine(e.Status));
    if (e.Target) {
      out += fmt::format("  Target: {}:{}\n", OneLine(e.Target->Kind), OneLine(e.Target->ID));
    }
    if (e.Data.is_object()) out += "  Data: " + OneLine(base::text::FormatValue(e.Data)) + "\n";
  }
  return out;
}

int handleEventsList(Context& ctx, const std::vector<std::string>& args) {
  auto fs = NewFlagSet("events list", "List semantic events");
  int64_t limit = 0;
  std::string op;
  std::string target;
  fs->Int64Var(&limit, "limit", 0, "Limit number of events to display (0 = all)");
  fs->StringVar(&op, "op", "", "Filter by operation type");
  fs->StringVar(&target, "target", "", "Filter by target (format: <kind>:<id>)");
  std::vector<std::string> rest = StripProjectFormatFlags(ctx, args);
  if (auto exit = ParseFlagsOrExit(*fs, rest, kExitUsage)) return *exit;
  if (!checkEventFilters(op, target)) return kExitUsage;

  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;

  std::string path = EventsPath(*loader);
  if (path.empty()) {
    if (ctx.IsJSON()) {
      (void)WriteEnvelope("events list", R"({"count":0,"events":[]})", true, Layout::kCompact);
    } else {
      (void)WriteOut("No events.jsonl found (optional file)\nEvents: 0\n");
    }
    return kExitOK;
  }

  // Only what is shown is kept: the rest of the log is checked and counted
  // as it goes by, so a long log costs no memory.
  const size_t wanted = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
  size_t total = 0;
  std::vector<story::Event> shown;
  base::Status read = story::EventParser().ForEachEvent(
      path,
      [&] {
        ++total;
        return shown.size() < wanted;
      },
      [&](story::Event&& e) {
        if (!op.empty() && e.Op != op) return;
        if (!target.empty() && !MatchesTarget(e, target)) return;
        shown.push_back(std::move(e));
      });
  if (!read.ok()) {
    (void)Err("Error: failed to parse events: {}\n", read.error().Text());
    return kExitData;
  }

  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("count").Uint(shown.size());
    w.Key("events");
    // Nothing shown is written as null, also for a log without events.
    if (shown.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const story::Event& e : shown) story::WriteJSON(w, e);
      w.EndArray();
    }
    w.Key("total").Uint(total);
    w.EndObject();
    (void)WriteEnvelope("events list", w.str(), true, Layout::kCompact);
    return kExitOK;
  }
  (void)WriteOut(EventsText(shown, total));
  return kExitOK;
}

void WriteStringArray(base::json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

int handleEventsValidate(Context& ctx, const std::vector<std::string>& args) {
  // No flags: only the project and format words mean anything here.
  std::vector<std::string> rest = StripProjectFormatFlags(ctx, args);
  if (!rest.empty() && IsHelpWord(rest.front())) {
    return PrintHelp("Usage: tavik-vesk events validate\n\nValidate metadata/events.jsonl\n");
  }
  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;

  std::string path = EventsPath(*loader);
  if (path.empty()) {
    if (ctx.IsJSON()) {
      (void)WriteEnvelope(
          "events validate",
          R"json({"lineCount":0,"message":"events.jsonl not found (optional file)","valid":true})json",
          true, Layout::kCompact);
    } else {
      (void)WriteOut("✓ events.jsonl not found (optional file)\n");
    }
    return kExitOK;
  }

  validate::ValidationResult r = validate::ValidateEvents(path);
  if (ctx.IsJSON()) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("errors");
    WriteStringArray(w, r.Errors);
    w.Key("lineCount").Int(r.LineCount);
    w.Key("valid").Bool(r.Valid);
    w.Key("warnings");
    WriteStringArray(w, r.Warnings);
    w.EndObject();
    (void)WriteEnvelope("events validate", w.str(), r.Valid, Layout::kCompact);
  } else if (r.Valid) {
    (void)Out("✓ events.jsonl is valid ({} lines)\n", r.LineCount);
  } else {
    std::string out = "✗ events.jsonl validation failed\n";
    for (const auto& e : r.Errors) out += "  Error: " + OneLine(e) + "\n";
    for (const auto& w : r.Warnings) out += "  Warning: " + w + "\n";
    (void)WriteOut(out);
  }
  return r.Valid ? kExitOK : kExitNotFound;
}

}  // namespace

int HandleEvents(Context& ctx, const std::vector<std::string>& args) {
  constexpr std::string_view kUsage = "Usage: tavik-vesk events <list|validate> [flags]\n";
  if (args.empty()) {
    (void)WriteErr("Error: events command requires a subcommand\n" + std::string(kUsage));
    return kExitUsage;
  }
  if (IsHelpWord(args[0])) return PrintHelp(std::string(kUsage) + "\nInspect semantic events\n");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "list") return handleEventsList(ctx, rest);
  if (args[0] == "validate") return handleEventsValidate(ctx, rest);
  (void)Err("Error: unknown subcommand '{}'\nValid subcommands: list, validate\n", args[0]);
  return kExitUsage;
}

}  // namespace vesk::cli
