#include "base/files.h"
#include "base/files_guard.h"
#include "base/unixsock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "testing/files.h"

namespace base::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp_;
  const std::string dir_ = tmp_.Path();
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(WriteFileAtomic(P(name), data).ok());
  }
  std::string Get(const std::string& name) {
    Result<std::string> r = ReadFile(P(name));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : "";
  }
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> r = ReadDir(dir);
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      for (const DirEntry& e : *r) out.push_back(e.name);
    }
    return out;
  }
};

TEST_F(FilesTest, ReadFileErrors) {
  Result<std::string> r = ReadFile(P("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + P("missing") + ": no such file or directory");
  EXPECT_TRUE(r.error().IsNotExist());

  r = ReadFile(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "read " + dir_ + ": is a directory");
}

TEST_F(FilesTest, WriteFileAtomicWritesReplacesAndLeavesNoTemporary) {
  std::string big(3 * 1024 * 1024 + 7, 'b');
  Put("f", "first");
  EXPECT_EQ(Get("f"), "first");
  Put("f", big);
  EXPECT_EQ(Get("f"), big);
  Put("f", "");
  EXPECT_EQ(Get("f"), "");
  ASSERT_TRUE(WriteFileAtomic(P("g"), "x", 0600).ok());
  Result<FileInfo> fi = Stat(P("g"));
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->mode, 0600u);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"f", "g"}));
}

TEST_F(FilesTest, WriteFileAtomicReplacesAPlantedLinkWithoutFollowingIt) {
  Put("victim", "precious");
  ASSERT_EQ(::symlink(P("victim").c_str(), P("out").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(P("out"), "new").ok());
  EXPECT_EQ(Get("victim"), "precious");
  EXPECT_EQ(Get("out"), "new");
  Result<FileInfo> fi = Lstat(P("out"));
  ASSERT_TRUE(fi.ok());
  EXPECT_FALSE(fi->isSymlink);
  EXPECT_TRUE(fi->isRegular);
}

TEST_F(FilesTest, WriteFileAtomicFailuresLeaveNothingBehind) {
  Status s = WriteFileAtomic(P("nodir/f"), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + P("nodir/f") + ": no such file or directory");
  EXPECT_FALSE(s.error().Is(&kErrRename));

  // A directory at the target cannot be replaced; the temporary must go.
  ASSERT_TRUE(MkdirAll(P("d/sub")).ok());
  s = WriteFileAtomic(P("d"), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("rename "), std::string::npos) << s.error().Text();
  EXPECT_TRUE(s.error().Is(&kErrRename));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"d"}));

  // A file where the directory should be.
  Put("file", "x");
  s = WriteFileAtomic(P("file/f"), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + P("file/f") + ": not a directory");
}

// A killed writer leaves its temporary file behind; the next write of the
// same target removes it, but not the one of a writer still running, nor the
// temporaries of another target.
TEST_F(FilesTest, WriteFileAtomicRemovesTheLeftoversOfDeadWriters) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = ".f.tmp-" + std::to_string(child) + "-abcdef";
  const std::string alive = ".f.tmp-" + std::to_string(::getppid()) + "-abcdef";
  const std::string other = ".g.tmp-" + std::to_string(child) + "-abcdef";
  const std::string old = ".f.tmp-abcdef";
  for (const std::string& name : {dead, alive, other, old}) Put(name, "partial");
  Put("f", "whole");
  EXPECT_EQ(Get("f"), "whole");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{alive, old, other, "f"}));
}

