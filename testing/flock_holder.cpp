#include "testing/flock_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <span>
#include <stdexcept>
#include <thread>

namespace testkit {

namespace {

constexpr std::chrono::seconds kWait(60);

// reap: waits for `pid` to end, up to kWait, then kills it; reaped either way.
void reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

FlockHeldAs::FlockHeldAs(const std::string& path, uid_t uid, gid_t gid) {
  base::Result<base::fd::Pipe> ready = base::fd::MakePipe();
  base::Result<base::fd::Pipe> release = base::fd::MakePipe();
  if (!ready.ok() || !release.ok()) throw std::runtime_error("pipe failed");
  // Only system calls between fork and _exit: the test may run threads.
  const char* file = path.c_str();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Our copy of the release end would keep the child waiting for ever.
    ::close(release->Write.get());
    const int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(3);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(4);
    const char r = 'r';
    if (::write(ready->Write.get(), &r, 1) != 1) ::_exit(5);
    char c;
    // Until the test's end of the release pipe is closed.
    while (::read(release->Read.get(), &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  pid_ = pid;
  ready->Write = base::Fd();
  release_ = std::move(release->Write);
  base::Result<uint32_t> readable = base::fd::WaitReadable(
      {ready->Read.get()}, std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
  char c = '\0';
  if (readable.ok() && *readable != 0) {
    (void)base::fd::Read(ready->Read.get(), std::span<char>(&c, 1), "ready");
  }
  if (c != 'r') {
    release_ = base::Fd();
    reap(pid_);
    throw std::runtime_error("no child could hold the flock of " + path + " as uid " +
                             std::to_string(uid));
  }
}

FlockHeldAs::~FlockHeldAs() {
  release_ = base::Fd();
  if (pid_ > 0) reap(pid_);
}

}  // namespace testkit
