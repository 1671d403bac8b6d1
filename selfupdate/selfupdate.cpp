#include "selfupdate/selfupdate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <span>
#include <thread>

#include "base/executable.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/sha.h"
#include "base/text.h"

namespace selfupdate {
namespace {

using base::Error;
using base::Result;
using base::Status;

std::string Trim(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

void Print(const Program& p, std::string_view text) {
  *p.Out << text;
  p.Out->flush();
}

// "2 minutes", "30 seconds", "1500 ms": a time limit as the messages give it.
std::string LimitText(std::chrono::milliseconds limit) {
  const auto n = limit.count();
  if (n > 0 && n % 60000 == 0) {
    return std::to_string(n / 60000) + (n == 60000 ? " minute" : " minutes");
  }
  if (n > 0 && n % 1000 == 0) {
    return std::to_string(n / 1000) + (n == 1000 ? " second" : " seconds");
  }
  return std::to_string(n) + " ms";
}

// Runs gh with its output captured, bound to us as the daemon's tools are:
// gh and what it starts end with the program however the program ends, and
// at `limit`, at a stop, or once gh has printed kMaxGhOutputBytes. A run that
// cannot start, is ended so, or ends non-zero gives the message "<prefix>:
// <output, trimmed>"; when gh said nothing, or was ended, the reason stands
// there instead ("exit status 1", "fork/exec ...", "gh did not finish within
// 2 minutes; it was stopped"), so the error never ends in a bare colon. A
// stop fails with base::kErrCanceled once gh is reaped.
Result<std::string> RunGh(const std::string& ghPath, std::vector<std::string> args,
                          std::string_view prefix, std::chrono::milliseconds limit,
                          std::stop_token stop) {
  base::process::Command cmd(ghPath, std::move(args), stop);
  cmd.Timeout = limit;
  cmd.DieWithParent = true;
  Result<base::process::CombinedResult> r =
      base::process::CombinedOutput(cmd, {.StdoutMax = kMaxGhOutputBytes});
  if (stop.stop_requested()) return base::Canceled();
  std::string reason;
  if (!r.ok()) {
    if (r.error().Is(&base::process::kErrTimedOut)) {
      reason = "gh did not finish within " + LimitText(limit) + "; it was stopped";
    } else if (r.error().Is(&base::process::kErrOutputTooLarge)) {
      reason = "gh printed more than " + std::to_string(kMaxGhOutputBytes >> 20) +
               " MiB; it was stopped";
    } else {
      reason = r.error().Text();
    }
  } else if (r->Status.Success()) {
    return std::move(r->Output);
  } else {
    reason = Trim(r->Output);
    if (reason.empty()) reason = r->Status.String();
  }
  return Error(std::string(prefix) + ": " + reason);
}

// A one-line field of the release (tag, name, publication time) as it may
// reach the terminal: no control sequence, and no line feed or carriage
// return that would start a line of its own, a forged status line say.
std::string ReleaseText(std::string_view s) { return base::text::TerminalSafe(s); }

// The descriptor the signal handler writes each caught signal's number to;
// -1 while no check takes the signals. Its pipe lives as long as the
// program: a handler still running on another thread as a capture ends
// never writes to a descriptor closed, or handed out again, meanwhile.
std::atomic<int> gSignalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnCheckSignal(int sig) {
  const int fd = gSignalWriteFd.load();
  if (fd < 0) return;
  const char b = static_cast<char>(sig);
  (void)base::fd::WriteAllSignalSafe(fd, std::string_view(&b, 1));
}

// SignalStop: while it lives, SIGINT, SIGTERM and SIGHUP stop its token
// instead of ending the program (a signal the program ignores stays
// ignored). A thread
// of its own takes them from the handler's pipe and stops the token, which
// kills a running gh's group at once and wakes a waiting question. End puts
// back the signals' handling and says which came first, for the caller to
// end the program by it once everything is cleaned up.
class SignalStop {
 public:
  SignalStop() {
    static Result<base::fd::Pipe> pipe = base::fd::MakePipe(O_NONBLOCK);
    if (!pipe.ok()) return;  // no capture: the signals end the program as before
    pipe_ = &*pipe;
    char drain[64];
    for (;;) {
      Result<size_t> n = base::fd::Read(pipe_->Read.get(), std::span<char>(drain), "signal pipe");
      if (!n.ok() || *n == 0) break;
    }
    gSignalWriteFd.store(pipe_->Write.get());
    struct sigaction act {};
    act.sa_handler = OnCheckSignal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    for (Saved& s : saved_) {
      if (::sigaction(s.sig, nullptr, &s.old) != 0 || s.old.sa_handler == SIG_IGN) continue;
      s.installed = ::sigaction(s.sig, &act, nullptr) == 0;
    }
    waiter_ = std::thread([this] { Take(); });
  }
  ~SignalStop() { (void)End(); }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

  // End: the signals handled as before again; the first one caught, or 0.
  int End() {
    if (!waiter_.joinable()) return caught_;
    for (Saved& s : saved_) {
      if (s.installed) (void)::sigaction(s.sig, &s.old, nullptr);
      s.installed = false;
    }
    gSignalWriteFd.store(-1);
    const char end = 0;
    (void)base::fd::WriteAllSignalSafe(pipe_->Write.get(), std::string_view(&end, 1));
    waiter_.join();
    return caught_;
  }

 private:
  // The waiter: each signal stops the token; the zero byte of End ends it.
  void Take() {
    for (;;) {
      Result<uint32_t> ready = base::fd::WaitReadable({pipe_->Read.get()}, base::fd::kNoTimeout);
      if (!ready.ok()) return;
      char buf[16];
      Result<size_t> n = base::fd::Read(pipe_->Read.get(), std::span<char>(buf), "signal pipe");
      if (!n.ok()) continue;  // woken with nothing left to read
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] == 0) return;
        if (caught_ == 0) caught_ = static_cast<unsigned char>(buf[i]);
        source_.request_stop();
      }
    }
  }

