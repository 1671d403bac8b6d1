// The tavik-vesk daemon child of the open project: the part of the
// application model that starts it, reuses it, stops it, and publishes its
// socket to the rest of the workbench.
//
// While a project is open the workbench runs one
//   tavik-vesk daemon --project <path> -ipc uds -ipc-addr <socket>
//       -watch=true -run-on-start=false
// (tavik-vesk looked up on PATH, else beside our own executable; our
// environment and working directory; standard input and output /dev/null)
// and sets TAVIK_VESK_SOCKET and TAVIK_VESK_NETWORK ("unix") in our own
// process once the daemon answers on its socket.
// The analysis client (cli::Adapter::Analyze*) and the project view's event
// stream read them at every use, and trust only this child at that socket
// (cli/vesk_socket.h).
//
// The child runs in a process group of its own, so the terminal's signals
// reach only the workbench, which stops the child in order. Its standard error
// is read all along on a thread of its own (a daemon writes a line per event);
// the first 64 KiB are kept for the start-up failure texts.
//
// A replacement for a held child that died (reviveVESKDaemon) may be slow to
// answer on a loaded machine. Such a child is not killed at the start's
// time limit but kept as the starting child, unpublished: the next
// retryVESKDaemon adopts it once it answers, and starts another only once it
// has ended, so two daemons never race for the package's lock. The project
// view schedules those retries (views/project: after 1, 2, 4, 8 and 16 s);
// the last one ends a child that still does not answer. startVESKDaemon (the
// user's "r") ends a silent one at once and starts another.
//
// Thread safety: every method runs on the UI thread (the application model's
// update function) and blocks it while a child starts (up to 4 s, plus 2 s
// after a kill) or stops (up to about 6.4 s). Only the per-child waiter
// thread runs beside it, and it never blocks on us.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/unixsock.h"
#include "internal/app/daemon_controller.h"

