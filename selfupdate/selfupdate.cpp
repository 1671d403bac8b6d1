#include "selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <span>

#include "base/executable.h"
#include "base/fd.h"
#include "base/files.h"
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

// Runs gh with its output captured. A run that cannot start or ends non-zero
// gives the message "<prefix>: <output, trimmed>"; when gh said nothing, the
// reason it failed ("exit status 1", "fork/exec ...") stands there instead, so
// the error never ends in a bare colon.
Result<std::string> RunGh(const std::string& ghPath, std::vector<std::string> args,
                          std::string_view prefix) {
  Result<base::process::CombinedResult> r = base::process::CombinedOutput({ghPath, std::move(args)});
  std::string reason;
  if (!r.ok()) {
    reason = r.error().Text();
  } else if (r->Status.Success()) {
    return std::move(r->Output);
  } else {
    reason = Trim(r->Output);
    if (reason.empty()) reason = r->Status.String();
  }
  return Error(std::string(prefix) + ": " + reason);
}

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

// SHA-256 of a whole file, read in pieces.
Result<std::string> HashFile(const std::string& path) {
  Result<base::Fd> fd = base::files::OpenRead(path);
  if (!fd.ok()) return fd.error();
  base::Sha256 h;
  char buf[65536];
  for (;;) {
    Result<size_t> n = base::fd::Read(fd->get(), buf, path);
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

// Verifies the downloaded asset against "<asset>.sha256" of the same release,
// fetched into the same directory. Returns the reason for a failure.
Status VerifyChecksum(const Program& program, const std::string& ghPath, const std::string& tag,
                      const std::string& asset, const std::string& dir,
                      const std::string& assetPath) {
  std::string sumName = asset + ".sha256";
  Result<std::string> got = RunGh(
      ghPath,
      {"release", "download", tag, "--repo", program.Repository, "--pattern", sumName, "--dir", dir,
       "--clobber"},
      "download " + sumName);
  if (!got.ok()) return got.error();
  Result<std::string> sumText = base::files::ReadFile(base::paths::Join(dir, sumName));
  if (!sumText.ok()) return sumText.error();
  // The first word is the digest ("<hex>  <file name>" as sha256sum writes it).
  std::string_view rest = base::text::TrimSpace(*sumText);
  size_t end = 0;
  while (end < rest.size() && !base::text::IsSpace(static_cast<unsigned char>(rest[end]))) ++end;
  std::string want = base::text::ToLower(rest.substr(0, end));
  if (!IsHexDigest(want)) return Error(sumName + " holds no SHA-256 digest");
  Result<std::string> have = HashFile(assetPath);
  if (!have.ok()) return have.error();
  if (*have != want) {
    return Error(asset + " has SHA-256 " + *have + ", the release publishes " + want);
  }
  return Status::Ok();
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

Status runUpdateCheck(const Program& program) {
  Result<std::string> gh = base::process::LookPath("gh");
  if (!gh.ok()) return Error("gh CLI not found in PATH");

  if (Result<std::string> auth =
          RunGh(*gh, {"auth", "status", "-h", program.Host}, "gh auth not available");
      !auth.ok()) {
    return auth.error();
  }

  const std::string& current = program.CurrentVersion;
  Result<releaseInfo> release = fetchLatestRelease(program, *gh);
  if (!release.ok()) return release.error();
  const std::string& tag = release->TagName;

  std::string latest = "Current: " + current + "\nLatest:  " + tag;
  if (std::string name = Trim(release->Name); !name.empty()) latest += " (" + name + ")";
  if (std::string at = Trim(release->PublishedAt); !at.empty()) latest += " published " + at;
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
    Result<bool> answer = promptYesNo(program, "Install latest now? [y/N]: ");
    if (!answer.ok()) return answer.error();
    install = *answer;
  }
  if (!install) {
    Print(program, "Skipped install.\n");
    return Status::Ok();
  }

  Result<std::string> exe = program.ExecutablePath ? program.ExecutablePath() : ExecutablePath();
  if (!exe.ok()) return Error::Wrap("resolve executable path", exe.error());
  if (Status s = installReleaseAsset(program, *gh, tag, program.Asset, *exe); !s.ok()) return s;
  Print(program, "Installed " + tag + " to " + *exe + "\n");
  return Status::Ok();
}

Result<releaseInfo> fetchLatestRelease(const Program& program, const std::string& ghPath) {
  Result<std::string> out = RunGh(
      ghPath,
      {"release", "view", "--repo", program.Repository, "--json", "tagName,name,publishedAt,assets"},
      "failed to query latest release");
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

Result<bool> promptYesNo(const Program& program, std::string_view prompt) {
  Print(program, prompt);
  // Byte by byte, so nothing after the answer is taken from the input.
  std::string line;
  for (;;) {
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
                           const std::string& path) {
  if (base::text::EqualFold(program.OS, "windows")) {
    return Error("self-install on windows is not supported yet");
  }
  if (asset.empty()) {
    return Error("self-install is not supported on " + program.OS + "/" + program.Arch +
                 ": no release asset is published for this platform");
  }

  Result<std::string> dir = MakeTempDir(program.TempDirPattern);
  if (!dir.ok()) return Error::Wrap("create temp dir", dir.error());
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)base::files::RemoveAll(dir); }
  } cleanup{*dir};

  Result<std::string> got = RunGh(
      ghPath,
      {"release", "download", tag, "--repo", program.Repository, "--pattern", asset, "--dir", *dir,
       "--clobber"},
      "download release asset failed");
  if (!got.ok()) return got.error();

  std::string assetPath = base::paths::Join(*dir, asset);
  Result<base::files::FileInfo> info = base::files::Stat(assetPath);
  if (!info.ok()) return Error::Wrap("downloaded asset missing", info.error());

  // Downloaded code is never put in place unchecked.
  if (Status s = VerifyChecksum(program, ghPath, tag, asset, *dir, assetPath); !s.ok()) {
    return Error::Wrap("checksum verification failed", s.error());
  }

  std::string next = path + ".new";
  if (Status s = copyExecutable(assetPath, next); !s.ok()) return s;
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

  Result<base::Fd> opened = base::fd::Open(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755);
  if (!opened.ok()) return Error::Wrap("open destination binary", opened.error());
  base::Fd out = std::move(*opened);
  // From here on a failure removes the file we created.
  auto fail = [&](std::string message, Error cause) {
    out = base::Fd();
    ::unlink(dst.c_str());
    return Status(Error::Wrap(std::move(message), std::move(cause)));
  };

  char buf[65536];
  for (;;) {
    Result<size_t> n = base::fd::Read(in->get(), buf, src);
    if (!n.ok()) return fail("copy binary", n.error());
    if (*n == 0) break;
    Status w = base::fd::WriteAll(out.get(), std::string_view(buf, *n), dst);
    if (!w.ok()) return fail("copy binary", w.error());
  }
  // The creation mode is subject to the umask; the program must be executable.
  if (::fchmod(out.get(), 0755) != 0) {
    return fail("set executable bit", Error::FromErrno("chmod", dst, errno));
  }
  // The file replaces the running program next: it must be on disk first, or a
  // crash right after the rename could leave a truncated program behind.
  if (::fsync(out.get()) != 0) return fail("flush destination binary", Error::FromErrno("sync", dst, errno));
  if (int e = out.Close(); e != 0) {
    return fail("flush destination binary", Error::FromErrno("close", dst, e));
  }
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
