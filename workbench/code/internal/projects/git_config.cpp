#include "internal/projects/git_config.h"

#include <pwd.h>

#include <optional>

#include "base/env.h"
#include "base/own_file.h"

namespace workbench::projects {

namespace {

// kMaxConfigFiles: the most configuration files one check looks at. Git
// reads every include, however often it is named: a few files that each
// include the next many times over would cost a check (and git) hours.
constexpr int kMaxConfigFiles = 256;

// Git's character classes: ASCII only, whatever the locale.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(int c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// configParser: git's reading of a configuration file, character by
// character as git goes, so that what it takes for a variable, a value or
// an error is what git takes.
class configParser {
 public:
  explicit configParser(std::string_view text) : text_(text) {}

  // Parse: the include paths, or the line git would stop at.
  base::Result<std::vector<std::string>> Parse() {
    constexpr std::string_view kBom = "\xef\xbb\xbf";
    size_t bom = 0;  // bytes of the byte order mark seen; npos once past it
    bool comment = false;
    for (;;) {
      int c = next();
      if (bom != std::string_view::npos && bom < kBom.size()) {
        if (c == static_cast<unsigned char>(kBom[bom])) {
          ++bom;
          continue;
        }
        if (bom != 0) return bad();  // part of a mark
        bom = std::string_view::npos;
      }
      if (c == '\n') {
        if (eof_) return std::move(includes_);
        comment = false;
        continue;
      }
      if (comment || isSpace(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        var_.clear();
        if (!section() || var_.empty()) return bad();
        var_ += '.';
        base_ = var_.size();
        continue;
      }
      if (!isAlpha(c)) return bad();
      var_.resize(base_);
      var_ += lower(c);
      if (!variable()) return bad();
    }
  }

 private:
  // next: git's next character: CRLF as "\n", and "\n" for good at the end.
  int next() {
    if (pos_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      c = '\n';
    }
    if (c == '\n') ++line_;
    return c;
  }

  base::Error bad() const { return base::Error("bad config line " + std::to_string(line_)); }

  // incomplete: a line that ended too soon, counted as git counts it (on
  // the line that ended).
  bool incomplete() {
    --line_;
    return false;
  }

  // section: the rest of "[name]", "[name.sub]" or "[name \"sub\"]".
  bool section() {
    for (;;) {
      int c = next();
      if (eof_) return false;
      if (c == ']') return true;
      if (isSpace(c)) return subsection(c);
      if (!isKeyChar(c) && c != '.') return false;
      var_ += lower(c);
    }
  }

  // subsection: the rest of "[name \"sub\"]" from the blank after the name.
  bool subsection(int c) {
    do {
      if (c == '\n') return incomplete();
      c = next();
    } while (isSpace(c));
    if (c != '"') return false;
    var_ += '.';
    for (;;) {
      c = next();
      if (c == '\n') return incomplete();
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c == '\n') return incomplete();
      }
      var_ += static_cast<char>(c);
    }
    return next() == ']';
  }

  // variable: the rest of a variable's name and its value, if any.
  bool variable() {
    int c = 0;
    for (;;) {
      c = next();
      if (eof_ || !isKeyChar(c)) break;
      var_ += lower(c);
    }
    while (c == ' ' || c == '\t') c = next();
    if (c == '\n') return true;  // a bare key: a boolean, never a path
    if (c != '=') return false;
    std::optional<std::string> v = value();
    if (!v) return false;
    found(*v);
    return true;
  }

  std::optional<std::string> value() {
    std::string v;
    bool quote = false;
    bool comment = false;
    size_t space = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quote) {
          incomplete();
          return std::nullopt;
        }
        return v;
      }
      if (comment) continue;
      if (isSpace(c) && !quote) {
        if (!v.empty()) ++space;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      v.append(space, ' ');
      space = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n': continue;  // a continued line
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return std::nullopt;
        }
        v += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      v += static_cast<char>(c);
    }
  }

  // found: notes `value` when the variable names a file to include. Git
  // passes names and values on as C strings: a NUL byte ends them.
  void found(std::string value) {
    std::string_view var = var_;
    var = var.substr(0, var.find('\0'));
    const size_t first = var.find('.');
    const size_t last = var.rfind('.');
    if (first == std::string_view::npos) return;
    const std::string_view section = var.substr(0, first);
    if ((section != "include" && section != "includeif") || var.substr(last + 1) != "path") return;
    value.resize(std::min(value.size(), value.find('\0')));
    includes_.push_back(std::move(value));
  }

  std::string_view text_;
  size_t pos_ = 0;
  bool eof_ = false;
  int line_ = 1;
  std::string var_;  // the section's name and ".", then the variable's
  size_t base_ = 0;  // the length of the section's part of var_
  std::vector<std::string> includes_;
};

