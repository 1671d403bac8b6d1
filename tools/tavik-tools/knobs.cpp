/*
 * Reads test knobs from environment variables that share one prefix into a Knobs value, and
 * applies them when a command's Answer is printed and the process ends. ReadKnobs parses and
 * checks every variable. When MATCH is set and differs from the first two arguments, it returns
 * early with only the argument log set, and every other knob keeps its default. Deliver writes in
 * a fixed order: the long line, the numbered lines, the answer and its filler, the error text and
 * its filler, and the extra error text. It then holds, may raise a signal, and returns the exit
 * status. All writes go unbuffered to fds 1 and 2, so the two streams interleave in call order.
 */
#include "tools/tavik-tools/knobs.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace standin {

namespace {

// Every knob name is looked up with this prefix in front, and error messages repeat it so that
// they name the full variable.
constexpr const char* kPrefix = "TAVIK_TOOLS_STANDIN_";

// nullopt means unset, while a set but empty variable comes back as an empty string; each caller
// decides what empty means.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv((kPrefix + name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Leaves `out` untouched when the variable is unset or empty, so the caller's default survives.
// Only a whole, non-negative decimal that fits in int64 is accepted: "12" gives 12, while "12ms",
// "-1", "+3" or an overflowing value give an error.
base::Status number(const std::string& name, int64_t& out) {
  auto v = env(name);
  if (!v || v->empty()) return base::Status::Ok();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 0) {
    return base::Error(std::string(kPrefix) + name + ": not a number: " + *v);
  }
  out = n;
  return base::Status::Ok();
}

// True for any non-empty value other than exactly "0" or "false", so "FALSE" and "no" both count
// as set.
bool flag(const std::string& name) {
  auto v = env(name);
  return v && !v->empty() && *v != "0" && *v != "false";
}

// Names match case-insensitively, with or without a SIG prefix, so "kill", "SigKill" and "SIGKILL"
// all give SIGKILL; returns 0 for anything unknown, which ReadKnobs reports as an error.
int signalNumber(std::string name) {
  name = base::text::ToUpper(name);
  if (name.starts_with("SIG")) name = name.substr(3);
  static const std::pair<const char*, int> kNames[] = {
      {"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT},   {"HUP", SIGHUP},
      {"ABRT", SIGABRT}, {"SEGV", SIGSEGV}, {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}};
  for (const auto& [n, v] : kNames) {
    if (name == n) return v;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // A numeric value must be a whole decimal in 1 to NSIG-1; "0", "-9" or "9x" give 0.
  if (ec != std::errc() || end != name.data() + name.size() || n <= 0 || n >= NSIG) return 0;
  return n;
}

// Standard output and error are written unbuffered, so the two streams
// interleave in the order the answer is built.
constexpr int kStdout = 1;
constexpr int kStderr = 2;

void put(int fd, const std::string& s) {
  // Empty text writes nothing, and any write failure is discarded.
  if (!s.empty()) (void)base::fd::WriteAll(fd, s, fd == kStdout ? "/dev/stdout" : "/dev/stderr");
}

// `bytes` of filler in lines of at most 1,000 bytes; white space on standard
// output so that a JSON answer stays one value.
std::string filler(int64_t bytes, bool blank) {
  std::string out;
  out.reserve(static_cast<size_t>(bytes));
  while (static_cast<int64_t>(out.size()) < bytes) {
    int64_t left = bytes - static_cast<int64_t>(out.size());
    // Each line holds at most 999 filler bytes plus its newline, and the total is exactly `bytes`:
    // 2,500 gives lines of 1,000, 1,000 and 500 bytes. When one byte is left, that line is only a
    // newline. Zero or less gives an empty string.
    int64_t body = std::min<int64_t>(left - 1, 999);
    if (body > 0) out.append(static_cast<size_t>(body), blank ? ' ' : 'x');
    out += '\n';
  }
  return out;
}

// putFiller: filler(bytes, blank) written to `fd` a megabyte at a time, so
// that gigabytes of it never sit in our memory at once.
void putFiller(int fd, int64_t bytes, bool blank) {
  constexpr int64_t kChunk = 1000 * 1000;  // whole lines of 1,000 bytes
  // Because the chunk is whole 1,000-byte lines, the chunks plus the rest match filler(bytes)
  // exactly: 2,000,500 is written as two chunks and then filler(500). The chunk is built only when
  // more than one chunk is needed.
  const std::string chunk = bytes > kChunk ? filler(kChunk, blank) : std::string();
  for (; bytes > kChunk; bytes -= kChunk) put(fd, chunk);
  put(fd, filler(bytes, blank));
}

}  // namespace

base::Result<Knobs> ReadKnobs(const std::vector<std::string>& args) {
  Knobs k;
  if (auto log = env("ARGV_LOG")) k.argvLog = *log;
  // The trimmed value is compared with the first two arguments joined by one space. With fewer
  // than two arguments the comparison is against an empty string.
  if (auto match = env("MATCH"); match && !match->empty()) {
    std::string firstTwo = args.size() >= 2 ? args[0] + " " + args[1] : "";
    // On a mismatch only argvLog has been read, so the run is still logged while all other knobs
    // stay at their defaults.
    if (std::string(base::text::TrimSpace(*match)) != firstTwo) return k;
  }
  if (auto v = env("EXIT"); v && !v->empty()) {
    int64_t n = 0;
    if (auto st = number("EXIT", n); !st.ok()) return st.error();
    // Kept modulo 256 as a process status is: 257 becomes 1. It stays nullopt when unset, so
    // Deliver falls back to the answer's own status.
    k.exitStatus = static_cast<int>(n & 0xff);
  }
  if (auto v = env("SIGNAL"); v && !v->empty()) {
    k.signal = signalNumber(*v);
    if (k.signal == 0) return base::Error(std::string(kPrefix) + "SIGNAL: unknown signal: " + *v);
  }
  if (auto st = number("DELAY_MS", k.delayMs); !st.ok()) return st.error();
  if (auto st = number("ENTITY_DELAY_MS", k.entityDelayMs); !st.ok()) return st.error();
  if (auto st = number("HOLD_MS", k.holdMs); !st.ok()) return st.error();
  // Keeps unset apart from empty: a set but empty value still replaces the answer with nothing.
  k.stdoutText = env("STDOUT");
  k.stderrText = env("STDERR").value_or("");
  if (auto st = number("BIG_OUTPUT", k.bigOutput); !st.ok()) return st.error();
  if (auto st = number("LINES", k.lines); !st.ok()) return st.error();
  // The text before the first colon must be stdout or stderr. After a colon, a non-negative size
  // is required, so "stderr:" is an error. Without a colon the default size of 70000 stays.
  if (auto v = env("LONG_LINE"); v && !v->empty()) {
    std::string spec = *v;
    size_t colon = spec.find(':');
    k.longLineStream = spec.substr(0, colon);
    if (k.longLineStream != "stdout" && k.longLineStream != "stderr") {
      return base::Error(std::string(kPrefix) + "LONG_LINE: want stdout or stderr: " + spec);
    }
    if (colon != std::string::npos) {
      std::string size = spec.substr(colon + 1);
      auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), k.longLineSize);
      if (ec != std::errc() || end != size.data() + size.size() || k.longLineSize < 0) {
        return base::Error(std::string(kPrefix) + "LONG_LINE: not a size: " + size);
      }
    }
  }
  k.helperPids = env("HELPER").value_or("");
  k.holdUntil = env("HOLD_UNTIL").value_or("");
  k.gate = env("GATE").value_or("");
  if (auto st = number("GATE_FROM", k.gateFrom); !st.ok()) return st.error();
  k.numericTexts = flag("NUMERIC_TEXTS");
  k.entitiesObject = flag("ENTITIES_OBJECT");
  return k;
}

