// The lifecycle vocabulary shared by the `signal` command and the daemon's
// lifecycle methods: which event type a triage word records, and the note
// stored with the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::signal {

// LifecycleEventType: the event type a lifecycle word records ("ack" ->
// "acknowledged", "defer" -> "deferred", "resolve" -> "resolved", "ignore" ->
// "ignored", "archive" -> "archived"), or "" for any other text
// (case-sensitive).
std::string_view LifecycleEventType(std::string_view word);

// LifecycleNote: the note stored with a lifecycle record of `eventType`. For
// "deferred" with a non-empty `until` it is "<note> (until: <until>)", or
// "until: <until>" when the note is empty; otherwise the note as given.
// `until` is never parsed; callers that ignore a blank until pass "".
std::string LifecycleNote(std::string_view eventType, std::string_view note,
                          std::string_view until);

// IsUntilTime: whether `until` is an RFC 3339 date-time
// ("2025-06-01T09:00:00Z", "2025-06-01T09:00:00+02:00") or an RFC 3339 full
// date ("2025-06-01"), strictly, with real months and days.
bool IsUntilTime(std::string_view until);

// InvalidUntil: why a non-empty `until` that is not IsUntilTime is refused,
// `name` being how the caller's input calls it ("--until", "until"):
// "invalid --until value 'tomorrow': want an RFC 3339 date or date-time (for
// example 2025-06-01 or 2025-06-01T09:00:00Z)". Nothing for an empty or a
// valid `until`. The date is stored for people and tools to act on: one that
// is no date would be recorded as if it were.
std::optional<std::string> InvalidUntil(std::string_view name, std::string_view until);

}  // namespace vesk::signal
