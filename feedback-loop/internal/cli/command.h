// What every command handler shares: its flag set, the parse-error policies,
// and finding and loading the project with the standard messages.
//
// A typical handler:
//   int HandleThing(Context& ctx, const std::vector<std::string>& args) {
//     auto fs = NewFlagSet("thing", "Do the thing");
//     bool json = false;
//     fs->BoolVar(&json, "json", false, "Output results as JSON");
//     if (auto exit = ParseFlagsOrExit(*fs, args, kExitUsage)) return *exit;
//     auto loader = OpenProject(ctx.Project);
//     if (!loader) return kExitNotFound;
//     ...
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "internal/cli/context.h"
#include "internal/feedback/index.h"
#include "internal/project/loader.h"

namespace vesk::cli {

// NewFlagSet: a flag set named by the command words ("signals list"), writing
// its messages to standard error. Its usage text is
//   "Usage: tavik-vesk <name> [flags]\n\n<description>\n\n" + the flag defaults.
// Held by pointer because the usage routine refers to the set.
std::unique_ptr<base::flags::FlagSet> NewFlagSet(std::string name, std::string description);

// CommandUsageText: the usage text of a flag set made by NewFlagSet.
std::string CommandUsageText(const base::flags::FlagSet& fs, std::string_view description);

// A help request ("-h", "-help", "--h" or "--help" where a flag may stand, or
// in place of a command's first word) prints the usage on standard error and
// nothing else, and the command ends with status 0 without reading or writing
// the project: asking how a command works must never run it.

// IsHelpWord: whether `word` is one of the four help words.
bool IsHelpWord(std::string_view word);

// PrintHelp: `usage` on standard error; returns kExitOK, a help request's
// status.
int PrintHelp(std::string_view usage);

// ParseFlagsOrStop: the policy of analyze, doctor and the signals
// subcommands. Returns nullopt when the flags parsed; kExitOK after a help
// request; else `failStatus`, with nothing said beyond the flag set's own
// message and usage. A command never runs with a flag it did not understand:
// a misspelt filter or scope would otherwise be dropped and the command
// succeed on more than was asked.
std::optional<int> ParseFlagsOrStop(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                                    int failStatus);

// ParseFlagsOrExit: the "fail" policy. Returns nullopt when the flags parsed;
// kExitOK after a help request (the flag set has printed the usage); else
// writes "Error: failed to parse flags: %v\n" to standard error and returns
// `failStatus` (1, or 2 for `signal`).
std::optional<int> ParseFlagsOrExit(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                                    int failStatus);

// StripProjectFormatFlags: the pre-scan of the events, snapshot and export
// subcommands. Takes "--project <path>", "--project=<path>", "--format <f>"
// and "--format=<f>" out of `args` and returns the other words in order. A
// project word sets ctx.Project; a non-empty format word overwrites
// ctx.Format. "--project" or "--format" as the last word, with no value after
// it, stays.
std::vector<std::string> StripProjectFormatFlags(Context& ctx,
                                                 const std::vector<std::string>& args);

// ProjectPath: the command's own project flag when it is not empty, else the
// global one.
inline const std::string& ProjectPath(const Context& ctx, const std::string& ownFlag) {
  return ownFlag.empty() ? ctx.Project : ownFlag;
}

// StoryGraphToRead: where a command reads the story graph: `resolved` (the
// loader's ResolveStoryJSON), or, when that found nothing usable, the path
// where the graph belongs. The reader's error then names the file and what is
// wrong with it ("not a regular file: <path>" for a directory in its place)
// instead of failing to open an empty name.
inline std::string StoryGraphToRead(const project::Loader& loader, const std::string& resolved) {
  return resolved.empty() ? loader.GetLayout().StoryGraph() : resolved;
}

// CheckOneOf: whether `value` is one of `valid`. When it is not, writes
// "Error: unknown <what> '<value>' (<plural>: <valid, joined by ", ">)\n" to
// standard error and returns false: a value that names nothing must not pass
// for an empty selection.
bool CheckOneOf(std::string_view what, std::string_view plural, std::string_view value,
                const std::vector<std::string>& valid);

// LoadFeedbackIndex: feedback::Builder::LoadIndex of `indexPath` and
// `logPath`; a stored index set aside as unreadable is said once on standard
// error ("Warning: feedback index unreadable (<cause>); read the signal
// log"), and the log's answer stands. Errors: LoadIndex's, not written.
base::Result<feedback::FeedbackState> LoadFeedbackIndex(const std::string& indexPath,
                                                        const std::string& logPath);

// CheckDuration: whether `value` is a duration ("350ms", "5s", "1m30s"). When
// it is not, writes "Error: invalid <what> '<value>' (expected a duration such
// as \"350ms\")\n" to standard error and returns false.
bool CheckDuration(std::string_view what, std::string_view value);

// UsageStatus: the status of a usage or flag error of `command` (its first
// word): kExitNotFound for "signals" and "signal", else kExitUsage.
int UsageStatus(std::string_view command);

// CheckGlobalFlags: the global flags whose values form a set or a type,
// checked before `command` reads or writes anything: --format ("text" or
// "json"; export checks its own, per subcommand), --log-format ("text",
// "json"), --log-level ("error", "warn", "info", "debug") and --timeout (a
// duration). An empty value is the flag's default. A value outside is
// refused with CheckOneOf's or CheckDuration's message, and false returned;
// the caller exits with UsageStatus(command).
bool CheckGlobalFlags(const Context& ctx, std::string_view command);

// kFirstScreenplayHint: the hint after the discovery failure, for a writer
// who has a screenplay but no project yet.
inline constexpr std::string_view kFirstScreenplayHint =
    "Hint: To start from a screenplay, import it with tavik-tui (\"c\" on its welcome screen), "
    "then run: tavik-vesk analyze --project ~/tavik/projects/<title>.zezi\n";

// FindProject: `path` when it is not empty, else the project found upward from
// the working directory. When discovery fails, writes "Error: %v\n" and
// "Hint: Use --project <path> to specify project location\n" to standard error,
// followed by kFirstScreenplayHint when no project was found, and returns
// nullopt; the caller exits with kExitNotFound.
std::optional<std::string> FindProject(std::string_view path);

// OpenProject: FindProject, then Loader::Load. When loading fails, writes
// "Error: failed to load project: %v\n" to standard error and returns nullopt;
// the caller exits with kExitNotFound.
std::optional<project::Loader> OpenProject(std::string_view path);

}  // namespace vesk::cli
