// The workbench's configuration file, config.json: where project packages
// live, an optional path of tavik-tools, the AI provider and model, and the
// overwrite policy.
//
// File format: one JSON object with exactly the keys "projects_dir",
// "tavik_tools_path", "ai_provider", "ai_model", "overwrite_policy",
// "schema_version", in that order, two-space indented, no final line feed,
// escaped as Go's encoder does. Reading follows Go's struct rules: keys match
// without regard to case, unknown keys are ignored, missing keys stay empty,
// `null` is the all-empty record.
//
// The file lives at <XDG_CONFIG_HOME or $HOME/.config>/tavik-tui/config.json.
// None of these functions keeps state; all may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "internal/domain/config.h"

namespace workbench::config {

// DefaultModels: the model used when AIModel is empty, per provider. "mock"
// and the empty provider have no entry.
extern const std::map<std::string, std::string, std::less<>> DefaultModels;

// DefaultModelForProvider: the DefaultModels entry, or "" when there is none.
std::string DefaultModelForProvider(std::string_view provider);

// ActiveAIConfigLabel: "provider <p>, model <m>" of `cfg` as the screens
// show it: the provider trimmed ("ollama" when empty); the model trimmed,
// else the provider's default model, else "default". Without a
// configuration: "provider default, model default".
std::string ActiveAIConfigLabel(const domain::Config* cfg);

// HomeDir: $HOME; unset or empty fails with "$HOME is not defined".
base::Result<std::string> HomeDir();

// DefaultConfig: projects in <home>/tavik/projects, provider "ollama", policy
// "prompt", schema version 1, the rest empty; fails when there is no home.
base::Result<domain::Config> DefaultConfig();

// ConfigDir: $XDG_CONFIG_HOME when not empty (not made absolute), else
// <home>/.config. TavikConfigDir: ConfigDir/tavik-tui. ConfigFilePath:
// TavikConfigDir/config.json. They fail only when the home is needed and
// unknown.
base::Result<std::string> ConfigDir();
base::Result<std::string> TavikConfigDir();
base::Result<std::string> ConfigFilePath();

// ExpandPath: trimmed; "~" is the home directory and "~/x" is <home>/x; any
// other text (also "~name/x") stays as trimmed. "" stays "".
base::Result<std::string> ExpandPath(std::string_view path);

// ValidateConfig: normalises in place: a policy other than "prompt",
// "overwrite", "rename" becomes "prompt"; a provider other than "groq",
// "mock", "ollama", "openai", "anthropic", "mistralai" (the empty one
// included) becomes "ollama". Comparisons are exact.
void ValidateConfig(domain::Config& cfg);

// Encode: the file's bytes. Decode: a record from the file's bytes, or the
// decoder's error ("unexpected end of JSON input", a type mismatch, ...).
std::string Encode(const domain::Config& cfg);
base::Result<domain::Config> Decode(std::string_view data);

// LoadConfigFromPath: the normalised configuration in the file at `path`
// (expanded). A missing file is created with the defaults; when that save
// fails, one "Warning: could not save config at <path>: <error>" line goes to
// standard error and the defaults are returned. A file that exists but cannot
// be read or decoded fails with "failed to load config from <path>: ..." and
// is left as it is.
base::Result<domain::Config> LoadConfigFromPath(const std::string& path);
// LoadConfig: LoadConfigFromPath(ConfigFilePath()).
base::Result<domain::Config> LoadConfig();

// SaveConfigToPath: normalises `cfg` in place (the caller sees the normalised
// values), creates the parent directory (0700) and replaces the file
// atomically with mode 0600: a reader, even after a power cut, sees the old
// file or the complete new one. A symbolic link at the path is replaced, its
// target left alone.
base::Status SaveConfigToPath(const std::string& path, domain::Config& cfg);
// SaveConfig: SaveConfigToPath(ConfigFilePath(), cfg).
base::Status SaveConfig(domain::Config& cfg);

// SaveAIChoice: sets the AI provider and model in the configuration file at
// `path` (expanded as LoadConfigFromPath does) and keeps every other field
// as the file holds it now: the file is read again first, so what was
// changed in it since start-up stays. A file that is not there starts from
// `fallback` (what it held at start-up). The record is then written by
// SaveConfigToPath (normalised, atomic, mode 0600) and returned. A file that
// exists but cannot be read or decoded is left as it is and the save fails
// as loading it would: "failed to load config from <path>: <cause>".
base::Result<domain::Config> SaveAIChoice(const std::string& path,
                                          const domain::Config& fallback,
                                          std::string_view provider, std::string_view model);

// ResolveProjectsDir: ProjectsDir as stored, a leading "~" replaced by the
// home directory ("~", "~/p", "~p" give <home>, <home>/p, <home>/p), created
// with mode 0755 if missing. Relative settings stay relative.
base::Result<std::string> ResolveProjectsDir(const domain::Config& cfg);

// ResolveCLIPath: TavikToolsPath as stored when something exists there (any
// kind of file), else "tavik-tools" looked up in $PATH, else the executable
// "tavik-tools" in the directory of `ownFile` (our own program,
// base::ExecutablePath(), when not given), so a workbench started by its path
// finds the tool it was built or unpacked with, as it finds tavik-vesk.
// Error when none is found: "tavik-tools not found in PATH and no override
// configured: <the search's cause>".
base::Result<std::string> ResolveCLIPath(const domain::Config& cfg);
base::Result<std::string> ResolveCLIPath(const domain::Config& cfg,
                                         const base::Result<std::string>& ownFile);

}  // namespace workbench::config
