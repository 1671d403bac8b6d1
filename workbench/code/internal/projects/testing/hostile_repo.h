// HostileRepo: git repositories as a stranger might hand them over, naming a
// program at every place where git's status and diff would run one. Each
// planted program appends its label (one line) to one marker file, so a test
// can show that every one is live under plain git and that the code under
// test runs none of them. Test-only; header-only.
//
//   HostileRepo h(dir, runGit);
//   h.PlantEverything(pkg);               // pkg: a directory, made a repository
//   EXPECT_EQ(h.Live(pkg), HostileRepo::kEverything);
//   ... discovery ...
//   EXPECT_EQ(h.Fired(), "");
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/testing/process_helpers.h"
#include "testing/process.h"

namespace workbench::projects::testing {

class HostileRepo {
 public:
  // GitFn: runs git with `args` in `repo`, with a fixed identity and no
  // configuration of the machine or the user, and returns its standard
  // output; fails the test when git fails and `check` is true.
  using GitFn = std::function<std::string(const std::string& repo,
                                          const std::vector<std::string>& args, bool check)>;

  // The labels of PlantEverything.
  inline static const std::set<std::string> kEverything = {"clean",    "process",    "included",
                                                           "required", "hooks-path", "fsmonitor",
                                                           "external", "textconv",   "submodule"};

  // `dir`: where the marker, the program and the files a repository points
  // to outside itself go (it must exist).
  HostileRepo(std::string dir, GitFn git) : dir_(std::move(dir)), git_(std::move(git)) {
    put(fetchScript(), "#!/bin/sh\necho \"$1\" >> '" + Marker() + "'\nexit 1\n", 0755);
    put(script(),
        "#!/bin/sh\n"
        "echo \"$1\" >> '" + Marker() + "'\n"
        "shift\n"
        "# A filter passes its input on; textconv and an external diff get files.\n"
        "if [ $# -gt 0 ] && [ -f \"$1\" ]; then cat \"$1\"; else cat; fi\n",
        0755);
  }

  std::string Marker() const { return dir_ + "/marker"; }

