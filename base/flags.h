// Command flag sets with Go's flag-package rules.
//
// Syntax: one or two dashes ("-note", "--note"); a value joined ("-note=x") or,
// for flags that take one, as the next argument, whatever it looks like.
// Switches take no separate value ("-json", "-json=false"; words 1 0 t f T F
// true false TRUE FALSE True False). Integers follow strconv.ParseInt(s, 0, 64):
// 0x/0o/0b prefixes, a leading 0 as octal, '_' separators. Parsing stops before
// the first argument that does not begin with "-" or is exactly "-", and after
// "--" (dropped).
//
// Errors (returned, and written as one line followed by the usage text to the
// output): "bad flag syntax: %s", "flag provided but not defined: -%s",
// "flag needs an argument: -%s", "invalid value %q for flag -%s: %v" (cause
// "parse error" or "value out of range"; for a duration flag
// `parse error (expected a duration such as "350ms")`), "invalid boolean value
// %q for -%s: %v".
// "-h", "-help", "--h", "--help" with no such flag defined write the usage text
// alone and fail with kErrHelp ("flag: help requested").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"

namespace base::flags {

inline const Sentinel kErrHelp{"flag: help requested"};

class FlagSet {
 public:
  // Output receives error lines and usage text; the default writes to stderr
  // (fd 2) in one write per call.
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name);

  // Definitions. `p` must outlive the FlagSet; it is set to `def` at once.
  // Defining a name again replaces the earlier flag.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  void IntVar(int* p, std::string name, int def, std::string usage);
  void Int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  void DurationVar(Duration* p, std::string name, Duration def, std::string usage);

  // Parse: see the rules above. On failure the variables keep what was parsed
  // before the error, Args() holds the arguments after the failing one, and
  // the error's text is the message line (e.g. "flag provided but not
  // defined: -x"). IntVar's range is the C++ int's: a larger number fails
  // with "value out of range".
  Status Parse(const std::vector<std::string>& args);
  // Positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was set on the command line (Go: flag.Visit).
  bool IsSet(std::string_view name) const;
  const std::string& Name() const { return name_; }

  // Usage: called on errors and help requests. Default: DefaultUsage().
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void SetOutput(Output out) { out_ = std::move(out); }
  // SetReportErrors(false): a parse error writes only the usage text, for a
  // caller that reports the returned error itself, so that it is said once.
  void SetReportErrors(bool report) { reportErrors_ = report; }
  void Write(std::string_view s) const;

  // PrintDefaults text: one entry per flag in name order: "  -name kind\n" (kind
  // "string", "int", "duration"; none for switches), "    \t" + usage, and
  // " (default %q)" for a non-empty text default or " (default %v)" for another
  // non-zero default (durations as Duration::String, "5s"), then "\n".
  // As in Go: a one-letter switch keeps its help on the same line ("  -q\tQuiet");
  // a back-quoted word in the help names the value ("Write to `file`" gives
  // "  -out file" and "Write to file"); new lines in the help are indented.
  // Go: flag.PrintDefaults.
  std::string DefaultsText() const;
  // Go's default usage: "Usage of <name>:\n" + DefaultsText().
  std::string DefaultUsageText() const;

 private:
  struct Flag;
  void AddFlag(std::shared_ptr<Flag> f);
  void CallUsage() const;
  Status Fail(std::string message);
  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::map<std::string, bool, std::less<>> set_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  Output out_;
  bool reportErrors_ = true;
};

// ParseInt: Go's strconv.ParseInt(s, 0, bits) with its error causes
// ("parse error", "value out of range").
Result<int64_t> ParseInt(std::string_view s, int bits = 64);
// ParseBool: Go's strconv.ParseBool.
Result<bool> ParseBool(std::string_view s);

}  // namespace base::flags
