// The activity log: the workbench owns the terminal, so it never logs there or
// to a file. Every component reports through Info/Warn/Error/Debug; entries are
// formatted as text lines and kept in one process-wide, bounded, in-memory
// history that the activity console shows.
//
// Entry layout, one line per entry:
//   3:04PM INFO view changed from=welcome to=import
// local time ("3:04PM": hour 1 to 12 without a leading zero), "INFO", "WARN"
// or "ERRO", the message, then " key=value" per pair. A one-line value that is
// empty or holds white space, '=', '"' or a control character is quoted like
// Go's %q (error="exit status 1"); a value holding line feeds is written as is,
// so each further line becomes a history line of its own. Debug entries are
// dropped.
//
// Thread safety: every function may be called from any thread. The logger's
// lock is taken before the history's, never the other way round.
#pragma once

#include <concepts>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time.h"

namespace workbench::activity {

// Arg: one key or value of an entry, held as the text Go's %v gives it.
class Arg {
 public:
  Arg(const char* s) : text_(s == nullptr ? "<nil>" : s) {}
  Arg(std::string_view s) : text_(s) {}
  Arg(const std::string& s) : text_(s) {}
  Arg(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T v) : text_(std::to_string(v)) {}
  Arg(double v);
  Arg(const base::Error& e) : text_(e.Text()) {}
  Arg(const std::optional<base::Error>& e) : text_(e ? e->Text() : "<nil>") {}
  Arg(base::Duration d) : text_(d.String()) {}

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

enum class Level { kDebug, kInfo, kWarn, kError };

// Log: one entry at `level`; kv alternates keys and values. Prefer the
// wrappers below, which check the pairing at compile time.
void Log(Level level, std::string_view msg, std::initializer_list<Arg> kv);

template <class... KV>
void Info(std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values alternate");
  Log(Level::kInfo, msg, {Arg(kv)...});
}
template <class... KV>
void Warn(std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values alternate");
  Log(Level::kWarn, msg, {Arg(kv)...});
}
template <class... KV>
void Error(std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values alternate");
  Log(Level::kError, msg, {Arg(kv)...});
}
template <class... KV>
void Debug(std::string_view msg, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values alternate");
  Log(Level::kDebug, msg, {Arg(kv)...});
}

// History: a copy of the retained lines, oldest first (empty when none). The
// caller owns the copy.
std::vector<std::string> History();

// Clear: drops every retained line and any unfinished pending text.
void Clear();

// HistoryStore: the bounded line store behind the log. Write takes any bytes;
// each completed line (up to a line feed) is trimmed of white space and kept
// unless blank; the newest kMaxLines are retained; text after the last line
// feed waits for a later write. Thread-safe.
class HistoryStore {
 public:
  static constexpr size_t kMaxLines = 2000;

  // Write: always takes all of `bytes` and never fails; returns bytes.size().
  size_t Write(std::string_view bytes);
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
  std::string pending_;            // guarded by mu_
};

// FormatClock: "3:04PM" for 15:04; hour 0 is 12 AM, hour 12 is 12 PM.
std::string FormatClock(int hour, int minute);

// FormatEntry: the line (with its final line feed) an entry is written as,
// given the clock text.
std::string FormatEntry(std::string_view clock, Level level, std::string_view msg,
                        std::initializer_list<Arg> kv);

}  // namespace workbench::activity
