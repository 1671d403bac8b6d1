// Reading JSON from outside within a budget of values as well as bytes.
//
// A text's size alone does not bound what its value costs once built: a text
// of tiny values such as [0,0,...] takes many times its size (nlohmann keeps
// 16 bytes per array element and about 96 per object member). Readers of
// texts from other programs give the read a budget of values, checked by the
// syntax pass before anything is built, so a refused text costs nothing
// beyond its own bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json.h"

namespace base::json {

// kErrTooManyValues: a text holding more values than its reader's budget
// (ParseOptions::MaxValues); text "JSON text exceeds the <n>-value limit".
inline const Sentinel kErrTooManyValues{"too many JSON values"};

// ParseOptions: the bounds of one read.
struct ParseOptions {
  // The nesting allowed (see kMaxDepth).
  size_t MaxDepth = kMaxDepth;
  // When positive, the most values the text may hold: every scalar, array and
  // object counts one (an object's keys do not). One more fails the read with
  // kErrTooManyValues during the syntax pass, before anything is built.
  size_t MaxValues = 0;
  // BeforeBuild: when set, called with the number of values the text holds
  // (counted as MaxValues counts them) once the syntax pass has accepted it
  // and before anything is built; an error fails the read with that error.
  std::function<Status(size_t values)> BeforeBuild = nullptr;
};

// Parse within `options`; otherwise as Parse(text).
//   Parse(answer, ParseOptions{.MaxValues = 1000})
Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options);
// Same, also stop-aware as Parse(text, stop) is. The value is built
// straight from the text, each string decoded once into its own buffer, so
// the read takes the value's memory and none beside it (the other reads
// keep the token being read twice over while they build).
Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options,
                             std::stop_token stop);
// ParseOrdered within `options`.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, const ParseOptions& options);

// TooManyValues: the error of a text past a budget of `max` values, carrying
// kErrTooManyValues, the number written with thousands separators; `what`
// names the text: TooManyValues("tool answer", 4000000) reads "tool answer
// exceeds the 4,000,000-value limit".
Error TooManyValues(std::string_view what, size_t max);

}  // namespace base::json
