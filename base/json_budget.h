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

// TextShape: what the syntax pass learnt of a text it accepted, which
// bounds what building its value takes.
struct TextShape {
  // Every scalar, array and object (an object's keys do not count).
  size_t Values = 0;
  // The longest string or key, in bytes between its quotes: the builder
  // reads each into a buffer of its own, which grows by doubling.
  size_t LongestString = 0;
  // The size of the copy the builder reads instead of the text, or 0 when it
  // reads the text itself (strings with bytes that are not UTF-8 are
  // rewritten into a copy first).
  size_t CopyBytes = 0;
};

// ParseOptions: the bounds of one read.
struct ParseOptions {
  // The nesting allowed (see kMaxDepth).
  size_t MaxDepth = kMaxDepth;
  // When positive, the most values the text may hold: every scalar, array and
  // object counts one (an object's keys do not). One more fails the read with
  // kErrTooManyValues during the syntax pass, before anything is built.
  size_t MaxValues = 0;
  // BeforeBuild: when set, called once the syntax pass has accepted the
  // text and before anything is built (the copy included); an error fails
  // the read with that error.
  std::function<Status(const TextShape&)> BeforeBuild = nullptr;
};

// Parse within `options`; otherwise as Parse(text).
//   Parse(answer, ParseOptions{.MaxValues = 1000})
Result<nlohmann::json> Parse(std::string_view text, const ParseOptions& options);
// Same, also stop-aware as Parse(text, stop) is.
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