base::Status LogArgv(const Knobs& knobs, const std::vector<std::string>& args) {
  if (knobs.argvLog.empty()) return base::Status::Ok();
  base::json::Writer w;
  w.BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray();
  return base::files::AppendLine(knobs.argvLog, w.str());
}

base::Status StartHelper(const Knobs& knobs) {
  if (knobs.helperPids.empty()) return base::Status::Ok();
  // The child inherits fds 1 and 2, so a reader of either stream sees it open until the child
  // exits. Only the parent reaches the pid log below.
  pid_t pid = ::fork();
  if (pid < 0) return base::Error::FromErrno("fork", "", errno);
  if (pid == 0) {
    // Only system calls here: the helper inherits our streams and sleeps.
    struct timespec left = {600, 0};
    // nanosleep stores the time still left in `left`, so a sleep cut short by a signal resumes for
    // the remainder rather than starting the ten minutes again.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  return base::files::AppendLine(knobs.helperPids, std::to_string(pid));
}

void Print(int fd, const std::string& text) { put(fd, text); }

void Sleep(int64_t ms) {
  // Zero or negative durations return at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void WaitForFile(const std::string& path) {
  while (!base::files::Exists(path)) Sleep(20);
}

int Deliver(const Answer& answer, const Knobs& knobs) {
  if (!knobs.longLineStream.empty()) {
    // The line is longLineSize bytes of 'L' plus a newline.
    std::string line(static_cast<size_t>(knobs.longLineSize), 'L');
    line += '\n';
    put(knobs.longLineStream == "stdout" ? kStdout : kStderr, line);
  }
  if (knobs.lines > 0) {
    std::string lines;
    for (int64_t i = 1; i <= knobs.lines; ++i) {
      lines += i % 3 == 0 ? "\n" : "line " + std::to_string(i) + "\n";
    }
    // When the answer is JSON these lines go to standard error, so standard output stays one JSON
    // value.
    put(answer.jsonOut ? kStderr : kStdout, lines);
  }
  put(kStdout, knobs.stdoutText ? *knobs.stdoutText : answer.out);
  // Standard output gets blank filler after the answer, and standard error gets 'x' filler.
  if (knobs.bigOutput > 0) putFiller(kStdout, knobs.bigOutput, true);
  put(kStderr, answer.err);
  if (knobs.bigOutput > 0) putFiller(kStderr, knobs.bigOutput, false);
  put(kStderr, knobs.stderrText);
  Sleep(knobs.holdMs);
  if (!knobs.holdUntil.empty()) WaitForFile(knobs.holdUntil);
  if (knobs.signal != 0) {
    // The default disposition is restored so that raise ends the process instead of reaching a
    // handler or being ignored; when it ends the process, the return below is never reached.
    std::signal(knobs.signal, SIG_DFL);
    std::raise(knobs.signal);
  }
  // The exit knob overrides the answer's status even when the command succeeded.
  return knobs.exitStatus.value_or(answer.status);
}

}  // namespace standin