namespace workbench::app {

// veskSocketNameForProject: tavik-tui-vesk-<our pid>-<12 hex digits>.sock,
// the digits being the first 6 bytes of the SHA-1 of the trimmed project path
// (not made canonical).
std::string veskSocketNameForProject(std::string_view projectPath);

// kMaxSocketPathBytes: the longest path a Unix-domain socket can be bound
// at (the address field less its closing NUL): 107 bytes on Linux.
inline constexpr size_t kMaxSocketPathBytes = base::unixsock::kMaxPathBytes;

// veskSocketParents: where our socket directory may go, in order of
// preference: $XDG_RUNTIME_DIR and $TMPDIR (each when set), then /tmp.
std::vector<std::string> veskSocketParents();

// veskSocketDirPrefix: the start of the names of this process's socket
// directories, "tavik-tui-<our pid>-": a later workbench tells by the pid
// whether their owner is gone (removeStaleVeskSocketDirs).
std::string veskSocketDirPrefix();

// makeVeskSocketDir: a new private directory for our daemon sockets, made
// with mode 0700 by mkdtemp as "tavik-tui-<our pid>-XXXXXX" under the first
// of `parents` (veskSocketParents by default) that can hold it: the socket
// named `socketName` in it (whose length every socket of this process
// shares) must stay within kMaxSocketPathBytes, and mkdtemp must succeed
// there. A parent that is missing, not a directory, not writable or too long
// gives way to the next one, so a stale $XDG_RUNTIME_DIR or a long $TMPDIR
// falls back to /tmp; so does one that others may write (group or world
// write permission) without the sticky bit, or one owned by another user
// than us or root (an $XDG_RUNTIME_DIR left from before su), where another
// user could swap our directory for one of theirs; the latter is said in the
// activity log ("daemon socket directory not made here parent=<parent>
// reason="owned by another user (uid N)""). In a shared temporary
// directory nobody else can plant a file, link or socket under the name our
// socket will have. Error when no parent can hold it, naming each parent and
// why: "failed to create daemon socket directory: <parent> (<cause>); ...",
// the cause being the errno text of mkdtemp ("no such file or directory"),
// "socket path too long (N bytes, limit 107)", "owned by another user (uid
// N)" or "writable by other users and not sticky"; when a parent was too
// long it ends "; set TMPDIR to a shorter directory and start tavik-tui
// again".
base::Result<std::string> makeVeskSocketDir(const std::vector<std::string>& parents,
                                            std::string_view socketName);
base::Result<std::string> makeVeskSocketDir(std::string_view socketName);

// removeStaleVeskSocketDirs: removes, under each of `parents`
// (veskSocketParents by default), the socket directories a workbench killed
// outright left behind: "tavik-tui-<pid>-<6 characters>" directories (not
// links) owned by us whose pid is no live process and which are empty
// (rmdir: a directory with anything in it stays). Returns the paths removed.
// Nothing of another user, of a live workbench, or of any other shape is
// touched; failures are ignored.
std::vector<std::string> removeStaleVeskSocketDirs(const std::vector<std::string>& parents);
std::vector<std::string> removeStaleVeskSocketDirs();

// findVeskProgram: tavik-vesk on PATH, else the one beside `ownFile` (our
// own executable, base::ExecutablePath), so a workbench started by its path
// finds the daemon it was built or unpacked with. Errors: "tavik-vesk not
// found in PATH or beside tavik-tui in <directory of ownFile>", and
// "tavik-vesk not found in PATH, and the directory of tavik-tui is unknown:
// <cause>" when `ownFile` is an error.
base::Result<std::string> findVeskProgram(const base::Result<std::string>& ownFile);

// lockHolderHint: for a daemon that refused to start because another holds
// the project's lock, which process holds it and how to free the package:
// projects::HolderHint's two lines, naming the workbench whose daemon child
// holds it, else the holder itself ("The package is held by process <pid>
// (another tavik-vesk daemon)." and "Close the program that runs it, or run
// "kill <pid>", to free the package."). The pid comes from the lock file in
// the package's metadata directory, else from the daemon's message
// (`stderrText`); "" when neither names one.
std::string lockHolderHint(const std::string& projectPath, std::string_view stderrText);

// canonicalPath / samePath: the project path as the daemon names it (trimmed,
// absolute, cleaned, links resolved; the absolute form when it does not
// exist), and whether two paths name the same project that way (the first
// error of either, with false).
base::Result<std::string> canonicalPath(std::string_view path);
base::Result<bool> samePath(std::string_view a, std::string_view b);

// sendVESKStopRequest: asks the daemon at `socketPath` to stop: connects
// (700 ms at most; the peer checked as every daemon connection is, with
// `trustedPid` as the only process trusted when it is not 0), writes
// {"id":"tui-stop","method":"vesk.stop","params":{},"type":"req","v":1} and
// reads the answer, all within 1.2 s. Connect and write failures are
// returned; the answer is not looked at.
base::Status sendVESKStopRequest(const std::string& socketPath, pid_t trustedPid = 0);

// VeskDaemon: the DaemonController the program uses (NewDaemonController).
class VeskDaemon final : public DaemonController {
 public:
  // `clock` paces the start-up polls and the waits for the child's end.
  // `startLimit` is how long a start awaits the child's socket: 4 s, which
  // a test of the real daemon under sanitizers and load may lengthen.
  explicit VeskDaemon(base::Clock& clock = base::RealClock(),
                      base::Duration startLimit = base::Duration::Milliseconds(4000));
  // Stops a held child as stopVESKDaemon does, waits for every child this
  // object started (none outlives it), and removes the socket directory it
  // made (removeSocketDir): never a directory put at its path since.
  ~VeskDaemon() override;
  VeskDaemon(const VeskDaemon&) = delete;
  VeskDaemon& operator=(const VeskDaemon&) = delete;

