/*
 * Pins the exact JSON text of both stats records: member order, null for absent targets, and an
 * empty stderr left out.
 */
#include "internal/daemon/stats.h"

#include <gtest/gtest.h>

namespace vesk::daemon {
namespace {

// Returns the whole encoded text, so each check compares complete strings.
template <class T>
std::string encode(const T& v) {
  base::json::Writer w;
  base::json::WriteJSON(w, v);
  return w.Take();
}

TEST(RunStatsTest, FieldsInDeclaredOrder) {
  EXPECT_EQ(encode(daemonRunStats{}), R"({"total":0,"succeeded":0,"partial":0,"failed":0})");
  EXPECT_EQ(encode(daemonRunStats{7, 4, 2, 1}), R"({"total":7,"succeeded":4,"partial":2,"failed":1})");
}

TEST(AnalyzeSummaryTest, AbsentTargetsAndEmptyStderr) {
  EXPECT_EQ(encode(daemonAnalyzeSummary{}), R"({"signalsEmitted":0,"scopeKind":"","scopeTargets":null})");
  // A present but empty target list gives [] rather than null, and the angle brackets in stderr
  // come out escaped.
  EXPECT_EQ(encode(daemonAnalyzeSummary{2, "scene", std::vector<std::string>{}, "warn <x>\n"}),
            R"({"signalsEmitted":2,"scopeKind":"scene","scopeTargets":[],"stderr":"warn \u003cx\u003e\n"})");
}

}  // namespace
}  // namespace vesk::daemon