  struct Saved {
    int sig;
    struct sigaction old {};
    bool installed = false;
  };
  Saved saved_[3] = {{SIGINT}, {SIGTERM}, {SIGHUP}};
  base::fd::Pipe* pipe_ = nullptr;
  std::stop_source source_;
  int caught_ = 0;  // the waiter's until it is joined
  std::thread waiter_;
};

Status DecodeRelease(const nlohmann::json& doc, releaseInfo& out) {
  if (!doc.is_object()) {
    if (doc.is_null()) return Status::Ok();
    return Error("json: cannot unmarshal " + base::json::TypeName(doc) +
                 " into Go value of type releaseInfo");
  }
  using base::json::Field;
  using base::json::GetString;
  if (Status s = Field(doc, "tagName", out.TagName, GetString); !s.ok()) return s;
  if (Status s = Field(doc, "name", out.Name, GetString); !s.ok()) return s;
  if (Status s = Field(doc, "publishedAt", out.PublishedAt, GetString); !s.ok()) return s;
  const nlohmann::json* assets = base::json::Find(doc, "assets");
  if (assets == nullptr || assets->is_null()) return Status::Ok();
  if (!assets->is_array()) {
    return Error("json: cannot unmarshal " + base::json::TypeName(*assets) +
                 " into Go struct field releaseInfo.assets of type []releaseAsset");
  }
  out.Assets.clear();
  for (const nlohmann::json& a : *assets) {
    releaseAsset asset;
    if (!a.is_null()) {
      if (!a.is_object()) {
        return Error("json: cannot unmarshal " + base::json::TypeName(a) +
                     " into Go struct field releaseInfo.assets of type releaseAsset");
      }
      if (Status s = Field(a, "name", asset.Name, GetString); !s.ok()) return s;
    }
    out.Assets.push_back(std::move(asset));
  }
  return Status::Ok();
}

// Go's os.MkdirTemp("", pattern): a new directory, mode 0700, in $TMPDIR (or
// /tmp) whose name is the pattern with its last "*" replaced by a random number.
Result<std::string> MakeTempDir(const std::string& pattern) {
  const char* env = std::getenv("TMPDIR");
  std::string root = env && *env ? env : "/tmp";
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base = root;
  if (base.empty() || base.back() != '/') base += '/';
  int err = EEXIST;
  for (int attempt = 0; attempt < 10000 && err == EEXIST; ++attempt) {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r ^= ::getpid() + attempt;
    std::string dir = base + prefix + std::to_string(r) + suffix;
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    err = errno;
  }
  return Error::FromErrno("mkdirtemp", base + prefix + "*" + suffix, err);
}

