// Helpers for the story tests: a temporary directory and plain file writes
// that do not go through the code under test.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace vesk::story::testing {

// TempDir: the shared temporary directory with the names these tests use.
class TempDir {
 public:
  const std::string& path() const { return dir_.Path(); }
  std::string Join(std::string_view name) const { return dir_.Sub(std::string(name)); }

  // Write: creates parent directories and writes content exactly.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string p = Join(name);
    testkit::WriteFile(p, std::string(content));
    return p;
  }

 private:
  testkit::TempDir dir_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vesk::story::testing
