/*
 * Checks that triage words map exactly and case-sensitively to event types, and that only a
 * deferred record with a non-empty until folds it into the note.
 */
#include "internal/signal/lifecycle.h"

#include <gtest/gtest.h>

namespace vesk::signal {
namespace {

TEST(LifecycleTest, WordsMapToTheirEventTypesExactly) {
  EXPECT_EQ(LifecycleEventType("ack"), "acknowledged");
  EXPECT_EQ(LifecycleEventType("defer"), "deferred");
  EXPECT_EQ(LifecycleEventType("resolve"), "resolved");
  EXPECT_EQ(LifecycleEventType("ignore"), "ignored");
  EXPECT_EQ(LifecycleEventType("archive"), "archived");
  // Upper case and the event type name itself are not words, so both give "".
  EXPECT_EQ(LifecycleEventType("ACK"), "");
  EXPECT_EQ(LifecycleEventType("acknowledged"), "");
  EXPECT_EQ(LifecycleEventType(""), "");
}

TEST(LifecycleTest, OnlyADeferFoldsTheUntilTextIntoTheNote) {
  struct Case {
    std::string_view eventType, note, until, want;
  };
  // Each row is the event type, note, until and expected note; rows cover an empty note, an empty
  // until, a blank until, and non-deferred types that drop the until.
  const Case cases[] = {
      {"deferred", "waiting", "2025-06-01", "waiting (until: 2025-06-01)"},
      {"deferred", "", "2025-06-01", "until: 2025-06-01"},
      {"deferred", "waiting", "", "waiting"},
      {"deferred", "", "", ""},
      {"deferred", "", " ", "until:  "},  // the text is never parsed or trimmed
      {"acknowledged", "", "2025-06-01", ""},
      {"resolved", "done", "2025-06-01", "done"},
  };
  for (const Case& c : cases) {
    // Streams the row's inputs so a failure names the case.
    EXPECT_EQ(LifecycleNote(c.eventType, c.note, c.until), c.want)
        << c.eventType << " note=" << c.note << " until=" << c.until;
  }
}

}  // namespace
}  // namespace vesk::signal
