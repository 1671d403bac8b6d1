/*
 * Table tests for the title helpers and the import wizard's display text: each case feeds one
 * input to NormalizeProjectFilename or ValidateTitle and compares the result or the error text.
 * Failure messages quote the input so that tabs, vertical tabs and no-break spaces show. The enum
 * test also casts integers outside the enumerators to reach the "Unknown" fallback.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "internal/domain/import.h"
#include "internal/domain/title.h"

namespace workbench::domain {
namespace {

// Traced through the loop, "a / b" gives "a___b": the first space opens a blank run ("_"), the
// slash ends it and adds its own "_", and the second space opens a new run ("_"). "a \t\n\r\f b"
// is one run, so "a_b".
TEST(NormalizeProjectFilenameTest, Table) {
  struct Case {
    std::string title;
    std::string want;
  };
  const Case cases[] = {
      {"My: Film/Act 2", "My__Film_Act_2"},
      {"a / b", "a___b"},
      {"  ", "project"},
      {"???", "project"},
      {"", "project"},
      {"_x_", "x"},
      {"Été 1.5", "Été_1.5"},
      {"a<>b", "a__b"},
      {"a \t\n\r\f b", "a_b"},
      {"\"q\"|\\*", "q"},
      {"Draft [v2]", "Draft_[v2]"},
      // Vertical tab and the no-break space are not white space here.
      {"a\vb", "a\vb"},
      {"a\u00a0b", "a\u00a0b"},
      {"CaSe", "CaSe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeProjectFilename(c.title), c.want) << base::text::Quote(c.title);
  }
}

// Concatenates s n times, giving an empty string for n of zero or less; used to build titles of an
// exact code-point length.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateTitleTest, Table) {
  struct Case {
    std::string title;
    std::string wantError;  // empty: accepted
  };
  // The euro sign is three UTF-8 bytes, so 100 of them pass although the title has 300 bytes. Two
  // spaces plus 254 letters make 256 code points and fail, because the length counts surrounding
  // blanks.
  const Case cases[] = {
      {"Film", ""},
      {" ", "title cannot be empty"},
      {"", "title cannot be empty"},
      {"\u00a0\t", "title cannot be empty"},
      {repeat("a", 255), ""},
      {repeat("a", 256), "title cannot exceed 255 characters"},
      {repeat("\u20ac", 100), ""},  // 300 bytes, 100 characters
      {"  " + repeat("a", 254), "title cannot exceed 255 characters"},
      {repeat("\xff", 255), ""},  // an invalid byte counts one
      {repeat("\xff", 256), "title cannot exceed 255 characters"},
  };
  for (const Case& c : cases) {
    base::Status s = ValidateTitle(c.title);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.ok()) << base::text::Quote(c.title) << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok()) << base::text::Quote(c.title);
      EXPECT_EQ(s.error().Text(), c.wantError);
    }
  }
}

TEST(ImportTextTest, StepsAndStatuses) {
  EXPECT_EQ(String(ImportStep::kFileSelection), "File Selection");
  EXPECT_EQ(String(ImportStep::kTitleInput), "Title Input");
  EXPECT_EQ(String(ImportStep::kDestinationConfirmation), "Destination Confirmation");
  EXPECT_EQ(String(ImportStep::kCollisionResolution), "Collision Resolution");
  EXPECT_EQ(String(ImportStep::kExecution), "Execution");
  EXPECT_EQ(String(ImportStep::kResult), "Result");
  // 6 and -1 lie outside the enumerators, so the switch matches nothing and the final return
  // answers.
  EXPECT_EQ(String(static_cast<ImportStep>(6)), "Unknown");
  EXPECT_EQ(String(static_cast<ImportStep>(-1)), "Unknown");
  EXPECT_EQ(String(ImportStatus::kInProgress), "In Progress");
  EXPECT_EQ(String(ImportStatus::kSuccess), "Success");
  EXPECT_EQ(String(ImportStatus::kFailed), "Failed");
  EXPECT_EQ(String(static_cast<ImportStatus>(3)), "Unknown");
}

}  // namespace
}  // namespace workbench::domain
