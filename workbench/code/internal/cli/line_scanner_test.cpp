/*
 * Checks LineScanner through the scan helper, which feeds chunks, then closes the stream and
 * records every line and the text of an error. It covers splitting, the length bound at 65,535
 * against 65,536 bytes, and how a handler error stops any further input.
 */
#include "internal/cli/line_scanner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace workbench::cli {
namespace {

struct Scan {
  std::vector<std::string> Lines;
  std::string Error;
};

// scan: feeds `chunks` in order, then the end of the stream.
Scan scan(const std::vector<std::string>& chunks) {
  Scan out;
  LineScanner s = NewLineScanner();
  LineHandler h = [&](const std::string& line) {
    out.Lines.push_back(line);
    return base::Status::Ok();
  };
  for (const std::string& c : chunks) {
    // An error is overwritten only by a later failure, and a stopped scanner returns Ok, so the
    // kept text is the error that stopped the scan.
    if (base::Status st = s.Write(c, h); !st.ok()) out.Error = st.error().Text();
  }
  if (base::Status st = s.Close(h); !st.ok()) out.Error = st.error().Text();
  return out;
}

TEST(LineScannerTest, SplitsLikeGo) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // The second case ends in "b\r" without "\n": Close passes that line on, and Emit still strips
  // the "\r".
  const std::vector<Case> cases = {
      {"lines and blanks", {"a\n\nb\n"}, {"a", "", "b"}},
      {"carriage return dropped", {"a\r\nb\r"}, {"a", "b"}},
      {"last line without end", {"a\nb"}, {"a", "b"}},
      {"line across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"nothing", {}, {}},
      {"only a line end", {"\n"}, {""}},
      {"longest line", {std::string(65535, 'x') + "\n"}, {std::string(65535, 'x')}},
  };
  for (const Case& c : cases) {
    Scan s = scan(c.chunks);
    EXPECT_EQ(s.Lines, c.lines) << c.name;
    EXPECT_EQ(s.Error, "") << c.name;
  }
}

TEST(LineScannerTest, TooLongLineStopsTheScan) {
  // The long line arrives in one chunk, split over chunks of 40,000 and 30,000 bytes, or without a
  // line end. Each case yields only "ok" and drops any later line.
  for (const std::vector<std::string>& chunks :
       {std::vector<std::string>{"ok\n" + std::string(65536, 'x') + "\nafter\n"},
        std::vector<std::string>{"ok\n", std::string(40000, 'x'), std::string(30000, 'x'), "\nafter\n"},
        std::vector<std::string>{"ok\n" + std::string(65536, 'x')}}) {
    Scan s = scan(chunks);
    EXPECT_EQ(s.Lines, std::vector<std::string>{"ok"});
    EXPECT_EQ(s.Error, "bufio.Scanner: token too long");
  }
}

TEST(LineScannerTest, HandlerErrorStopsTheScan) {
  LineScanner s;
  std::vector<std::string> seen;
  LineHandler h = [&](const std::string& line) -> base::Status {
    seen.push_back(line);
    if (line == "stop") return base::Error("handler refused");
    return base::Status::Ok();
  };
  base::Status st = s.Write("a\nstop\nb\n", h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "handler refused");
  EXPECT_TRUE(s.Stopped());
  // Once stopped, both calls return Ok and the handler sees no more lines.
  EXPECT_TRUE(s.Write("c\n", h).ok());
  EXPECT_TRUE(s.Close(h).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

}  // namespace
}  // namespace workbench::cli
