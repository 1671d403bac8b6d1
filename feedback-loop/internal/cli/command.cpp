/*
 * Shared helpers of the command handlers: flag sets that report on standard error with a fixed
 * usage text, two policies for turning a parse result into an exit status, the pre-scan of
 * --project and --format, checks of global flag values, and finding and loading the project and
 * feedback index. Each helper writes its own message through Err or WriteErr and returns nullopt
 * or false, leaving the exit status to the caller.
 */
#include "internal/cli/command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/time.h"
#include "internal/cli/output.h"

namespace vesk::cli {

std::string CommandUsageText(const base::flags::FlagSet& fs, std::string_view description) {
  return fmt::format("Usage: tavik-vesk {} [flags]\n\n{}\n\n", fs.Name(), description) +
         fs.DefaultsText();
}

// The set lives on the heap, so the raw pointer captured by the usage routine keeps pointing at it
// while the returned unique_ptr moves between owners.
std::unique_ptr<base::flags::FlagSet> NewFlagSet(std::string name, std::string description) {
  auto fs = std::make_unique<base::flags::FlagSet>(std::move(name));
  fs->SetOutput([](std::string_view s) { (void)WriteErr(s); });
  base::flags::FlagSet* self = fs.get();
  fs->SetUsage([self, description = std::move(description)] {
    self->Write(CommandUsageText(*self, description));
  });
  return fs;
}

bool IsHelpWord(std::string_view word) {
  return word == "-h" || word == "-help" || word == "--h" || word == "--help";
}

int PrintHelp(std::string_view usage) {
  (void)WriteErr(usage);
  return kExitOK;
}

// Writes nothing itself: the flag set's own error text and usage are all that appear. A help
// request is recognised by the kErrHelp sentinel and gives kExitOK whatever failStatus is.
std::optional<int> ParseFlagsOrStop(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                                    int failStatus) {
  base::Status st = fs.Parse(args);
  if (st.ok()) return std::nullopt;
  if (st.error().Is(&base::flags::kErrHelp)) return kExitOK;
  return failStatus;
}

std::optional<int> ParseFlagsOrExit(base::flags::FlagSet& fs, const std::vector<std::string>& args,
                                    int failStatus) {
  base::Status st = fs.Parse(args);
  if (st.ok()) return std::nullopt;
  if (st.error().Is(&base::flags::kErrHelp)) return kExitOK;
  (void)Err("Error: failed to parse flags: {}\n", st.error().Text());
  return failStatus;
}

std::vector<std::string> StripProjectFormatFlags(Context& ctx,
                                                 const std::vector<std::string>& args) {
  constexpr std::string_view kProject = "--project";
  constexpr std::string_view kFormat = "--format";
  auto setFormat = [&ctx](std::string_view f) {
    // An empty format value is ignored, so "--format=" keeps the current format, text by default.
    if (!f.empty()) ctx.Format = std::string(f);
  };
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    bool hasNext = i + 1 < args.size();
    // A name matches only as its own word with a word after it, which is taken whatever it looks
    // like; single-dash spellings and a final "--project" or "--format" fall through to rest.
    if (a == kProject && hasNext) {
      ctx.Project = args[++i];
    } else if (a.starts_with("--project=")) {
      // The substring skips the name and its "=": "--project=/q" gives "/q", and "--project=" sets
      // an empty project, which means discovery.
      ctx.Project = std::string(a.substr(kProject.size() + 1));
    } else if (a == kFormat && hasNext) {
      setFormat(args[++i]);
    } else if (a.starts_with("--format=")) {
      setFormat(a.substr(kFormat.size() + 1));
    } else {
      rest.push_back(args[i]);
    }
  }
  return rest;
}

bool CheckOneOf(std::string_view what, std::string_view plural, std::string_view value,
                const std::vector<std::string>& valid) {
  // Exact, case-sensitive match; on failure the choices are joined as in "(formats: text, json)".
  if (std::find(valid.begin(), valid.end(), value) != valid.end()) return true;
  (void)Err("Error: unknown {} '{}' ({}: {})\n", what, value, plural, fmt::join(valid, ", "));
  return false;
}

bool CheckDuration(std::string_view what, std::string_view value) {
  if (base::ParseDuration(value).ok()) return true;
  (void)Err("Error: invalid {} '{}' (expected a duration such as \"350ms\")\n", what, value);
  return false;
}

int UsageStatus(std::string_view command) {
  return command == "signals" || command == "signal" ? kExitNotFound : kExitUsage;
}

bool CheckGlobalFlags(const Context& ctx, std::string_view command) {
  // Every command but export writes text or the JSON envelope; a value that
  // selects neither would print text as if nothing had been asked.
  if (command != "export" && !ctx.Format.empty() &&
      !CheckOneOf("format", "formats", ctx.Format, {"text", "json"})) {
    return false;
  }
  // Checks run in the order format, log format, log level, timeout and stop at the first failure,
  // so at most one message is written; an empty value passes as the default.
  if (!ctx.LogFormat.empty() &&
      !CheckOneOf("log format", "log formats", ctx.LogFormat, {"text", "json"})) {
    return false;
  }
  if (!ctx.LogLevel.empty() && !CheckOneOf("log level", "log levels", ctx.LogLevel,
                                           {"error", "warn", "info", "debug"})) {
    return false;
  }
  return ctx.Timeout.empty() || CheckDuration("timeout", ctx.Timeout);
}

std::optional<std::string> FindProject(std::string_view path) {
  // An explicit path is returned unchecked; OpenProject's Load then reports, for example, a path
  // that is not a directory.
  if (!path.empty()) return std::string(path);
  auto found = project::Loader::DiscoverProjectFromCWD();
  if (!found.ok()) {
    (void)Err("Error: {}\nHint: Use --project <path> to specify project location\n",
              found.error().Text());
    // The screenplay hint is added only when the error text is exactly kNoProjectFound, not for
    // other discovery failures.
    if (found.error().Text() == project::kNoProjectFound) (void)WriteErr(kFirstScreenplayHint);
    return std::nullopt;
  }
  return std::move(found).value();
}

std::optional<project::Loader> OpenProject(std::string_view path) {
  auto root = FindProject(path);
  if (!root) return std::nullopt;
  project::Loader loader = project::NewLoader();
  base::Status st = loader.Load(*root);
  if (!st.ok()) {
    (void)Err("Error: failed to load project: {}\n", st.error().Text());
    return std::nullopt;
  }
  return loader;
}

base::Result<feedback::FeedbackState> LoadFeedbackIndex(const std::string& indexPath,
                                                        const std::string& logPath) {
  // LoadIndex fills setAside when it passed over the stored index; the warning is written, yet the
  // state it returns stands, and its errors are returned unwritten.
  std::optional<base::Error> setAside;
  auto state = feedback::Builder().LoadIndex(indexPath, logPath, {}, &setAside);
  if (setAside) (void)Err("Warning: {}\n", feedback::SetAsideNotice(*setAside));
  return state;
}

}  // namespace vesk::cli
