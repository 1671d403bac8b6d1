// Update check and self-install, shared by both programs.
//
// The check asks the release host, through the `gh` command-line client, for
// the latest release of the program, reports it next to the running version
// and, when told to or when the user agrees, downloads the release's program
// file for this platform, verifies it against the SHA-256 checksum published
// beside it and puts it in place of the running program with one rename.
// We never talk to the network ourselves; `gh` must be on PATH and signed in.
//
// `gh` is run as the daemon runs its tools: bound to the program (it ends
// with us, however we end, and so does anything it started), its output
// bounded, each call under a time limit. While the check runs, SIGINT,
// SIGTERM and SIGHUP stop it instead of ending the program at once: the
// running `gh` is ended with everything it started, the temporary directory
// is removed, and then the program ends by the signal as it would have.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace selfupdate {

// Time limits of the `gh` calls, long enough for a slow network: asking
// whether we are signed in, for the latest release and for its checksum file
// takes a few small requests, with room for gh's own retries; the program
// file (some tens of MB) arrives in time at about 25 KB/s. A call still
// running at its limit is ended with everything it started and the step
// fails with "gh did not finish within <limit>; it was stopped".
inline constexpr std::chrono::milliseconds kQueryTimeLimit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kDownloadTimeLimit = std::chrono::minutes(15);
// kMaxGhOutputBytes: the most of what one `gh` call prints (standard output
// and error together) that is taken; a call that prints more is ended and
// the step fails with "gh printed more than 4 MiB; it was stopped". A
// release description is a few kB.
inline constexpr size_t kMaxGhOutputBytes = size_t{4} << 20;
// Caps of the files `gh` downloads, which are read only when they are
// regular files (a FIFO, a device or a link to one is refused): the program
// file, and the checksum file published beside it (one line).
inline constexpr int64_t kMaxAssetBytes = int64_t{512} << 20;
inline constexpr int64_t kMaxChecksumFileBytes = int64_t{64} << 10;

// Program: the values that differ between the programs using the check.
struct Program {
  // Release repository given to `gh --repo`, e.g. "tavik-studio/tavik-vesk".
  std::string Repository;
  // The release asset holding this build's program file, e.g.
  // "tavik-vesk-linux-amd64" (see ReleaseAssetName). Empty when no release is
  // published for the platform this program was built for: the check still
  // reports, but installing is refused.
  std::string Asset;
  // Pattern of the temporary download directory; the last "*" is replaced by a
  // random number ("tavik-vesk-update-*").
  std::string TempDirPattern;
  // Install without asking.
  bool Install = false;
  // The running build's version text ("v0.0.8", "devel+0123456789ab", "unknown").
  std::string CurrentVersion;
  // Operating system and architecture this program was built for, in release
  // naming ("linux", "amd64"); used for the refusal messages.
  std::string OS = BuildOS();
  std::string Arch = BuildArch();
  // Code-hosting host whose sign-in `gh auth status -h` checks.
  std::string Host = "github.com";
  // Where the report and the question go (standard output), and the
  // descriptor the answer is read from (standard input).
  std::ostream* Out = nullptr;
  int InFd = 0;
  // The running program's own file; defaults to ExecutablePath().
  std::function<base::Result<std::string>()> ExecutablePath;
  // Time limits of the `gh` calls: QueryTimeLimit for the sign-in test, the
  // release query and the checksum file, DownloadTimeLimit for the program
  // file.
  std::chrono::milliseconds QueryTimeLimit = kQueryTimeLimit;
  std::chrono::milliseconds DownloadTimeLimit = kDownloadTimeLimit;

  static std::string BuildOS();
  static std::string BuildArch();

  // ForRelease: the check of one of our programs, `name` ("tavik-vesk"):
  // releases of "tavik-studio/<name>", the program file "<name>-<os>-<arch>"
  // of the platform this build runs on (empty when none is published for it),
  // downloads in "<name>-update-*", the report on standard output and the
  // answer read from standard input.
  static Program ForRelease(const std::string& name, bool install, std::string currentVersion);
};

// ReleaseAssetName: "<program>-<os>-<arch>" for the platforms releases are
// published for (os "darwin" or "linux", arch "arm64" or "amd64"), nothing for
// any other platform.
//   ReleaseAssetName("tavik-vesk", "linux", "amd64") -> "tavik-vesk-linux-amd64"
std::optional<std::string> ReleaseAssetName(std::string_view program, std::string_view os,
                                            std::string_view arch);

// ExecutablePath: the file of the running program (base::ExecutablePath).
base::Result<std::string> ExecutablePath();

// The part of `gh`'s release description we read; other keys are ignored.
struct releaseAsset {
  std::string Name;  // "name"
};
struct releaseInfo {
  std::string TagName;              // "tagName"
  std::string Name;                 // "name"
  std::string PublishedAt;          // "publishedAt"
  std::vector<releaseAsset> Assets;  // "assets"
};

