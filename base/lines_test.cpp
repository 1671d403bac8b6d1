#include "base/lines.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "testing/files.h"

namespace base {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string error;  // text of the error that ended the read, "" at a clean end
};

Outcome ReadAll(LineReader& r) {
  Outcome out;
  std::string line;
  for (;;) {
    Result<bool> next = r.Next(line);
    if (!next) {
      out.error = next.error().Text();
      return out;
    }
    if (!*next) return out;
    out.lines.push_back(line);
  }
}

using testkit::TempDir;

// Reads `data` through a real file descriptor, with a CR alone ending a line
// when `crEnds`.
Outcome ReadThroughFile(const std::string& data, size_t maxLine = LineReader::kMaxLine,
                        bool crEnds = false) {
  TempDir dir;
  std::string p = dir.Path() + "/in";
  EXPECT_TRUE(files::WriteFileAtomic(p, data).ok());
  Result<Fd> fd = files::OpenRead(p);
  EXPECT_TRUE(fd.ok());
  LineReader r(fd->get(), maxLine);
  if (crEnds) r.EndLinesAtCarriageReturn();
  return ReadAll(r);
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
  std::string error;
};

std::vector<Case> Cases() {
  const std::string tooLong = "bufio.Scanner: token too long";
  std::string x65535(65535, 'x');
  std::string x65534(65534, 'x');
  // Lines about the size of the first read, and an input that fills it
  // exactly, line feed last.
  std::string x4095(4095, 'x');
  std::string x4096(4096, 'x');
  std::string x4097(4097, 'x');
  return {
      {"empty", "", {}, ""},
      {"final line with LF", "a\nb\n", {"a", "b"}, ""},
      {"final line without LF", "a\nb", {"a", "b"}, ""},
      {"CRLF dropped", "a\r\nb\r\n", {"a", "b"}, ""},
      {"final CR dropped", "a\r", {"a"}, ""},
      {"only one CR dropped", "a\r\r\n", {"a\r"}, ""},
      {"empty lines kept", "\n\nx\n", {"", "", "x"}, ""},
      {"65535 bytes before LF", x65535 + "\nz\n", {x65535, "z"}, ""},
      {"65536 bytes before LF", "a\n" + std::string(65536, 'x') + "\nz\n", {"a"}, tooLong},
      {"CR counts toward the limit", x65534 + "\r\n", {x65534}, ""},
      {"CR pushes the line over", x65535 + "\r\n", {}, tooLong},
      {"final 65535 bytes without LF", "a\n" + x65535, {"a", x65535}, ""},
      {"final 65536 bytes without LF", std::string(65536, 'x'), {}, tooLong},
      {"lines about the first read",
       x4095 + "\n" + x4096 + "\n" + x4097 + "\nz",
       {x4095, x4096, x4097, "z"},
       ""},
      {"input filling the first read", x4095 + "\n", {x4095}, ""},
      {"input one past the first read", x4096 + "\n", {x4096}, ""},
      {"over-long line after short ones",
       "a\nb\n" + std::string(70000, 'x') + "\nz\n",
       {"a", "b"},
       tooLong},
  };
}

