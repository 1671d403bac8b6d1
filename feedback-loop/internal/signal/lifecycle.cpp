/*
 * Turns a triage word into the event type it records by scanning the fixed kLifecycles table, and
 * builds the note stored with a lifecycle record, folding the until text into deferred ones only.
 * It also checks an until value strictly as an RFC 3339 date-time or full date, and words the
 * refusal of one that is neither. None of these functions keeps state, so they may be called in
 * any order.
 */
#include "internal/signal/lifecycle.h"

#include <fmt/format.h>

#include "base/time.h"
#include "internal/signal/signal.h"

namespace vesk::signal {

namespace {

// Pairs one triage word with the event type constant it records.
struct Lifecycle {
  std::string_view word;
  std::string_view eventType;
};

constexpr Lifecycle kLifecycles[] = {
    {"ack", kEventAcknowledged}, {"defer", kEventDeferred},   {"resolve", kEventResolved},
    {"ignore", kEventIgnored},   {"archive", kEventArchived},
};

}  // namespace

std::string_view LifecycleEventType(std::string_view word) {
  for (const Lifecycle& l : kLifecycles) {
    // Exact byte comparison, so "ACK" or "acknowledged" finds nothing and falls through to the
    // empty view.
    if (l.word == word) return l.eventType;
  }
  return {};
}

std::string LifecycleNote(std::string_view eventType, std::string_view note,
                          std::string_view until) {
  // Example: "deferred" with note "waiting" and until "2025-06-01" gives "waiting (until:
  // 2025-06-01)"; any other type returns the note unchanged, whatever until holds.
  if (eventType != kEventDeferred || until.empty()) return std::string(note);
  if (note.empty()) return fmt::format("until: {}", until);
  return fmt::format("{} (until: {})", note, until);
}

bool IsUntilTime(std::string_view until) {
  if (base::ParseRFC3339(until).ok()) return true;
  // A full date is the date-time's first ten characters; midnight in UTC
  // makes it a date-time the strict parser checks (month, day, leap years).
  constexpr size_t kFullDate = 10;
  // Any other length that failed the strict parse is refused here and never padded with a time.
  if (until.size() != kFullDate) return false;
  return base::ParseRFC3339(std::string(until) + "T00:00:00Z").ok();
}

std::optional<std::string> InvalidUntil(std::string_view name, std::string_view until) {
  // An empty until means none was given, so it is not an error.
  if (until.empty() || IsUntilTime(until)) return std::nullopt;
  return fmt::format(
      "invalid {} value '{}': want an RFC 3339 date or date-time (for example 2025-06-01 or "
      "2025-06-01T09:00:00Z)",
      name, until);
}

}  // namespace vesk::signal
