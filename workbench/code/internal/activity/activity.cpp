/*
 * Formats log entries as text lines and keeps them in one bounded, process-wide history. Log drops
 * Debug entries and builds each line with FormatEntry from the local clock, the level tag, the
 * message and key=value pairs. It writes the line to the history store while holding the logger's
 * mutex, so entries written at the same time never mix. The store splits the bytes at line feeds
 * under its own lock.
 */
#include "internal/activity/activity.h"

#include <ctime>
#include <mutex>

#include "base/text.h"

namespace workbench::activity {

// The text comes from base::text::FormatFloatV; for example, 1e6 becomes "1e+06".
Arg::Arg(double v) : text_(base::text::FormatFloatV(v)) {}

size_t HistoryStore::Write(std::string_view bytes) {
  std::unique_lock lock(mu_);
  pending_.append(bytes);
  // start marks where the next unconsumed line begins; for "one\ntwo\nthr" it stops at 8, so only
  // "thr" stays pending.
  size_t start = 0;
  for (size_t nl = pending_.find('\n', start); nl != std::string::npos;
       nl = pending_.find('\n', start)) {
    std::string_view line =
        base::text::TrimSpace(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    lines_.emplace_back(line);
    // Dropping the oldest line after each push keeps at most kMaxLines, even when one write holds
    // many lines.
    if (lines_.size() > kMaxLines) lines_.pop_front();
  }
  pending_.erase(0, start);
  return bytes.size();
}

std::vector<std::string> HistoryStore::Lines() const {
  std::shared_lock lock(mu_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

void HistoryStore::Clear() {
  std::unique_lock lock(mu_);
  lines_.clear();
  pending_.clear();
}

std::string FormatClock(int hour, int minute) {
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  std::string out = std::to_string(h12);
  out += ':';
  // This pads the minute to two digits, so 4 becomes "04".
  if (minute < 10) out += '0';
  out += std::to_string(minute);
  out += hour < 12 ? "AM" : "PM";
  return out;
}

namespace {

std::string_view levelTag(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBU";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERRO";
  }
  // This is reached only for a Level value outside the enumerators.
  return "INFO";
}

// needsQuotes: a one-line value that would not read back as one token.
bool needsQuotes(std::string_view v) {
  // An empty value is quoted so it still shows as "" after the '='.
  if (v.empty()) return true;
  while (!v.empty()) {
    base::text::Rune r = base::text::DecodeRune(v);
    v.remove_prefix(r.size);
    char32_t c = r.r;
    // The test also quotes DEL and the C1 range; letters such as 'É' (0xC9) stay bare.
    if (c == '=' || c == '"' || c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) ||
        base::text::IsSpace(c)) {
      return true;
    }
  }
  return false;
}

std::string clockNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatClock(local.tm_hour, local.tm_min);
}

// The process-wide history and logger are never destroyed: a command thread
// may still log while the process ends.
HistoryStore& historyStore() {
  static HistoryStore* store = new HistoryStore;
  return *store;
}

struct Logger {
  std::mutex mu;  // serialises formatting and writing; taken before the history's lock
};

Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

}  // namespace

std::string FormatEntry(std::string_view clock, Level level, std::string_view msg,
                        std::initializer_list<Arg> kv) {
  std::string line(clock);
  line += ' ';
  line += levelTag(level);
  if (!msg.empty()) {
    line += ' ';
    line += msg;
  }
  for (auto it = kv.begin(); it != kv.end(); ++it) {
    line += ' ';
    line += it->Text();
    line += '=';
    // With an odd count, the last key keeps a bare '=' and no value.
    if (++it == kv.end()) break;
    const std::string& v = it->Text();
    // A value with a line feed stays unquoted; the store then turns each of its lines into a
    // history line.
    if (v.find('\n') == std::string::npos && needsQuotes(v)) {
      line += base::text::Quote(v);
    } else {
      line += v;
    }
  }
  line += '\n';
  return line;
}

void Log(Level level, std::string_view msg, std::initializer_list<Arg> kv) {
  Logger& l = logger();
  HistoryStore& store = historyStore();
  if (level < Level::kInfo) return;
  // Holding this lock across formatting and writing keeps the logger-then-history lock order and
  // keeps each entry's line whole.
  std::lock_guard lock(l.mu);
  store.Write(FormatEntry(clockNow(), level, msg, kv));
}

std::vector<std::string> History() {
  logger();
  return historyStore().Lines();
}

void Clear() {
  logger();
  historyStore().Clear();
}

}  // namespace workbench::activity