TEST(LineReaderTest, FromStringAndFromFileAgree) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    LineReader mem = LineReader::FromString(c.input);
    Outcome a = ReadAll(mem);
    EXPECT_EQ(a.lines, c.lines);
    EXPECT_EQ(a.error, c.error);
    Outcome b = ReadThroughFile(c.input);
    EXPECT_EQ(b.lines, c.lines);
    EXPECT_EQ(b.error, c.error);
  }
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// With EndLinesAtCarriageReturn a CR alone ends a line and a CR LF is one
// line end; the limit holds for lines so ended as for any other. Without it
// the same input keeps its lone CRs inside the lines.
TEST(LineReaderTest, CarriageReturnEndsLinesWhenAsked) {
  const std::string tooLong = "bufio.Scanner: token too long";
  const std::string x4095(4095, 'x');
  const std::string x65534(65534, 'x');
  const std::string x65535(65535, 'x');
  struct CrCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;  // with the option
    std::string error;
    std::vector<std::string> plain;  // without it
  };
  const std::vector<CrCase> cases = {
      {"CR alone", "a\rb\rc", {"a", "b", "c"}, "", {"a\rb\rc"}},
      {"final CR", "a\rb\r", {"a", "b"}, "", {"a\rb"}},
      {"CR LF is one line end", "a\r\nb\r\n", {"a", "b"}, "", {"a", "b"}},
      {"CR CR is an empty line", "a\r\rb", {"a", "", "b"}, "", {"a\r\rb"}},
      {"LF CR is an empty line", "a\n\rb", {"a", "", "b"}, "", {"a", "\rb"}},
      {"all three", "a\rb\nc\r\nd", {"a", "b", "c", "d"}, "", {"a\rb", "c", "d"}},
      // The first read's buffer ends with the CR: the next read decides.
      {"CR LF across the first read", x4095 + "\r\nz", {x4095, "z"}, "", {x4095, "z"}},
      {"CR alone across the first read", x4095 + "\rz", {x4095, "z"}, "", {x4095 + "\rz"}},
      {"65535 bytes before CR", x65535 + "\rz", {x65535, "z"}, "", {}},
      {"65536 bytes before CR", "a\r" + std::string(65536, 'x') + "\rz", {"a"}, tooLong, {}},
      {"65534 bytes before CR LF", x65534 + "\r\nz", {x65534, "z"}, "", {x65534, "z"}},
      {"65535 bytes before CR LF", x65535 + "\r\nz", {}, tooLong, {}},
      {"a long file of short lines ended by CR",
       Repeat("line\r", 30000),
       std::vector<std::string>(30000, "line"),
       "",
       {}},
  };
  for (const CrCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader mem = LineReader::FromString(c.input);
    mem.EndLinesAtCarriageReturn();
    Outcome a = ReadAll(mem);
    EXPECT_EQ(a.lines, c.lines);
    EXPECT_EQ(a.error, c.error);
    Outcome b = ReadThroughFile(c.input, LineReader::kMaxLine, true);
    EXPECT_EQ(b.lines, c.lines);
    EXPECT_EQ(b.error, c.error);
    if (!c.plain.empty()) {
      EXPECT_EQ(ReadThroughFile(c.input).lines, c.plain);
    }
  }
}

TEST(LineReaderTest, OffsetAndTerminatedFollowEachLine) {
  // CR and LF count in the offset though neither is in the line.
  LineReader r = LineReader::FromString("ab\r\n\nxyz");
  std::string line;
  struct Step {
    std::string line;
    uint64_t offset;
    bool terminated;
  };
  for (const Step& want : {Step{"ab", 4, true}, Step{"", 5, true}, Step{"xyz", 8, false}}) {
    ASSERT_TRUE(*r.Next(line));
    EXPECT_EQ(line, want.line);
    EXPECT_EQ(r.Offset(), want.offset);
    EXPECT_EQ(r.Terminated(), want.terminated);
  }
  EXPECT_FALSE(*r.Next(line));
  EXPECT_EQ(r.Offset(), 8u);

  // A dropped over-long line is passed in the offset too.
  std::string input = "a\n" + std::string(70000, 'x') + "\nb\n";
  LineReader s = LineReader::FromString(input);
  ASSERT_TRUE(*s.Next(line));
  ASSERT_FALSE(s.Next(line).ok());
  EXPECT_EQ(s.Offset(), 2u);
  ASSERT_TRUE(s.SkipLongLine().ok());
  EXPECT_EQ(s.Offset(), 70003u);
  EXPECT_TRUE(s.Terminated());
  ASSERT_TRUE(*s.Next(line));
  EXPECT_EQ(line, "b");
  EXPECT_EQ(s.Offset(), input.size());
}

TEST(LineReaderTest, TooLongCarriesSentinelAndLineNumber) {
  const std::string input = "a\nb\n" + std::string(70000, 'x') + "\nc\n";
  LineReader r = LineReader::FromString(input);
  std::string line;
  ASSERT_TRUE(r.Next(line).ok());
  ASSERT_TRUE(r.Next(line).ok());
  Result<bool> next = r.Next(line);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(&kErrTooLong));
  EXPECT_EQ(r.LineNumber(), 3u);
  // Without a skip the reader stays stopped, as the scanner does.
  next = r.Next(line);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(&kErrTooLong));
}