// Writers whose every write names a new file (a record per run) clear the
// leftovers of every target they write, whoever wrote them, as long as the
// writer is gone.
TEST_F(FilesTest, RemoveStaleTempsClearsEveryTargetItIsGiven) {
  const std::string dead = std::to_string(testing::DeadPid());
  const std::string alive = std::to_string(::getppid());
  const std::vector<std::string> kept = {
      ".c.json.tmp-" + alive + "-abcdef",  // a write in progress
      ".c.txt.tmp-" + dead + "-abcdef",    // not a target
      ".json.tmp-" + dead + "-abcdef",     // its target is "json"
      ".d.json.tmp-abcdef",                // no writer named
      ".d.json.tmp-" + dead + "-",         // no random part
      "e.json.tmp-" + dead + "-abcdef",    // not hidden: someone's own file
      "f.json",
  };
  for (const std::string& name : kept) Put(name, "x");
  for (const std::string& name :
       {".a.json.tmp-" + dead + "-abcdef", ".b.json.tmp-" + dead + "-Zz09Aa"}) {
    Put(name, "partial");
  }
  RemoveStaleTemps(dir_, [](std::string_view name) { return name.ends_with(".json"); });
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir_), want);
  // No directory: nothing to do.
  RemoveStaleTemps(P("missing"), [](std::string_view) { return true; });
}

TEST_F(FilesTest, AppendLineAppendsWholeLines) {
  mode_t old = ::umask(0);
  Status first = AppendLine(P("log"), "one");
  ::umask(old);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(AppendLine(P("log"), "").ok());
  ASSERT_TRUE(AppendLine(P("log"), "three").ok());
  EXPECT_EQ(Get("log"), "one\n\nthree\n");
  Result<FileInfo> fi = Stat(P("log"));
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->mode, 0644u);
}

// A writer killed mid-append leaves a line without its line feed: the next
// record starts on a line of its own and the torn one is kept as it was.
TEST_F(FilesTest, AppendLineEndsATornLastLineFirst) {
  Put("log", "{\"a\":1}\n{\"b\":");
  ASSERT_TRUE(AppendLine(P("log"), "{\"c\":3}").ok());
  EXPECT_EQ(Get("log"), "{\"a\":1}\n{\"b\":\n{\"c\":3}\n");
}

TEST_F(FilesTest, AppendLineRefusesALinkAndADirectory) {
  Put("victim", "keep\n");
  ASSERT_EQ(::symlink(P("victim").c_str(), P("log").c_str()), 0);
  Status s = AppendLine(P("log"), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + P("log") + ": too many levels of symbolic links");
  EXPECT_EQ(Get("victim"), "keep\n");

  s = AppendLine(dir_, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "open " + dir_ + ": is a directory");
}

// appendUnderSizeLimit: AppendLine(path, record) in a child process whose
// files may grow to `limit` bytes, with SIGXFSZ ignored so the write that
// passes the limit fails (EFBIG) instead of killing the writer. The error
// text, or "" when the append succeeded.
std::string appendUnderSizeLimit(const std::string& path, const std::string& record, rlim_t limit) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
    Status s = AppendLine(path, record);
    const std::string text = s.ok() ? "" : s.error().Text();
    (void)fd::WriteAll(pipeFds[1], text, "");
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  Fd readEnd(pipeFds[0]);
  if (pid < 0) return "fork failed";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return "child timed out";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  Result<std::string> text = fd::ReadAll(readEnd.get(), "");
  return text.ok() ? *text : "read failed";
}