  // ensureVESKDaemon: makes sure a daemon for `projectPath` runs and the two
  // variables point at it. A held child for the same project (samePath: a
  // link, a trailing separator) is reused and the variables are set again;
  // a child for another project is stopped first. Otherwise: an old socket
  // file of ours at the socket path is removed (another user's stays: the
  // daemon then refuses the path), the child is started, and the start limit
  // awaits its answer (polled every 80 ms): a socket owned by us at the path
  // that takes a connection from the child (the trusted peer) and answers a
  // "vesk.ping" within 1 s. A socket file alone is not enough: the daemon
  // binds it a moment before it listens.
  // The socket lives in our private directory (makeVeskSocketDir, made at
  // the first start, kept until we go). The child gets SIGTERM should we die
  // (base::process's DieWithParent), so it never outlives us holding the
  // project's lock. On success logs "vesk daemon started" (project, socket).
  //
  // Errors (no child is held afterwards, nothing left running for it):
  //   "project path is required for daemon setup"
  //   "failed to compare daemon project paths: <cause>"
  //   findVeskProgram's errors
  //   "failed to start tavik-vesk daemon: <cause>"
  //   makeVeskSocketDir's errors
  //   "tavik-vesk daemon exited during startup: exit status 5 (stderr:
  //    Error: project is already locked by another daemon (pid <pid>, lock
  //    file <path>))", and the forms without the stderr text or without an
  //    exit error; for exit status 5 followed by the two lines of
  //    lockHolderHint when it names the holder
  //   "tavik-vesk daemon startup timed out for project <path>" (after a
  //    SIGKILL to the child's group; cli::kErrDaemonStartTimedOut)
  // A starting child (see above) is ended before anything else starts.
  base::Status ensureVESKDaemon(const std::string& projectPath) override;

  // stopVESKDaemon: ends the starting child, if any (SIGKILL to its group,
  // 2 s for its end), and stops the held child, if any: a "vesk.stop" request, then
  // up to 2 s for its end, SIGTERM (the child alone, which stops its own
  // tools) and 1.5 s, SIGKILL (its whole group) and 1 s. Removes the socket
  // file if it is still the one the child made, and the package's lock file
  // when it still names the child and no one holds it (a child that did not
  // answer was killed before it could remove them), logs "vesk daemon
  // stopped" (project), forgets the child and clears both variables (also
  // when none was held). Never fails.
  void stopVESKDaemon() override;

  // reviveVESKDaemon: when the held child has died (its end seen within
  // `grace`), forgets it (reaped, its socket file removed, the variables
  // cleared), logs "vesk daemon exited" (project, error) and starts a new one
  // for the same project as ensureVESKDaemon does, except that one that does
  // not answer within the start limit is kept as the starting child (logged
  // "vesk daemon slow to start"). True when a new child runs; false when
  // none is held or the held one still runs; the start's error otherwise
  // (nothing is held then).
  base::Result<bool> reviveVESKDaemon(std::chrono::milliseconds grace) override;

  // replaceVESKDaemon (see DaemonController): the held child, when it is
  // `pid`, gets SIGKILL (its group) and up to 2 s for its end; logged "vesk
  // daemon not answering" (project, pid); then it is forgotten as a dead one
  // is by reviveVESKDaemon (its lock file removed too when it names the
  // child and no one holds it), and a new child is started the same way.
  base::Result<bool> replaceVESKDaemon(pid_t pid) override;

  // retryVESKDaemon (see DaemonController): with a starting child for the
  // project, one look without waiting: adopted when it answers (logged
  // "vesk daemon started"); when it has ended (logged "vesk daemon exited")
  // a new child is started; when it is silent it is kept, or ended with
  // `last`, and the error is the start's time-out. Without one, a new child
  // is started as reviveVESKDaemon starts one (ended instead of kept when
  // `last`). A starting child of another project is ended first.
  base::Result<bool> retryVESKDaemon(const std::string& projectPath, bool last) override;
  // startVESKDaemon: retryVESKDaemon, but a starting child that is silent
  // is ended and a new one started (kept if it too is slow to answer).
  base::Result<bool> startVESKDaemon(const std::string& projectPath) override;

  // SetOwnExecutable: the file findVeskProgram looks beside, instead of our
  // own executable (tests, whose binary sits beside the real daemon).
  void SetOwnExecutable(std::string file) { ownExecutable_ = std::move(file); }

  // What is held: nullopt / "" / 0 while no child is.
  bool Held() const { return veskDaemonCmd_ != nullptr; }
  const std::string& Project() const { return veskDaemonProject_; }
  const std::string& SocketPath() const { return veskSocketPath_; }
  pid_t Pid() const { return veskDaemonCmd_ ? veskDaemonCmd_->Pid() : 0; }
  // The starting child's pid; 0 while there is none.
  pid_t StartingPid() const { return starting_ ? starting_->cmd->Pid() : 0; }

