// Test helpers shared by the rule tests: a compact, printable view of the
// findings a rule returns, for comparing whole result lists in one assertion.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/signal/signal.h"

namespace vesk::rule::test_util {

using Targets = std::vector<std::string>;

struct F {
  std::string severity, domain, kind;
  Targets targets;
  std::string message;
  friend bool operator==(const F&, const F&) = default;
  friend std::ostream& operator<<(std::ostream& os, const F& f) {
    os << "{" << f.severity << " " << f.domain << " " << f.kind << " [";
    for (const auto& t : f.targets) os << "'" << t << "' ";
    return os << "] " << f.message << "}";
  }
};

// View: every finding must carry a fresh id and an empty provenance.
inline std::vector<F> View(const std::vector<signal::Signal>& signals) {
  std::vector<F> out;
  for (const auto& s : signals) {
    EXPECT_FALSE(s.SignalID.empty());
    EXPECT_EQ(s.Provenance, signal::Provenance{});
    out.push_back(
        F{s.Severity, s.Domain, s.Scope.Kind, s.Scope.Targets.value_or(Targets{}), s.Message});
  }
  return out;
}

}  // namespace vesk::rule::test_util
