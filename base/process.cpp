#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

extern char** environ;

namespace base::process {
namespace {

// Go's exec.Error text: exec: "<name>": <cause>.
Error ExecError(std::string_view name, Error cause) {
  return Error::Wrap("exec: " + text::Quote(name), std::move(cause));
}

// Go's findExecutable: a regular file we may execute.
Status FindExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error(Error::ErrnoText(EISDIR)).WithErrno(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return Status::Ok();
  int err = errno;
  // Some sandboxes deny faccessat itself; the mode bits decide then.
  if ((err == ENOSYS || err == EPERM) && (st.st_mode & 0111) != 0) return Status::Ok();
  if (err == ENOSYS || err == EPERM) err = EACCES;
  return Error(Error::ErrnoText(err)).WithErrno(err);
}

// A pipe whose both ends are close-on-exec and above the standard descriptors,
// so dup2 onto 1 and 2 in the child never meets an end already sitting there.
Status MakePipe(Fd& readEnd, Fd& writeEnd) {
  Result<fd::Pipe> p = fd::MakePipe();
  if (!p.ok()) return p.error();
  for (Fd* end : {&p->Read, &p->Write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error::FromErrno("fcntl", "", errno);
    *end = Fd(moved);
  }
  readEnd = std::move(p->Read);
  writeEnd = std::move(p->Write);
  return Status::Ok();
}

// Holders that release posix_spawn's objects on every path.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts `path` with argv and the given descriptors as standard output and
// error; standard input is /dev/null.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, int outFd,
                    int errFd) {
  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa.actions, errFd, 2);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa.actions, &attr.attr, cargv.data(), environ);
  if (rc != 0) return Error::FromErrno("fork/exec", path, rc);
  return pid;
}

ExitStatus Decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.Code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.Signal = WTERMSIG(raw);
    s.CoreDumped = WCOREDUMP(raw);
  }
  return s;
}

}  // namespace

std::string ExitStatus::String() const {
  if (Signal == 0) return "exit status " + std::to_string(Code);
  // glibc's descriptions are Go's signal texts with a capital first letter.
  const char* d = sigdescr_np(Signal);
  std::string text = d ? d : "signal " + std::to_string(Signal);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  std::string out = "signal: " + text;
  if (CoreDumped) out += " (core dumped)";
  return out;
}

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    Status s = FindExecutable(name);
    if (!s.ok()) return ExecError(name, s.error());
    return name;
  }
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "";
  // An empty PATH has no entries at all; inside a list an empty entry is ".".
  std::vector<std::string_view> dirs;
  if (!list.empty()) {
    for (;;) {
      size_t colon = list.find(':');
      dirs.push_back(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (std::string_view dir : dirs) {
    std::string candidate = paths::Join(dir.empty() ? "." : dir, name);
    if (!FindExecutable(candidate).ok()) continue;
    if (!paths::IsAbs(candidate)) {
      return ExecError(name, Error(kErrDot.name).WithSentinel(&kErrDot));
    }
    return candidate;
  }
  return ExecError(name, Error(kErrNotFound.name).WithSentinel(&kErrNotFound));
}

Result<CombinedResult> CombinedOutput(const Command& cmd) {
  std::string path = cmd.Name;
  if (path.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(path);
    if (!found.ok()) return found.error();
    path = std::move(found.value());
  }
  std::vector<std::string> argv;
  argv.reserve(cmd.Args.size() + 1);
  argv.push_back(cmd.Name);
  argv.insert(argv.end(), cmd.Args.begin(), cmd.Args.end());

  Fd readEnd, writeEnd;
  if (Status s = MakePipe(readEnd, writeEnd); !s.ok()) return s.error();
  Result<pid_t> pid = Spawn(path, argv, writeEnd.get(), writeEnd.get());
  // Our copy of the write end must go before reading, or the read never ends.
  writeEnd = Fd();
  if (!pid.ok()) return pid.error();

  CombinedResult result;
  char buf[16384];
  for (;;) {
    Result<size_t> n = fd::Read(readEnd.get(), buf, "");
    if (!n.ok() || *n == 0) break;
    result.Output.append(buf, *n);
  }
  int raw = 0;
  while (::waitpid(*pid, &raw, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno("wait", "", errno);
  }
  result.Status = Decode(raw);
  return result;
}

}  // namespace base::process
