/*
 * Builds the error of a failed run: ToError joins Context and Message as "context: message", wraps
 * the optional cause under it and marks the result with kErrCLI. Text and WrapError both go
 * through ToError.
 */
#include "internal/cli/errors.h"

#include <utility>

namespace workbench::cli {

std::string CLIError::Text() const { return ToError().Text(); }

base::Error CLIError::ToError() const {
  std::string head = Context + ": " + Message;
  if (Err) return base::Error::Wrap(std::move(head), *Err).WithSentinel(&kErrCLI);
  return base::Error(std::move(head)).WithSentinel(&kErrCLI);
}

base::Error WrapError(std::string context, std::string message,
                      std::optional<base::Error> cause) {
  return CLIError{std::move(context), std::move(message), std::move(cause)}.ToError();
}

}  // namespace workbench::cli
