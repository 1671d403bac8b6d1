#include "internal/app/vesk_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/executable.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/sha.h"
#include "base/text.h"
#include "base/time.h"
#include "internal/activity/activity.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"
#include "internal/projects/lock_holder.h"

namespace workbench::app {
namespace {

constexpr base::Duration kStartPoll = base::Duration::Milliseconds(80);
constexpr base::Duration kKilledStartWait = base::Duration::Milliseconds(2000);
constexpr base::Duration kStopWait = base::Duration::Milliseconds(2000);
constexpr base::Duration kTermWait = base::Duration::Milliseconds(1500);
constexpr base::Duration kKillWait = base::Duration::Milliseconds(1000);
// How often a wait for the child's end looks for it.
constexpr base::Duration kExitPoll = base::Duration::Milliseconds(10);
constexpr size_t kStderrKept = 64 * 1024;

constexpr std::chrono::milliseconds kStopConnectTimeout(700);
constexpr std::chrono::milliseconds kStopExchangeTimeout(1200);
// A start-up probe: a daemon that listens accepts at once, so a short
// connect is enough; its answer may take longer under load.
constexpr std::chrono::milliseconds kProbeConnectTimeout(250);
constexpr std::chrono::milliseconds kProbeExchangeTimeout(1000);

// The start of every socket directory's name; ours go on with our pid, "-"
// and the six characters mkdtemp fills in.
constexpr std::string_view kSocketDirStem = "tavik-tui-";
constexpr std::string_view kSocketDirRandom = "XXXXXX";

// The exit status of a daemon that found the project locked by another.
constexpr std::string_view kExitLocked = "exit status 5";

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

// removeOurSocketFile: removes what is at `path` when it is ours and, given
// the device and inode of the file made there (`made`), still that file; a
// link is removed itself, never followed. Another user's file stays where it
// is, as does one made since at the same path.
void removeOurSocketFile(const std::string& path,
                         const std::optional<std::pair<dev_t, ino_t>>& made = std::nullopt) {
  base::Result<base::files::FileInfo> info = base::files::Lstat(path);
  if (!info || info->uid != ::geteuid()) return;
  if (made && (info->dev != made->first || info->ino != made->second)) return;
  (void)base::files::Remove(path);
}

// ourSocket: a socket owned by us sits at `path`.
bool ourSocket(const std::string& path) {
  base::Result<base::files::FileInfo> info = base::files::Lstat(path);
  return info && info->isSocket && info->uid == ::geteuid();
}

// answers: the daemon `pid` at `path` takes a connection and answers a ping.
// Its socket file appears at bind, a moment before it listens: a connect in
// between is refused, so the file alone does not make it ready.
bool answers(const std::string& path, pid_t pid) {
  base::Clock& clock = base::RealClock();
  const base::Time due = clock.Now().Add(
      base::Duration::Milliseconds((kProbeConnectTimeout + kProbeExchangeTimeout).count()));
  return cli::PingVesk({}, path, pid, "tui-ready", clock, due, kProbeConnectTimeout).ok();
}

// socketPathUnder: the socket path our private directory under `parent` gives
// `name`, counted with the pattern's six letters as mkdtemp fills them in.
std::string socketPathUnder(std::string_view parent, std::string_view name) {
  return base::paths::Join(
      base::paths::Join(parent, veskSocketDirPrefix() + std::string(kSocketDirRandom)), name);
}

// staleDirPid: the pid a socket directory's name "tavik-tui-<pid>-<6
// characters>" carries; 0 for any other name.
pid_t staleDirPid(std::string_view name) {
  if (!name.starts_with(kSocketDirStem)) return 0;
  name.remove_prefix(kSocketDirStem.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  if (name.size() - dash - 1 != kSocketDirRandom.size()) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : name.substr(dash + 1)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return 0;
  }
  return pid;
}

// processGone: no process has the id `pid` any more.
bool processGone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// StderrBuffer: the child's standard error as far as it is kept; written by
// the reading thread, read by the UI thread.
struct VeskDaemon::StderrBuffer {
  std::mutex mu;
  std::string text;  // guarded by mu

