// The export command: documents for use outside the system, written bare
// (never in the result envelope) to standard output or to a file.
#include "internal/cli/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/write_target.h"
#include "internal/cli/command.h"
#include "internal/cli/commands.h"
#include "internal/cli/output.h"
#include "internal/project/kept_files.h"
#include "internal/project/layout.h"
#include "internal/cli/yaml_document.h"
#include "internal/project/limits.h"

namespace vesk::cli {

namespace {

// ---- Output -------------------------------------------------------------------

// What a document is for: Markdown is read by a person, so on standard output
// it goes through the terminal filter like every other text; JSON and YAML
// are read by programs and keep their bytes (their encoders escape controls).
enum class Reader { kProgram, kPerson };

// Output: where a document goes: standard output, or the place --out names,
// found once (base::files::WriteTarget) before anything is read, so the file
// judged by resolveOutput is the file written, whatever a link on the way
// names by the time the document is ready. A failure to find it is reported
// when the document would be written, after the project's data was read.
struct Output {
  std::string out;
  std::optional<base::Result<base::files::WriteTarget>> target;  // none: standard output
};

// writeDocument: `doc` to standard output or to the place `o` found.
// A file always gets the document's bytes unchanged. A regular or missing
// file is replaced whole through a temporary file in its directory (a crash
// leaves the old report or the new one, never a cut one), keeping the mode of
// the file it replaces (0644 for a new one). Anything else, a device or a
// FIFO such as /dev/stdout, is written directly, as a stream. A symbolic link
// is followed, through a chain of them and to a file not yet present alike,
// as the kernel follows one in a sticky, world-writable directory (never
// another user's link there): the file it names is written (created where it
// does not exist), never the link itself (/dev/stdout sent to a file is a
// link to that file, and the link is the system's). A loop of links is a
// file that cannot be created. A document that cannot be written whole, or a
// file that cannot be closed, is a failure: a truncated export must not look
// like a finished one.
int writeDocument(const Output& o, const std::string& doc, Reader reader) {
  if (!o.target) {
    base::Status written = reader == Reader::kPerson ? WriteOut(doc) : WriteOutBytes(doc);
    if (!written.ok()) {
      (void)Err("Error: failed to write output: {}\n", written.error().Text());
      return kExitData;
    }
    return kExitOK;
  }
  if (!o.target->ok()) {
    (void)Err("Error: failed to create output file: {}\n", o.target->error().Text());
    return kExitData;
  }
  const base::files::WriteTarget& target = **o.target;
  base::Status written;
  bool replace = true;
  if (target.IsStream()) {
    base::Result<std::optional<base::Fd>> fd = target.OpenStream();
    if (!fd.ok()) {
      (void)Err("Error: failed to create output file: {}\n", fd.error().Text());
      return kExitData;
    }
    // Nothing opened: a regular file took the name meanwhile, and is
    // replaced like one.
    if (fd->has_value()) {
      replace = false;
      written = base::fd::WriteAll((*fd)->get(), doc, o.out);
      if (int e = (*fd)->Close(); e != 0 && written.ok()) {
        written = base::Error::FromErrno("close", o.out, e);
      }
    }
  }
  if (replace) {
    const auto& existing = target.Existing();
    written = target.Replace(doc, existing && existing->isRegular ? existing->mode : 0644);
    if (!written.ok() && written.error().Message().starts_with("open ")) {
      (void)Err("Error: failed to create output file: {}\n", written.error().Text());
      return kExitData;
    }
  }
  if (!written.ok()) {
    (void)Err("Error: failed to write output: {}\n", written.error().Text());
    return kExitData;
  }
  return kExitOK;
}

// ---- Flags and project ----------------------------------------------------------

struct Options {
  std::string out;
  std::string format;  // the chosen format
};

// exportFormats: the formats `subcommand` writes.
const std::vector<std::string>& exportFormats(std::string_view subcommand) {
  static const std::vector<std::string> signals{"json", "yaml"};
  static const std::vector<std::string> coverage{"json", "yaml", "md"};
  static const std::vector<std::string> report{"md"};
  if (subcommand == "signals") return signals;
  if (subcommand == "coverage") return coverage;
  return report;
}

// parseOptions: flag set, pre-scan, parse, format check and choice. Returns nullopt
// to go on, else the status to exit with (after the usage, or the parse
// error).
std::optional<int> parseOptions(Context& ctx, const std::vector<std::string>& args,
                                std::string_view subcommand, std::string description,
                                std::string defaultFormat, std::string formatHelp, Options& opts) {
  auto fs = NewFlagSet(fmt::format("export {}", subcommand), std::move(description));
  std::string format;
  fs->StringVar(&opts.out, "out", "-", "Output file path (default: stdout)");
  fs->StringVar(&format, "format", std::move(defaultFormat), std::move(formatHelp));
  if (auto exit = ParseFlagsOrExit(*fs, StripProjectFormatFlags(ctx, args), kExitUsage)) {
    return exit;
  }
  // Asked for by either flag, a format the subcommand does not write is
  // refused before the project is read and any file made: written in
  // another format under the name asked for, it would pass for the document.
  if (subcommand == "report" &&
      (base::text::EqualFold(format, "pdf") || base::text::EqualFold(ctx.Format, "pdf"))) {
    (void)WriteErr("Error: PDF export is not yet implemented\n");
    return kExitUsage;
  }
  const std::vector<std::string>& formats = exportFormats(subcommand);
  if (!format.empty() && !CheckOneOf("format", "formats", format, formats)) return kExitUsage;
  // The global format's default, "text", asks for nothing in particular.
  if (!ctx.Format.empty() && ctx.Format != "text" &&
      !CheckOneOf("format", "formats", ctx.Format, formats)) {
    return kExitUsage;
  }
  opts.format = resolveExportFormat(subcommand, format, ctx.Format);
  return std::nullopt;
}

// resolveOutput: the place --out names, found once (see Output); one that
// names a file the project keeps (its story graph, its screenplay, anything in
// metadata/ or indexes/), however it is spelled, is refused before anything
// is read or written: the document would replace the file, and the signal
// log's acknowledgements and notes, or the story graph, would be lost.
// Returns the status to exit with, or nullopt to go on.
std::optional<int> resolveOutput(project::Loader& loader, Output& o) {
  if (o.out.empty() || o.out == "-") return std::nullopt;
  o.target = base::files::WriteTarget::Resolve(o.out);
  if (!o.target->ok()) return std::nullopt;
  std::optional<std::string> kept = project::KeptFileNamed(loader.GetLayout(), **o.target);
  if (!kept) return std::nullopt;
  (void)Err("Error: --out names a file of the project: {}\n", *kept);
  return kExitUsage;
}

// loadIndex: the project's feedback index as of its signal log now (the
// stored one brought up to the log, or one built from the log without saving
// it); prints the error and returns nullopt on failure.
std::optional<feedback::FeedbackState> loadIndex(project::Loader& loader) {
  const project::Layout layout = loader.GetLayout();
  std::string indexPath = layout.FeedbackIndex();
  // Without a metadata directory there is no log: the empty path reads as a
  // missing file.
  std::string metadata = loader.ResolveMetadataDir();
  std::string logPath = metadata.empty() ? "" : layout.SignalLog();
  auto state = LoadFeedbackIndex(indexPath, logPath);
  if (!state.ok()) {
    (void)Err("Error: failed to load feedback index: {}\n", state.error().Text());
    return std::nullopt;
  }
  return std::move(state).value();
}

int encodeFailure(std::string_view kind, const base::Error& err) {
  (void)Err("Error: failed to encode {}: {}\n", kind, err.Text());
  return kExitData;
}

// ---- Subcommands ----------------------------------------------------------------

int handleExportSignals(Context& ctx, const std::vector<std::string>& args) {
  Options opts;
  if (auto exit = parseOptions(ctx, args, "signals", "Export signals in various formats", "json",
                               "Output format (json|yaml)", opts)) {
    return *exit;
  }
  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  Output output{opts.out, std::nullopt};
  if (auto exit = resolveOutput(*loader, output)) return *exit;
  auto state = loadIndex(*loader);
  if (!state) return kExitData;

  if (opts.format == "yaml") {
    auto doc = renderSignalsYAML(*state);
    if (!doc.ok()) return encodeFailure("YAML", doc.error());
    return writeDocument(output, *doc, Reader::kProgram);
  }
  return writeDocument(output, renderSignalsJSON(*state), Reader::kProgram);
}

int handleExportCoverage(Context& ctx, const std::vector<std::string>& args) {
  Options opts;
  if (auto exit = parseOptions(ctx, args, "coverage", "Export coverage data in various formats",
                               "json", "Output format (json|yaml|md)", opts)) {
    return *exit;
  }
  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  Output output{opts.out, std::nullopt};
  if (auto exit = resolveOutput(*loader, output)) return *exit;
  AnalysisRuns runs = std::vector<nlohmann::json>{};
  if (std::string metadata = loader->ResolveMetadataDir(); !metadata.empty()) {
    auto read = readAnalysisRuns(loader->GetLayout().AnalysisDir());
    if (!read.ok()) {
      (void)Err("Error: failed to read analysis runs: {}\n", read.error().Text());
      return kExitData;
    }
    runs = std::move(read).value();
  }

  if (opts.format == "yaml") {
    auto doc = renderCoverageYAML(runs);
    if (!doc.ok()) return encodeFailure("YAML", doc.error());
    return writeDocument(output, *doc, Reader::kProgram);
  }
  if (opts.format == "md") {
    return writeDocument(output, renderCoverageMarkdown(runs), Reader::kPerson);
  }
  return writeDocument(output, renderCoverageJSON(runs), Reader::kProgram);
}

int handleExportReport(Context& ctx, const std::vector<std::string>& args) {
  Options opts;
  if (auto exit = parseOptions(ctx, args, "report", "Export analysis report in various formats",
                               "md", "Output format (md|pdf)", opts)) {
    return *exit;
  }
  auto loader = OpenProject(ctx.Project);
  if (!loader) return kExitNotFound;
  Output output{opts.out, std::nullopt};
  if (auto exit = resolveOutput(*loader, output)) return *exit;
  auto state = loadIndex(*loader);
  if (!state) return kExitData;
  return writeDocument(output, renderReportMarkdown(*state), Reader::kPerson);
}

// ---- Document helpers -------------------------------------------------------------

// textMember: obj[key] when obj is an object and the member is a text; else "".
std::string textMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

void yamlCounts(YamlDocument& doc, const std::map<std::string, int64_t>& counts) {
  if (counts.empty()) {
    doc.EmptyMap();
    return;
  }
  doc.BeginMap();
  for (const auto& [key, n] : counts) {
    doc.Key(key);
    doc.Int(n);
  }
  doc.EndMap();
}

void yamlEntry(YamlDocument& doc, const feedback::SignalEntry& e) {
  doc.BeginMap();
  doc.Key("signalid");
  doc.Text(e.SignalID);
  doc.Key("state");
  doc.Text(e.State);
  doc.Key("severity");
  doc.Text(e.Severity);
  doc.Key("domain");
  doc.Text(e.Domain);
  doc.Key("scope");
  doc.BeginMap();
  doc.Key("kind");
  doc.Text(e.Scope.Kind);
  doc.Key("targets");
  if (!e.Scope.Targets || e.Scope.Targets->empty()) {
    doc.EmptySeq();
  } else {
    doc.BeginSeq();
    for (const auto& t : *e.Scope.Targets) doc.Text(t);
    doc.EndSeq();
  }
  doc.EndMap();
  doc.Key("message");
  doc.Text(e.Message);
  doc.Key("provenance");
  doc.BeginMap();
  doc.Key("engine");
  doc.Text(e.Provenance.Engine);
  doc.Key("prompt");
  doc.Text(e.Provenance.Prompt);
  doc.Key("version");
  doc.Text(e.Provenance.Version);
  doc.EndMap();
  doc.Key("firstseen");
  doc.Time(e.FirstSeen.FormatRFC3339Nano());
  doc.Key("lastevent");
  doc.Time(e.LastEvent.FormatRFC3339Nano());
  doc.Key("eventcount");
  doc.Int(e.EventCount);
  doc.EndMap();
}

void markdownCounts(std::string& out, std::string_view heading,
                    const std::map<std::string, int64_t>& counts) {
  if (counts.empty()) return;
  out += fmt::format("### {}\n\n", heading);
  for (const auto& [key, n] : counts) out += fmt::format("- **{}**: {}\n", key, n);
  out += "\n";
}

}  // namespace

// ---- Public pieces ----------------------------------------------------------------

std::string resolveExportFormat(std::string_view subcommand, std::string_view flagFormat,
                                std::string_view contextFormat) {
  auto either = [&](std::string_view f) { return flagFormat == f || contextFormat == f; };
  if (subcommand == "report") return "md";
  if (either("yaml")) return "yaml";
  if (subcommand == "coverage" && either("md")) return "md";
  return "json";
}

base::Result<AnalysisRuns> readAnalysisRuns(const std::string& dir) {
  if (!base::files::Exists(dir)) return AnalysisRuns(std::vector<nlohmann::json>{});
  auto entries = base::files::ReadDir(dir);
  if (!entries.ok()) return entries.error();
  AnalysisRuns runs;
  for (const auto& entry : *entries) {
    if (entry.isDir || !entry.name.ends_with(".json")) continue;
    std::string path = dir + "/" + entry.name;
    // Only regular files: a pipe or device named *.json must not stall the
    // export.
    if (!base::files::IsRegular(path)) continue;
    // Nor one past a run record's size cap, which is named: it is no record
    // this program wrote, and is skipped unread like any unreadable one.
    auto data = base::files::ReadRegularFileUpTo(path, project::kMaxRunRecordBytes);
    if (!data.ok()) {
      if (data.error().Is(&base::files::kErrTooLarge)) (void)Err("Warning: {}\n", data.error().Text());
      continue;
    }
    auto parsed = base::json::Parse(*data);
    if (!parsed.ok() || !parsed->is_object()) continue;
    if (!runs) runs.emplace();
    runs->push_back(std::move(parsed).value());
  }
  return runs;
}

std::vector<const feedback::SignalEntry*> orderedEntries(const feedback::FeedbackState& state) {
  std::vector<const feedback::SignalEntry*> entries;
  entries.reserve(state.Signals.size());
  // The map is in identifier order; a stable sort keeps it among equal times.
  for (const auto& [id, entry] : state.Signals) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->FirstSeen < b->FirstSeen; });
  return entries;
}

