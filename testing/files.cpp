/*
 * Implements the test file helpers on top of the base file and descriptor calls, turning each base
 * error into a std::runtime_error through Fail so a test fails instead of checking results.
 * TempDir makes a unique directory with mkdtemp and removes it whole on destruction; StoredFiles
 * snapshots a tree for before-and-after comparison; UnreadableFiles plants paths that a whole-file
 * reader must refuse.
 */
#include "testing/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"

namespace testkit {
namespace {

[[noreturn]] void Fail(const base::Error& e) { throw std::runtime_error(e.Text()); }

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
  // which is why the template is a mutable std::string.
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavik-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Fail(base::Error::FromErrno("mkdtemp", tmpl, errno));
  }
  path_ = tmpl;
}

// Removal errors are dropped, so the destructor never throws.
TempDir::~TempDir() { (void)base::files::RemoveAll(path_); }

void WriteFile(const std::string& path, const std::string& content) {
  // Parents first, so writing to a nested Sub path works inside a fresh TempDir.
  MakeDir(base::paths::Dir(path));
  base::Result<base::Fd> f = base::fd::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) Fail(f.error());
  if (base::Status s = base::fd::WriteAll(f->get(), content, path); !s.ok()) Fail(s.error());
  if (int e = f->Close(); e != 0) Fail(base::Error::FromErrno("close", path, e));
}

void AppendFile(const std::string& path, const std::string& content) {
  base::Result<base::Fd> f = base::fd::Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!f.ok()) Fail(f.error());
  if (base::Status s = base::fd::WriteAll(f->get(), content, path); !s.ok()) Fail(s.error());
  if (int e = f->Close(); e != 0) Fail(base::Error::FromErrno("close", path, e));
}

std::string ReadFile(const std::string& path) {
  base::Result<std::string> r = base::files::ReadFile(path);
  if (!r.ok()) Fail(r.error());
  return *r;
}

void MakeDir(const std::string& path) {
  if (base::Status s = base::files::MkdirAll(path); !s.ok()) Fail(s.error());
}

void CopyTree(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
}

std::map<std::string, std::string> StoredFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    // Lexically: fs::relative resolves links, and would file a link under
    // the name of what it leads to.
    const std::string rel = p.lexically_relative(root).string();
    // symlink_status rather than status, so a link is reported as itself instead of as what it
    // leads to.
    fs::file_status st = fs::symlink_status(p);
    if (fs::is_symlink(st)) {
      out[rel] = "link to " + fs::read_symlink(p).string();
    } else if (fs::is_fifo(st)) {
      out[rel] = "fifo";
    } else if (fs::is_directory(st)) {
      out[rel] = "directory";
    } else if (fs::file_size(p) > (1 << 20)) {
      // Reached for regular files over 1 MiB (1 << 20 = 1048576 bytes): only the size is kept, so
      // the sparse 50 GiB file is never read into memory.
      out[rel] = "size " + std::to_string(fs::file_size(p));
    } else {
      out[rel] = ReadFile(p.string());
    }
  }
  return out;
}

const std::vector<UnreadableFile>& UnreadableFiles() {
  // Built once on the first call and shared by every later caller.
  static const std::vector<UnreadableFile> kinds = {
      {"fifo",
       [](const std::string& path) {
         if (::mkfifo(path.c_str(), 0644) != 0) {
           Fail(base::Error::FromErrno("mkfifo", path, errno));
         }
       },
       "not a regular file"},
      {"zero",
       [](const std::string& path) {
         if (::symlink("/dev/zero", path.c_str()) != 0) {
           Fail(base::Error::FromErrno("symlink", path, errno));
         }
       },
       "not a regular file"},
      {"sparse",
       [](const std::string& path) {
         WriteFile(path, "[]");
         // 50 << 30 bytes is 50 GiB: the two-byte "[]" is followed by a hole of zeros, so the
         // logical size is huge while little is stored on disk.
         if (::truncate(path.c_str(), int64_t{50} << 30) != 0) {
           Fail(base::Error::FromErrno("truncate", path, errno));
         }
       },
       "too large"},
  };
  return kinds;
}

}  // namespace testkit
