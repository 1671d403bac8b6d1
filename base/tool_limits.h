// How much of another program's answer we take: the daemon's tool runs, the
// workbench's runs of tavik-tools and the stand-in's reads of a package's
// store share these bounds, so a hostile package or tool is refused the same
// way wherever it is read.
//
// Bytes alone do not bound what an answer costs: a text of tiny values such
// as [0,0,...] takes many times its size once decoded (nlohmann keeps 16
// bytes per array element, about 96 per object member, and more for an
// empty object or text inside one). So an answer is read up to
// kMaxOutputBytes and decoded within kMaxAnswerValues values, which keeps a
// decoded answer of any shape well under 1 GiB beside its text.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json_budget.h"
#include "base/process.h"

namespace base::tool {

// kMaxOutputBytes: the most of a tool's standard output that is read; past
// it the tool's group is killed.
inline constexpr size_t kMaxOutputBytes = size_t{257} << 20;

// kMaxAnswerValues: the most JSON values a tool's answer may hold (see
// json::ParseOptions::MaxValues). Real answers stay far below it: a project
// of 10,000 scenes answers a few hundred thousand.
inline constexpr size_t kMaxAnswerValues = 2'000'000;

// kAnswerOptions: the read of a tool's answer.
inline constexpr json::ParseOptions kAnswerOptions{.MaxValues = kMaxAnswerValues};

// OutputTooLarge: "tool output exceeds the 257 MiB limit; the tool was
// stopped" (for a bound of `max` bytes, in whole MiB), carrying
// process::kErrOutputTooLarge.
inline Error OutputTooLarge(size_t max = kMaxOutputBytes) {
  return Error("tool output exceeds the " + std::to_string(max >> 20) +
               " MiB limit; the tool was stopped")
      .WithSentinel(&process::kErrOutputTooLarge);
}

// AnswerTooLarge: "tool answer exceeds the 2,000,000-value limit", carrying
// json::kErrTooManyValues.
inline Error AnswerTooLarge() { return json::TooManyValues("tool answer", kMaxAnswerValues); }

// Decode: `text` read as a tool's answer: json::Parse within kAnswerOptions,
// a refusal past the budget reported as AnswerTooLarge.
inline Result<nlohmann::json> Decode(std::string_view text) {
  Result<nlohmann::json> doc = json::Parse(text, kAnswerOptions);
  if (!doc.ok() && doc.error().Is(&json::kErrTooManyValues)) return AnswerTooLarge();
  return doc;
}

// Decode, stop-aware as json::Parse(text, stop) is.
inline Result<nlohmann::json> Decode(std::string_view text, std::stop_token stop) {
  Result<nlohmann::json> doc = json::Parse(text, kAnswerOptions, std::move(stop));
  if (!doc.ok() && doc.error().Is(&json::kErrTooManyValues)) return AnswerTooLarge();
  return doc;
}

// KilledBySignal: "tavik-tools was killed by signal SIGKILL" ("... by
// signal 42" for a signal without a name): how a run of the tool that signal
// `sig` ended is told, wherever its end is shown (a tool killed for its
// memory is the common case). Records that carry an exit code keep theirs
// (-1 for a signal); this is their text.
inline std::string KilledBySignal(int sig) {
  std::string name = process::SignalName(sig);
  if (name.starts_with("SIG")) name = "signal " + name;
  return "tavik-tools was killed by " + name;
}

// EndText: how a run of the tool that did not succeed ended, for a person:
// KilledBySignal for a signal, else the status ("exit status 3").
inline std::string EndText(const process::ExitStatus& status) {
  return status.Signal != 0 ? KilledBySignal(status.Signal) : status.String();
}

}  // namespace base::tool