 private:
  // ExitResult: what the waiter hands over once: the wait's error ("exit
  // status 5", "signal: killed"), or none for a clean exit.
  using ExitResult = std::optional<base::Error>;
  using ExitChannel = base::Channel<ExitResult>;
  struct StderrBuffer;

  // startingChild: a child started and not yet answering on its socket.
  struct startingChild {
    std::shared_ptr<base::process::Running> cmd;
    std::shared_ptr<ExitChannel> done;
    std::shared_ptr<StderrBuffer> stderrText;
    std::string project;  // trimmed
    std::string socketPath;
    std::jthread waiter;  // puts the child's exit into `done`
  };
  enum class retryMode { wait, last, now };

  // startChild: the start of ensureVESKDaemon, from the look-up of the
  // program on, with awaitStart for the start limit.
  base::Status startChild(const std::string& project, bool keepSlow);
  // awaitStart: looks for `c`'s answer (every 80 ms until `limit` has
  // passed; once for a zero limit): adopted as the held child and published
  // when it answers; its exit is the "exited during startup" error; silent,
  // it is kept as starting_ (keepSlow) or ended (endChild), and the error is
  // the time-out (cli::kErrDaemonStartTimedOut).
  base::Status awaitStart(startingChild c, base::Duration limit, bool keepSlow);
  // endChild: SIGKILL to the child's group, up to 2 s for its end (else its
  // waiter is retired), its socket file removed. endStarting: ends and
  // forgets the starting child, if any.
  void endChild(startingChild& c);
  void endStarting();
  // retryStart: retryVESKDaemon (wait, last) and startVESKDaemon (now).
  base::Result<bool> retryStart(const std::string& projectPath, retryMode mode);
  // awaitExit: the exit result if it comes within `limit`.
  std::optional<ExitResult> awaitExit(ExitChannel& done, base::Duration limit);
  // retire: keeps a waiter whose child has not ended yet, to be joined last.
  void retire(std::jthread waiter);
  // forgetHeld: the held child, which has ended (`ended`) or been given up
  // on, is let go: its waiter joined (or retired), its socket file removed
  // while it is the one the child made, its lock file removed while it names
  // the child and no one holds it, the four fields emptied and the
  // variables cleared.
  void forgetHeld(bool ended);
  // replaceHeld: forgetHeld for a child that ended, then a new child for its
  // project, kept while slow to answer (reviveVESKDaemon, replaceVESKDaemon).
  base::Result<bool> replaceHeld(bool ended);

  base::Clock& clock_;
  const base::Duration startLimit_;
  // adoptSocketDir: the socket directory just made at `path` held as ours:
  // by a descriptor, and its name pinned where it was made.
  base::Status adoptSocketDir(const std::string& path);
  // removeSocketDir: removes our socket directory and what is in it, and
  // nothing else: what is in it through its descriptor, its name only while
  // that still names it (or, renamed away, where it went).
  void removeSocketDir();

  std::string socketDir_;  // our private socket directory; "" until the first start
  base::Fd socketDirFd_;   // that directory, wherever it goes
  base::files::PinnedEntry socketDirEntry_;  // its name where it was made
  std::string ownExecutable_;  // "": base::ExecutablePath()
  // The four fields of the held child; all empty while none is held.
  std::shared_ptr<base::process::Running> veskDaemonCmd_;
  std::shared_ptr<ExitChannel> veskDaemonDone_;
  std::string veskDaemonProject_;  // trimmed, otherwise as given
  std::string veskSocketPath_;
  // The socket file the held child made (device and inode), as it was when
  // the child first answered: only that file is removed for it.
  std::optional<std::pair<dev_t, ino_t>> veskSocketFile_;
  std::jthread waiter_;  // puts the held child's exit into veskDaemonDone_
  // A replacement that did not answer within the start limit; never held at
  // the same time as a child in the four fields above.
  std::optional<startingChild> starting_;
  // Waiters of children that did not end in time even after SIGKILL.
  std::vector<std::jthread> retired_;
};

}  // namespace workbench::app
