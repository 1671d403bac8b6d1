#include "internal/cli/command.h"

#include <fmt/format.h>

#include "internal/cli/output.h"

namespace vesk::cli {

std::string CommandUsageText(const base::flags::FlagSet& fs, std::string_view description) {
  return fmt::format("Usage: tavik-vesk {} [flags]\n\n{}\n\n", fs.Name(), description) +
         fs.DefaultsText();
}

std::unique_ptr<base::flags::FlagSet> NewFlagSet(std::string name, std::string description) {
  auto fs = std::make_unique<base::flags::FlagSet>(std::move(name));
  fs->SetOutput([](std::string_view s) { (void)WriteErr(s); });
  base::flags::FlagSet* self = fs.get();
  fs->SetUsage([self, description = std::move(description)] {
    self->Write(CommandUsageText(*self, description));
  });
  return fs;
}

void ParseFlagsContinue(base::flags::FlagSet& fs, const std::vector<std::string>& args) {
  (void)fs.Parse(args);
}

bool ParseFlagsOrFail(base::flags::FlagSet& fs, const std::vector<std::string>& args) {
  base::Status st = fs.Parse(args);
  if (st.ok()) return true;
  (void)Err("Error: failed to parse flags: {}\n", st.error().Text());
  return false;
}

std::optional<std::string> FindProject(std::string_view path) {
  if (!path.empty()) return std::string(path);
  auto found = project::Loader::DiscoverProjectFromCWD();
  if (!found.ok()) {
    (void)Err("Error: {}\nHint: Use --project <path> to specify project location\n",
              found.error().Text());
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

}  // namespace vesk::cli
