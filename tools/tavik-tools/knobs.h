// Test knobs of the stand-in, read from the environment. They apply to every
// run, or only to runs whose first two words equal TAVIK_TOOLS_STANDIN_MATCH
// (for example "bot analyze-scene"); the argument log applies to every run.
//
//   TAVIK_TOOLS_STANDIN_EXIT=N          exit with status N (the work is still done)
//   TAVIK_TOOLS_STANDIN_SIGNAL=KILL     kill itself with this signal after its output
//   TAVIK_TOOLS_STANDIN_DELAY_MS=N      wait before doing anything; in analyses,
//                                       per entity between "running" and "completed"
//   TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=N  in analyses only, per entity between
//                                       "running" and "completed" (added to the
//                                       delay); other commands start at once
//   TAVIK_TOOLS_STANDIN_GATE=path       in analyses only, every entity after the first
//                                       waits after "running" until path exists (a
//                                       run held part-way for as long as a test needs)
//   TAVIK_TOOLS_STANDIN_GATE_FROM=N     the first entity the gate holds, counted from 0
//                                       (1 unless set)
//   TAVIK_TOOLS_STANDIN_HOLD_MS=N       after the whole output, wait before exiting
//                                       (a tool that has gone quiet)
//   TAVIK_TOOLS_STANDIN_HOLD_UNTIL=path after the whole output (and the hold), wait
//                                       until path exists before exiting
//   TAVIK_TOOLS_STANDIN_STDOUT=text     print this instead of the answer
//   TAVIK_TOOLS_STANDIN_STDERR=text     also print this on standard error
//   TAVIK_TOOLS_STANDIN_BIG_OUTPUT=N    N more bytes on both streams (white space
//                                       after the answer, so it stays one JSON value)
//   TAVIK_TOOLS_STANDIN_LONG_LINE=stdout|stderr[:N]
//                                       one line of N bytes (70,000) before the answer
//   TAVIK_TOOLS_STANDIN_LINES=N         N numbered lines, every third one blank, before
//                                       the answer (on standard error when the answer is JSON)
//   TAVIK_TOOLS_STANDIN_NUMERIC_TEXTS=1 counts written as texts ("3" for 3)
//   TAVIK_TOOLS_STANDIN_ENTITIES_OBJECT=1  graph entities as an object keyed by id
//   TAVIK_TOOLS_STANDIN_ARGV_LOG=path   append each argument list as a JSON array line
//   TAVIK_TOOLS_STANDIN_HELPER=path     first start a helper that keeps both output
//                                       streams open and sleeps ten minutes, its pid
//                                       appended to path as a line (a tool that
//                                       starts a server on first use)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace standin {

struct Knobs {
  std::optional<int> exitStatus;
  int signal = 0;
  int64_t delayMs = 0;
  int64_t entityDelayMs = 0;
  int64_t holdMs = 0;
  std::string holdUntil;
  std::string gate;
  int64_t gateFrom = 1;
  std::optional<std::string> stdoutText;
  std::string stderrText;
  int64_t bigOutput = 0;
  std::string longLineStream;  // "stdout", "stderr" or empty
  int64_t longLineSize = 70000;
  int64_t lines = 0;
  bool numericTexts = false;
  bool entitiesObject = false;
  std::string argvLog;
  std::string helperPids;
};

// StartHelper: the helper knob's helper, when it is set.
base::Status StartHelper(const Knobs& knobs);

// ReadKnobs: the knobs for this argument list. A malformed value is an error
// naming the variable.
base::Result<Knobs> ReadKnobs(const std::vector<std::string>& args);

// LogArgv: appends the argument list to the argument log, when one is set.
base::Status LogArgv(const Knobs& knobs, const std::vector<std::string>& args);

// Answer: what a command prints and its exit status.
struct Answer {
  int status = 0;
  std::string out;
  std::string err;
  bool jsonOut = false;  // standard output holds one JSON value
};

// Deliver: prints the answer with the knobs applied and returns the exit
// status. May not return (the signal knob).
int Deliver(const Answer& answer, const Knobs& knobs);

// Print: writes to standard output (fd 1) or error (fd 2), unbuffered.
void Print(int fd, const std::string& text);

// Sleep: the delay knob's wait.
void Sleep(int64_t ms);

// WaitForFile: the gate knobs' wait, until `path` exists.
void WaitForFile(const std::string& path);

}  // namespace standin
