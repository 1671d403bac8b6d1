// The documents of the export command, apart from the command itself
// (HandleExport in commands.h), so they can be checked on their own.
//
//   signals  the feedback index as JSON or YAML
//   coverage the analysis run records as JSON, YAML or Markdown
//   report   a Markdown summary of the feedback index
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "internal/feedback/index.h"

namespace vesk::cli {

// AnalysisRuns: run records as read, in file-name order. Absent (nullopt) when
// the analysis directory exists but yields no run, which the JSON coverage
// document writes as null; present and empty when there is no directory.
using AnalysisRuns = std::optional<std::vector<nlohmann::json>>;

// resolveExportFormat: the format of `subcommand` ("signals", "coverage",
// "report") from its own -format flag and the global format, once both are
// known to name formats it writes (the command refuses any other value, PDF
// in any letter case included, before it reads the project):
//   signals  "yaml" if either is "yaml", else "json"
//   coverage "yaml" if either is "yaml", else "md" if either is "md", else "json"
//   report   "md"
// An empty value, and the global default "text", choose nothing.
std::string resolveExportFormat(std::string_view subcommand, std::string_view flagFormat,
                                std::string_view contextFormat);

// readAnalysisRuns: the JSON objects of the regular files "*.json" directly in
// `dir`, in ascending name order. Sub-directories, other names and files that
// cannot be read or are not a JSON object are passed over silently. A missing
// directory gives an empty list. Errors: the directory cannot be listed.
base::Result<AnalysisRuns> readAnalysisRuns(const std::string& dir);

// orderedEntries: the index's entries by first-seen time, earliest first;
// equal times in identifier order.
std::vector<const feedback::SignalEntry*> orderedEntries(const feedback::FeedbackState& state);

// The documents, each complete with its final new line. The YAML renderers
// fail with the emitter's message; the others cannot fail.
std::string renderSignalsJSON(const feedback::FeedbackState& state);
base::Result<std::string> renderSignalsYAML(const feedback::FeedbackState& state);
std::string renderCoverageJSON(const AnalysisRuns& runs);
base::Result<std::string> renderCoverageYAML(const AnalysisRuns& runs);
std::string renderCoverageMarkdown(const AnalysisRuns& runs);
std::string renderReportMarkdown(const feedback::FeedbackState& state);

}  // namespace vesk::cli
