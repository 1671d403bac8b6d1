// The command table of tavik-vesk.
//
// To add a command: write `int Handle<Command>(Context&, const std::vector<
// std::string>&)` in internal/cli/<command>.cpp, declare it below, and add one
// line to kCommands. Names are matched exactly and case-sensitively against the
// first argument; a name not in the table is an unknown command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/context.h"

namespace vesk::cli {

// Handler: runs one command with the global settings and the arguments left
// after the global flags; returns the process's exit status.
using Handler = int (*)(Context& ctx, const std::vector<std::string>& args);

struct Command {
  std::string_view Name;
  Handler Run;
};

int HandleAnalyze(Context& ctx, const std::vector<std::string>& args);
int HandleDoctor(Context& ctx, const std::vector<std::string>& args);
int HandleVersion(Context& ctx, const std::vector<std::string>& args);
int HandleSignals(Context& ctx, const std::vector<std::string>& args);
int HandleSignal(Context& ctx, const std::vector<std::string>& args);
int HandleEvents(Context& ctx, const std::vector<std::string>& args);
int HandleValidate(Context& ctx, const std::vector<std::string>& args);
int HandleSnapshot(Context& ctx, const std::vector<std::string>& args);
int HandleExport(Context& ctx, const std::vector<std::string>& args);
int HandleDaemon(Context& ctx, const std::vector<std::string>& args);

inline constexpr Command kCommands[] = {
    {"analyze", &HandleAnalyze},
    {"doctor", &HandleDoctor},
    {"version", &HandleVersion},
    {"signals", &HandleSignals},
    {"signal", &HandleSignal},
    {"events", &HandleEvents},
    {"validate", &HandleValidate},
    {"snapshot", &HandleSnapshot},
    {"export", &HandleExport},
    {"daemon", &HandleDaemon},
};

// FindCommand: the table entry named `name`, or nullptr.
inline const Command* FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

}  // namespace vesk::cli
