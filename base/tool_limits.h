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
//
// Those bound one answer; the answers a program has in flight at once share
// one budget as well (base/answer_budget.h). The runs and the decode below
// take their memory from an answer's lease before they take it: the text
// as it is read, the value before it is built.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/answer_budget.h"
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
inline const json::ParseOptions kAnswerOptions{.MaxValues = kMaxAnswerValues};

// kValueBytes: the most one decoded value costs beyond its share of the text
// it was read from (an object member with a text in it: the member's node,
// the text's header; an empty object as a member: its node and its map). A
// decoded answer takes at most its text's size plus this per value.
inline constexpr size_t kValueBytes = 160;

// One answer at every bound (its text, and its value as Decode counts it)
// fits the program's budget alone.
static_assert(2 * kMaxOutputBytes + kMaxAnswerValues * kValueBytes <= answer::kLimit,
              "an answer within every bound must fit the answers' budget alone");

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

// ReadLimits: the bounds of reading a tool's standard output into `lease`:
// at most kMaxOutputBytes, each chunk reserved in the lease before it is
// kept, waiting for room until the command's Stop or Timeout; only the last
// `stderrTail` bytes of standard error are kept when it is positive. A
// reservation refused ends the run with the lease's error (answer::NoRoom,
// or kErrCanceled), the tool's group killed. `lease` must outlive the run.
process::OutputLimits ReadLimits(const process::Command& cmd, answer::Lease& lease,
                                 size_t stderrTail = 0);

// Decode: `text`, a tool's answer read into `lease`, decoded within
// kAnswerOptions: a text past the value budget is refused as AnswerTooLarge
// before anything is built. Before the value is built, room for it is
// reserved in the lease (the text's size and kValueBytes per value),
// waiting for room until `stop`; it stays with the lease with the value.
// The value is built without copies of the text (json::Parse with a stop).
// Errors: the parser's, AnswerTooLarge, the lease's refusal, kErrCanceled
// when `stop` (none: the lease's own) ends the wait or the parse.
Result<nlohmann::json> Decode(std::string_view text, answer::Lease& lease,
                              std::stop_token stop = {});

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
