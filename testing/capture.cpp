/*
 * Points each given descriptor at one shared file in a temporary directory, keeping duplicates of
 * the originals; Restore puts them back once, so Text can read everything written.
 */
#include "testing/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "base/fd.h"

namespace testkit {

Capture::Capture(std::initializer_list<int> fds) : fds_(fds) {
  base::Result<base::Fd> f = base::fd::Open(dir_.Sub("out"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.ok()) throw std::runtime_error(f.error().Text());
  for (int fd : fds_) {
    saved_.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    ::dup2(f->get(), fd);
  }
}

Capture::~Capture() { Restore(); }

void Capture::Restore() {
  for (size_t i = 0; i < saved_.size(); ++i) {
    if (saved_[i] < 0) continue;
    ::dup2(saved_[i], fds_[i]);
    (void)base::Fd(saved_[i]).Close();
  }
  // Clearing makes the destructor's later Restore do nothing after Text has run.
  saved_.clear();
}

std::string Capture::Text() {
  Restore();
  return ReadFile(dir_.Sub("out"));
}

}  // namespace testkit
