#include "base/tool_limits.h"

#include <string>

#include <gtest/gtest.h>

namespace base::tool {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// A decoded answer keeps its room in its lease (its text's size and
// kValueBytes per value); one the budget has no room for, or one past the
// value budget, is refused before anything is built and holds nothing.
TEST(ToolLimitsTest, DecodeReservesTheValueBeforeItIsBuilt) {
  answer::Budget budget(4 * MiB);
  const std::string text = R"({"scenes":[{"id":"s1"},{"id":"s2"}]})";
  {
    answer::Lease lease(budget);
    Result<nlohmann::json> doc = Decode(text, lease);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    EXPECT_EQ((*doc)["scenes"][1]["id"], "s2");
    EXPECT_EQ(lease.Held(), text.size() + 6 * kValueBytes);
  }
  EXPECT_EQ(budget.Used(), 0u);

  answer::Lease lease(budget);
  ASSERT_TRUE(lease.Reserve(4 * MiB - 100).ok());  // its text, say
  Result<nlohmann::json> refused = Decode(text, lease);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "tool answers in flight exceed the 4 MiB limit; try again later");
  EXPECT_EQ(lease.Held(), 4 * MiB - 100);
  lease.Release(4 * MiB);

  std::string many = "[0";
  for (size_t i = 0; i < kMaxAnswerValues; ++i) many += ",0";
  many += "]";
  Result<nlohmann::json> past = Decode(many, lease);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().Text(), AnswerTooLarge().Text());
  EXPECT_EQ(lease.Held(), 0u);
}

}  // namespace
}  // namespace base::tool
