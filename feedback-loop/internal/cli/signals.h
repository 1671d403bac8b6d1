// The pieces of the `signals` and `signal` commands that do not touch the
// process: list filtering, the stored lifecycle note and the text reports.
// The handlers themselves are declared in commands.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/feedback/index.h"

namespace vesk::cli {

// SignalFilter: the four filters of `signals list`. An empty filter accepts
// every entry; comparisons are exact and case-sensitive.
struct SignalFilter {
  std::string State;
  std::string Severity;
  std::string Domain;
  // "kind:target" (split at the first ':') accepts an entry of that scope kind
  // whose targets hold the target; a value without ':' accepts an entry of any
  // kind whose targets hold the value. An entry without targets is never
  // accepted by a non-empty scope filter.
  std::string Scope;

  bool Accepts(const feedback::SignalEntry& entry) const;
};

// LifecycleEventType: the event type a `signal` subcommand records
// ("ack" -> "acknowledged", ...), or "" for any other text (case-sensitive).
std::string_view LifecycleEventType(std::string_view subcommand);

// LifecycleNote: the note stored with a lifecycle record. For "defer" with a
// non-empty `until` it is "<note> (until: <until>)", or "until: <until>" when
// the note is empty; otherwise the note as given. `until` is never parsed.
std::string LifecycleNote(std::string_view subcommand, std::string_view note,
                          std::string_view until);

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