// An append that does not fit (disk full, file size limit) leaves the log
// exactly as it was, whether part of the line got in first or none of it,
// and a torn last line it would have ended stays as it was too; the next
// append that fits lands whole.
TEST_F(FilesTest, AppendLineThatDoesNotFitLeavesTheFileAsItWas) {
  const std::string record(100, 'r');
  struct Case {
    const char* name;
    std::string before;
    size_t room;  // bytes the limit leaves past the current end
  } cases[] = {
      {"part of the line fits", "{\"a\":1}\n", 10},
      {"none of it fits", "{\"a\":1}\n", 0},
      {"only the line feed for a torn line fits", "{\"a\":1}\n{\"b\":", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("log", c.before);
    const std::string err = appendUnderSizeLimit(P("log"), record, c.before.size() + c.room);
    EXPECT_EQ(err, "write " + P("log") + ": file too large");
    EXPECT_EQ(Get("log"), c.before);
    ASSERT_TRUE(AppendLine(P("log"), "{\"c\":3}").ok());
    const std::string feed = c.before.ends_with('\n') ? "" : "\n";
    EXPECT_EQ(Get("log"), c.before + feed + "{\"c\":3}\n");
  }
}

// A log's cap counts the line being appended: one that would carry the log
// past it (by a single byte, or by the line feed that ends a torn last line
// first) is refused like an append to a log already past it, naming the
// size the log would have reached, and nothing is written; one that ends
// the log exactly at the cap is appended. The refusal is the same through
// a descriptor the caller locked.
TEST_F(FilesTest, AppendLineUpToCountsTheLineItAppends) {
  const std::string record(9, 'r');  // ten bytes with its line feed
  struct Case {
    const char* name;
    std::string before;
    int64_t cap;
    int64_t refusedAt;  // the size the error names; 0: appended
  } cases[] = {
      {"ends exactly at the cap", "{\"a\":1}\n", 18, 0},
      {"one byte past the cap", "{\"a\":1}\n", 17, 18},
      {"an empty log, exactly", "", 10, 0},
      {"an empty log, one byte past", "", 9, 10},
      {"the line feed of a torn line carries it past", "{\"a\":", 15, 16},
      {"the line feed of a torn line, exactly", "{\"a\":", 16, 0},
      {"already past the cap", "{\"a\":1}\n{\"b\":2}\n", 15, 16},
      {"already at the cap", "{\"a\":1}\n", 8, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("log", c.before);
    for (bool locked : {false, true}) {
      SCOPED_TRACE(locked ? "through a locked descriptor" : "by path");
      Status s;
      if (locked) {
        Result<Fd> fd = OpenLocked(P("log"), O_RDWR | O_APPEND, 0644, LockMode::kWait);
        ASSERT_TRUE(fd.ok()) << fd.error().Text();
        s = AppendLineToUpTo(fd->get(), record, P("log"), c.cap);
      } else {
        s = AppendLineUpTo(P("log"), record, c.cap);
      }
      if (c.refusedAt == 0) {
        ASSERT_TRUE(s.ok()) << s.error().Text();
        const std::string feed = c.before.empty() || c.before.ends_with('\n') ? "" : "\n";
        EXPECT_EQ(Get("log"), c.before + feed + record + "\n");
        EXPECT_EQ(static_cast<int64_t>(Get("log").size()), c.cap);
        Put("log", c.before);
        continue;
      }
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Is(&kErrTooLarge));
      EXPECT_EQ(s.error().Text(), "too large: " + P("log") + " (" + std::to_string(c.refusedAt) +
                                      " bytes; limit " + std::to_string(c.cap) + ")");
      EXPECT_EQ(Get("log"), c.before);
    }
  }
}

// Writers in several processes and threads at once: every line of the result
// is one whole record, and none is lost.
TEST_F(FilesTest, ConcurrentAppendsNeverInterleave) {
  constexpr int kProcs = 4;
  constexpr int kThreads = 3;
  constexpr int kRecords = 300;
  auto record = [](int proc, int thread, int i) {
    // Lengths up to ~9 KB so records exceed a page and a pipe buffer.
    size_t len = static_cast<size_t>((i * 37) % 9000);
    std::string tag = std::to_string(proc) + "." + std::to_string(thread) + "." + std::to_string(i);
    return tag + ":" + std::string(len, static_cast<char>('a' + (proc * kThreads + thread) % 26));
  };
  const std::string log = P("log");
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> ts;
      bool ok = true;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
          for (int i = 0; i < kRecords; ++i) {
            if (!AppendLine(log, record(p, t, i)).ok()) ok = false;
          }
        });
      }
      for (auto& t : ts) t.join();
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> want;
  for (int p = 0; p < kProcs; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kRecords; ++i) want.insert(record(p, t, i));
  std::string data = Get("log");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  std::set<std::string> got;
  size_t lines = 0;
  for (size_t start = 0; start < data.size();) {
    size_t nl = data.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = data.substr(start, nl - start);
    ASSERT_TRUE(want.count(line)) << "damaged line at byte " << start;
    got.insert(line);
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, want.size());
  EXPECT_EQ(got, want);
}

