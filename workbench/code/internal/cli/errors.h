// The error of a failed tavik-tools run (and of a failed daemon submission).
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"

namespace workbench::cli {

// Marks every error built from a CLIError.
inline const base::Sentinel kErrCLI{"tavik-tools run failed"};

// Marks a daemon answer refused with the error code "BUSY": its analysis
// queue had a job already. The text stays the daemon's ("BUSY: ...").
inline const base::Sentinel kErrDaemonBusy{"daemon busy"};

// CLIError: Context names the failed run, Message is what the tool said (its
// whole output, trimmed) or a fixed description, Err the cause when there is
// one. The views show the text, so the tool's own words must stay in it: a
// missing stored analysis is recognised by them.
struct CLIError {
  std::string Context;
  std::string Message;
  std::optional<base::Error> Err;

  // "context: message: cause", or "context: message" without a cause.
  std::string Text() const;
  // As a base::Error whose cause is Err, marked with kErrCLI.
  base::Error ToError() const;
};

// WrapError: CLIError{context, message, cause}.ToError().
base::Error WrapError(std::string context, std::string message,
                      std::optional<base::Error> cause);

}  // namespace workbench::cli