// runUpdateCheck: the whole check. Writes its report to program.Out and returns
// an error instead of printing it; report lines written before an error stay
// written. The release's tag, name and publication time are printed through
// base::text::TerminalSafe, a line feed or carriage return in them escaped
// too, so a release can neither send the terminal control sequences nor
// forge a line of the report. Errors, in the order the steps can give them:
// "gh CLI not found in PATH", "gh auth not available: %s", the errors of
// fetchLatestRelease, "latest release does not include expected asset: %s",
// a read error of the question, "resolve executable path: %w", the errors of
// installReleaseAsset. A SIGINT, SIGTERM or SIGHUP while it runs (one the
// program does not ignore) stops the check, and once everything it started
// is ended and removed, the program ends by that signal.
// REQUIRES: program.Out set; no other thread of the program relies on those
// signals meanwhile.
base::Status runUpdateCheck(const Program& program);

// What follows runs under `stop` (the default token never stops): a stop
// ends the running `gh` and its group, ends the question's wait, and the
// step fails with base::kErrCanceled once what it started is cleaned up.

// fetchLatestRelease: runs `gh release view --repo <repository> --json
// tagName,name,publishedAt,assets` with the `gh` found at ghPath and decodes its
// combined output. Errors: "failed to query latest release: %s" (gh's output,
// trimmed, or why gh did not finish), "failed to parse release response: %w",
// "latest release tag is empty".
base::Result<releaseInfo> fetchLatestRelease(const Program& program, const std::string& ghPath,
                                             std::stop_token stop = {});

// promptYesNo: writes prompt to program.Out (no new line), reads one line from
// program.InFd and answers whether it is "y" or "yes" after lower-casing and
// trimming. An empty line or input that ends at once is no; a read error other
// than the end of input is returned ("read /dev/stdin: ...").
base::Result<bool> promptYesNo(const Program& program, std::string_view prompt,
                               std::stop_token stop = {});

// installReleaseAsset: downloads `asset` of release `tag` into a new temporary
// directory, checks it against the release's "<asset>.sha256", copies it to
// "<path>.new" and renames that over `path`. The tag reaches gh after "--",
// where no word is read as an option, and a tag that begins with "-" is
// refused before anything is downloaded all the same. The downloaded files
// are read only as regular files within their caps, the asset through one
// descriptor from its check to its copy, and the copy's own digest must
// match too: nothing unverified is ever put in place. A "<path>.new" left by
// an install cut short is replaced when it is a regular file of ours; a link
// there is never followed, and nothing else there is removed. The temporary
// directory is removed whatever happens; the program at `path` is only ever
// changed by the final rename, and a "<path>.new" this call created is
// removed when a later step fails. Errors: "self-install on windows is not
// supported yet", a refusal for a platform without a release asset,
// "refusing release tag %q: it begins with \"-\"", "create temp dir: %w",
// "download release asset failed: %s", "downloaded asset missing: %w",
// "downloaded asset unreadable: %w" (not a regular file, or past
// kMaxAssetBytes), "checksum verification failed: %s", "open destination
// binary: %s" for a "<path>.new" in the way that is not ours to replace
// (saying what it is), the errors of copyExecutable, "replace executable: %w".
base::Status installReleaseAsset(const Program& program, const std::string& ghPath,
                                 const std::string& tag, const std::string& asset,
                                 const std::string& path, std::stop_token stop = {});

// copyExecutable: copies src to a new file dst with mode 0755. dst must not
// exist: it is created with O_CREAT|O_EXCL|O_NOFOLLOW, so neither a planted
// file nor a link there is ever written through; a dst this call created is
// removed again when a later step fails. Errors: "open source binary: %w",
// "open destination binary: %w", "copy binary: %w", "set executable bit: %w",
// "flush destination binary: %w".
base::Status copyExecutable(const std::string& src, const std::string& dst);

// Version rules.

struct semver {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  bool Ok = false;  // false: the text is not a version
};

// parseSemver: trims white space, drops one leading lower-case "v", keeps the
// part before the first "-", splits it at "."; the first three parts must be
// decimal integers, further parts are ignored. "v1.2.3-rc1" is 1.2.3,
// "v0.0.8+dirty" is not a version (the "+" part is not dropped).
semver parseSemver(std::string_view v);
// isLatestNewer: latest > current by major, minor, patch; false when either is
// not a version.
bool isLatestNewer(std::string_view current, std::string_view latest);
// sameVersion: false when either is blank; true when equal ignoring case, or
// both are versions with equal numbers.
bool sameVersion(std::string_view a, std::string_view b);
// normalizeLdflagsVersion: trimmed; empty stays empty; "v" put in front unless
// the text already begins with a lower-case "v".
std::string normalizeLdflagsVersion(std::string_view v);

// BuildMetadata: what the build recorded about itself.
struct BuildMetadata {
  std::string MainVersion;  // the module version; "(devel)" or empty when unknown
  std::string Revision;     // source revision, empty when not built from a checkout
  std::string Modified;     // "true" when the checkout had changes
};

// RecordedBuild: what this build recorded about itself when it was built: the
// release version given to a release build (empty otherwise), the revision of
// the git checkout it was built from (empty outside one) and "true"/"false" for
// whether that checkout had changes (empty without a revision).
const BuildMetadata& RecordedBuild();

// CurrentVersion: the running build's version text: the main version when it
// is known; else "devel+<first 12 characters of the revision>" with "-dirty"
// when modified; else normalizeLdflagsVersion(versionValue), with "unknown"
// for an empty result or "vdev". Pass nullptr when the build has no metadata.
std::string CurrentVersion(const BuildMetadata* meta, std::string_view versionValue);

}  // namespace selfupdate