  void Append(std::string_view bytes) {
    std::lock_guard lock(mu);
    if (text.size() < kStderrKept) text.append(bytes.substr(0, kStderrKept - text.size()));
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

std::string veskSocketNameForProject(std::string_view projectPath) {
  std::string digest = base::Sha1Hex(base::text::TrimSpace(projectPath)).substr(0, 12);
  return "tavik-tui-vesk-" + std::to_string(::getpid()) + "-" + digest + ".sock";
}

std::vector<std::string> veskSocketParents() {
  std::vector<std::string> parents;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (std::string dir = base::env::Get(var); !dir.empty()) parents.push_back(std::move(dir));
  }
  parents.emplace_back("/tmp");
  return parents;
}

std::string veskSocketDirPrefix() {
  return std::string(kSocketDirStem) + std::to_string(::getpid()) + "-";
}

base::Result<std::string> makeVeskSocketDir(const std::vector<std::string>& parents,
                                            std::string_view socketName) {
  std::string tried;
  bool tooLong = false;
  for (const std::string& parent : parents) {
    if (!tried.empty()) tried += "; ";
    const std::string socketPath = socketPathUnder(parent, socketName);
    if (socketPath.size() > kMaxSocketPathBytes) {
      // The daemon could not bind there: a long $TMPDIR gives way as well.
      tooLong = true;
      tried += parent + " (socket path too long (" + std::to_string(socketPath.size()) +
               " bytes, limit " + std::to_string(kMaxSocketPathBytes) + "))";
      continue;
    }
    base::Result<base::files::FileInfo> info = base::files::Stat(parent);
    // Another user's directory (an $XDG_RUNTIME_DIR left from before su):
    // its owner may rename ours away and put one of theirs in its place,
    // sticky bit or not.
    if (info && info->isDir && info->uid != ::geteuid() && info->uid != 0) {
      const std::string why = "owned by another user (uid " + std::to_string(info->uid) + ")";
      activity::Warn("daemon socket directory not made here", "parent", parent, "reason", why);
      tried += parent + " (" + why + ")";
      continue;
    }
    // In a directory others may write, and without the sticky bit that
    // keeps them to their own entries, another user could rename ours away
    // and put one of theirs in its place.
    if (info && info->isDir && (info->mode & (S_IWGRP | S_IWOTH)) != 0 &&
        (info->mode & S_ISVTX) == 0) {
      tried += parent + " (writable by other users and not sticky)";
      continue;
    }
    std::string pattern = base::paths::Dir(socketPath);
    // mkdtemp makes it 0700 under a name nobody could guess beforehand.
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    // A variable left from another session may name a directory that is
    // gone or not ours to write: the next place still serves.
    tried += parent + " (" + base::Error::ErrnoText(errno) + ")";
  }
  std::string text = "failed to create daemon socket directory: " + tried;
  if (tooLong) text += "; set TMPDIR to a shorter directory and start tavik-tui again";
  return base::Error(std::move(text));
}

base::Result<std::string> makeVeskSocketDir(std::string_view socketName) {
  return makeVeskSocketDir(veskSocketParents(), socketName);
}

std::vector<std::string> removeStaleVeskSocketDirs(const std::vector<std::string>& parents) {
  std::vector<std::string> removed;
  for (const std::string& parent : parents) {
    base::Result<std::vector<base::files::DirEntry>> entries = base::files::ReadDir(parent);
    if (!entries) continue;
    for (const base::files::DirEntry& entry : *entries) {
      const pid_t pid = staleDirPid(entry.name);
      if (!entry.isDir || pid == 0 || pid == ::getpid() || !processGone(pid)) continue;
      const std::string dir = base::paths::Join(parent, entry.name);
      base::Result<base::files::FileInfo> info = base::files::Lstat(dir);
      if (!info || !info->isDir || info->uid != ::geteuid()) continue;
      // rmdir alone: whatever is still in it (a socket of a daemon that
      // outlived its workbench) keeps the directory.
      if (::rmdir(dir.c_str()) == 0) removed.push_back(dir);
    }
  }
  return removed;
}

std::vector<std::string> removeStaleVeskSocketDirs() {
  return removeStaleVeskSocketDirs(veskSocketParents());
}

std::string lockHolderHint(const std::string& projectPath, std::string_view stderrText) {
  int64_t pid = projects::LockFilePid(projectPath);
  // The daemon's own message may name the holder: "... pid 1234 ...".
  for (size_t at = stderrText.find("pid "); pid <= 0 && at != std::string_view::npos;
       at = stderrText.find("pid ", at + 1)) {
    std::string_view rest = stderrText.substr(at + 4);
    size_t digits = 0;
    while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    if (digits > 0) pid = std::stoll(std::string(rest.substr(0, digits)));
  }
  if (pid <= 0) return "";
  return projects::HolderHint(projects::DescribeHolder(pid));
}

base::Result<std::string> canonicalPath(std::string_view path) { return cli::canonicalPath(path); }

base::Result<bool> samePath(std::string_view a, std::string_view b) {
  return cli::pathsReferToSameLocation(a, b);
}

base::Result<std::string> findVeskProgram(const base::Result<std::string>& ownFile) {
  base::Result<std::string> onPath = base::process::LookPath("tavik-vesk");
  if (onPath) return onPath;
  if (!ownFile) {
    return base::Error::Wrap("tavik-vesk not found in PATH, and the directory of tavik-tui is unknown",
                             ownFile.error());
  }
  // Built or unpacked side by side, the two programs work without PATH.
  const std::string ownDir = base::paths::Dir(*ownFile);
  base::Result<std::string> beside = base::process::LookPath(base::paths::Join(ownDir, "tavik-vesk"));
  if (beside) return beside;
  return base::Error("tavik-vesk not found in PATH or beside tavik-tui in " + ownDir);
}

// The daemon finds the tool by its flag, TAVIK_TOOLS_PATH or PATH. A
// workbench started by its path finds the tool beside itself; without this
// its daemon child would not, and every analysis would fail although the
// workbench lists and reads packages with that same tool.
std::vector<std::string> toolArgsForDaemon(const base::Result<std::string>& ownFile) {
  if (!base::env::Get("TAVIK_TOOLS_PATH").empty()) return {};
  if (base::process::LookPath("tavik-tools")) return {};
  if (!ownFile) return {};
  base::Result<std::string> beside =
      base::process::LookPath(base::paths::Join(base::paths::Dir(*ownFile), "tavik-tools"));
  if (!beside) return {};
  return {"-tavik-tools-path", *beside};
}

base::Status sendVESKStopRequest(const std::string& socketPath, pid_t trustedPid) {
  base::Result<cli::VeskConn> conn =
      cli::VeskConn::Dial({}, socketPath, trustedPid, kStopConnectTimeout);
  if (!conn) return conn.error();
  conn->SetDeadline(std::chrono::steady_clock::now() + kStopExchangeTimeout);
  base::Status sent =
      conn->Write("{\"id\":\"tui-stop\",\"method\":\"vesk.stop\",\"params\":{},\"type\":\"req\",\"v\":1}\n");
  if (!sent.ok()) return sent;
  // The answer only tells that the daemon heard us; its end is awaited apart.
  (void)conn->ReadLine();
  return base::Status::Ok();
}

VeskDaemon::VeskDaemon(base::Clock& clock, base::Duration startLimit)
    : clock_(clock), startLimit_(startLimit) {}

VeskDaemon::~VeskDaemon() {
  if (Held() || starting_) stopVESKDaemon();
  // Each retired child had SIGKILL; the joins end as soon as it is reaped.
  retired_.clear();
  removeSocketDir();
}

base::Status VeskDaemon::adoptSocketDir(const std::string& path) {
  // Held by a descriptor from now on: whatever stands at the path later, the
  // directory removed at the end is the one made here.
  base::Result<base::Fd> fd = base::fd::Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return base::Error::Wrap("failed to create daemon socket directory", fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return base::Error("failed to create daemon socket directory: " + path +
                       " is no longer the directory made");
  }
  base::Result<base::files::PinnedEntry> entry = base::files::PinnedEntry::Pin(path, fd->get());
  if (!entry) return base::Error::Wrap("failed to create daemon socket directory", entry.error());
  socketDir_ = path;
  socketDirFd_ = std::move(*fd);
  socketDirEntry_ = std::move(*entry);
  return base::Status::Ok();
}

void VeskDaemon::removeSocketDir() {
  if (!socketDirFd_.valid()) return;
  // Ours alone (0700): whatever a killed child left in it goes, through the
  // directory's own descriptor, so nothing of a directory put at its path
  // since is touched.
  (void)base::files::RemoveAllIn(socketDirFd_.get(), socketDir_);
  // Its name goes only while it still names our directory.
  (void)socketDirEntry_.Remove();
  // Renamed away meanwhile, it is removed where it went.
  struct stat st {};
  if (::fstat(socketDirFd_.get(), &st) == 0 && st.st_nlink > 0) {
    if (std::optional<std::string> now = base::files::PathOfOpen(socketDirFd_.get())) {
      if (base::Result<base::files::PinnedEntry> moved =
              base::files::PinnedEntry::Pin(*now, socketDirFd_.get())) {
        (void)moved->Remove();
      }
    }
  }
  socketDirFd_ = base::Fd();
  socketDir_.clear();
}

std::optional<VeskDaemon::ExitResult> VeskDaemon::awaitExit(ExitChannel& done,
                                                           base::Duration limit) {
  const base::Time until = clock_.Now().Add(limit);
  for (;;) {
    if (std::optional<ExitResult> r = done.TryReceive()) return r;
    if (clock_.Now().Sub(until).Count() >= 0) return std::nullopt;
    clock_.SleepFor(kExitPoll);
  }
}

void VeskDaemon::retire(std::jthread waiter) {
  if (waiter.joinable()) retired_.push_back(std::move(waiter));
}

base::Status VeskDaemon::ensureVESKDaemon(const std::string& projectPath) {
  const std::string project = trimmed(projectPath);
  if (project.empty()) return base::Error("project path is required for daemon setup");

  if (Held()) {
    base::Result<bool> same = samePath(project, veskDaemonProject_);
    if (!same) return base::Error::Wrap("failed to compare daemon project paths", same.error());
    if (*same) {
      cli::PublishVeskDaemon(veskSocketPath_, veskDaemonCmd_->Pid());
      return base::Status::Ok();
    }
    stopVESKDaemon();
  }
  // One child at a time: the package's lock lets only one serve it.
  if (starting_) endStarting();
  return startChild(project, /*keepSlow=*/false);
}

base::Status VeskDaemon::startChild(const std::string& project, bool keepSlow) {
  const base::Result<std::string> ownFile =
      ownExecutable_.empty() ? base::ExecutablePath() : base::Result<std::string>(ownExecutable_);
  base::Result<std::string> program = findVeskProgram(ownFile);
  if (!program) return program.error();

  if (socketDir_.empty()) {
    base::Result<std::string> dir = makeVeskSocketDir(veskSocketNameForProject(project));
    if (!dir) return dir.error();
    if (base::Status adopted = adoptSocketDir(*dir); !adopted.ok()) return adopted;
  }
  const std::string socketPath = base::paths::Join(socketDir_, veskSocketNameForProject(project));
  removeOurSocketFile(socketPath);

  auto collected = std::make_shared<StderrBuffer>();
  base::process::Command cmd(*program, {"daemon", "--project", project, "-ipc", "uds", "-ipc-addr",
                                        socketPath, "-watch=true", "-run-on-start=false"});
  for (std::string& arg : toolArgsForDaemon(ownFile)) cmd.Args.push_back(std::move(arg));
  // Killed outright, we could not stop it: it must not hold the project's
  // lock for ever after us. Started on the UI thread, which lives as long
  // as the program.
  cmd.DieWithParent = true;
  base::Result<std::shared_ptr<base::process::Running>> started = base::process::StartBackground(
      cmd, [collected](std::string_view bytes) { collected->Append(bytes); });
  if (!started) return base::Error::Wrap("failed to start tavik-vesk daemon", started.error());
  std::shared_ptr<base::process::Running> child = std::move(*started);

  // One slot: the waiter hands over exactly one value and never blocks.
  auto done = std::make_shared<ExitChannel>(1);
  std::jthread waiter([child, done] {
    base::Result<base::process::ExitStatus> status = child->Wait();
    ExitResult result;
    if (!status) {
      result = status.error();
    } else if (!status->Success()) {
      result = base::Error(status->String());
    }
    done->TrySend(std::move(result));
  });

  base::Status st =
      awaitStart(startingChild{std::move(child), std::move(done), std::move(collected), project,
                               socketPath, std::move(waiter)},
                 startLimit_, keepSlow);
  if (starting_) {
    activity::Warn("vesk daemon slow to start", "project", project, "pid", starting_->cmd->Pid());
  }
  return st;
}

base::Status VeskDaemon::awaitStart(startingChild c, base::Duration limit, bool keepSlow) {
  const base::Time until = clock_.Now().Add(limit);
  for (;;) {
    if (std::optional<ExitResult> exited = c.done->TryReceive()) {
      removeOurSocketFile(c.socketPath);
      std::string text = trimmed(c.stderrText->Text());
      std::string msg = "tavik-vesk daemon exited during startup";
      if (*exited) {
        msg += ": " + (*exited)->Text();
        if (!text.empty()) msg += " (stderr: " + text + ")";
        if ((*exited)->Text() == kExitLocked) {
          if (std::string hint = lockHolderHint(c.project, text); !hint.empty()) {
            msg += "\n" + hint;
          }
        }
      } else {
        msg += " (no error)";
        if (!text.empty()) msg += ", stderr: " + text;
      }
      return base::Error(std::move(msg));
    }
    if (ourSocket(c.socketPath) && answers(c.socketPath, c.cmd->Pid())) {
      veskDaemonCmd_ = std::move(c.cmd);
      veskDaemonDone_ = std::move(c.done);
      veskDaemonProject_ = c.project;
      veskSocketPath_ = c.socketPath;
      veskSocketFile_.reset();
      if (base::Result<base::files::FileInfo> info = base::files::Lstat(c.socketPath)) {
        veskSocketFile_.emplace(info->dev, info->ino);
      }
      waiter_ = std::move(c.waiter);
      cli::PublishVeskDaemon(veskSocketPath_, veskDaemonCmd_->Pid());
      activity::Info("vesk daemon started", "project", veskDaemonProject_, "socket",
                     veskSocketPath_);
      return base::Status::Ok();
    }
    if (clock_.Now().Sub(until).Count() >= 0) break;
    clock_.SleepFor(kStartPoll);
  }

  base::Error timedOut = base::Error("tavik-vesk daemon startup timed out for project " + c.project)
                             .WithSentinel(&cli::kErrDaemonStartTimedOut);
  if (keepSlow) {
    // It may yet answer: a later retry adopts it rather than start another
    // beside it, which the package's lock would refuse.
    starting_ = std::move(c);
    return timedOut;
  }
  endChild(c);
  return timedOut;
}

void VeskDaemon::endChild(startingChild& c) {
  c.cmd->KillGroup();
  if (!awaitExit(*c.done, kKilledStartWait)) retire(std::move(c.waiter));
  removeOurSocketFile(c.socketPath);
}

void VeskDaemon::endStarting() {
  if (!starting_) return;
  startingChild c = std::move(*starting_);
  starting_.reset();
  endChild(c);
}

base::Result<bool> VeskDaemon::retryStart(const std::string& projectPath, retryMode mode) {
  const std::string project = trimmed(projectPath);
  if (project.empty()) return base::Error("project path is required for daemon setup");
  // A held child is followed as it is; reviveVESKDaemon replaces it when it dies.
  if (Held()) return false;
  if (starting_) {
    base::Result<bool> same = samePath(project, starting_->project);
    if (!same) return base::Error::Wrap("failed to compare daemon project paths", same.error());
    if (!*same) endStarting();
  }
  if (starting_) {
    startingChild c = std::move(*starting_);
    starting_.reset();
    // One look, no wait: the pause before this retry was its time to answer.
    base::Status looked = awaitStart(std::move(c), base::Duration(), mode == retryMode::wait);
    if (looked.ok()) return true;
    if (!looked.error().Is(&cli::kErrDaemonStartTimedOut)) {
      // It ended on its own before answering: another takes its place.
      activity::Warn("vesk daemon exited", "project", project, "error", looked.error());
    } else if (mode != retryMode::now) {
      // Waited for (and kept) still, or ended after the last retry.
      return looked.error();
    }
  }
  // Slow to answer, the new child is kept for the next retry, except after
  // the last one.
  if (base::Status st = startChild(project, /*keepSlow=*/mode != retryMode::last); !st.ok()) {
    return st.error();
  }
  return true;
}

base::Result<bool> VeskDaemon::retryVESKDaemon(const std::string& projectPath, bool last) {
  return retryStart(projectPath, last ? retryMode::last : retryMode::wait);
}

base::Result<bool> VeskDaemon::startVESKDaemon(const std::string& projectPath) {
  return retryStart(projectPath, retryMode::now);
}

base::Result<bool> VeskDaemon::reviveVESKDaemon(std::chrono::milliseconds grace) {
  if (!Held() || !veskDaemonDone_) return false;
  std::optional<ExitResult> exited =
      awaitExit(*veskDaemonDone_, base::Duration::Milliseconds(grace.count()));
  if (!exited) return false;
  activity::Warn("vesk daemon exited", "project", veskDaemonProject_, "error", *exited);
  return replaceHeld(/*ended=*/true);
}

base::Result<bool> VeskDaemon::replaceVESKDaemon(pid_t pid) {
  if (!Held() || pid <= 0 || veskDaemonCmd_->Pid() != pid) return false;
  activity::Warn("vesk daemon not answering", "project", veskDaemonProject_, "pid", pid);
  // A stopped or hung process takes no request and no SIGTERM: only
  // SIGKILL ends it, and with it whatever it runs in its group.
  veskDaemonCmd_->KillGroup();
  const bool ended = !veskDaemonDone_ || awaitExit(*veskDaemonDone_, kKilledStartWait).has_value();
  return replaceHeld(ended);
}

base::Result<bool> VeskDaemon::replaceHeld(bool ended) {
  const std::string project = veskDaemonProject_;
  forgetHeld(ended);
  // A replacement slow to answer is kept, for retryVESKDaemon to adopt.
  if (base::Status st = startChild(project, /*keepSlow=*/true); !st.ok()) return st.error();
  return true;
}

void VeskDaemon::forgetHeld(bool ended) {
  const pid_t pid = veskDaemonCmd_ ? veskDaemonCmd_->Pid() : 0;
  if (ended) {
    waiter_ = std::jthread();  // joins at once: the child has been reaped
  } else {
    retire(std::move(waiter_));
  }
  // A child that ended in order removed both itself; one killed (or that
  // crashed) left them. Only what is still the child's goes: a socket file
  // made since at the same path, or a lock another daemon took, stays.
  removeOurSocketFile(trimmed(veskSocketPath_), veskSocketFile_);
  if (pid > 0) (void)projects::RemoveDeadLock(veskDaemonProject_, pid);
  veskDaemonCmd_.reset();
  veskDaemonDone_.reset();
  veskDaemonProject_.clear();
  veskSocketPath_.clear();
  veskSocketFile_.reset();
  cli::ClearVeskDaemon();
}

void VeskDaemon::stopVESKDaemon() {
  endStarting();
  if (!Held()) {
    cli::ClearVeskDaemon();
    return;
  }
  const std::string socketPath = trimmed(veskSocketPath_);
  if (!socketPath.empty()) (void)sendVESKStopRequest(socketPath, veskDaemonCmd_->Pid());

  bool ended = true;
  if (veskDaemonDone_) {
    ended = awaitExit(*veskDaemonDone_, kStopWait).has_value();
    if (!ended) {
      veskDaemonCmd_->Signal(SIGTERM);
      ended = awaitExit(*veskDaemonDone_, kTermWait).has_value();
    }
    if (!ended) {
      veskDaemonCmd_->KillGroup();
      ended = awaitExit(*veskDaemonDone_, kKillWait).has_value();
    }
  }
  activity::Info("vesk daemon stopped", "project", veskDaemonProject_);
  forgetHeld(ended);
}

}  // namespace workbench::app