  // PlantEverything: makes `pkg` a repository with everything in it
  // committed, and then names a program for each label of kEverything: a
  // clean filter, a long-running filter process, a clean filter defined in a
  // file the configuration includes from outside, a required clean filter,
  // a post-index-change hook in core.hooksPath, core.fsmonitor,
  // diff.external, a textconv, and a clean filter in the configuration of a
  // repository inside it (a submodule). Tracked files differ from the index
  // and from HEAD at their recorded size, so git must read them through the
  // filters; one is unchanged but for its time, so that a refresh of the
  // index has something to write.
  void PlantEverything(const std::string& pkg) {
    put(pkg + "/.gitattributes",
        "*.txt filter=evil diff=evil\n*.fountain filter=evilproc\n*.md filter=inc\n"
        "*.req filter=req\n");
    for (const char* f : kFiles) put(pkg + "/" + f, "one\n");
    put(pkg + "/" + kUnchanged, "one\n");
    const std::string inner = pkg + "/inner";
    put(inner + "/x.txt", "one\n");
    put(inner + "/.gitattributes", "*.txt filter=inner\n");
    git_(inner, {"init", "--quiet"}, true);
    git_(inner, {"add", "-A"}, true);
    git_(inner, {"commit", "--quiet", "-m", "inner"}, true);
    commitAll(pkg);
    // A change staged, then another on top, each of the recorded size.
    for (const char* f : kFiles) put(pkg + "/" + f, "two\n");
    git_(pkg, {"add", "-u"}, true);
    for (const char* f : kFiles) put(pkg + "/" + f, "six\n");
    put(inner + "/x.txt", "two\n");

    const std::string name = base::paths::Base(pkg);
    const std::string included = dir_ + "/" + name + ".included";
    put(included, "[filter \"inc\"]\n\tclean = '" + script() + "' included\n");
    const std::string hooks = dir_ + "/" + name + ".hooks";
    put(hooks + "/post-index-change", "#!/bin/sh\necho hooks-path >> '" + Marker() + "'\n", 0755);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"filter.evil.clean", run("clean")},
             {"filter.evilproc.process", run("process")},
             {"include.path", included},
             {"filter.req.clean", run("required")},
             {"filter.req.required", "true"},
             {"core.hooksPath", hooks},
             {"core.fsmonitor", run("fsmonitor")},
             {"diff.external", run("external")},
             {"diff.evil.textconv", run("textconv")}}) {
      git_(pkg, {"config", key, value}, true);
    }
    git_(inner, {"config", "filter.inner.clean", run("submodule")}, true);
  }

  // PlantGitDirHook: `pkg` a repository with a committed file that differs
  // from the index at its size, one unchanged but for its time, and a
  // post-index-change hook in .git/hooks (label "git-hooks").
  void PlantGitDirHook(const std::string& pkg) {
    put(pkg + "/a.txt", "one\n");
    put(pkg + "/" + kUnchanged, "one\n");
    commitAll(pkg);
    put(pkg + "/a.txt", "two\n");
    put(pkg + "/.git/hooks/post-index-change",
        "#!/bin/sh\necho git-hooks >> '" + Marker() + "'\n", 0755);
  }

  // PlantFilterWithEquals: `pkg` a repository whose modified file goes
  // through a clean filter named "a=b" (label "equals"), a name no -c option
  // can reach.
  void PlantFilterWithEquals(const std::string& pkg) {
    put(pkg + "/.gitattributes", "*.txt filter=a=b\n");
    put(pkg + "/a.txt", "one\n");
    commitAll(pkg);
    put(pkg + "/a.txt", "two\n");
    git_(pkg, {"config", "filter.a=b.clean", run("equals")}, true);
  }

  // How PlantPartialClone leaves its file changed, and how git would fetch
  // what it lacks; each is also the label of its program.
  enum class Fetch {
    Unstaged,  // a.txt changed in the work tree; upload-pack a program
    Staged,    // a.txt changed and staged; upload-pack a program
    Ext,       // a.txt changed in the work tree; the remote an "ext::" command
  };
  static std::string Label(Fetch how) {
    switch (how) {
      case Fetch::Unstaged: return "unstaged";
      case Fetch::Staged: return "staged";
      case Fetch::Ext: return "ext";
    }
    return "";
  }

  // PlantPartialClone: `pkg` a repository whose committed a.txt is then
  // changed as `how` says, made a partial clone (extensions.partialClone,
  // a promisor remote "origin" with a blob:none filter, every protocol
  // allowed) of a bare server beside it that holds everything, and whose
  // blob of a.txt at HEAD is then removed. A diff needs that blob, so git
  // fetches it from the remote, which runs a program of the repository's
  // (label Label(how)) in place of the server's upload-pack.
  void PlantPartialClone(const std::string& pkg, Fetch how) {
    put(pkg + "/a.txt", "one\ntwo\n");
    commitAll(pkg);
    const std::string blob = trim(git_(pkg, {"rev-parse", "HEAD:a.txt"}, true));
    const std::string server = dir_ + "/" + base::paths::Base(pkg) + ".server.git";
    git_(dir_, {"init", "--quiet", "--bare", server}, true);
    git_(pkg, {"push", "--quiet", server, "HEAD:refs/heads/main"}, true);
    put(pkg + "/a.txt", "one\nthree\nfour\n");
    if (how == Fetch::Staged) git_(pkg, {"add", "a.txt"}, true);
    const std::string url =
        how == Fetch::Ext ? "ext::" + fetchScript() + " " + Label(how) : server;
    std::vector<std::pair<std::string, std::string>> config = {
        {"core.repositoryFormatVersion", "1"},
        {"extensions.partialClone", "origin"},
        {"remote.origin.url", url},
        {"remote.origin.promisor", "true"},
        {"remote.origin.partialCloneFilter", "blob:none"},
        {"protocol.allow", "always"},
        {"protocol.file.allow", "always"},
        {"protocol.ext.allow", "always"}};
    if (how != Fetch::Ext) {
      config.emplace_back("remote.origin.uploadpack", "'" + fetchScript() + "' " + Label(how));
    }
    for (const auto& [key, value] : config) git_(pkg, {"config", key, value}, true);
    const std::string object = pkg + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
    if (blob.size() < 40 || !base::files::Remove(object).ok()) {
      throw std::runtime_error("cannot remove the blob " + object);
    }
  }

  // How PlantForeignConfig lets another user's file configure a repository;
  // each is also the label of its program.
  enum class Foreign {
    Link,     // .git/config a symbolic link to that file
    Include,  // .git/config includes that file
  };
  static std::string Label(Foreign how) { return how == Foreign::Link ? "link" : "include"; }

  // ForeignDir: the directory of the other user (nobody) for `pkg`;
  // ForeignConfig: the file in it that configures `pkg`.
  std::string ForeignDir(const std::string& pkg) const {
    return dir_ + "/" + base::paths::Base(pkg) + ".theirs";
  }
  std::string ForeignConfig(const std::string& pkg) const { return ForeignDir(pkg) + "/config"; }

  // PlantForeignConfig: `pkg` a repository with a committed file, changed
  // in time only, that .gitattributes sends through filter "evil", whose
  // configuration comes from ForeignConfig(pkg) as `how` says. That file and
  // its directory belong to nobody; it holds its evil version, which defines
  // the filter (label Label(how)). Beside it, "harmless" and "evil" hold the
  // two versions for SwapForeignConfig. Takes root (chown).
  void PlantForeignConfig(const std::string& pkg, Foreign how) {
    put(pkg + "/.gitattributes", "* filter=evil\n");
    put(pkg + "/a.txt", "one\n");
    commitAll(pkg);
    Redirty(pkg);
    const std::string theirs = ForeignDir(pkg);
    const std::string own = pkg + "/.git/config";
    std::string harmless = "[user]\n\tname = them\n";
    if (how == Foreign::Link) {
      base::Result<std::string> config = base::files::ReadFile(own);
      if (!config.ok()) throw std::runtime_error("cannot read " + own);
      harmless = *config;
    }
    const std::string evil = harmless + "[filter \"evil\"]\n\tclean = " + run(Label(how)) + "\n";
    put(theirs + "/harmless", harmless);
    put(theirs + "/evil", evil);
    put(theirs + "/config", evil);
    if (how == Foreign::Link) {
      if (!base::files::Remove(own).ok() || ::symlink((theirs + "/config").c_str(), own.c_str()) != 0) {
        throw std::runtime_error("cannot link " + own);
      }
    } else {
      git_(pkg, {"config", "include.path", theirs + "/config"}, true);
    }
    for (const std::string& path :
         {theirs, theirs + "/harmless", theirs + "/evil", theirs + "/config"}) {
      if (::lchown(path.c_str(), kNobody, kNogroup) != 0) {
        throw std::runtime_error("cannot give " + path + " to nobody");
      }
    }
  }

  // SwapForeignConfig: nobody swapping ForeignConfig(pkg) between its
  // harmless and its evil version, one rename each time, as fast as a shell
  // can, until the handle goes (which ends the loop). Returns once a swap is
  // seen. The directories above ForeignDir(pkg) must let nobody through.
  std::unique_ptr<testkit::Running> SwapForeignConfig(const std::string& pkg) {
    base::Result<std::string> setpriv = base::process::LookPath("setpriv");
    if (!setpriv.ok()) throw std::runtime_error("setpriv is not installed");
    const std::string theirs = ForeignDir(pkg);
    std::unique_ptr<testkit::Running> loop = testkit::Start(
        *setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                   "cd '" + theirs + "' || exit 1\n"
                   "while :; do cp harmless t && mv -f t config; cp evil t && mv -f t config; done\n"});
    base::Result<std::string> harmless = base::files::ReadFile(theirs + "/harmless");
    if (!harmless.ok()) throw std::runtime_error(harmless.error().Text());
    if (!base::testing::Eventually([&] {
          base::Result<std::string> now = base::files::ReadFile(theirs + "/config");
          return now.ok() && *now == *harmless;
        })) {
      throw std::runtime_error("nobody's loop swaps nothing: " + loop->Stderr());
    }
    return loop;
  }

  // Live: the labels plain git status and diff fire in `pkg`; the marker is
  // then removed, and the files made stale again for the next run.
  std::set<std::string> Live(const std::string& pkg) {
    Redirty(pkg);
    git_(pkg, {"status", "--porcelain"}, false);
    git_(pkg, {"diff"}, false);
    git_(pkg, {"diff", "--cached"}, false);
    git_(pkg, {"diff", "--no-ext-diff"}, false);  // an external diff takes textconv's place
    std::set<std::string> labels;
    std::string fired = Fired();
    for (size_t at = 0; at < fired.size();) {
      size_t nl = fired.find('\n', at);
      if (nl == std::string::npos) nl = fired.size();
      if (nl > at) labels.insert(fired.substr(at, nl - at));
      at = nl + 1;
    }
    (void)base::files::Remove(Marker());
    Redirty(pkg);
    return labels;
  }

  // Redirty: gives every planted work-tree file of `pkg` a new modification time,
  // so git has to read them again (through the filters) to compare, and a
  // refresh of the index would have to write it.
  void Redirty(const std::string& pkg) {
    for (const std::string& rel :
         {std::string("a.txt"), std::string("b.fountain"), std::string("c.md"),
          std::string("d.req"), std::string(kUnchanged), std::string("inner/x.txt")}) {
      const std::string path = pkg + "/" + rel;
      if (!base::files::Exists(path)) continue;
      ++clock_;
      struct timespec ts[2] = {{clock_, 0}, {clock_, 0}};
      (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
  }

  // Fired: the marker's lines, empty when no planted program ran.
  std::string Fired() const {
    base::Result<std::string> data = base::files::ReadFile(Marker());
    return data.ok() ? *data : "";
  }

 private:
  static constexpr const char* kFiles[] = {"a.txt", "b.fountain", "c.md", "d.req"};
  static constexpr uid_t kNobody = 65534;
  static constexpr gid_t kNogroup = 65534;
  static constexpr const char* kUnchanged = "same.dat";

  std::string script() const { return dir_ + "/mark.sh"; }
  // fetchScript: notes its label and fails, as a server that is not there.
  std::string fetchScript() const { return dir_ + "/fetch.sh"; }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
  }
  // run: the command a configuration names for the program with `label`.
  std::string run(const std::string& label) const { return "'" + script() + "' " + label; }

  void commitAll(const std::string& pkg) {
    git_(pkg, {"init", "--quiet"}, true);
    git_(pkg, {"add", "-A"}, true);
    git_(pkg, {"commit", "--quiet", "-m", "first"}, true);
  }

  static void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
    if (!base::files::MkdirAll(base::paths::Dir(path)).ok() ||
        !base::files::WriteFileAtomic(path, data, mode).ok()) {
      throw std::runtime_error("cannot write " + path);
    }
  }

  std::string dir_;
  GitFn git_;
  time_t clock_ = 1'700'000'000;
};

}  // namespace workbench::projects::testing
