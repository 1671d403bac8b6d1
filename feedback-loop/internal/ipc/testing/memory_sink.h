// MemorySink: a LineSink for tests that keeps every line written to it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/ipc/server.h"

namespace vesk::ipc::testing {

class MemorySink : public LineSink {
 public:
  void Write(std::string line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Lines: every line so far, line feeds included.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // All: every line so far, joined.
  std::string All() const {
    std::string out;
    for (const std::string& l : Lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vesk::ipc::testing
