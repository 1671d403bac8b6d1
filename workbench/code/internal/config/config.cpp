/*
 * Reads, checks, writes and applies the workbench's settings record. The file sits at
 * tavik-tui/config.json under XDG_CONFIG_HOME, or under $HOME/.config when that is unset or empty.
 * Decode and Encode map the record to and from JSON, and ValidateConfig replaces an unknown
 * overwrite policy or provider with prompt or ollama. LoadConfigFromPath returns the validated
 * file, or builds defaults and tries to save them when no file exists. SaveAIChoice rereads the
 * file before changing provider and model. ResolveProjectsDir and ResolveCLIPath turn settings
 * into a created directory and a tool path.
 */
#include "internal/config/config.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/executable.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

namespace workbench::config {

// The transparent comparator lets find take a string_view without building a string. A provider
// missing here, such as "mock", has no default model.
const std::map<std::string, std::string, std::less<>> DefaultModels = {
    {"openai", "gpt-4o-mini"},
    {"ollama", "qwen3"},
    {"anthropic", "claude-3-5-sonnet-20241022"},
    {"mistralai", "open-mistral-nemo-2407"},
    {"groq", "qwen/qwen3-32b"},
};

std::string DefaultModelForProvider(std::string_view provider) {
  auto it = DefaultModels.find(provider);
  return it == DefaultModels.end() ? std::string() : it->second;
}

// Blank fields fall back step by step: provider "  " and model "" give "provider ollama, model
// qwen3", and provider "mock" with no model gives "model default". The provider is not validated,
// so "xyz" is shown as it stands.
std::string ActiveAIConfigLabel(const domain::Config* cfg) {
  if (cfg == nullptr) return "provider default, model default";
  std::string provider(base::text::TrimSpace(cfg->AIProvider));
  if (provider.empty()) provider = "ollama";
  std::string model(base::text::TrimSpace(cfg->AIModel));
  if (model.empty()) model = DefaultModelForProvider(provider);
  if (model.empty()) model = "default";
  return "provider " + provider + ", model " + model;
}

base::Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // A HOME that is set but empty counts as undefined, the same as an unset one.
  if (home == nullptr || *home == '\0') return base::Error("$HOME is not defined");
  return std::string(home);
}

// ProjectsDir is built from HOME, for example /home/u/tavik/projects. AIModel and TavikToolsPath
// stay empty, so the model later comes from DefaultModels.
base::Result<domain::Config> DefaultConfig() {
  base::Result<std::string> home = HomeDir();
  if (!home) return home.error();
  domain::Config cfg;
  cfg.ProjectsDir = base::paths::Join(*home, "tavik", "projects");
  cfg.AIProvider = "ollama";
  cfg.OverwritePolicy = domain::kOverwritePrompt;
  cfg.SchemaVersion = 1;
  return cfg;
}

base::Result<std::string> ConfigDir() {
  // HOME is consulted only when XDG_CONFIG_HOME is unset or empty.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg);
  base::Result<std::string> home = HomeDir();
  if (!home) return home.error();
  return base::paths::Join(*home, ".config");
}

base::Result<std::string> TavikConfigDir() {
  base::Result<std::string> dir = ConfigDir();
  if (!dir) return dir.error();
  return base::paths::Join(*dir, "tavik-tui");
}

base::Result<std::string> ConfigFilePath() {
  base::Result<std::string> dir = TavikConfigDir();
  if (!dir) return dir.error();
  return base::paths::Join(*dir, "config.json");
}

// Only a bare "~" or a "~/" prefix is expanded, and "~user/x" is returned unchanged. For example,
// "  ~/a.json " is trimmed and becomes Join(home, "a.json"). HOME is read only on that path.
base::Result<std::string> ExpandPath(std::string_view path) {
  std::string_view p = base::text::TrimSpace(path);
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  base::Result<std::string> home = HomeDir();
  if (!home) return base::Error::Wrap("failed to resolve home directory", home.error());
  if (p == "~") return *home;
  return base::paths::Join(*home, p.substr(2));
}

// Normalises in place instead of failing. Comparisons are exact, so "Ollama" and "" both become
// "ollama", while "mock" is kept even though it has no default model.
void ValidateConfig(domain::Config& cfg) {
  const std::string& policy = cfg.OverwritePolicy;
  if (policy != domain::kOverwritePrompt && policy != domain::kOverwriteOverwrite &&
      policy != domain::kOverwriteRename) {
    cfg.OverwritePolicy = domain::kOverwritePrompt;
  }
  static constexpr std::string_view kProviders[] = {"groq",   "mock",      "ollama",
                                                    "openai", "anthropic", "mistralai"};
  bool known = false;
  for (std::string_view p : kProviders) known = known || cfg.AIProvider == p;
  if (!known) cfg.AIProvider = "ollama";
}

