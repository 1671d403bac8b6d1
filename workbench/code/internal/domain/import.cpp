/*
 * Maps the import wizard's step and status enums to their display text. A value outside the
 * enumerators, which a cast can produce, matches no case and falls through to "Unknown".
 */
#include "internal/domain/import.h"

namespace workbench::domain {

std::string_view String(ImportStep step) {
  switch (step) {
    case ImportStep::kFileSelection:
      return "File Selection";
    case ImportStep::kTitleInput:
      return "Title Input";
    case ImportStep::kDestinationConfirmation:
      return "Destination Confirmation";
    case ImportStep::kCollisionResolution:
      return "Collision Resolution";
    case ImportStep::kExecution:
      return "Execution";
    case ImportStep::kResult:
      return "Result";
  }
  // With no default label, every enumerator has its own case and any other integer value reaches
  // this return.
  return "Unknown";
}

std::string_view String(ImportStatus status) {
  switch (status) {
    case ImportStatus::kInProgress:
      return "In Progress";
    case ImportStatus::kSuccess:
      return "Success";
    case ImportStatus::kFailed:
      return "Failed";
  }
  return "Unknown";
}

}  // namespace workbench::domain