TEST(LineReaderTest, SkipLongLineReadsOn) {
  std::string input = "first\n" + std::string(200000, 'y') + "\r\nafter\n" +
                      std::string(70000, 'z') + "\nlast";
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "string");
    TempDir dir;
    std::string p = dir.Path() + "/in";
    ASSERT_TRUE(files::WriteFileAtomic(p, input).ok());
    Result<Fd> fd = files::OpenRead(p);
    ASSERT_TRUE(fd.ok());
    LineReader r = fromFile ? LineReader(fd->get()) : LineReader::FromString(input);
    std::vector<std::string> got;
    std::vector<size_t> skipped;
    std::string line;
    for (;;) {
      Result<bool> next = r.Next(line);
      if (!next) {
        ASSERT_TRUE(next.error().Is(&kErrTooLong)) << next.error().Text();
        skipped.push_back(r.LineNumber());
        ASSERT_TRUE(r.SkipLongLine().ok());
        continue;
      }
      if (!*next) break;
      got.push_back(line + "@" + std::to_string(r.LineNumber()));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first@1", "after@3", "last@5"}));
    EXPECT_EQ(skipped, (std::vector<size_t>{2, 4}));
  }
}

TEST(LineReaderTest, SkipLongLineStopsAtACarriageReturnWhenAsked) {
  std::string input = "first\r" + std::string(200000, 'y') + "\r\nafter\r" +
                      std::string(70000, 'z') + "\rlast";
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "string");
    TempDir dir;
    std::string p = dir.Path() + "/in";
    ASSERT_TRUE(files::WriteFileAtomic(p, input).ok());
    Result<Fd> fd = files::OpenRead(p);
    ASSERT_TRUE(fd.ok());
    LineReader r = fromFile ? LineReader(fd->get()) : LineReader::FromString(input);
    r.EndLinesAtCarriageReturn();
    std::vector<std::string> got;
    std::string line;
    for (;;) {
      Result<bool> next = r.Next(line);
      if (!next) {
        ASSERT_TRUE(next.error().Is(&kErrTooLong)) << next.error().Text();
        ASSERT_TRUE(r.SkipLongLine().ok());
        continue;
      }
      if (!*next) break;
      got.push_back(line + "@" + std::to_string(r.LineNumber()));
    }
    // The CR LF after the first long line is one line end, so no empty line.
    EXPECT_EQ(got, (std::vector<std::string>{"first@1", "after@3", "last@5"}));
    EXPECT_EQ(r.Offset(), input.size());
  }
}

TEST(LineReaderTest, SkipOfAnOverlongFinalLineEndsTheInput) {
  const std::string input = "ok\n" + std::string(65536, 'q');
  LineReader r = LineReader::FromString(input);
  std::string line;
  ASSERT_TRUE(*r.Next(line));
  ASSERT_FALSE(r.Next(line).ok());
  ASSERT_TRUE(r.SkipLongLine().ok());
  // Cut off by the end of input: it may still be growing.
  EXPECT_FALSE(r.Terminated());
  EXPECT_EQ(r.Offset(), input.size());
  Result<bool> next = r.Next(line);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
}