// All six keys are always written, even when empty, in a fixed order, and then pretty-printed.
std::string Encode(const domain::Config& cfg) {
  base::json::Writer w;
  w.BeginObject()
      .Key("projects_dir")
      .String(cfg.ProjectsDir)
      .Key("tavik_tools_path")
      .String(cfg.TavikToolsPath)
      .Key("ai_provider")
      .String(cfg.AIProvider)
      .Key("ai_model")
      .String(cfg.AIModel)
      .Key("overwrite_policy")
      .String(cfg.OverwritePolicy)
      .Key("schema_version")
      .Int(cfg.SchemaVersion)
      .EndObject();
  return base::json::Indent(w.str());
}

namespace {

// The first field with a value of the wrong type stops decoding, and later fields are not read.
// Decode then drops the partly filled record.
base::Status decodeFields(const nlohmann::json& doc, domain::Config& cfg) {
  using base::json::Field;
  auto str = [](const nlohmann::json& v, std::string& out) {
    return base::json::GetString(v, out);
  };
  auto num = [](const nlohmann::json& v, int64_t& out) { return base::json::GetInt(v, out); };
  BASE_RETURN_IF_ERROR(Field(doc, "projects_dir", cfg.ProjectsDir, str));
  BASE_RETURN_IF_ERROR(Field(doc, "tavik_tools_path", cfg.TavikToolsPath, str));
  BASE_RETURN_IF_ERROR(Field(doc, "ai_provider", cfg.AIProvider, str));
  BASE_RETURN_IF_ERROR(Field(doc, "ai_model", cfg.AIModel, str));
  BASE_RETURN_IF_ERROR(Field(doc, "overwrite_policy", cfg.OverwritePolicy, str));
  BASE_RETURN_IF_ERROR(Field(doc, "schema_version", cfg.SchemaVersion, num));
  return base::Status::Ok();
}

}  // namespace

base::Result<domain::Config> Decode(std::string_view data) {
  base::Result<nlohmann::json> doc = base::json::Parse(data);
  if (!doc) return doc.error();
  domain::Config cfg;
  // A document that is just JSON null yields a default-constructed Config, not DefaultConfig's.
  // Any other non-object, such as an array, fails as a type mismatch.
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) return base::json::TypeMismatch(*doc, "domain.Config");
  if (base::Status s = decodeFields(*doc, cfg); !s) return s.error();
  return cfg;
}

namespace {

// expandedPath: `path` expanded; blank is an error.
base::Result<std::string> expandedPath(const std::string& path) {
  base::Result<std::string> expanded = ExpandPath(path);
  if (!expanded) return base::Error::Wrap("failed to expand config path", expanded.error());
  // A blank path trims to "" and has no tilde, so ExpandPath passes it through unchanged and it is
  // rejected here.
  if (expanded->empty()) return base::Error("config path is empty");
  return expanded;
}

// readFile: the record in the file at `p` as written (not normalised), or
// nullopt when there is no file there.
base::Result<std::optional<domain::Config>> readFile(const std::string& p) {
  base::Result<std::string> data = base::files::ReadFile(p);
  if (data) {
    base::Result<domain::Config> cfg = Decode(*data);
    if (!cfg) {
      // Two wraps, so the message names both the file and the parse step.
      return base::Error::Wrap("failed to load config from " + p,
                               base::Error::Wrap("failed to parse config", cfg.error()));
    }
    return std::optional<domain::Config>(std::move(*cfg));
  }
  // Only a file that is not there counts as missing; anything else that
  // exists but cannot be read is reported and never overwritten.
  if (data.error().Errno() != ENOENT) {
    return base::Error::Wrap("failed to load config from " + p, data.error());
  }
  return std::optional<domain::Config>();
}

}  // namespace

base::Result<domain::Config> LoadConfigFromPath(const std::string& path) {
  base::Result<std::string> expanded = expandedPath(path);
  if (!expanded) return expanded.error();
  const std::string& p = *expanded;

  base::Result<std::optional<domain::Config>> read = readFile(p);
  if (!read) return read.error();
  if (*read) {
    domain::Config cfg = std::move(**read);
    ValidateConfig(cfg);
    return cfg;
  }
  // Only the missing-file case gets here. A failed save is just a warning on stderr, and the
  // defaults are still returned.
  base::Result<domain::Config> cfg = DefaultConfig();
  if (!cfg) return base::Error::Wrap("failed to create default config", cfg.error());
  if (base::Status s = SaveConfigToPath(p, *cfg); !s) {
    std::string line = "Warning: could not save config at " + p + ": " + s.error().Text() + "\n";
    std::cerr << line << std::flush;
  }
  return cfg;
}

