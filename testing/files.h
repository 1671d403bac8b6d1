// Temporary directories and whole-file helpers for tests.
//
//   testkit::TempDir dir;
//   testkit::WriteFile(dir.Sub("story/story.json"), "{}");
//   EXPECT_EQ(testkit::ReadFile(dir.Sub("story/story.json")), "{}");
//
// Failures of the helpers themselves throw std::runtime_error, which
// GoogleTest reports as a failed test.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Sub: the path of `rel` inside the directory (not created).
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// WriteFile: `content` to `path` (replaced when it exists), creating missing
// parent directories.
void WriteFile(const std::string& path, const std::string& content);
// AppendFile: `content` added at the end of `path` in place (created when
// missing), as a log writer appends.
void AppendFile(const std::string& path, const std::string& content);
// ReadFile: the whole file.
std::string ReadFile(const std::string& path);
// MakeDir: `path` with missing parents.
void MakeDir(const std::string& path);
// CopyTree: the directory `from` (a fixture under testdata/, say) copied into
// `to`, recursively.
void CopyTree(const std::string& from, const std::string& to);

// StoredFiles: every entry under `root`, by path relative to it, with what
// identifies its content: the bytes of a small regular file, the size of a
// large one, the kind and target of anything else. Two calls compare equal
// when nothing was created, removed, appended or changed in between.
std::map<std::string, std::string> StoredFiles(const std::string& root);

// UnreadableFile: a way to put at a path something that is there but is no
// file a reader may take whole: a FIFO (a plain open hangs), a link to
// /dev/zero (a plain read never ends) and a sparse 50 GiB file (a few KiB on
// disk; a plain read exhausts memory). `Error` is how our readers name it,
// before ": <path>".
struct UnreadableFile {
  const char* Name;
  std::function<void(const std::string& path)> Plant;
  const char* Error;
};
// UnreadableFiles: the three kinds above, for tables of cases.
const std::vector<UnreadableFile>& UnreadableFiles();

// SharedTestdata: the path of `rel` inside the test data kept beside the
// repository (../shared/testdata: real public-domain screenplays), or "" when
// this checkout does not have it. Tests that need it skip with
// kNoSharedTestdata; CI has it and runs them.
//
//   std::string dir = testkit::SharedTestdata("screenplays");
//   if (dir.empty()) GTEST_SKIP() << testkit::kNoSharedTestdata;
inline constexpr const char* kNoSharedTestdata =
    "the shared public-domain screenplays (../shared/testdata/screenplays) are not "
    "present beside this checkout";
inline std::string SharedTestdata(const std::string& rel) {
#ifdef TAVIK_SHARED_DIR
  std::string path = std::string(TAVIK_SHARED_DIR) + "/testdata/" + rel;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
#endif
  (void)rel;
  return "";
}

}  // namespace testkit