TEST(LineReaderTest, SmallLimit) {
  LineReader r = LineReader::FromString("abcd\nabcde\n", 5);
  Outcome o = ReadAll(r);
  EXPECT_EQ(o.lines, (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(o.error, "bufio.Scanner: token too long");
}

// Lines of many lengths cross read-chunk and buffer boundaries in every way;
// the descriptor reader must give exactly what splitting the whole text gives.
TEST(LineReaderTest, LargeInputAcrossChunkBoundaries) {
  std::string input;
  std::vector<std::string> want;
  uint32_t seed = 12345;
  while (input.size() < 6 * 1024 * 1024) {
    seed = seed * 1103515245u + 12345u;
    size_t len = (seed >> 8) % 65535;
    if (seed % 7 == 0) len %= 40;
    std::string l(len, static_cast<char>('a' + want.size() % 26));
    want.push_back(l);
    input += l;
    input += (seed % 3 == 0) ? "\r\n" : "\n";
  }
  Outcome o = ReadThroughFile(input);
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(o.lines.size(), want.size());
  EXPECT_TRUE(o.lines == want);
}

// The same with a CR alone, CR LF and LF mixed, each ending a line.
TEST(LineReaderTest, LargeInputWithEveryLineEndAcrossChunkBoundaries) {
  std::string input;
  std::vector<std::string> want;
  uint32_t seed = 54321;
  while (input.size() < 6 * 1024 * 1024) {
    seed = seed * 1103515245u + 12345u;
    size_t len = (seed >> 8) % 65534;
    if (seed % 7 == 0) len %= 40;
    std::string l(len, static_cast<char>('a' + want.size() % 26));
    want.push_back(l);
    input += l;
    input += (seed % 3 == 0) ? "\r\n" : (seed % 3 == 1) ? "\r" : "\n";
  }
  Outcome o = ReadThroughFile(input, LineReader::kMaxLine, true);
  EXPECT_EQ(o.error, "");
  ASSERT_EQ(o.lines.size(), want.size());
  EXPECT_TRUE(o.lines == want);
}

TEST(LineReaderTest, PipeDeliveringSmallPieces) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string input = std::string(40000, 'm') + "\nshort\n" + std::string(65535, 'n') + "\n";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    for (size_t i = 0; i < input.size(); i += 997) {
      size_t n = std::min<size_t>(997, input.size() - i);
      if (::write(p[1], input.data() + i, n) != static_cast<ssize_t>(n)) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  LineReader r(p[0]);
  Outcome o = ReadAll(r);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.lines,
            (std::vector<std::string>{std::string(40000, 'm'), "short", std::string(65535, 'n')}));
}

TEST(LineReaderTest, WakeEndsAReaderBlockedOnItsInput) {
  Result<fd::Pipe> in = fd::MakePipe();
  Result<fd::Pipe> wake = fd::MakePipe();
  ASSERT_TRUE(in.ok() && wake.ok());
  ASSERT_TRUE(fd::WriteAll(in->Write.get(), "one\ntwo\npart", "").ok());
  LineReader r(in->Read.get(), LineReader::kMaxLine, wake->Read.get());
  std::string line;
  ASSERT_TRUE(*r.Next(line));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(*r.Next(line));
  EXPECT_EQ(line, "two");
  // The next read would block: the wake ends it, and the cut line is dropped.
  std::thread waker([&] { (void)fd::WriteAll(wake->Write.get(), "x", ""); });
  Result<bool> next = r.Next(line);
  waker.join();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_FALSE(*next);
  EXPECT_FALSE(*r.Next(line));
}

// With a limit on unfinished lines, a peer that sends part of a line and
// then nothing ends the read; one that is quiet between whole lines (here
// for four times the limit at least) does not.
TEST(LineReaderTest, AnUnfinishedLineThatStaysIdleEndsTheRead) {
  Result<fd::Pipe> in = fd::MakePipe();
  ASSERT_TRUE(in.ok());
  LineReader r(in->Read.get());
  r.SetUnfinishedLineLimit(std::chrono::milliseconds(50));
  std::string line;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)fd::WriteAll(in->Write.get(), "one\ntwo\npart", "");
  });
  Result<bool> next = r.Next(line);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(line, "one");
  next = r.Next(line);
  writer.join();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(line, "two");
  // "part" never gets its line feed.
  next = r.Next(line);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(&kErrLineIdle));
  EXPECT_EQ(next.error().Text(), "unfinished line not ended within 50ms");
  // The read has ended for good.
  ASSERT_TRUE(fd::WriteAll(in->Write.get(), "\n", "").ok());
  EXPECT_FALSE(r.Next(line).ok());
}

// A stop ends the read at its next read of the descriptor, with
// kErrCanceled, also in the middle of passing over a line of a gigabyte.
TEST(LineReaderTest, AStopEndsTheReadAtItsNextRead) {
  TempDir dir;
  const std::string path = dir.Path() + "/sparse";
  testkit::WriteFile(path, "first\n");
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  Result<Fd> f = files::OpenRegular(path);
  ASSERT_TRUE(f.ok());
  std::stop_source stop;
  LineReader r(f->get());
  r.SetStop(stop.get_token());
  std::string line;
  ASSERT_TRUE(*r.Next(line));
  EXPECT_EQ(line, "first");
  Result<bool> next = r.Next(line);
  ASSERT_FALSE(next.ok());
  ASSERT_TRUE(next.error().Is(&kErrTooLong));
  stop.request_stop();
  Status skipped = r.SkipLongLine();
  ASSERT_FALSE(skipped.ok());
  EXPECT_TRUE(skipped.error().Is(&kErrCanceled)) << skipped.error().Text();
  EXPECT_LT(r.Offset(), uint64_t{1} << 30);
  next = r.Next(line);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(), "context canceled");

  // Stopped before the first read: nothing is read at all.
  LineReader again(f->get());
  again.SetStop(stop.get_token());
  next = again.Next(line);
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(next.error().Is(&kErrCanceled));
  EXPECT_EQ(again.Offset(), 0u);
}

TEST(LineReaderTest, ReadErrorIsReported) {
  TempDir dir;
  int fd = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader r(fd);
  std::string line;
  Result<bool> next = r.Next(line);
  ::close(fd);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().Text(), "read: is a directory");
}

}  // namespace
}  // namespace base
