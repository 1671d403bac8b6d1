/*
 * Tests the ULID encoder against fixed strings and drives UlidSource with lambdas in place of its
 * clock and entropy, so each case can set the millisecond and the 80 bits and count how often
 * fresh entropy is drawn. The cases cover the same millisecond, a new millisecond, a clock that
 * goes back, and an entropy part that overflows. The last two tests use the process-wide NewULID
 * from several threads and check its time part against the real clock.
 */
#include "base/ulid.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using Bytes = std::array<uint8_t, 10>;

// Ten copies of one byte, used as a whole entropy value.
Bytes Fill(uint8_t v) {
  Bytes b;
  b.fill(v);
  return b;
}

TEST(UlidTest, Encoding) {
  Bytes one{};
  one[9] = 1;
  struct Case {
    uint64_t ms;
    Bytes entropy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, Fill(0), "00000000000000000000000000"},
      // 32 ms is "10" in base 32; entropy 1 is a final "1".
      {32, one, "00000000100000000000000001"},
      // All 48 time bits set: the first character holds only 3 of them.
      {(uint64_t{1} << 48) - 1, Fill(0xff), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      // 1469918176385 ms is the widely published example "01ARYZ6S41".
      {1469918176385, Fill(0), "01ARYZ6S410000000000000000"},
      // 0x4210 = 0b10000 10000 10000: three "G" (16) characters at the end.
      {0, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x42, 0x10}, "00000000000000000000000GGG"},
  };
  // The millisecond is streamed on failure, so a failing row can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(EncodeULID(c.ms, c.entropy), c.want) << c.ms;
}

TEST(UlidTest, SameMillisecondCountsUp) {
  int draws = 0;
  // The clock is fixed at 1000, so every call after the first takes the count-up branch of Next.
  UlidSource src([] { return uint64_t{1000}; },
                 [&](Bytes& b) {
                   ++draws;
                   b = Fill(0);
                   b[9] = 0xfe;
                 });
  std::string a = src.Next();
  std::string b = src.Next();
  std::string c = src.Next();
  // The first id uses the single draw as is; the next two add one each: 0xfe becomes 0xff, then
  // the carry makes byte 8 one and byte 9 zero.
  EXPECT_EQ(a, EncodeULID(1000, [] { Bytes x = Fill(0); x[9] = 0xfe; return x; }()));
  EXPECT_EQ(b, EncodeULID(1000, [] { Bytes x = Fill(0); x[9] = 0xff; return x; }()));
  // The carry crosses a byte.
  EXPECT_EQ(c, EncodeULID(1000, [] { Bytes x = Fill(0); x[8] = 1; return x; }()));
  // Only the first call drew entropy, which shows that a repeated millisecond never draws again.
  EXPECT_EQ(draws, 1);
}

TEST(UlidTest, IdsFromOneMillisecondSortInCreationOrder) {
  // A fixed linear congruential sequence gives entropy that looks random but is the same on every
  // run; each byte takes the top 8 bits of one step.
  uint64_t seed = 0x9e3779b97f4a7c15;
  UlidSource src([] { return uint64_t{1700000000000}; },
                 [&](Bytes& b) {
                   for (auto& x : b) {
                     seed = seed * 6364136223846793005u + 1442695040888963407u;
                     x = static_cast<uint8_t>(seed >> 56);
                   }
                 });
  std::string prev = src.Next();
  for (int i = 0; i < 5000; ++i) {
    std::string next = src.Next();
    ASSERT_LT(prev, next);
    // The first 10 characters are the time part, so all 5000 ids stay on the same millisecond.
    ASSERT_EQ(next.substr(0, 10), prev.substr(0, 10));
    prev = next;
  }
}

TEST(UlidTest, NewMillisecondDrawsFreshEntropy) {
  uint64_t now = 5000;
  int draws = 0;
  // Each draw fills all ten bytes with its own count, so Fill(2) below proves that the second
  // millisecond drew again.
  UlidSource src([&] { return now; }, [&](Bytes& b) { b = Fill(static_cast<uint8_t>(++draws)); });
  EXPECT_EQ(src.Next(), EncodeULID(5000, Fill(1)));
  now = 5001;
  EXPECT_EQ(src.Next(), EncodeULID(5001, Fill(2)));
}

TEST(UlidTest, ClockGoingBackKeepsOrder) {
  uint64_t now = 5000;
  UlidSource src([&] { return now; }, [](Bytes& b) { b = Fill(0x10); });
  std::string a = src.Next();
  // With the clock moved back from 5000 to 4000, the source keeps 5000 and adds one to the last
  // byte, 0x10 to 0x11.
  now = 4000;
  std::string b = src.Next();
  EXPECT_LT(a, b);
  Bytes want = Fill(0x10);
  want[9] = 0x11;
  EXPECT_EQ(b, EncodeULID(5000, want));
}

TEST(UlidTest, ExhaustedEntropyMovesToTheNextMillisecond) {
  int draws = 0;
  UlidSource src([] { return uint64_t{7000}; },
                 [&](Bytes& b) { b = Fill(draws++ == 0 ? 0xff : 0x00); });
  std::string a = src.Next();
  EXPECT_EQ(a, EncodeULID(7000, Fill(0xff)));
  std::string b = src.Next();
  EXPECT_LT(a, b);
  EXPECT_EQ(b, EncodeULID(7001, Fill(0)));
  std::string c = src.Next();  // the clock still says 7000: stay on 7001
  Bytes one = Fill(0);
  one[9] = 1;
  EXPECT_EQ(c, EncodeULID(7001, one));
}

TEST(UlidTest, ProcessSourceIsUniqueAndOrderedAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Each thread keeps its own ids in call order, so order can be checked per thread
      // afterwards.
      for (int i = 0; i < kPerThread; ++i) got[static_cast<size_t>(t)].push_back(NewULID());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (const auto& ids : got) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i].size(), 26u);
      ASSERT_EQ(ids[i].find_first_not_of(alphabet), std::string::npos) << ids[i];
      // Each thread sees the one process-wide sequence, so its ids increase.
      if (i > 0) {
        ASSERT_LT(ids[i - 1], ids[i]);
      }
      all.insert(ids[i]);
    }
  }
  // 8 threads times 3000 gives 24000 ids; a set of that size means no id came out twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(UlidTest, TimePartIsNow) {
  uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  std::string id = NewULID();
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  uint64_t ms = 0;
  // This reads the first 10 base-32 characters back into milliseconds, the reverse of the time
  // part of EncodeULID.
  for (size_t i = 0; i < 10; ++i) ms = ms * 32 + alphabet.find(id[i]);
  EXPECT_GE(ms, before);
  // The decoded time must not be earlier than a reading taken before the call, and must be less
  // than a minute after it.
  EXPECT_LT(ms, before + 60000);
}

}  // namespace
}  // namespace base
