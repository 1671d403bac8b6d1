#include "internal/signal/lifecycle.h"

#include <fmt/format.h>

#include "internal/signal/signal.h"

namespace vesk::signal {

namespace {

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
    if (l.word == word) return l.eventType;
  }
  return {};
}

std::string LifecycleNote(std::string_view eventType, std::string_view note,
                          std::string_view until) {
  if (eventType != kEventDeferred || until.empty()) return std::string(note);
  if (note.empty()) return fmt::format("until: {}", until);
  return fmt::format("{} (until: {})", note, until);
}

}  // namespace vesk::signal