std::string renderSignalsJSON(const feedback::FeedbackState& state) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("generatedAt").String(state.GeneratedAt.FormatRFC3339Nano());
  w.Key("signals").BeginArray();
  for (const auto* entry : orderedEntries(state)) WriteJSON(w, *entry);
  w.EndArray();
  w.Key("statistics");
  WriteJSON(w, state.Statistics);
  w.Key("version").String(state.Version);
  w.EndObject();
  return base::json::Indent(w.str()) + "\n";
}

base::Result<std::string> renderSignalsYAML(const feedback::FeedbackState& state) {
  YamlDocument doc;
  doc.BeginMap();
  doc.Key("generatedAt");
  doc.Time(state.GeneratedAt.FormatRFC3339Nano());
  doc.Key("signals");
  auto entries = orderedEntries(state);
  if (entries.empty()) {
    doc.EmptySeq();
  } else {
    doc.BeginSeq();
    for (const auto* entry : entries) yamlEntry(doc, *entry);
    doc.EndSeq();
  }
  doc.Key("statistics");
  doc.BeginMap();
  doc.Key("total");
  doc.Int(state.Statistics.Total);
  doc.Key("bystate");
  yamlCounts(doc, state.Statistics.ByState);
  doc.Key("byseverity");
  yamlCounts(doc, state.Statistics.BySeverity);
  doc.Key("bydomain");
  yamlCounts(doc, state.Statistics.ByDomain);
  doc.EndMap();
  doc.Key("version");
  doc.Text(state.Version);
  doc.EndMap();
  return doc.Finish();
}

