// Require: the fuzz targets' check of a rule every input must keep.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavik::fuzz {

// Require: when `ok` is false, names the broken rule on standard error and
// aborts, which libFuzzer reports as a crash with the input saved.
inline void Require(bool ok, std::string_view rule) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: broken rule: %.*s\n", static_cast<int>(rule.size()), rule.data());
  std::abort();
}

}  // namespace tavik::fuzz