base::Result<domain::Config> LoadConfig() {
  base::Result<std::string> path = ConfigFilePath();
  if (!path) return base::Error::Wrap("failed to determine config path", path.error());
  return LoadConfigFromPath(*path);
}

base::Status SaveConfigToPath(const std::string& path, domain::Config& cfg) {
  // cfg is validated in place, so the caller's record also ends up normalised. The directory gets
  // mode 0700 and the file 0600.
  ValidateConfig(cfg);
  base::Result<std::string> expanded = ExpandPath(path);
  if (!expanded) return base::Error::Wrap("failed to expand config path", expanded.error());
  const std::string& p = *expanded;
  if (base::Status s = base::files::MkdirAll(base::paths::Dir(p), 0700); !s) {
    return base::Error::Wrap("failed to create config directory", s.error());
  }
  // The atomic write syncs the data before the rename and removes its
  // uniquely named temporary file on every failure.
  if (base::Status s = base::files::WriteFileAtomic(p, Encode(cfg), 0600); !s) {
    // A failed rename is reported apart from a failure to write the temporary file.
    if (s.error().Is(&base::files::kErrRename)) {
      return base::Error::Wrap("failed to save config", s.error());
    }
    return base::Error::Wrap("failed to write temp config", s.error());
  }
  return base::Status::Ok();
}

base::Status SaveConfig(domain::Config& cfg) {
  base::Result<std::string> path = ConfigFilePath();
  if (!path) return base::Error::Wrap("failed to determine config path", path.error());
  return SaveConfigToPath(*path, cfg);
}

// Rereading the file keeps the fields on disk in place of a stale in-memory copy, and fallback is
// used only when no file exists. A file that exists but cannot be read or parsed fails instead of
// being replaced. The returned record is the one after SaveConfigToPath's validation, so an
// unknown provider comes back as "ollama".
base::Result<domain::Config> SaveAIChoice(const std::string& path,
                                          const domain::Config& fallback,
                                          std::string_view provider, std::string_view model) {
  base::Result<std::string> expanded = expandedPath(path);
  if (!expanded) return expanded.error();
  base::Result<std::optional<domain::Config>> read = readFile(*expanded);
  if (!read) return read.error();
  domain::Config cfg = read->value_or(fallback);
  cfg.AIProvider = std::string(provider);
  cfg.AIModel = std::string(model);
  if (base::Status s = SaveConfigToPath(*expanded, cfg); !s) return s.error();
  return cfg;
}

base::Result<std::string> ResolveProjectsDir(const domain::Config& cfg) {
  std::string dir = cfg.ProjectsDir;
  if (dir.empty()) return base::Error("projects directory is empty");
  // Exactly one leading character is dropped, so "~bob/p" becomes Join(home, "bob/p"). cfg itself
  // is not changed.
  if (dir.starts_with("~")) {
    base::Result<std::string> home = HomeDir();
    if (!home) return base::Error::Wrap("failed to get home directory", home.error());
    dir = base::paths::Join(*home, std::string_view(dir).substr(1));
  }
  // Parents are created with mode 0755 on every call, and an existing directory is accepted.
  if (base::Status s = base::files::MkdirAll(dir, 0755); !s) {
    return base::Error::Wrap("failed to create projects directory", s.error());
  }
  return dir;
}

base::Result<std::string> ResolveCLIPath(const domain::Config& cfg) {
  // Uses the running executable's path, while the two-argument form lets a caller supply it.
  return ResolveCLIPath(cfg, base::ExecutablePath());
}

base::Result<std::string> ResolveCLIPath(const domain::Config& cfg,
                                         const base::Result<std::string>& ownFile) {
  // A configured path that does not exist is skipped silently, and the search goes on to PATH.
  if (!cfg.TavikToolsPath.empty() && base::files::Exists(cfg.TavikToolsPath)) {
    return cfg.TavikToolsPath;
  }
  base::Result<std::string> found = base::process::LookPath("tavik-tools");
  if (found) return found;
  // Built or unpacked side by side with the workbench, the tool works
  // without PATH, as the daemon does.
  if (ownFile) {
    base::Result<std::string> beside =
        base::process::LookPath(base::paths::Join(base::paths::Dir(*ownFile), "tavik-tools"));
    if (beside) return beside;
  }
  // The error carries the PATH lookup's cause. A failed lookup beside the executable, or an
  // unknown executable path, adds nothing to it.
  return base::Error::Wrap("tavik-tools not found in PATH and no override configured",
                           found.error());
}

}  // namespace workbench::config