std::string renderCoverageJSON(const AnalysisRuns& runs) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("analysisRuns");
  w.List(runs, [](base::json::Writer& wr, const nlohmann::json& run) { wr.Value(run); });
  w.Key("totalRuns").Int(runs ? static_cast<int64_t>(runs->size()) : 0);
  w.EndObject();
  return base::json::Indent(w.str()) + "\n";
}

base::Result<std::string> renderCoverageYAML(const AnalysisRuns& runs) {
  YamlDocument doc;
  doc.BeginMap();
  doc.Key("analysisRuns");
  if (!runs || runs->empty()) {
    doc.EmptySeq();
  } else {
    doc.BeginSeq();
    for (const auto& run : *runs) doc.Value(run);
    doc.EndSeq();
  }
  doc.Key("totalRuns");
  doc.Int(runs ? static_cast<int64_t>(runs->size()) : 0);
  doc.EndMap();
  return doc.Finish();
}

std::string renderCoverageMarkdown(const AnalysisRuns& runs) {
  size_t total = runs ? runs->size() : 0;
  std::string out = fmt::format("# Analysis Coverage Report\n\nTotal analysis runs: {}\n\n", total);
  if (total == 0) return out + "No analysis runs found.\n";
  out += "## Analysis Runs\n\n";
  for (size_t i = 0; i < total; ++i) {
    const nlohmann::json& run = (*runs)[i];
    nlohmann::json scope = run.is_object() && run.contains("scope") ? run["scope"] : nullptr;
    out += fmt::format("### Run {}\n\n", i + 1);
    out += fmt::format("- **Run ID**: `{}`\n", textMember(run, "runId"));
    out += fmt::format("- **Timestamp**: {}\n", textMember(run, "timestamp"));
    out += fmt::format("- **Scope**: {}\n\n", textMember(scope, "kind"));
  }
  return out;
}

