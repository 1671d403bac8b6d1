// The text reports of the `signals` command, which do not touch the process.
// The handlers themselves are declared in commands.h; list filtering is
// feedback::SignalFilter and the lifecycle vocabulary is in signal/lifecycle.h.
#pragma once

#include <string>
#include <vector>

#include "internal/feedback/index.h"

namespace vesk::cli {

// Text reports, each ending with a line feed.
//
// FormatSignalEntryList: "Found N signal(s):", an empty line, then one block
// per entry ("[i] id", state/severity/domain, scope when it has targets,
// message), blocks separated by an empty line; "No signals found." when none.
std::string FormatSignalEntryList(const std::vector<const feedback::SignalEntry*>& entries);
// FormatSignalEntry: the `signals show` report of one entry; times as RFC 3339
// without fractional seconds, in the offset they carry.
std::string FormatSignalEntry(const feedback::SignalEntry& entry);
// FormatStatistics: the total, then each non-empty count map under its
// heading with its keys in byte order.
std::string FormatStatistics(const feedback::Statistics& statistics);

}  // namespace vesk::cli
