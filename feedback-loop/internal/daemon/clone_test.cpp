/*
 * Tests mapsEqual, cloneMap and cloneSliceMap on values parsed from JSON text. The equality table
 * runs each pair in both argument orders. The clone tests change the original after copying, to
 * show the copy keeps the old values. They also compare the encoded text of copies of nested and
 * very deep values against the source.
 */
#include "internal/daemon/clone.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vesk::daemon {
namespace {

// A text that fails to parse is recorded as a test failure and yields null, so the remaining cases
// still run.
nlohmann::json parse(std::string_view text) {
  base::Result<nlohmann::json> v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : nlohmann::json();
}

TEST(MapsEqualTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers compare as doubles, so 1, 1.0, 2 and 2e0 match inside arrays and objects too. A member
  // holding null differs from a missing key because the member counts differ. "{}" against "null"
  // is equal, as a non-object counts as zero members.
  const Case cases[] = {
      {R"({"kind":"scene","id":"s1"})", R"({"id":"s1","kind":"scene"})", true},
      {R"({"n":1})", R"({"n":1.0})", true},
      {R"({"n":[1,{"x":2e0}]})", R"({"n":[1.0,{"x":2}]})", true},
      {R"({"n":[1,2]})", R"({"n":[2,1]})", false},
      {R"({"n":1})", R"({"n":"1"})", false},
      {R"({"n":null})", R"({})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":{}})", R"({"a":[]})", false},
      {"{}", "null", true},
  };
  // Both orders are needed: mapsEqual looks up only the first argument's keys in the second,
  // relying on the size check for the rest.
  for (const Case& c : cases) {
    EXPECT_EQ(mapsEqual(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(mapsEqual(parse(c.b), parse(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(CloneTest, CopiesAreIndependentAndListsAlwaysPresent) {
  nlohmann::json original = parse(R"({"runId":"r1","target":{"id":"s"}})");
  nlohmann::json copy = cloneMap(original);
  // Changing the original after the copy shows that the copy holds its own values.
  original["runId"] = "changed";
  EXPECT_EQ(base::json::Encode(copy), R"({"runId":"r1","target":{"id":"s"}})");
  EXPECT_TRUE(cloneMap(nullptr).is_null());

  // The null element goes through cloneMap's non-structured path and comes back null.
  std::vector<nlohmann::json> list = {parse(R"({"a":1})"), nullptr};
  std::vector<nlohmann::json> copies = cloneSliceMap(list);
  list[0]["a"] = 2;
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(base::json::Encode(copies[0]), R"({"a":1})");
  EXPECT_TRUE(copies[1].is_null());
  EXPECT_TRUE(cloneSliceMap({}).empty());
}

TEST(CloneTest, NestedValuesAreCopiedWhole) {
  const char* const cases[] = {
      R"({"a":[1,{"b":[[],{},[2,[3]]]},"x",null,true,2.5,-7],"c":{},"d":{"e":{"f":"g"}}})",
      R"([{"k":[]},[[{}]],"s"])",
      "[]",
      "{}",
  };
  for (const char* c : cases) {
    nlohmann::json copy = cloneMap(parse(c));
    EXPECT_EQ(base::json::Encode(copy), base::json::Encode(parse(c))) << c;
  }
  // Far deeper than any reader allows: copied without a frame per level.
  constexpr int kDepth = 200000;
  // Builds 200000 levels alternating array and object around the number 1; cloneMap walks it with
  // its own work list.
  nlohmann::json deep = 1;
  for (int i = 0; i < kDepth; ++i) {
    nlohmann::json outer = i % 2 == 0 ? nlohmann::json::array() : nlohmann::json::object();
    if (outer.is_array()) {
      outer.push_back(std::move(deep));
    } else {
      outer["k"] = std::move(deep);
    }
    deep = std::move(outer);
  }
  EXPECT_EQ(base::json::Encode(cloneMap(deep)), base::json::Encode(deep));
}

}  // namespace
}  // namespace vesk::daemon
