// Capturing what code under test writes to the process's own descriptors.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "testing/files.h"

namespace testkit {

// Capture: while it lives (or until Text), everything written to the given
// descriptors (1, 2, or both into one file, in the order written) goes to a
// file instead. Text restores the descriptors and returns what was written.
class Capture {
 public:
  explicit Capture(std::initializer_list<int> fds);
  explicit Capture(int fd) : Capture({fd}) {}
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Text();

 private:
  void Restore();

  TempDir dir_;
  std::vector<int> fds_;
  std::vector<int> saved_;  // the original descriptors, duplicated
};

}  // namespace testkit