// SHA-256 of the whole file open at `fd`, read in pieces from its start.
Result<std::string> HashFile(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::FromErrno("seek", path, errno);
  base::Sha256 h;
  char buf[65536];
  for (;;) {
    Result<size_t> n = base::fd::Read(fd, buf, path);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
  }
  return h.HexDigest();
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Verifies the downloaded asset, open at `assetFd`, against "<asset>.sha256"
// of the same release, fetched into the same directory. The verified digest,
// or the reason for a failure.
Result<std::string> VerifyChecksum(const Program& program, const std::string& ghPath,
                                   const std::string& tag, const std::string& asset,
                                   const std::string& dir, int assetFd,
                                   const std::string& assetPath, std::stop_token stop) {
  std::string sumName = asset + ".sha256";
  Result<std::string> got = RunGh(
      ghPath,
      {"release", "download", "--repo", program.Repository, "--pattern", sumName, "--dir", dir,
       "--clobber", "--", tag},
      "download " + sumName, program.QueryTimeLimit, stop);
  if (!got.ok()) return got.error();
  Result<std::string> sumText =
      base::files::ReadRegularFileUpTo(base::paths::Join(dir, sumName), kMaxChecksumFileBytes);
  if (!sumText.ok()) return sumText.error();
  // The first word is the digest ("<hex>  <file name>" as sha256sum writes it).
  std::string_view rest = base::text::TrimSpace(*sumText);
  size_t end = 0;
  while (end < rest.size() && !base::text::IsSpace(static_cast<unsigned char>(rest[end]))) ++end;
  std::string want = base::text::ToLower(rest.substr(0, end));
  if (!IsHexDigest(want)) return Error(sumName + " holds no SHA-256 digest");
  Result<std::string> have = HashFile(assetFd, assetPath);
  if (!have.ok()) return have.error();
  if (*have != want) {
    return Error(asset + " has SHA-256 " + *have + ", the release publishes " + want);
  }
  return want;
}

// An install cut short between its copy and its rename leaves "<path>.new"
// behind. A regular file of ours there is removed, so the copy is made anew
// (the copy never opens an existing file); anything else is left as it is, a
// link never followed, and the error says what is in the way.
Status ClearStaleReplacement(const std::string& next) {
  struct stat st {};
  if (::lstat(next.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Error::Wrap("open destination binary", Error::FromErrno("lstat", next, errno));
  }
  std::string what;
  if (S_ISLNK(st.st_mode)) {
    what = "is a symbolic link";
  } else if (S_ISDIR(st.st_mode)) {
    what = "is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    what = "is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    what = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (!what.empty()) {
    return Error("open destination binary: " + next + " " + what +
                 ", not a file an earlier install left, so it was not replaced; remove it and "
                 "install again");
  }
  // unlink removes a name only: should a link have taken the file's place
  // meanwhile, the link goes, never what it names.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return Error::Wrap(
        "open destination binary",
        Error("remove " + next + " left by an earlier install: " + Error::ErrnoText(err))
            .WithErrno(err));
  }
  return Status::Ok();
}

// CopyFrom: copyExecutable from the file open at `in` (from its start),
// giving the SHA-256 of the bytes it copied.
Result<std::string> CopyFrom(int in, const std::string& src, const std::string& dst) {
  if (::lseek(in, 0, SEEK_SET) < 0) {
    return Error::Wrap("copy binary", Error::FromErrno("seek", src, errno));
  }
  Result<base::Fd> opened = base::fd::Open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755);
  if (!opened.ok()) return Error::Wrap("open destination binary", opened.error());
  base::Fd out = std::move(*opened);
  // From here on a failure removes the file we created.
  auto fail = [&](std::string message, Error cause) {
    out = base::Fd();
    ::unlink(dst.c_str());
    return Error::Wrap(std::move(message), std::move(cause));
  };

  base::Sha256 h;
  char buf[65536];
  for (;;) {
    Result<size_t> n = base::fd::Read(in, buf, src);
    if (!n.ok()) return fail("copy binary", n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf, *n));
    Status w = base::fd::WriteAll(out.get(), std::string_view(buf, *n), dst);
    if (!w.ok()) return fail("copy binary", w.error());
  }
  // The creation mode is subject to the umask; the program must be executable.
  if (::fchmod(out.get(), 0755) != 0) {
    return fail("set executable bit", Error::FromErrno("chmod", dst, errno));
  }
  // The file replaces the running program next: it must be on disk first, or a
  // crash right after the rename could leave a truncated program behind.
  if (::fsync(out.get()) != 0) {
    return fail("flush destination binary", Error::FromErrno("sync", dst, errno));
  }
  if (int e = out.Close(); e != 0) {
    return fail("flush destination binary", Error::FromErrno("close", dst, e));
  }
  return h.HexDigest();
}