// expandPath: an include path as git expands it: "~" and "~/..." from
// $HOME (git runs in our environment), "~user/..." from the password
// database; nullopt where git cannot expand it ("%(prefix)/" names git's
// installation, which we do not know).
std::optional<std::string> expandPath(const std::string& path) {
  if (path.starts_with("%(prefix)/")) return std::nullopt;
  if (!path.starts_with('~')) return path;
  const size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  if (user.empty()) {
    std::optional<std::string> home = base::env::Lookup("HOME");
    if (!home) return std::nullopt;
    return *home + rest;
  }
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(pw.pw_dir) + rest;
}

// refusal: the answer for a file ReadOwnFile did not pass.
std::string refusal(const base::Error& err) {
  if (err.Is(&base::files::kErrNotOwn)) return "configuration file " + err.Text();
  return "configuration file cannot be checked: " + err.Text();
}

// configCheck: one walk over a repository's configuration files and what
// they include.
struct configCheck {
  int files = 0;

  // file: why `path`, or a file it includes, fails; empty when none does.
  // `depth`: how deep in includes it lies (0 for the repository's own).
  std::string file(const std::string& path, int depth) {
    if (depth > kMaxIncludeDepth) {
      return "configuration file cannot be checked: includes nested deeper than " +
             std::to_string(kMaxIncludeDepth) + ": " + path;
    }
    if (++files > kMaxConfigFiles) {
      return "configuration file cannot be checked: more than " + std::to_string(kMaxConfigFiles) +
             " files included: " + path;
    }
    base::Result<std::optional<std::string>> data =
        base::files::ReadOwnFile(path, kMaxConfigFileBytes);
    if (!data) return refusal(data.error());
    if (!*data) return "";  // git reads nothing there, and no one else can put a file there
    base::Result<std::vector<std::string>> includes = ConfigIncludes(**data);
    if (!includes) {
      return "configuration file cannot be checked: " + includes.error().Text() + " in " + path;
    }
    for (const std::string& include : *includes) {
      std::optional<std::string> expanded = expandPath(include);
      if (!expanded) {
        return "configuration file cannot be checked: could not expand include path '" + include +
               "' in " + path;
      }
      // Relative to the directory of the including file, as git has it:
      // joined, not cleaned, so that ".." goes where the system takes it.
      if (!expanded->starts_with('/')) *expanded = path.substr(0, path.rfind('/') + 1) + *expanded;
      if (std::string why = file(*expanded, depth + 1); !why.empty()) return why;
    }
    return "";
  }
};

}  // namespace

base::Result<std::vector<std::string>> ConfigIncludes(std::string_view text) {
  return configParser(text).Parse();
}

std::string CheckGitConfiguration(const std::string& pkg) {
  const std::string gitDir = pkg + "/.git";
  configCheck check;
  // A linked worktree's git directory names, in its commondir file, the
  // directory whose configuration it shares: that file decides what git
  // reads as much as the configuration itself.
  base::Result<std::optional<std::string>> common =
      base::files::ReadOwnFile(gitDir + "/commondir", kMaxConfigFileBytes);
  if (!common) return refusal(common.error());
  std::vector<std::string> files = {gitDir + "/config"};
  if (*common) {
    // As git reads it: line ends taken off the end, then up to a NUL byte,
    // relative to the git directory.
    std::string dir = std::move(**common);
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    dir.resize(std::min(dir.size(), dir.find('\0')));
    if (!dir.starts_with('/')) dir = gitDir + "/" + dir;
    files.push_back(dir + "/config");
  }
  // Read when the repository sets extensions.worktreeConfig; looked at
  // whether or not it does, which spares reading that setting as git would.
  files.push_back(gitDir + "/config.worktree");
  for (const std::string& f : files) {
    if (std::string why = check.file(f, 0); !why.empty()) return why;
  }
  return "";
}

}  // namespace workbench::projects
