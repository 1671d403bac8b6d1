// The import wizard's records and the configuration's overwrite policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace workbench::domain {

// ImportStep: the wizard's six steps. Values outside the table are possible
// (the type is an integer) and print as "Unknown".
enum class ImportStep : int {
  kFileSelection = 0,
  kTitleInput = 1,
  kDestinationConfirmation = 2,
  kCollisionResolution = 3,
  kExecution = 4,
  kResult = 5,
};

// String: "File Selection", "Title Input", "Destination Confirmation",
// "Collision Resolution", "Execution", "Result", or "Unknown".
std::string_view String(ImportStep step);

// ImportStatus: the outcome of an import run; a new import starts in progress.
enum class ImportStatus : int {
  kInProgress = 0,
  kSuccess = 1,
  kFailed = 2,
};

// String: "In Progress", "Success", "Failed", or "Unknown".
std::string_view String(ImportStatus status);

// OverwritePolicy: "prompt", "overwrite" or "rename". The configuration
// normalises every other value to "prompt".
using OverwritePolicy = std::string;
inline constexpr std::string_view kOverwritePrompt = "prompt";
inline constexpr std::string_view kOverwriteOverwrite = "overwrite";
inline constexpr std::string_view kOverwriteRename = "rename";

// ImportState: one wizard's progress, changed only on the UI thread.
struct ImportState {
  ImportStep Step = ImportStep::kFileSelection;
  std::string InputPath;   // the accepted screenplay file, normalised
  std::string Title;       // exactly as entered, not trimmed
  std::string OutputPath;  // the package directory the import writes
  ImportStatus Status = ImportStatus::kInProgress;
  std::vector<std::string> Logs;     // the last non-empty lines the run logged, in order
  std::optional<base::Error> Error;  // the run's error when it failed
  // GitError: why a successful run's package is not under git; none when it
  // is.
  std::optional<base::Error> GitError;
  bool OverwriteConfirmed = false;
  std::string SuggestedNewPath;  // left empty
};

}  // namespace workbench::domain
