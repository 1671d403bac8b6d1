// The lifecycle vocabulary shared by the `signal` command and the daemon's
// lifecycle methods: which event type a triage word records, and the note
// stored with the record.
#pragma once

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

}  // namespace vesk::signal