TEST_F(FilesTest, MkdirAll) {
  ASSERT_TRUE(MkdirAll(P("a/b/c")).ok());
  EXPECT_TRUE(IsDir(P("a/b/c")));
  EXPECT_TRUE(MkdirAll(P("a/b/c")).ok());
  EXPECT_TRUE(MkdirAll(P("a/b/c/")).ok());
  EXPECT_TRUE(MkdirAll(P("a//x/./")).ok());
  EXPECT_TRUE(IsDir(P("a/x")));

  Put("a/file", "x");
  Status s = MkdirAll(P("a/file"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "mkdir " + P("a/file") + ": not a directory");
  s = MkdirAll(P("a/file/sub/deeper"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "mkdir " + P("a/file") + ": not a directory");
}

// A writer into a tree from anyone makes its directories only as directories
// of their own: a link in the place of one (to a directory, a file, nowhere)
// or a file is refused naming the path, and nothing is made through the link.
TEST_F(FilesTest, MkdirRealRefusesLinksAndFiles) {
  testkit::TempDir outside;
  Put("file", "x");
  ASSERT_TRUE(MkdirAll(P("dir")).ok());
  ASSERT_EQ(::symlink(outside.Path().c_str(), P("todir").c_str()), 0);
  ASSERT_EQ(::symlink("file", P("tofile").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", P("dangling").c_str()), 0);
  struct Case {
    std::string name;
    std::string error;  // empty: a directory afterwards
  } cases[] = {
      {"new", ""},
      {"dir", ""},
      {"todir", "is a symbolic link: " + P("todir")},
      {"tofile", "is a symbolic link: " + P("tofile")},
      {"dangling", "is a symbolic link: " + P("dangling")},
      {"file", "not a directory: " + P("file")},
      {"missing/child", "mkdir " + P("missing/child") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = MkdirReal(P(c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      Result<FileInfo> info = Lstat(P(c.name));
      ASSERT_TRUE(info.ok());
      EXPECT_TRUE(info->isDir);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
  EXPECT_TRUE(ReadDir(outside.Path())->empty());
  EXPECT_FALSE(Exists(P("nowhere")));
}

// MkdirAllReal makes the parents as MkdirAll does (through a link above, as a
// project reached through one), and the directory itself only as its own.
TEST_F(FilesTest, MkdirAllRealRefusesOnlyTheLastLink) {
  testkit::TempDir outside;
  ASSERT_TRUE(MkdirAll(P("real")).ok());
  ASSERT_EQ(::symlink(P("real").c_str(), P("up").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), P("real/meta").c_str()), 0);
  Put("real/file", "x");

  ASSERT_TRUE(MkdirAllReal(P("up/new/deeper")).ok());
  EXPECT_TRUE(Lstat(P("real/new/deeper"))->isDir);
  ASSERT_TRUE(MkdirAllReal(P("up/new/deeper")).ok());  // already there

  Status linked = MkdirAllReal(P("up/meta"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Text(), "is a symbolic link: " + P("up/meta"));
  ASSERT_EQ(::symlink("nowhere", P("real/dangling").c_str()), 0);
  Status dangling = MkdirAllReal(P("real/dangling"));
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().Text(), "is a symbolic link: " + P("real/dangling"));
  EXPECT_FALSE(Exists(P("real/nowhere")));
  Status file = MkdirAllReal(P("real/file"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Text(), "mkdir " + P("real/file") + ": not a directory");
  EXPECT_TRUE(ReadDir(outside.Path())->empty());
}

// OpenRealDirAt opens a directory of its own only: a link in its place (to a
// directory, a file, nowhere) or a file is refused naming the path.
TEST_F(FilesTest, OpenRealDirAtRefusesLinksAndFiles) {
  testkit::TempDir outside;
  Put("file", "x");
  ASSERT_TRUE(MkdirAll(P("dir")).ok());
  ASSERT_EQ(::symlink(outside.Path().c_str(), P("todir").c_str()), 0);
  ASSERT_EQ(::symlink("file", P("tofile").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", P("dangling").c_str()), 0);
  Result<Fd> parent = fd::Open(dir_, O_PATH | O_DIRECTORY);
  ASSERT_TRUE(parent.ok());
  const struct {
    std::string name;
    std::string error;  // empty: opened
  } cases[] = {
      {"dir", ""},
      {"todir", "is a symbolic link: " + P("todir")},
      {"tofile", "is a symbolic link: " + P("tofile")},
      {"dangling", "is a symbolic link: " + P("dangling")},
      {"file", "not a directory: " + P("file")},
      {"missing", "open " + P("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Fd> d = OpenRealDirAt(parent->get(), c.name, P(c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << d.error().Text();
      struct stat st {};
      ASSERT_EQ(::fstat(d->get(), &st), 0);
      EXPECT_EQ(st.st_ino, Lstat(P(c.name))->ino);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().Text(), c.error);
    }
  }
}

TEST_F(FilesTest, StatFamily) {
  Put("file", "12345");
  ASSERT_TRUE(MkdirAll(P("dir")).ok());
  ASSERT_EQ(::symlink("file", P("lfile").c_str()), 0);
  ASSERT_EQ(::symlink("dir", P("ldir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", P("dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool exists, isDir, isRegular, lstatLink;
  };
  const Case cases[] = {
      {"file", true, false, true, false},     {"dir", true, true, false, false},
      {"lfile", true, false, true, true},     {"ldir", true, true, false, true},
      {"dangling", false, false, false, true}, {"missing", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(P(c.name)), c.exists);
    EXPECT_EQ(IsDir(P(c.name)), c.isDir);
    EXPECT_EQ(IsRegular(P(c.name)), c.isRegular);
    Result<FileInfo> st = Stat(P(c.name));
    EXPECT_EQ(st.ok(), c.exists);
    if (st.ok()) {
      EXPECT_FALSE(st->isSymlink);
    }
    Result<FileInfo> l = Lstat(P(c.name));
    EXPECT_EQ(l.ok() && l->isSymlink, c.lstatLink);
  }
  Result<FileInfo> st = Stat(P("lfile"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 5);
  EXPECT_GT(st->modTime.UnixSeconds(), 1600000000);
  EXPECT_EQ(st->uid, ::geteuid());
  EXPECT_FALSE(st->isSocket);
  Result<Fd> listener = unixsock::Listen(P("sock"));
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  st = Lstat(P("sock"));
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->isSocket);
  EXPECT_FALSE(st->isRegular);
  st = Stat(P("missing"));
  EXPECT_EQ(st.error().Text(), "stat " + P("missing") + ": no such file or directory");
  st = Lstat(P("missing"));
  EXPECT_EQ(st.error().Text(), "lstat " + P("missing") + ": no such file or directory");
}

TEST_F(FilesTest, ReadDir) {
  Put("b", "");
  Put("a", "");
  Put("C", "");
  ASSERT_TRUE(MkdirAll(P("d")).ok());
  ASSERT_EQ(::symlink("d", P("ld").c_str()), 0);
  Result<std::vector<DirEntry>> r = ReadDir(dir_);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> got;
  for (const DirEntry& e : *r) got.push_back(e.name + (e.isDir ? "/" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"C", "a", "b", "d/", "ld"}));

  r = ReadDir(P("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "readdirent " + P("a") + ": not a directory");
  r = ReadDir(P("none"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + P("none") + ": no such file or directory");
}

TEST_F(FilesTest, Remove) {
  Put("f", "");
  ASSERT_TRUE(MkdirAll(P("empty")).ok());
  ASSERT_TRUE(MkdirAll(P("full/x")).ok());
  EXPECT_TRUE(Remove(P("f")).ok());
  EXPECT_TRUE(Remove(P("empty")).ok());
  EXPECT_FALSE(Exists(P("f")));
  EXPECT_FALSE(Exists(P("empty")));
  Status s = Remove(P("full"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "remove " + P("full") + ": directory not empty");
  s = Remove(P("f"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "remove " + P("f") + ": no such file or directory");
}

TEST_F(FilesTest, RemoveAllDoesNotFollowLinks) {
  ASSERT_TRUE(MkdirAll(P("outside")).ok());
  Put("outside/keep", "k");
  ASSERT_TRUE(MkdirAll(P("tree/a/b")).ok());
  Put("tree/a/b/f", "x");
  Put("tree/g", "y");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/a/link").c_str()), 0);
  EXPECT_TRUE(RemoveAll(P("tree/")).ok());
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(Get("outside/keep"), "k");

  EXPECT_TRUE(RemoveAll(P("missing/x")).ok());
  Put("single", "");
  EXPECT_TRUE(RemoveAll(P("single")).ok());
  EXPECT_FALSE(Exists(P("single")));
  Status s = RemoveAll(P("outside/."));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "RemoveAll " + P("outside/.") + ": invalid argument");
  EXPECT_TRUE(RemoveAll("").ok());
}

// A pinned file is removed where its directory went, and only while its
// name still holds it.
TEST_F(FilesTest, APinnedEntryIsRemovedWhereItsDirectoryWent) {
  ASSERT_TRUE(MkdirAll(P("pkg/meta")).ok());
  Put("pkg/meta/lock", "1");
  Result<Fd> open = fd::Open(P("pkg/meta/lock"), O_RDONLY);
  ASSERT_TRUE(open.ok());
  Result<PinnedEntry> pin = PinnedEntry::Pin(P("pkg/meta/lock"), open->get());
  ASSERT_TRUE(pin.ok()) << pin.error().Text();
  EXPECT_TRUE(pin->Pinned());
  ASSERT_EQ(::rename(P("pkg").c_str(), P("moved").c_str()), 0);
  ASSERT_TRUE(MkdirAll(P("pkg/meta")).ok());
  Put("pkg/meta/lock", "a new package's own");
  EXPECT_TRUE(pin->Remove().ok());
  EXPECT_FALSE(Exists(P("moved/meta/lock")));
  EXPECT_EQ(Get("pkg/meta/lock"), "a new package's own");
  EXPECT_FALSE(pin->Pinned());
  EXPECT_TRUE(pin->Remove().ok());  // nothing pinned any more

  // A file put in its place is left; so is a name that is gone.
  Put("moved/meta/sock", "");
  Result<PinnedEntry> replaced = PinnedEntry::Pin(P("moved/meta/sock"));
  ASSERT_TRUE(replaced.ok());
  ASSERT_TRUE(WriteFileAtomic(P("moved/meta/sock"), "another").ok());
  EXPECT_TRUE(replaced->Remove().ok());
  EXPECT_EQ(Get("moved/meta/sock"), "another");
  Result<PinnedEntry> gone = PinnedEntry::Pin(P("moved/meta/sock"));
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(Remove(P("moved/meta/sock")).ok());
  EXPECT_TRUE(gone->Remove().ok());

  // The open file must be the one the name holds.
  Put("moved/meta/other", "");
  Result<PinnedEntry> wrong = PinnedEntry::Pin(P("moved/meta/other"), open->get());
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(&kErrNotPinned));
  EXPECT_EQ(wrong.error().Text(), P("moved/meta/other") + " is no longer the file pinned");
  Result<PinnedEntry> missing = PinnedEntry::Pin(P("moved/meta/none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + P("moved/meta/none") + ": no such file or directory");
}

// A directory held open is emptied through its descriptor wherever it went,
// found there again, and its pinned name removed once it is empty; what
// stands at its old path since is not touched, nor what a link in it leads to.
TEST_F(FilesTest, AHeldDirectoryIsEmptiedAndRemovedWhereItWent) {
  ASSERT_TRUE(MkdirAll(P("ours/sub")).ok());
  Put("ours/sub/f", "x");
  Put("ours/sock", "");
  ASSERT_TRUE(MkdirAll(P("outside")).ok());
  Put("outside/keep", "k");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("ours/link").c_str()), 0);
  Result<Fd> dir = fd::Open(P("ours"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(PathOfOpen(dir->get()), P("ours"));
  Result<PinnedEntry> pin = PinnedEntry::Pin(P("ours"), dir->get());
  ASSERT_TRUE(pin.ok()) << pin.error().Text();

  ASSERT_EQ(::rename(P("ours").c_str(), P("moved").c_str()), 0);
  ASSERT_TRUE(MkdirAll(P("ours")).ok());
  Put("ours/theirs", "keep");
  EXPECT_TRUE(RemoveAllIn(dir->get(), P("ours")).ok());
  EXPECT_EQ(Names(P("moved")), std::vector<std::string>{});
  EXPECT_EQ(Get("outside/keep"), "k");
  EXPECT_TRUE(pin->Remove().ok());
  EXPECT_EQ(Get("ours/theirs"), "keep") << "a directory put at its path since";

  ASSERT_EQ(PathOfOpen(dir->get()), P("moved"));
  Result<PinnedEntry> there = PinnedEntry::Pin(P("moved"), dir->get());
  ASSERT_TRUE(there.ok()) << there.error().Text();
  // Not while anything is in it.
  Put("moved/late", "");
  EXPECT_FALSE(there->Remove().ok());
  EXPECT_TRUE(Exists(P("moved/late")));
  ASSERT_TRUE(Remove(P("moved/late")).ok());
  there = PinnedEntry::Pin(P("moved"), dir->get());
  ASSERT_TRUE(there.ok());
  EXPECT_TRUE(there->Remove().ok());
  EXPECT_FALSE(Exists(P("moved")));
  EXPECT_EQ(PathOfOpen(dir->get()), std::nullopt) << "no name left";
  EXPECT_EQ(PathOfOpen(-1), std::nullopt);
}

TEST_F(FilesTest, FdClosesAndMoves) {
  Put("f", "x");
  Result<Fd> r = OpenRead(P("f"));
  ASSERT_TRUE(r.ok());
  int raw = r->get();
  {
    Fd moved = std::move(*r);
    EXPECT_FALSE(r->valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  Result<Fd> missing = OpenRead(P("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + P("none") + ": no such file or directory");
}

TEST_F(FilesTest, OpenRegularRefusesWhatIsNotAFile) {
  Put("f", "x");
  Result<Fd> f = OpenRegular(P("f"));
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC);

  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);  // no writer: a plain open would block
  ASSERT_EQ(::symlink("/dev/zero", P("zero").c_str()), 0);
  for (const char* name : {"d", "fifo", "zero"}) {
    Result<Fd> r = OpenRegular(P(name));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Text(), "not a regular file: " + P(name));
    Result<std::string> data = ReadRegularFile(P(name));
    ASSERT_FALSE(data.ok()) << name;
    EXPECT_EQ(data.error().Text(), "not a regular file: " + P(name));
  }
  // An append never pours records into a FIFO, where they would be lost.
  Status s = AppendLine(P("fifo"), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "not a regular file: " + P("fifo"));
  Result<std::string> data = ReadRegularFile(P("f"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "x");
  Result<Fd> missing = OpenRegular(P("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(FilesTest, ReadRegularFileUpToKeepsToTheLimit) {
  Put("small", "12345");
  Put("empty", "");
  Result<std::string> small = ReadRegularFileUpTo(P("small"), 5);
  ASSERT_TRUE(small.ok()) << small.error().Text();
  EXPECT_EQ(*small, "12345");
  Result<std::string> empty = ReadRegularFileUpTo(P("empty"), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  Result<std::string> over = ReadRegularFileUpTo(P("small"), 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "too large: " + P("small") + " (5 bytes; limit 4)");
  EXPECT_TRUE(over.error().Is(&kErrTooLarge));

  // A sparse file is refused by its size, before anything is read.
  {
    Result<Fd> f = fd::Open(P("sparse"), O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(::ftruncate(f->get(), int64_t{1} << 30), 0);
  }
  Result<std::string> sparse = ReadRegularFileUpTo(P("sparse"), 16 << 20);
  ASSERT_FALSE(sparse.ok());
  EXPECT_EQ(sparse.error().Text(),
            "too large: " + P("sparse") + " (1073741824 bytes; limit 16777216)");
  Result<Fd> opened = OpenRegularUpTo(P("sparse"), 16 << 20);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(&kErrTooLarge));
  EXPECT_TRUE(OpenRegularUpTo(P("small"), 5).ok());

  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  EXPECT_EQ(ReadRegularFileUpTo(P("fifo"), 100).error().Text(), "not a regular file: " + P("fifo"));
}

}  // namespace
}  // namespace base::files