std::string renderReportMarkdown(const feedback::FeedbackState& state) {
  std::string out = "# Ombrel Report\n\n";
  out += fmt::format("Generated at: {}\n\n", state.GeneratedAt.FormatRFC3339());
  out += fmt::format("## Statistics\n\n**Total Signals**: {}\n\n", state.Statistics.Total);
  markdownCounts(out, "By State", state.Statistics.ByState);
  markdownCounts(out, "By Severity", state.Statistics.BySeverity);
  markdownCounts(out, "By Domain", state.Statistics.ByDomain);
  out += "## Signals\n\n";
  auto entries = orderedEntries(state);
  if (entries.empty()) return out + "No signals found.\n";
  size_t n = 0;
  for (const auto* e : entries) {
    out += fmt::format("### Signal {}: {}\n\n", ++n, e->SignalID);
    out += fmt::format("- **State**: {}\n", e->State);
    out += fmt::format("- **Severity**: {}\n", e->Severity);
    out += fmt::format("- **Domain**: {}\n", e->Domain);
    out += fmt::format("- **Message**: {}\n", e->Message);
    out += fmt::format("- **First Seen**: {}\n", e->FirstSeen.FormatRFC3339());
    out += fmt::format("- **Last Event**: {}\n", e->LastEvent.FormatRFC3339());
    out += fmt::format("- **Event Count**: {}\n", e->EventCount);
    if (!e->Scope.Kind.empty()) out += fmt::format("- **Scope**: {}\n", e->Scope.Kind);
    out += "\n";
  }
  return out;
}

int HandleExport(Context& ctx, const std::vector<std::string>& args) {
  constexpr std::string_view kUsage = "Usage: tavik-vesk export <signals|coverage|report> [flags]\n";
  if (args.empty()) {
    (void)WriteErr("Error: export command requires a subcommand\n" + std::string(kUsage));
    return kExitUsage;
  }
  if (IsHelpWord(args[0])) {
    return PrintHelp(std::string(kUsage) + "\nProduce external consumables\n");
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "signals") return handleExportSignals(ctx, rest);
  if (args[0] == "coverage") return handleExportCoverage(ctx, rest);
  if (args[0] == "report") return handleExportReport(ctx, rest);
  (void)Err("Error: unknown subcommand '{}'\nValid subcommands: signals, coverage, report\n",
            args[0]);
  return kExitUsage;
}

}  // namespace vesk::cli
