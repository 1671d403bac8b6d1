/*
 * Checks SignalFilter::Accepts with a table of filters against four entries: one with two targets,
 * one of another kind, one whose only target is empty, and one with no target list. Each row holds
 * a filter and the answer expected for each entry.
 */
#include "internal/feedback/filter.h"

#include <gtest/gtest.h>

namespace vesk::feedback {
namespace {

SignalEntry Entry(std::string state, std::string severity, std::string domain, std::string kind,
                  std::optional<std::vector<std::string>> targets) {
  SignalEntry e;
  e.SignalID = "S";
  e.State = std::move(state);
  e.Severity = std::move(severity);
  e.Domain = std::move(domain);
  e.Scope = signal::Scope{std::move(kind), std::move(targets)};
  return e;
}

TEST(SignalFilterTest, AcceptsByEveryFilterAndTheTwoScopeForms) {
  const SignalEntry scene2 =
      Entry("detected", "high", "pacing", "scene", std::vector<std::string>{"s1", "s2"});
  const SignalEntry character =
      Entry("resolved", "low", "dialogue", "character", std::vector<std::string>{"s1"});
  // Only a scope filter with an empty target part, such as "scene:", can match this entry.
  const SignalEntry emptyTarget =
      Entry("detected", "high", "pacing", "scene", std::vector<std::string>{""});
  // Any non-empty scope filter rejects this entry, even "story:", whose kind matches.
  const SignalEntry noTargets = Entry("detected", "high", "pacing", "story", std::nullopt);

  struct Case {
    SignalFilter filter;
    bool scene2, character, emptyTarget, noTargets;
  };
  // Each filter lists State, Severity, Domain and Scope in that order, and an empty field filters
  // nothing.
  const Case cases[] = {
      {{}, true, true, true, true},
      {{"detected", "", "", ""}, true, false, true, true},
      {{"Detected", "", "", ""}, false, false, false, false},
      {{"", "low", "", ""}, false, true, false, false},
      {{"", "", "pacing", ""}, true, false, true, true},
      {{"", "", "", "scene:s1"}, true, false, false, false},
      {{"", "", "", "scene:s2"}, true, false, false, false},
      {{"", "", "", "character:s1"}, false, true, false, false},
      // Without a colon the kind does not matter.
      {{"", "", "", "s1"}, true, true, false, false},
      {{"", "", "", "scene:"}, false, false, true, false},
      {{"", "", "", "story:"}, false, false, false, false},
      {{"detected", "high", "pacing", "scene:s2"}, true, false, false, false},
      {{"resolved", "high", "", ""}, false, false, false, false},
  };
  for (const Case& c : cases) {
    // The rows have no names, so each failure message carries the row's filter values.
    SCOPED_TRACE("state=" + c.filter.State + " severity=" + c.filter.Severity +
                 " domain=" + c.filter.Domain + " scope=" + c.filter.Scope);
    EXPECT_EQ(c.filter.Accepts(scene2), c.scene2);
    EXPECT_EQ(c.filter.Accepts(character), c.character);
    EXPECT_EQ(c.filter.Accepts(emptyTarget), c.emptyTarget);
    EXPECT_EQ(c.filter.Accepts(noTargets), c.noTargets);
  }
}

}  // namespace
}  // namespace vesk::feedback
