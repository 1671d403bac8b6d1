/*
 * Tests Error texts, errno and sentinel lookup through wrapped causes, and the value-or-error
 * forms Result and Status. The cases show that Text joins each level with ": ", and that Errno and
 * Is search the chain from the outer error down.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Sentinel kTestSentinel{"test"};

TEST(ErrorTest, TextJoinsCauses) {
  Error inner = Error::FromErrno("open", "/x/y", ENOENT);
  Error outer = Error::Wrap("failed to read story", inner);
  EXPECT_EQ(inner.Text(), "open /x/y: no such file or directory");
  EXPECT_EQ(outer.Text(), "failed to read story: open /x/y: no such file or directory");
  // outer carries no errno of its own; Errno finds ENOENT on the wrapped cause.
  EXPECT_EQ(outer.Errno(), ENOENT);
  EXPECT_TRUE(outer.IsNotExist());
}

TEST(ErrorTest, ErrnoTextsAreGoLowerCase) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {EEXIST, "file exists"},               {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},            {ENOSPC, "no space left on device"},
  };
  // Each case checks that the first letter of strerror's text is lowered.
  for (const auto& c : cases) EXPECT_EQ(Error::ErrnoText(c.err), c.want) << c.err;
}

TEST(ErrorTest, SentinelFoundThroughCauses) {
  Error base("not found");
  // WithSentinel changes base in place; Wrap then keeps a copy of it as the cause, sentinel
  // included.
  base.WithSentinel(&kTestSentinel);
  Error wrapped = Error::Wrap("lookup", base);
  EXPECT_TRUE(wrapped.Is(&kTestSentinel));
  EXPECT_FALSE(Error("other").Is(&kTestSentinel));
}

TEST(ErrorTest, CanceledCarriesTheCancellationSentinelThroughWrapping) {
  Error wrapped = Error::Wrap("parse job", Canceled());
  EXPECT_TRUE(wrapped.Is(&kErrCanceled));
  EXPECT_EQ(wrapped.Text(), "parse job: context canceled");
  // Sentinels are matched by address, so the same text without kErrCanceled does not count as
  // canceled.
  EXPECT_FALSE(Error("context canceled").Is(&kErrCanceled));
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error("boom");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace base