// Go's strconv.Atoi on a 64-bit platform: optional sign, decimal digits, no
// overflow.
bool Atoi(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (v > limit) return false;
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

std::string Program::BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string Program::BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

Program Program::ForRelease(const std::string& name, bool install, std::string currentVersion) {
  Program p;
  p.Repository = "tavik-studio/" + name;
  // Releases carry one program file per platform; a platform without one can
  // still be told what is published, but will not install (a Linux build must
  // never install a macOS program).
  p.Asset = ReleaseAssetName(name, p.OS, p.Arch).value_or("");
  p.TempDirPattern = name + "-update-*";
  p.Install = install;
  p.CurrentVersion = std::move(currentVersion);
  p.Out = &std::cout;
  p.InFd = 0;
  return p;
}

std::optional<std::string> ReleaseAssetName(std::string_view program, std::string_view os,
                                            std::string_view arch) {
  if ((os != "darwin" && os != "linux") || (arch != "arm64" && arch != "amd64")) return std::nullopt;
  std::string name(program);
  name += '-';
  name += os;
  name += '-';
  name += arch;
  return name;
}

Result<std::string> ExecutablePath() { return base::ExecutablePath(); }

namespace {

// The whole check, under `stop`.
Status RunCheck(const Program& program, std::stop_token stop) {
  Result<std::string> gh = base::process::LookPath("gh");
  if (!gh.ok()) return Error("gh CLI not found in PATH");

  if (Result<std::string> auth = RunGh(*gh, {"auth", "status", "-h", program.Host},
                                       "gh auth not available", program.QueryTimeLimit, stop);
      !auth.ok()) {
    return auth.error();
  }

  const std::string& current = program.CurrentVersion;
  Result<releaseInfo> release = fetchLatestRelease(program, *gh, stop);
  if (!release.ok()) return release.error();
  const std::string& tag = release->TagName;

  std::string latest = "Current: " + current + "\nLatest:  " + ReleaseText(tag);
  if (std::string name = Trim(release->Name); !name.empty()) {
    latest += " (" + ReleaseText(name) + ")";
  }
  if (std::string at = Trim(release->PublishedAt); !at.empty()) {
    latest += " published " + ReleaseText(at);
  }
  Print(program, latest + "\n");

  // A platform without releases has no asset to look for; installing is
  // refused further down with a message that says so.
  if (!program.Asset.empty()) {
    bool found = false;
    for (const releaseAsset& a : release->Assets) {
      if (Trim(a.Name) == program.Asset) {
        found = true;
        break;
      }
    }
    if (!found) return Error("latest release does not include expected asset: " + program.Asset);
  }

  if (sameVersion(current, tag)) {
    Print(program, "Status: up to date\n");
    return Status::Ok();
  }
  std::string status;
  if (current == "unknown") {
    status = "update available (current build version unknown)";
  } else if (isLatestNewer(current, tag)) {
    status = "update available";
  } else {
    status = "current build appears newer or non-semver";
  }
  Print(program, "Status: " + status + "\n");

  bool install = program.Install;
  if (!install) {
    Result<bool> answer = promptYesNo(program, "Install latest now? [y/N]: ", stop);
    if (!answer.ok()) return answer.error();
    install = *answer;
  }
  if (!install) {
    Print(program, "Skipped install.\n");
    return Status::Ok();
  }

  Result<std::string> exe = program.ExecutablePath ? program.ExecutablePath() : ExecutablePath();
  if (!exe.ok()) return Error::Wrap("resolve executable path", exe.error());
  if (Status s = installReleaseAsset(program, *gh, tag, program.Asset, *exe, stop); !s.ok()) {
    return s;
  }
  Print(program, "Installed " + ReleaseText(tag) + " to " + *exe + "\n");
  return Status::Ok();
}

}  // namespace

Status runUpdateCheck(const Program& program) {
  SignalStop signals;
  Status s = RunCheck(program, signals.Token());
  // Everything the check started has ended and its files are gone: a signal
  // that stopped it now ends the program, as it would have at once.
  if (int sig = signals.End(); sig != 0) {
    program.Out->flush();
    ::raise(sig);
  }
  return s;
}

Result<releaseInfo> fetchLatestRelease(const Program& program, const std::string& ghPath,
                                       std::stop_token stop) {
  Result<std::string> out = RunGh(
      ghPath,
      {"release", "view", "--repo", program.Repository, "--json", "tagName,name,publishedAt,assets"},
      "failed to query latest release", program.QueryTimeLimit, stop);
  if (!out.ok()) return out.error();
  Result<nlohmann::json> doc = base::json::Parse(*out);
  if (!doc.ok()) return Error::Wrap("failed to parse release response", doc.error());
  releaseInfo info;
  if (Status s = DecodeRelease(*doc, info); !s.ok()) {
    return Error::Wrap("failed to parse release response", s.error());
  }
  if (Trim(info.TagName).empty()) return Error("latest release tag is empty");
  return info;
}

Result<bool> promptYesNo(const Program& program, std::string_view prompt, std::stop_token stop) {
  Print(program, prompt);
  // A stop wakes the wait for the answer.
  base::fd::Waker wake;
  if (stop.stop_possible()) {
    if (Result<base::fd::Waker> w = base::fd::Waker::Make(); w.ok()) wake = std::move(*w);
  }
  std::stop_callback onStop(stop, [&wake]() noexcept {
    if (wake.valid()) wake.Wake();
  });
  // Byte by byte, so nothing after the answer is taken from the input.
  std::string line;
  for (;;) {
    if (wake.valid() && program.InFd >= 0) {
      Result<uint32_t> ready =
          base::fd::WaitReadable({program.InFd, wake.WaitFd()}, base::fd::kNoTimeout);
      if (!ready.ok()) return ready.error();
    }
    if (stop.stop_requested()) return base::Canceled();
    char c;
    Result<size_t> n = base::fd::Read(program.InFd, std::span<char>(&c, 1), "/dev/stdin");
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  std::string answer = Trim(base::text::ToLower(line));
  return answer == "y" || answer == "yes";
}

Status installReleaseAsset(const Program& program, const std::string& ghPath,
                           const std::string& tag, const std::string& asset,
                           const std::string& path, std::stop_token stop) {
  if (base::text::EqualFold(program.OS, "windows")) {
    return Error("self-install on windows is not supported yet");
  }
  if (asset.empty()) {
    return Error("self-install is not supported on " + program.OS + "/" + program.Arch +
                 ": no release asset is published for this platform");
  }
  // The tag reaches gh after "--", where nothing is an option; a tag that
  // looks like one is refused all the same.
  if (tag.starts_with("-")) {
    return Error("refusing release tag " + base::text::Quote(tag) + ": it begins with \"-\"");
  }
  if (stop.stop_requested()) return base::Canceled();

  Result<std::string> dir = MakeTempDir(program.TempDirPattern);
  if (!dir.ok()) return Error::Wrap("create temp dir", dir.error());
  // Declared before the runs, so it goes after them: gh has been reaped
  // before its directory is removed, on every way out of here.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)base::files::RemoveAll(dir); }
  } cleanup{*dir};

  Result<std::string> got = RunGh(
      ghPath,
      {"release", "download", "--repo", program.Repository, "--pattern", asset, "--dir", *dir,
       "--clobber", "--", tag},
      "download release asset failed", program.DownloadTimeLimit, stop);
  if (!got.ok()) return got.error();

  std::string assetPath = base::paths::Join(*dir, asset);
  Result<base::files::FileInfo> info = base::files::Stat(assetPath);
  if (!info.ok()) return Error::Wrap("downloaded asset missing", info.error());
  // One descriptor from the check to the copy: what is checked is what is
  // copied. A FIFO or a device there is refused, not read.
  Result<base::Fd> assetFd = base::files::OpenRegularUpTo(assetPath, kMaxAssetBytes);
  if (!assetFd.ok()) return Error::Wrap("downloaded asset unreadable", assetFd.error());

  // Downloaded code is never put in place unchecked.
  Result<std::string> digest =
      VerifyChecksum(program, ghPath, tag, asset, *dir, assetFd->get(), assetPath, stop);
  if (!digest.ok()) {
    if (digest.error().Is(&base::kErrCanceled)) return digest.error();
    return Error::Wrap("checksum verification failed", digest.error());
  }

  std::string next = path + ".new";
  if (Status s = ClearStaleReplacement(next); !s.ok()) return s;
  Result<std::string> copied = CopyFrom(assetFd->get(), assetPath, next);
  if (!copied.ok()) return copied.error();
  if (*copied != *digest || stop.stop_requested()) {
    ::unlink(next.c_str());
    if (stop.stop_requested()) return base::Canceled();
    return Error("checksum verification failed: " + asset + " changed while it was copied");
  }
  if (::rename(next.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(next.c_str());
    return Error::Wrap("replace executable",
                       Error("rename " + next + " " + path + ": " + Error::ErrnoText(err)).WithErrno(err));
  }
  return Status::Ok();
}

Status copyExecutable(const std::string& src, const std::string& dst) {
  Result<base::Fd> in = base::files::OpenRead(src);
  if (!in.ok()) return Error::Wrap("open source binary", in.error());
  Result<std::string> copied = CopyFrom(in->get(), src, dst);
  if (!copied.ok()) return copied.error();
  return Status::Ok();
}

semver parseSemver(std::string_view v) {
  semver out;
  v = base::text::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (size_t dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  int64_t* fields[3] = {&out.Major, &out.Minor, &out.Patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = v.find('.');
    if (dot == std::string_view::npos && i < 2) return semver{};
    std::string_view part = v.substr(0, dot);
    if (!Atoi(part, *fields[i])) return semver{};
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  out.Ok = true;
  return out;
}

bool isLatestNewer(std::string_view current, std::string_view latest) {
  semver c = parseSemver(current), l = parseSemver(latest);
  if (!c.Ok || !l.Ok) return false;
  if (l.Major != c.Major) return l.Major > c.Major;
  if (l.Minor != c.Minor) return l.Minor > c.Minor;
  return l.Patch > c.Patch;
}

bool sameVersion(std::string_view a, std::string_view b) {
  std::string_view ta = base::text::TrimSpace(a), tb = base::text::TrimSpace(b);
  if (ta.empty() || tb.empty()) return false;
  if (base::text::EqualFold(ta, tb)) return true;
  semver x = parseSemver(ta), y = parseSemver(tb);
  return x.Ok && y.Ok && x.Major == y.Major && x.Minor == y.Minor && x.Patch == y.Patch;
}

std::string normalizeLdflagsVersion(std::string_view v) {
  std::string t = Trim(v);
  if (t.empty()) return t;
  if (t[0] != 'v') t.insert(0, "v");
  return t;
}

std::string CurrentVersion(const BuildMetadata* meta, std::string_view versionValue) {
  if (meta != nullptr) {
    std::string main = Trim(meta->MainVersion);
    if (!main.empty() && main != "(devel)") return main;
    std::string rev = Trim(meta->Revision);
    if (!rev.empty()) {
      std::string out = "devel+" + rev.substr(0, 12);
      if (Trim(meta->Modified) == "true") out += "-dirty";
      return out;
    }
  }
  std::string v = normalizeLdflagsVersion(versionValue);
  if (v.empty() || v == "vdev") return "unknown";
  return v;
}

}  // namespace selfupdate
